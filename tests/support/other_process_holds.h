// A child process that takes a device's locks (both, the in-process one and
// the record lock, through the library's own lock function) and holds them
// until the test lets go: how a second program holding the device looks to
// the library under test. The child inherits the library's open device, as
// any child of fork does, so the library opens its own first: these tests
// fail should parent and child ever share the lock's owner.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

class OtherProcessHolds {
 public:
  // lock() returns true when the child holds the device; unlock() lets go.
  template <class Lock, class Unlock>
  OtherProcessHolds(Lock lock, Unlock unlock) {
    if (pipe(locked_) != 0 || pipe(release_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      char byte;
      const bool held = lock();
      if (write(locked_[1], held ? "y" : "n", 1) != 1 || read(release_[0], &byte, 1) != 1) _exit(2);
      if (held) unlock();
      _exit(held ? 0 : 1);
    }
    char byte = 0;
    holding_ = child_ > 0 && read(locked_[0], &byte, 1) == 1 && byte == 'y';
  }
  ~OtherProcessHolds() {
    release();
    for (int fd : {locked_[0], locked_[1], release_[0], release_[1]})
      if (fd >= 0) close(fd);
  }
  OtherProcessHolds(const OtherProcessHolds &) = delete;
  OtherProcessHolds &operator=(const OtherProcessHolds &) = delete;

  bool holding() const { return holding_; }
  // Lets go and reaps the child; true when it ended well.
  bool release() {
    if (child_ <= 0) return false;
    int wstatus = 0;
    const bool ok = write(release_[1], "x", 1) == 1 && waitpid(child_, &wstatus, 0) == child_;
    child_ = -1;
    return ok && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  }

 private:
  int locked_[2] = {-1, -1}, release_[2] = {-1, -1};
  pid_t child_ = -1;
  bool holding_ = false;
};

}  // namespace test_support
