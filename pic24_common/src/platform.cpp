/*
 * Routes every system call of the libraries through one process-wide table of function pointers,
 * held in an atomic pointer that starts at the POSIX table. pic24_platform_install swaps the
 * pointer with release ordering and platform() reads it with acquire ordering, so a thread that
 * sees a new table also sees its contents.
 */
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int posix_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int posix_fcntl_lock(int fd, int cmd, struct flock *lock) { return ::fcntl(fd, cmd, lock); }
int posix_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int posix_stat(const char *path, struct stat *st) { return ::stat(path, st); }
// Sleeps to a deadline on the monotonic clock, so that signals that
// interrupt the sleep do not shorten it.
int posix_sleep_us(long usec) {
  struct timespec deadline{};
  if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return -1;
  // Example: a clock at 5 s 999,000,000 ns plus 1500 µs gives 1,000,500,000 ns, which the carry
  // below turns into 6 s 500,000 ns.
  deadline.tv_sec += static_cast<time_t>(usec / 1000000);
  deadline.tv_nsec += static_cast<long>(usec % 1000000) * 1000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  int err;
  while ((err = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr)) == EINTR) {
  }
  // clock_nanosleep returns the error number instead of setting errno, so it is copied into errno
  // to keep the 0-or-minus-1-with-errno result.
  if (err == 0) return 0;
  errno = err;
  return -1;
}
int posix_poll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout) {
  return ::ppoll(fds, nfds, timeout, nullptr);
}
int posix_gettimeofday(struct timeval *tv) { return ::gettimeofday(tv, nullptr); }
int posix_settimeofday(const struct timeval *tv) { return ::settimeofday(tv, nullptr); }

// These positional initializers must follow the field order of pic24_platform exactly.
const pic24_platform posix_table = {
    posix_open,        ::close,          ::read,        ::write,           ::lseek,
    ::pread,           posix_poll,       posix_fcntl_lock, posix_ioctl,    posix_stat,
    ::clock_gettime,   posix_sleep_us,   posix_gettimeofday, posix_settimeofday,
};

std::atomic<const pic24_platform *> installed{&posix_table};

}  // namespace

extern "C" void pic24_platform_install(const struct pic24_platform *table) {
  installed.store(table ? table : &posix_table, std::memory_order_release);
}

extern "C" const struct pic24_platform *pic24_platform_posix(void) { return &posix_table; }

namespace pic24 {
const pic24_platform &platform() { return *installed.load(std::memory_order_acquire); }
}  // namespace pic24
