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
int posix_sleep_us(long usec) {
  struct timespec ts = {static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  return ::nanosleep(&ts, nullptr);
}
int posix_gettimeofday(struct timeval *tv) { return ::gettimeofday(tv, nullptr); }
int posix_settimeofday(const struct timeval *tv) { return ::settimeofday(tv, nullptr); }

const pic24_platform posix_table = {
    posix_open,        ::close,       ::read,       ::write,           ::lseek,
    ::select,          posix_fcntl_lock, posix_ioctl, posix_stat,      ::clock_gettime,
    posix_sleep_us,    posix_gettimeofday, posix_settimeofday,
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
