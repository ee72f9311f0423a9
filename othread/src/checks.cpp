// Thread locks and exit checks.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>

#include "othread_internal.h"

namespace othread {
namespace {

// The order of the values must match kNames, which is indexed by them.
enum class LockOp { kLock, kTrylock, kUnlock };

int lock_record(othread_info *info, LockOp op) {
  // A NULL record can come only from the _thread forms, because lock_own rejects a missing own
  // record before calling this. So the NULL message names the _thread form.
  static const char *const kNames[] = {"othread_lock_thread", "othread_trylock_thread", "othread_unlock_thread"};
  const int index = static_cast<int>(op);
  if (info == nullptr) {
    othread_log("(*E) - %s():invalid NULL argument\n", kNames[index]);
    return -1;
  }
  // For an idle record, lock and trylock return 0 without touching the mutex. Unlock is not
  // skipped this way, so a lock taken while the thread ran can still be released after it has
  // ended.
  if (op != LockOp::kUnlock && load_running(info) == 0) return 0;

  int err;
  switch (op) {
    case LockOp::kLock: err = pthread_mutex_lock(&info->lock); break;
    case LockOp::kTrylock: err = pthread_mutex_trylock(&info->lock); break;
    default: err = pthread_mutex_unlock(&info->lock); break;
  }
  if (err == 0) return 0;
  // EBUSY is returned without being logged, so the caller can tell a held lock (16) from a failure
  // (-1).
  if (op == LockOp::kTrylock && err == EBUSY) return EBUSY;

  // The message names the function the caller used: the plain form for the
  // caller's own record, the _thread form otherwise.
  const char *suffix = info == othread_current ? "" : "_thread";
  switch (op) {
    case LockOp::kLock:
      othread_log("(*E) - othread_lock%s('%s'): pthread_mutex_lock() failed (%s)\n", suffix, info->name,
                  othread_strerror(err));
      break;
    case LockOp::kTrylock:
      othread_log("(*E) - othread_trylock%s('%s'): pthread_mutex_trylock() failed (%s)\n", suffix, info->name,
                  othread_strerror(err));
      break;
    default:
      othread_log("(*E) - othread_unlock%s('%s'): pthread_mutex_unlock() failed (%s)\n", suffix, info->name,
                  othread_strerror(err));
      break;
  }
  return -1;
}

// Outside a library thread it logs under the plain name and returns -1 without locking anything.
int lock_own(LockOp op, const char *name) {
  if (othread_current == nullptr) {
    othread_log("(*E) - %s():not called from within a thread\n", name);
    return -1;
  }
  return lock_record(othread_current, op);
}

// A negative time-out becomes 2147483647 ms, for example -5 becomes 2147483647. Zero stays 0 and
// makes the check return at once.
int check_timeout(int timeout_ms) { return timeout_ms < 0 ? OTHREAD_TIMEOUT_MAX : timeout_ms; }

}  // namespace

int othread_check_common(int fd, short events, int timeout_ms, const char *name) {
  if (!within_library_thread()) {
    othread_log("(*E) - %s(): not called from within thread\n", name);
    return -2;
  }
  othread_info *info = othread_current;
  // Only the forms that wait without limit reject a negative descriptor. The _wait forms treat it
  // as "watch only the exit pipe".
  if (fd < 0 && (strcmp(name, "othread_check_read") == 0 || strcmp(name, "othread_check_write") == 0)) {
    othread_log("(*E) - %s('%s'): invald negative file descriptor\n", name, info->name);
    return -1;
  }

  // The owner's request to end shows up as POLLHUP on the exit pipe's read end. Poll reports it
  // even though only POLLIN is requested.
  struct pollfd entries[2] = {{info->exit_pipe[0], POLLIN, 0}, {fd, events, 0}};
  // With a negative descriptor, only the first entry is polled.
  const nfds_t count = fd < 0 ? 1 : 2;
  const int result = poll_restart(entries, count, timeout_ms);
  if (result == 0) return 0;
  if (result > 0) {
    // The request to end takes precedence over a ready descriptor. Returned
    // events are compared for equality, not tested bit by bit.
    if (entries[0].revents == POLLHUP) return -1;
    // When POLLIN is requested, a bare POLLHUP also counts as ready, so the caller's read then
    // sees end of file.
    if (fd >= 0 && (entries[1].revents == events || (events == POLLIN && entries[1].revents == POLLHUP))) return 1;
    othread_log("(*E) - %s('%s'): unexpected result from poll()\n", name, info->name);
    return -2;
  }
  if (result == -1) {
    othread_log("(*E) - %s('%s'): poll() failed (%s)\n", name, info->name, othread_strerror(errno));
    return -2;
  }
  // Covers any negative result other than -1.
  othread_log("(*E) - %s('%s'): unexpected result from poll()\n", name, info->name);
  return -2;
}

}  // namespace othread

using namespace othread;

extern "C" {

OTHREAD_API int othread_lock(void) { return lock_own(LockOp::kLock, "othread_lock"); }
OTHREAD_API int othread_trylock(void) { return lock_own(LockOp::kTrylock, "othread_trylock"); }
OTHREAD_API int othread_unlock(void) { return lock_own(LockOp::kUnlock, "othread_unlock"); }
OTHREAD_API int othread_lock_thread(othread_info *info) { return lock_record(info, LockOp::kLock); }
OTHREAD_API int othread_trylock_thread(othread_info *info) { return lock_record(info, LockOp::kTrylock); }
OTHREAD_API int othread_unlock_thread(othread_info *info) { return lock_record(info, LockOp::kUnlock); }

// Passes a time-out of 0: one look at the exit pipe, without waiting.
OTHREAD_API int othread_check(void) { return othread_check_common(-1, 0, 0, "othread_check"); }

OTHREAD_API int othread_check_wait(int timeout_ms) {
  return othread_check_common(-1, 0, check_timeout(timeout_ms), "othread_check_wait");
}

// The -1 bypasses check_timeout and reaches the poll unchanged, which is how this form waits
// without limit.
OTHREAD_API int othread_check_read(int fd) { return othread_check_common(fd, POLLIN, -1, "othread_check_read"); }

OTHREAD_API int othread_check_read_wait(int fd, int timeout_ms) {
  return othread_check_common(fd, POLLIN, check_timeout(timeout_ms), "othread_check_read_wait");
}

OTHREAD_API int othread_check_write(int fd) { return othread_check_common(fd, POLLOUT, -1, "othread_check_write"); }

OTHREAD_API int othread_check_write_wait(int fd, int timeout_ms) {
  return othread_check_common(fd, POLLOUT, check_timeout(timeout_ms), "othread_check_write_wait");
}

}  // extern "C"
