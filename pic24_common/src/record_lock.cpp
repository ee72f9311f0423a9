/*
 * Wraps the open-file-description record lock and a fork counter. The counter rises only in
 * children forked after fork_generation first ran, because that call is what registers the atfork
 * handler, once, through pthread_once.
 */
#include "record_lock.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "platform.h"

namespace pic24 {
namespace {

std::atomic<unsigned> generation{0};
pthread_once_t handler_once = PTHREAD_ONCE_INIT;

// Runs in the child only, where this is the one thread.
void count_fork_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

void register_handler() { pthread_atfork(nullptr, nullptr, count_fork_in_child); }

}  // namespace

int device_record_lock(int fd, LockCommand command) {
  struct flock record{};
  record.l_type = command == LockCommand::Release ? F_UNLCK : F_WRLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  // A start of 0 and a length of 0 cover the whole file, however far it grows; Try and Release
  // both use the non-waiting command.
  record.l_len = 0;
  record.l_pid = 0;  // required by the OFD commands
  const int cmd = command == LockCommand::Wait ? F_OFD_SETLKW : F_OFD_SETLK;
  int r;
  do r = platform().fcntl_lock(fd, cmd, &record);
  while (r != 0 && errno == EINTR);
  return r;
}

unsigned fork_generation() {
  pthread_once(&handler_once, register_handler);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace pic24
