/* Holds an fcntl write lock on a file, as another process using a device
 * does, until it is signalled: the real-kernel lane's way to make a device
 * busy for the try-forms of the tools without depending on timing.
 *
 *   pic24_rk_lock PATH     prints "locked" once the lock is held, then waits
 *                          for SIGINT or SIGTERM, unlocks and exits 0
 *
 * Exit 1 (with the reason on standard error) when the file cannot be opened
 * or locked. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what, const char *path) {
  fprintf(stderr, "pic24_rk_lock: %s '%s': %s\n", what, path, strerror(errno));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: pic24_rk_lock PATH\n", stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, NULL);

  const int fd = open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("cannot open", argv[1]);
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  do rc = fcntl(fd, F_SETLKW, &lock);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return fail("cannot lock", argv[1]);
  }
  puts("locked");
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  close(fd);
  return 0;
}
