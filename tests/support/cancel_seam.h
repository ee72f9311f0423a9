// A seam in front of the one in force that cancels a thread at a chosen time
// of the board's clock: the thread marked as the target requests its own
// cancellation in its first call through the seam at or after that time. As
// in the kernel's interface, the calls that are cancellation points (open,
// close, read, write, pread, poll, sleeps and waiting record locks) act on a
// pending cancellation before they reach the board; lseek, stat, ioctl and the
// clocks do not.
#pragma once

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "clock/board_clock.h"
#include "platform.h"

namespace cancel_seam {

struct State {
  const pic24_platform *inner = nullptr;
  pic24_platform table{};
  sim::BoardClock::time_point at{};
  std::atomic<bool> requested{false};  // the target has asked for its cancellation
};

inline State &state() {
  static State s;
  return s;
}

// Set by the thread that is to be cancelled.
inline thread_local bool target = false;

inline void cancellation_point() {
  State &s = state();
  if (target && !s.requested.load() && sim::BoardClock::now() >= s.at) {
    s.requested = true;
    pthread_cancel(pthread_self());
  }
  pthread_testcancel();
}

inline int seam_open(const char *path, int flags, mode_t mode) {
  cancellation_point();
  return state().inner->open(path, flags, mode);
}
inline int seam_close(int fd) {
  cancellation_point();
  return state().inner->close(fd);
}
inline ssize_t seam_read(int fd, void *buf, size_t count) {
  cancellation_point();
  return state().inner->read(fd, buf, count);
}
inline ssize_t seam_write(int fd, const void *buf, size_t count) {
  cancellation_point();
  return state().inner->write(fd, buf, count);
}
inline ssize_t seam_pread(int fd, void *buf, size_t count, off_t offset) {
  cancellation_point();
  return state().inner->pread(fd, buf, count, offset);
}
inline int seam_poll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout) {
  cancellation_point();
  return state().inner->poll(fds, nfds, timeout);
}
inline int seam_sleep_us(long usec) {
  cancellation_point();
  return state().inner->sleep_us(usec);
}
inline int seam_fcntl_lock(int fd, int cmd, struct flock *lock) {
  bool waits = cmd == F_SETLKW;
#ifdef F_OFD_SETLKW
  waits = waits || cmd == F_OFD_SETLKW;
#endif
  if (waits) cancellation_point();
  return state().inner->fcntl_lock(fd, cmd, lock);
}

// Installed for its lifetime in front of the seam in force; the target is
// cancelled at `at` on the board's clock.
class Installed {
 public:
  explicit Installed(sim::BoardClock::time_point at) {
    State &s = state();
    s.inner = &pic24::platform();
    s.table = *s.inner;
    s.table.open = seam_open;
    s.table.close = seam_close;
    s.table.read = seam_read;
    s.table.write = seam_write;
    s.table.pread = seam_pread;
    s.table.poll = seam_poll;
    s.table.sleep_us = seam_sleep_us;
    s.table.fcntl_lock = seam_fcntl_lock;
    s.at = at;
    s.requested = false;
    pic24_platform_install(&s.table);
  }
  ~Installed() { pic24_platform_install(state().inner); }
  Installed(const Installed &) = delete;
  Installed &operator=(const Installed &) = delete;
};

// Waits for a condition that other threads or processes make true, 30 s at
// the most (a bound that only a fault reaches).
template <class Condition>
bool eventually(Condition condition) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// A lock left held by a thread that has ended can never be taken again: the
// checks that would wait for it end the test instead of hanging it.
inline void require(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "%s\n", what);
  fflush(stderr);
  std::abort();
}

}  // namespace cancel_seam
