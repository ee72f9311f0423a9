// Processes that use both device libraries at once keep each other apart on
// both links: no lock failure that the kernel makes up, and no frame of one
// process inside another's sequence, whatever else a program opens and
// closes.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "kx_pic24/kx_pic24.h"
#include "pic24/pic24.h"

namespace simtest {
namespace {

constexpr int kRounds = 150;  // of each thread's operations, per process

// What one process runs: a thread on each library, each a keep-alive and an
// LED sequence of several frames per round, and, if asked, a thread that
// opens and closes both device files the way a program talking to another
// chip on the same bus does.
struct Load {
  const char *name;
  bool opener;
};

// One operation's outcome, kept for the report: the first failure is enough.
struct Failures {
  std::atomic<int> count{0};
  char first[PIC24_ERROR_TEXT_SIZE + 32] = "";
  std::atomic<bool> noted{false};
  void note(const char *library, pic24_status status, const char *text) {
    if (count.fetch_add(1) == 0 && !noted.exchange(true))
      snprintf(first, sizeof first, "%s %d: %s", library, static_cast<int>(status), text);
  }
};

// Runs in the child; returns its report ("failures N: first failure").
std::string run_load(const Load &load) {
  Failures failures;
  char text[PIC24_ERROR_TEXT_SIZE];
  if (pic24_open() != PIC24_OK || kx_pic24_open() != PIC24_OK) {
    pic24_last_error_r(text, sizeof text);
    return std::string("open failed: ") + text;
  }
  static const uint16_t durations[8] = {100, 200, 300, 400, 500, 600, 700, 800};
  static const led_color colours[8] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12},
                                       {13, 14, 15}, {16, 17, 18}, {19, 20, 21}, {22, 23, 24}};
  static uint16_t kx_durations[128];
  static led_color kx_colours[128];
  for (int i = 0; i < 128; ++i) kx_durations[i] = static_cast<uint16_t>(100 + i);
  const led_sequence pic24_sequence = {0, 0, 8, durations, colours, 0};
  const led_sequence kx_sequence = {0, 0, 128, kx_durations, kx_colours, 0};  // six frames

  std::atomic<bool> stop{false};
  std::thread opener;
  if (load.opener)
    opener = std::thread([&] {
      while (!stop.load())
        for (const char *path : {"/dev/i2c-0", "/dev/spidev0.2"}) {
          const int fd = os().open(path, O_RDWR | O_CLOEXEC, 0);
          if (fd >= 0) os().close(fd);
        }
    });
  std::thread pic24_thread([&] {
    char error[PIC24_ERROR_TEXT_SIZE];
    for (int round = 0; round < kRounds; ++round)
      for (const pic24_status status : {pic24_keep_alive(), pic24_set_leds(1, PIC24_LED_SEQUENCE, &pic24_sequence)})
        if (status != PIC24_OK) {
          pic24_last_error_r(error, sizeof error);
          failures.note("PIC24", status, error);
        }
  });
  std::thread kx_thread([&] {
    char error[PIC24_ERROR_TEXT_SIZE];
    for (int round = 0; round < kRounds; ++round)
      for (const pic24_status status : {kx_pic24_keep_alive(), kx_pic24_set_leds(1, PIC24_LED_SEQUENCE, &kx_sequence)})
        if (status != PIC24_OK) {
          kx_pic24_last_error_r(error, sizeof error);
          failures.note("KX_PIC24", status, error);
        }
  });
  pic24_thread.join();
  kx_thread.join();
  stop = true;
  if (opener.joinable()) opener.join();
  kx_pic24_close();
  pic24_close();
  return "failures " + std::to_string(failures.count.load()) + (failures.count.load() ? ": " : "") + failures.first;
}

// A worker process is this program run again with the board's directory
// and its load in the environment: a process of its own, with no threads
// inherited (ThreadSanitizer refuses threads after a fork of a threaded
// process, and so should a test).
constexpr const char kWorkerVariable[] = "PIC24_EXCLUSION_WORKER";  // "opener:DIR" or "plain:DIR"

__attribute__((constructor)) void run_as_worker() {
  const char *worker = getenv(kWorkerVariable);
  if (!worker) return;
  const std::string setting = worker;
  const size_t colon = setting.find(':');
  if (colon == std::string::npos) _exit(2);
  sim::install_client(setting.substr(colon + 1), 0.0);
  const std::string report = run_load({"worker", setting.compare(0, colon, "opener") == 0}) + "\n";
  const bool written = write(1, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  _exit(written ? 0 : 1);
}

class ExclusionTest : public SimBoard, public ::testing::WithParamInterface<Load> {
 protected:
  // The pin stays exported, as beside a running daemon: neither process
  // unexports it under the other.
  sim::BoardConfig config() override {
    sim::BoardConfig c;
    c.preexported_pins = {16};
    return c;
  }
};

// Two processes, each with one thread on each library: the kernel's deadlock
// detection, which takes each process for one owner of classic locks, made
// most of their waits fail with EDEADLK; a thread that opens and closes the
// device files dropped a process's classic locks, so that the other's frames
// came inside its sequences and broke them.
TEST_P(ExclusionTest, ProcessesUsingBothLibrariesKeepEachOtherApart) {
  const Load &load = GetParam();
  struct Child {
    pid_t pid = -1;
    int report = -1;
  } children[2];
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The opener runs in the first process only: the other one's frames
      // are the ones that must not come inside its sequences.
      const std::string setting = std::string(load.opener && i == 0 ? "opener:" : "plain:") + dir_;
      dup2(fds[1], 1);
      setenv(kWorkerVariable, setting.c_str(), 1);
      char *const argv[] = {const_cast<char *>("exclusion_worker"), nullptr};
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    ::close(fds[1]);
    children[i] = {pid, fds[0]};
  }
  for (const Child &child : children) {
    const std::string report = test_support::read_all(child.report);
    ::close(child.report);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "failures 0\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Loads, ExclusionTest,
                         ::testing::Values(Load{"both_libraries", false}, Load{"program_opens_the_device_files", true}),
                         [](const ::testing::TestParamInfo<Load> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
