// A simulated board served in a temporary directory, with this process's
// platform seam pointed at it, and helpers that drive the board through the
// seam the way the device library does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "clock/board_clock.h"
#include "platform.h"
#include "process/client.h"
#include "process/server.h"
#include "test_support.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

using test_support::from_hex;
using test_support::hex;

inline const pic24_platform &os() { return pic24::platform(); }

class SimBoard : public ::testing::Test {
 protected:
  virtual sim::BoardConfig config() { return {}; }
  // Scales the library's pauses and the device's times alike: 0 skips both,
  // 1 runs the protocol at its real pace.
  virtual double time_scale() { return 0.0; }
  // Runs the board and the library on simulated time (sim/clock/board_clock.h): the
  // device's pace and the library's pauses and time-outs meet exactly,
  // however busy the machine is.
  virtual bool simulated_time() { return false; }

  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    if (simulated_time()) sim::simulate_time(true);
    sim::BoardConfig board_config = config();
    board_config.time_scale = time_scale();
    board_ = std::make_unique<sim::Board>(board_config);
    server_ = std::make_unique<sim::Server>(*board_, dir_);
    sim::install_client(dir_, time_scale());
  }

  void TearDown() override {
    for (int fd : opened_) os().close(fd);
    sim::uninstall_client();
    server_.reset();
    board_.reset();
    sim::simulate_time(false);
  }

  // The board's clock (simulated or the host's).
  static sim::BoardClock::time_point now() { return sim::BoardClock::now(); }
  // Waits until the board's clock shows `when`: simulated time moves there.
  static void sleep_until(sim::BoardClock::time_point when) {
    if (sim::time_simulated())
      sim::advance_time_to(when);
    else
      std::this_thread::sleep_until(when);
  }

  sim::Board &board() { return *board_; }

  // Opens through the seam; the descriptor is closed at tear-down.
  int open(const std::string &path, int flags) {
    const int fd = os().open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) opened_.push_back(fd);
    return fd;
  }
  void close(int fd) {
    for (auto it = opened_.begin(); it != opened_.end(); ++it)
      if (*it == fd) {
        opened_.erase(it);
        break;
      }
    EXPECT_EQ(os().close(fd), 0);
  }

  // Writes text to a sysfs file; 0 or the errno of the failure.
  int write_file(const std::string &path, const std::string &text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return errno;
    const ssize_t n = os().write(fd, text.data(), text.size());
    const int err = n < 0 ? errno : 0;
    close(fd);
    if (n >= 0) {
      EXPECT_EQ(static_cast<size_t>(n), text.size());
    }
    return err;
  }

  std::string read_file(const std::string &path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return "<" + std::string(strerror(errno)) + ">";
    char buffer[64];
    const ssize_t n = os().read(fd, buffer, sizeof buffer);
    close(fd);
    return n < 0 ? "<" + std::string(strerror(errno)) + ">" : std::string(buffer, static_cast<size_t>(n));
  }

  // 0 and the mode of a path, or the errno of a failed stat.
  int stat_path(const std::string &path, mode_t *type = nullptr) {
    struct stat st;
    if (os().stat(path.c_str(), &st) != 0) return errno;
    if (type) *type = st.st_mode & S_IFMT;
    return 0;
  }

  // Opens the link as the library does: SPI device, IRQ pin 16 exported with
  // edge "both", its value file open and drained.
  void open_link(unsigned pin = 16, const std::string &pin_dir = "/sys/class/gpio/pioA16") {
    spi_ = open("/dev/spidev0.2", O_RDWR | O_NONBLOCK);
    ASSERT_GE(spi_, 0) << strerror(errno);
    if (!board().pin_exported(pin)) {
      ASSERT_EQ(write_file("/sys/class/gpio/export", std::to_string(pin)), 0);
    }
    ASSERT_EQ(write_file(pin_dir + "/direction", "in"), 0);
    ASSERT_EQ(write_file(pin_dir + "/edge", "both"), 0);
    value_ = open(pin_dir + "/value", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(value_, 0) << strerror(errno);
    char byte;
    while (os().read(value_, &byte, 1) == 1) {
    }
  }

  // poll() on the value file for an edge: 1, 0 or -1.
  int wait_edge(long timeout_us, int fd = -1) {
    if (fd < 0) fd = value_;
    pollfd entry{fd, POLLPRI | POLLERR, 0};
    const timespec limit{static_cast<time_t>(timeout_us / 1000000), (timeout_us % 1000000) * 1000};
    const int ready = os().poll(&entry, 1, &limit);
    if (ready > 0) {
      EXPECT_EQ(entry.revents, POLLPRI | POLLERR);
    }
    return ready;
  }

  void rearm(int fd = -1) {
    if (fd < 0) fd = value_;
    ASSERT_EQ(os().lseek(fd, 0, SEEK_SET), 0);
    char byte;
    ASSERT_EQ(os().read(fd, &byte, 1), 1);
  }

  void send(const Bytes &frame, int spi = -1) {
    if (spi < 0) spi = spi_;
    ASSERT_EQ(os().write(spi, frame.data(), frame.size()), static_cast<ssize_t>(frame.size())) << strerror(errno);
  }

  // Waits for the IRQ edge, re-arms, reads n bytes; "" when no edge came.
  std::string receive(size_t n, int spi = -1, int value = -1) {
    if (spi < 0) spi = spi_;
    if (wait_edge(200000, value) != 1) return "";
    rearm(value);
    Bytes reply(n);
    EXPECT_EQ(os().read(spi, reply.data(), n), static_cast<ssize_t>(n));
    return hex(reply);
  }

  // Sends a frame and collects the replies of the given lengths.
  std::vector<std::string> exchange(const std::string &frame, std::initializer_list<size_t> lengths = {3}) {
    send(from_hex(frame));
    std::vector<std::string> replies;
    for (size_t n : lengths) replies.push_back(receive(n));
    return replies;
  }

  test_support::TempDir temp_;
  std::string dir_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::Server> server_;
  std::vector<int> opened_;
  int spi_ = -1;
  int value_ = -1;
};

// Replies to the common requests, as the wire carries them.
constexpr const char *kKeepAlive = "07 BC 6D";
constexpr const char *kGetRunMode = "06 3C 68";
constexpr const char *kGetVersion = "08 BC 4F";
constexpr const char *kReset = "00 3C 7C";
constexpr const char *kRunProgram = "01 BC 79";
constexpr const char *kRecovery = "FF 3E 7E";
constexpr const char *kAck = "9E BF 3B";

}  // namespace simtest
