// A seam in front of the one in force, for the flash file operations and the
// device locks of both device libraries: it can rewrite the flash file in
// place at the first device transfer (as a copy written over it would, after
// the check), hold the first read of the flash file until the test releases
// it, and tell when the library waits for the record lock. Each point is
// passed by the test itself, never by a clock.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace flash_seam {

struct State {
  const pic24_platform *inner = nullptr;
  pic24_platform table{};
  std::string path;                   // the flash file
  std::atomic<int> fd{-1};            // its descriptor while the library has it open
  std::atomic<int> opens{0};          // opens of the flash file
  std::vector<uint8_t> rewrite;       // written over the file at the first transfer, if not empty
  std::atomic<bool> rewritten{false};
  std::atomic<bool> hold_read{false};  // the first read of the file waits for `released`
  std::atomic<bool> read_entered{false};
  std::atomic<bool> released{false};
  std::atomic<bool> lock_waited{false};  // a blocking write lock was asked for
};

inline State &state() {
  static State s;
  return s;
}

// Waits for a flag that another thread sets, a minute at the most (a bound
// that only a broken library reaches); false when it was not set. Neither
// sched_yield() nor clock_gettime() is a cancellation point.
inline bool wait_for(const std::atomic<bool> &flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!flag.load())
    if (std::chrono::steady_clock::now() > end) return false;
    else sched_yield();
  return true;
}

inline void rewrite_once() {
  State &s = state();
  if (s.rewrite.empty() || s.rewritten.exchange(true)) return;
  const int fd = ::open(s.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, s.rewrite.data(), s.rewrite.size()) != static_cast<ssize_t>(s.rewrite.size())) s.rewritten = false;
  ::close(fd);
}

inline int seam_open(const char *path, int flags, mode_t mode) {
  const int fd = state().inner->open(path, flags, mode);
  if (fd >= 0 && state().path == path) {
    state().fd = fd;
    ++state().opens;
  }
  return fd;
}

inline int seam_close(int fd) {
  if (fd == state().fd) state().fd = -1;
  return state().inner->close(fd);
}

inline ssize_t seam_read(int fd, void *buf, size_t count) {
  State &s = state();
  if (fd == s.fd && s.hold_read && !s.read_entered.exchange(true)) (void)wait_for(s.released);
  return s.inner->read(fd, buf, count);
}

inline ssize_t seam_write(int fd, const void *buf, size_t count) {
  rewrite_once();
  return state().inner->write(fd, buf, count);
}

inline int seam_ioctl(int fd, unsigned long request, void *arg) {
  rewrite_once();
  return state().inner->ioctl(fd, request, arg);
}

inline int seam_fcntl_lock(int fd, int cmd, struct flock *lock) {
  // Either kind of lock: the libraries wait with F_OFD_SETLKW.
  if ((cmd == F_SETLKW || cmd == F_OFD_SETLKW) && lock->l_type == F_WRLCK) state().lock_waited = true;
  return state().inner->fcntl_lock(fd, cmd, lock);
}

// Installs the seam in front of the table in force for the file at path;
// uninstalls it when it goes.
class Installed {
 public:
  explicit Installed(const std::string &path) {
    State &s = state();
    s.inner = &pic24::platform();
    s.table = *s.inner;
    s.table.open = seam_open;
    s.table.close = seam_close;
    s.table.read = seam_read;
    s.table.write = seam_write;
    s.table.ioctl = seam_ioctl;
    s.table.fcntl_lock = seam_fcntl_lock;
    s.path = path;
    s.fd = -1;
    s.opens = 0;
    s.rewrite.clear();
    s.rewritten = false;
    s.hold_read = false;
    s.read_entered = false;
    s.released = false;
    s.lock_waited = false;
    pic24_platform_install(&s.table);
  }
  ~Installed() { pic24_platform_install(state().inner); }
  Installed(const Installed &) = delete;
  Installed &operator=(const Installed &) = delete;
  State &operator*() const { return state(); }
  State *operator->() const { return &state(); }
};

}  // namespace flash_seam
