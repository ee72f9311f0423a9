// Diagnostics, error texts and poll_restart.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "othread_internal.h"

namespace othread {

thread_local othread_info *othread_current = nullptr;
thread_local char othread_errbuf[kErrbufSize];
std::atomic<pthread_t> othread_main_id{0};

namespace {

// strerror_r comes as the GNU form (returns the text, which may be a static
// string) or the XSI form (fills the buffer, returns 0 or an error number).
[[maybe_unused]] const char *strerror_text(char *text, char *) { return text; }
[[maybe_unused]] const char *strerror_text(int result, char *buffer) {
  return result == 0 ? buffer : nullptr;
}

void write_all_once(const char *text, size_t length) {
  // One write per part (stamp, then message); a short or failed write of a
  // diagnostic is not worth a retry.
  if (write(STDERR_FILENO, text, length) < 0) {
  }
}

}  // namespace

void othread_log(const char *format, ...) {
  const int saved_errno = errno;

  struct timespec now = {0, 0};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  memset(&local, 0, sizeof local);
  localtime_r(&now.tv_sec, &local);
  char stamp[48];
  int stamp_length = snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
                              local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  if (stamp_length > 0) write_all_once(stamp, static_cast<size_t>(stamp_length));

  char message[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (length > 0) {
    size_t size = static_cast<size_t>(length);
    if (size >= sizeof message) size = sizeof message - 1;
    write_all_once(message, size);
  }

  errno = saved_errno;
}

namespace {
long long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace

// A poll restarted after a signal waits only for what is left of the time-out
// (rounded up to whole milliseconds), so that a periodic signal cannot stretch
// the wait without end.
int poll_restart(struct pollfd *fds, nfds_t count, int timeout_ms) {
  const long long deadline = timeout_ms > 0 ? monotonic_ms() + timeout_ms + 1 : 0;
  int wait_ms = timeout_ms;
  for (;;) {
    const int result = poll(fds, count, wait_ms);
    if (result != -1 || errno != EINTR) return result;
    if (timeout_ms <= 0) continue;
    const long long left = deadline - monotonic_ms();
    wait_ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
}

}  // namespace othread

using namespace othread;

extern "C" OTHREAD_API const char *othread_strerror(int errnum) {
  char *buffer = othread_errbuf;
  const int saved_errno = errno;
  const char *text = strerror_text(strerror_r(errnum, buffer, kErrbufSize), buffer);
  if (text == nullptr) {
    snprintf(buffer, kErrbufSize, "Unknown error %d", errnum);
  } else if (text != buffer) {
    snprintf(buffer, kErrbufSize, "%s", text);
  }
  errno = saved_errno;
  return buffer;
}
