// The platform seam: every call of the device libraries that touches a device,
// sysfs, the variant file, the clocks, sleeps or the system time goes through
// the table returned by platform(). The default table calls the POSIX
// functions directly; the simulated board and tests install their own.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <fcntl.h>
#include <time.h>

#include "pic24_common/pic24_common.h"

extern "C" {

struct pic24_platform {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void *buf, size_t count);
  ssize_t (*write)(int fd, const void *buf, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  // Reads at offset without moving the file position. As the kernel's sysfs
  // does, a read of an attribute from offset 0 fetches it afresh, which takes
  // the event mark of a GPIO value file (re-arms its edge detection).
  // Descriptors that cannot seek refuse it (ESPIPE).
  ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
  // ppoll() without a signal mask: waits for the events of fds, at most
  // *timeout (none: no limit); the number of ready entries, 0 or -1 with errno.
  int (*poll)(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout);
  // fcntl with a record-lock command (F_SETLK, F_SETLKW, F_GETLK).
  int (*fcntl_lock)(int fd, int cmd, struct flock *lock);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  int (*stat)(const char *path, struct stat *st);
  int (*clock_gettime)(clockid_t clock, struct timespec *ts);
  // Sleeps for the given number of microseconds, signals or not; 0, or -1
  // with errno.
  int (*sleep_us)(long usec);
  int (*gettimeofday)(struct timeval *tv);
  int (*settimeofday)(const struct timeval *tv);
};

// Installs a platform table for the whole process; NULL restores the POSIX one.
// Exported from the shared library for the simulated board's preload library.
PIC24_API void pic24_platform_install(const struct pic24_platform *table);

// The POSIX table, for implementations that forward what they do not handle.
PIC24_API const struct pic24_platform *pic24_platform_posix(void);

}  // extern "C"

namespace pic24 {
// The table in force.
PIC24_API const pic24_platform &platform();
}  // namespace pic24
