#include "bridges/spi_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform.h"
#include "process/client.h"
#include "wires/vpath.h"

namespace sim {
namespace {

const pic24_platform &os() { return pic24::platform(); }

std::string pin_file(unsigned pin, const char *name) {
  return std::string(kGpioRoot) + "/" + pin_dir_name(pin) + "/" + name;
}

// -errno of the last failed call.
int failed() { return -errno; }

// The board's IRQ pin: the variant file decides, as it does for the library.
unsigned board_irq_pin() {
  const int fd = os().open(kVariantPath, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return kIrqPinOther;
  char variant[3] = {};
  const ssize_t got = os().read(fd, variant, sizeof variant);
  os().close(fd);
  return got == 3 && std::strncmp(variant, kQrv, 3) == 0 ? kIrqPinQrv : kIrqPinOther;
}

// Writes a sysfs value to a board file; 0 or -errno.
int write_board_file(const std::string &path, const char *text) {
  const int fd = os().open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) return failed();
  const ssize_t n = static_cast<ssize_t>(std::strlen(text));
  const int result = os().write(fd, text, static_cast<size_t>(n)) == n ? 0 : failed();
  os().close(fd);
  return result;
}

// Reads the level of a value file from its start (which also re-arms its edge
// detection): '0' or '1', or -errno.
int read_level(int fd) {
  if (os().lseek(fd, 0, SEEK_SET) < 0) return failed();
  char text[2] = {};
  const ssize_t got = os().read(fd, text, sizeof text);
  if (got < 0) return failed();
  if (got == 0 || (text[0] != '0' && text[0] != '1')) return -EIO;
  return text[0];
}

[[noreturn]] void throw_error(const std::string &what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace

SpiBridge::SpiBridge(const std::string &board_dir, const std::string &pull_path) {
  install_client(board_dir);
  // Opened before anything else, so that a wrong path is reported first.
  pull_fd_ = ::open(pull_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (pull_fd_ < 0) throw_error("cannot open " + pull_path, errno);
  try {
    pin_ = board_irq_pin();
    const std::string export_text = std::to_string(pin_);
    // A pin exported already (by an earlier bridge) is as good.
    if (const int err = write_board_file(std::string(kGpioRoot) + "/export", export_text.c_str());
        err < 0 && err != -EBUSY)
      throw_error("cannot export the board's IRQ pin " + export_text, -err);
    if (const int err = write_board_file(pin_file(pin_, "edge"), "both"); err < 0)
      throw_error("cannot watch the board's IRQ pin " + export_text, -err);
    const std::string value = pin_file(pin_, "value");
    sync_fd_ = os().open(value.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (sync_fd_ < 0) throw_error("cannot open the board's " + value, errno);
    watch_fd_ = os().open(value.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (watch_fd_ < 0) throw_error("cannot open the board's " + value, errno);
    if (read_level(watch_fd_) < 0) throw_error("cannot read the board's " + value, errno);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) throw_error("eventfd", errno);
    {
      std::lock_guard<std::mutex> lock(mu_);
      const int level = read_level(sync_fd_);
      if (level < 0) throw_error("cannot read the board's " + value, -level);
      if (const int err = set_line(static_cast<char>(level)); err < 0) throw_error("cannot set " + pull_path, -err);
    }
    // Signals are the serving thread's: a SIGINT taken by the watcher would
    // not end the program.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  } catch (...) {
    for (int fd : {sync_fd_, watch_fd_}) if (fd >= 0) os().close(fd);
    for (int fd : {pull_fd_, stop_fd_}) if (fd >= 0) ::close(fd);
    uninstall_client();
    throw;
  }
}

SpiBridge::~SpiBridge() {
  const uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // Cannot fail short of a saturated counter, which wakes the watcher too.
  }
  watcher_.join();
  os().close(sync_fd_);
  os().close(watch_fd_);
  ::close(pull_fd_);
  ::close(stop_fd_);
  uninstall_client();
}

int SpiBridge::open() {
  const int fd = os().open(kSpidevPath, O_RDWR | O_CLOEXEC, 0);
  return fd < 0 ? failed() : fd;
}

ssize_t SpiBridge::read(int handle, uint8_t *buf, size_t n) {
  const ssize_t got = os().read(handle, buf, n);
  const int err = errno;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.reads;
  }
  // Reading a reply whole lets the next one's edge come.
  mirror(false);
  return got < 0 ? -err : got;
}

ssize_t SpiBridge::write(int handle, const uint8_t *buf, size_t n) {
  const ssize_t written = os().write(handle, buf, n);
  const int err = errno;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.writes;
  }
  mirror(false);
  return written < 0 ? -err : written;
}

void SpiBridge::release(int handle) { os().close(handle); }

SpiBridge::Counts SpiBridge::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

int SpiBridge::mirror(bool late) {
  std::lock_guard<std::mutex> lock(mu_);
  const int level = read_level(sync_fd_);
  if (level < 0) return level;
  if (level == line_level_) return 0;
  const int err = set_line(static_cast<char>(level));
  if (err == 0 && late) ++counts_.late_changes;
  return err;
}

// With mu_ held. gpio-mockup takes a pull value only at file position 0.
int SpiBridge::set_line(char level) {
  const char text[1] = {level};
  ssize_t n = pwrite(pull_fd_, text, 1, 0);
  if (n < 0 && errno == ESPIPE) n = ::write(pull_fd_, text, 1);
  if (n != 1) return n < 0 ? failed() : -EIO;
  if (line_level_ != 0) ++counts_.line_changes;
  line_level_ = level;
  return 0;
}

// Mirrors the edges the board raises on its own time (a reply that becomes
// ready after its request returned, a device restart).
void SpiBridge::watch() {
  for (;;) {
    pollfd fds[2] = {{watch_fd_, POLLPRI | POLLERR, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = os().poll(fds, 2, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      std::fprintf(stderr, "pic24_sim bridge: waiting for the board's IRQ line failed: %s\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & (POLLPRI | POLLERR))) continue;
    if (const int err = read_level(watch_fd_); err < 0) {  // re-arms the edge detection
      std::fprintf(stderr, "pic24_sim bridge: the board's IRQ line is gone: %s\n", std::strerror(-err));
      return;
    }
    if (const int err = mirror(true); err < 0)
      std::fprintf(stderr, "pic24_sim bridge: cannot mirror the IRQ line: %s\n", std::strerror(-err));
  }
}

}  // namespace sim
