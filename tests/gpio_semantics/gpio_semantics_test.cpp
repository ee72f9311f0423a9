// The table of GPIO sysfs semantics against the simulated board, through its
// platform table; and the table's own power to fail, with faults planted in
// the seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "board_fixture.h"
#include "gpio_semantics.h"

namespace {

using simtest::SimBoard;

// Wires a Setup to the simulated board, using pin 16, the Setup's default.
class GpioSemantics : public SimBoard {
 protected:
  gpio_semantics::Setup setup() {
    gpio_semantics::Setup s;
    s.pull = [this](int level) {
      // The board's pull gives no error code, so 0 is always reported.
      board().pull_pin(16, level);
      return 0;
    };
    // The board, not /proc, tells that the sleeper waits: under user-mode
    // emulation /proc shows the emulator's own system calls.
    s.sleeper_starting = [this] { waits_before_ = board().edge_waits(); };
    s.asleep_in_poll = [this](pid_t) { return board().edge_waits() > waits_before_; };
    return s;
  }

 private:
  std::atomic<unsigned> waits_before_{0};
};

TEST_F(GpioSemantics, EveryCaseHoldsOnTheBoard) {
  const std::vector<gpio_semantics::Result> results = gpio_semantics::run(setup());
  // One result per case; a run that stopped at setup would give one.
  ASSERT_EQ(results.size(), gpio_semantics::case_names().size());
  for (const auto &result : results) {
    SCOPED_TRACE(result.name);
    EXPECT_TRUE(result.passed) << result.detail;
  }
  EXPECT_FALSE(board().pin_exported(16)) << "the run unexports the pin it exported";
}

TEST_F(GpioSemantics, APinExportedByOthersIsLeftAlone) {
  // Exported outside run(), so run() must refuse to start and leave the pin exported.
  ASSERT_EQ(write_file("/sys/class/gpio/export", "16"), 0);
  const std::vector<gpio_semantics::Result> results = gpio_semantics::run(setup());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "setup");
  EXPECT_FALSE(results[0].passed);
  EXPECT_EQ(results[0].detail, "/sys/class/gpio/pioA16 exists: unexport the pin first");
  EXPECT_TRUE(board().pin_exported(16));
}

// --- Planted faults -------------------------------------------------------------

const pic24_platform *inner = nullptr;
std::mutex paths_mu;
// The path of each descriptor opened through the wrapper, so the write and pread faults can tell
// which file a descriptor refers to; paths_mu guards it.
std::map<int, std::string> paths;  // descriptors the wrapper opened, by path
// The one fault active during a run, read by every wrapper.
enum class Fault { PollIn, LseekIgnored, ExportNeverBusy, RemovalWakesSleeper, PreadTakesNoMark } fault;

std::string path_of(int fd) {
  std::lock_guard<std::mutex> lock(paths_mu);
  const auto it = paths.find(fd);
  return it == paths.end() ? "" : it->second;
}

pic24_platform faulty_table() {
  // Starts from the current table; each wrapper calls through to it and changes behaviour only
  // when its fault is selected.
  pic24_platform t = *inner;
  t.open = [](const char *path, int flags, mode_t mode) {
    const int fd = inner->open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(paths_mu);
      paths[fd] = path;
    }
    return fd;
  };
  t.close = [](int fd) {
    {
      std::lock_guard<std::mutex> lock(paths_mu);
      paths.erase(fd);
    }
    return inner->close(fd);
  };
  t.poll = [](pollfd *fds, nfds_t n, const timespec *timeout) {
    if (fault == Fault::RemovalWakesSleeper && timeout) {
      // Waits in slices and wakes as soon as the pin is gone.
      long long left_ns = static_cast<long long>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
      for (;;) {
        const long long slice = std::min(left_ns, 10000000LL);
        const timespec step{0, static_cast<long>(slice)};
        const int ready = inner->poll(fds, n, &step);
        struct stat st;
        if (ready != 0 || inner->stat("/sys/class/gpio/pioA16", &st) != 0 || (left_ns -= slice) <= 0) return ready;
      }
    }
    const int ready = inner->poll(fds, n, timeout);
    // Replaces any reported bits with POLLIN, which edge() rejects.
    if (fault == Fault::PollIn)
      for (nfds_t i = 0; i < n; ++i)
        if (fds[i].revents) fds[i].revents = POLLIN;
    return ready;
  };
  t.lseek = [](int fd, off_t offset, int whence) {
    // Reports the requested offset without moving the position, so after the drain the following
    // read returns 0 bytes instead of 1.
    return fault == Fault::LseekIgnored ? offset : inner->lseek(fd, offset, whence);
  };
  // Reads the byte at the offset through a fresh descriptor of the same file.
  t.pread = [](int fd, void *buf, size_t count, off_t offset) -> ssize_t {
    if (fault != Fault::PreadTakesNoMark) return inner->pread(fd, buf, count, offset);
    // Reading through a second descriptor leaves the mark on fd untouched, so the quiet check
    // after pread fails.
    const int other = inner->open(path_of(fd).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (other < 0) return -1;
    const ssize_t got = inner->pread(other, buf, count, offset);
    inner->close(other);
    return got;
  };
  t.write = [](int fd, const void *buf, size_t count) {
    const ssize_t written = inner->write(fd, buf, count);
    // Turns an EBUSY from the export file into a full write.
    if (fault == Fault::ExportNeverBusy && written < 0 && errno == EBUSY && path_of(fd) == "/sys/class/gpio/export")
      return static_cast<ssize_t>(count);
    return written;
  };
  return t;
}

struct Planted {
  const char *what;
  Fault fault;
  const char *failing_case;
};

class GpioSemanticsFault : public GpioSemantics, public ::testing::WithParamInterface<Planted> {};

TEST_P(GpioSemanticsFault, IsCaught) {
  // The table installed before the fault is planted, reinstalled after the run.
  inner = &pic24::platform();
  fault = GetParam().fault;
  // Kept in scope until the original table is installed again.
  const pic24_platform table = faulty_table();
  pic24_platform_install(&table);
  const std::vector<gpio_semantics::Result> results = gpio_semantics::run(setup());
  pic24_platform_install(inner);
  bool found = false;
  for (const auto &result : results) {
    // Matches by name, so failing_case must equal a kCases name exactly.
    if (result.name != GetParam().failing_case) continue;
    found = true;
    EXPECT_FALSE(result.passed) << GetParam().what;
  }
  // Fails if no result carried that name, such as a run that ended at setup.
  EXPECT_TRUE(found) << GetParam().failing_case;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GpioSemanticsFault,
    ::testing::Values(
        Planted{"edges reported as POLLIN", Fault::PollIn, "a fresh descriptor reports POLLPRI|POLLERR until read"},
        Planted{"lseek that does not rewind", Fault::LseekIgnored, "lseek and read re-arm on rising and falling edges"},
        Planted{"export that is never busy", Fault::ExportNeverBusy, "a second export fails with EBUSY"},
        Planted{"a sleeper woken by the removal", Fault::RemovalWakesSleeper,
                "unexport wakes no sleeper, its time-out reports it; later: POLLPRI|POLLERR, lseek ok, read and pread "
                "ENODEV"},
        Planted{"pread that takes no mark", Fault::PreadTakesNoMark, "pread(fd, &c, 1, 0) re-arms on rising and falling edges"}),
    [](const ::testing::TestParamInfo<Planted> &info) {
      std::string name = info.param.what;
      // Every character that is not alphanumeric becomes '_': "edges reported as POLLIN" becomes
      // "edges_reported_as_POLLIN".
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
