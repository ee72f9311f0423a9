// pic24_rtc_source as a process on the simulated board: every message of the
// program with its stream and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "process/server.h"
#include "test_support.h"

namespace {

// status stays -1 when the child did not exit normally, for example when it was killed by a
// signal.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class RtcSourceTest : public ::testing::Test {
 protected:
  // The child finds this board through PIC24_SIM_DIR, which run() sets to the same temporary
  // directory.
  void serve(sim::BoardConfig config = {}) {
    board_ = std::make_unique<sim::Board>(config);
    server_ = std::make_unique<sim::Server>(*board_, temp_.path());
  }
  // The server is dropped before the board because it was built on a reference to *board_. The
  // case loop also calls this between cases to get a fresh board.
  void TearDown() override {
    server_.reset();
    board_.reset();
  }

  // Forks, points the child's standard output and error at two pipes, sets the preload and
  // simulator variables, and execs PIC24_RTC_SOURCE. The child exits 127 if exec fails, and the
  // parent collects both streams before reaping the child.
  RunResult run(const std::vector<std::string> &arguments) {
    int out[2], err[2];
    // O_CLOEXEC keeps the spare pipe ends out of the executed program; dup2 clears the flag on
    // descriptors 1 and 2, so those stay open.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      setenv("LD_PRELOAD", PIC24_SIM_PRELOAD, 1);
      setenv("PIC24_SIM_DIR", temp_.path().c_str(), 1);
      setenv("PIC24_SIM_SLEEP_SCALE", "0", 1);
      std::vector<char *> argv{const_cast<char *>(PIC24_RTC_SOURCE)};
      for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(PIC24_RTC_SOURCE, argv.data());
      _exit(127);
    }
    // The parent must close its write ends, or read_all would never see end of file after the
    // child exits.
    close(out[1]);
    close(err[1]);
    RunResult result;
    result.err = test_support::read_all(err[0]);
    result.out = test_support::read_all(out[0]);
    close(out[0]);
    close(err[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    // An exit code is recorded only for a normal exit; a signal leaves -1.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
  }

  test_support::TempDir temp_{"pic24-rtc-source"};
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::Server> server_;
};

// Written to standard error when the argument is neither exactly SOSC nor LPRC, e.g. for "sosc".
const char *kHint = "To set RTC clock source use 'SOSC' to switch to the external crystal and 'LPRC' for the internal RC.\n";

}  // namespace

TEST_F(RtcSourceTest, MessagesStreamsAndExitStatus) {
  struct Case {
    const char *what;
    std::function<void(sim::BoardConfig &)> configure;
    std::function<void(sim::Board &)> prepare;
    std::vector<std::string> arguments;
    int status;
    const char *out;
    const char *err;
    // The cases show 0 for 'SOSC', the board's default, and 1 for 'LPRC'.
    int source_after;  // the board's clock source after the run
  };
  // Showing the source without an argument still exits 1. Arguments after the first are ignored,
  // and each prepare hook makes one step of the run fail or disagree.
  const Case cases[] = {
      {"no argument shows the source", nullptr, nullptr, {}, 1, "PIC24 clock source is 'SOSC'\n", "", 0},
      {"LPRC on LPRC is set again and confirmed", nullptr, [](sim::Board &b) { b.set_pic24_rtc_source(1); },
       {"LPRC"}, 0, "PIC24 clock source is 'LPRC'\nSet RTC clock source to 'LPRC'\n", "", 1},
      {"SOSC with an extra argument", nullptr, [](sim::Board &b) { b.set_pic24_rtc_source(1); },
       {"SOSC", "extra"}, 0, "PIC24 clock source is 'LPRC'\nSet RTC clock source to 'SOSC'\n", "", 0},
      {"lower case is no source", nullptr, nullptr, {"sosc"}, 1, "PIC24 clock source is 'SOSC'\n", kHint, 0},
      {"open fails", [](sim::BoardConfig &c) { c.spidev_present = false; }, nullptr, {"LPRC"}, 1, "",
       "Failed to open PIC24: Opening SPI device file '/dev/spidev0.2' failed (No such file or directory)\n", 0},
      {"no program to start", [](sim::BoardConfig &c) { c.pic24_has_program = false; }, nullptr, {"LPRC"}, 1, "",
       "PIC24 failed to switch to program mode: PIC24 reports no program to start available\n", 0},
      {"reading the source fails", nullptr, [](sim::Board &b) { b.reply_status(0x21, 0x82, 1); }, {"LPRC"}, 1, "",
       "Failed to obtain PIC24 RTC clock source: PIC24 reports invalid command\n", 0},
      {"setting the source fails", nullptr, [](sim::Board &b) { b.reply_status(0x20, 0x83, 1); }, {"LPRC"}, 1,
       "PIC24 clock source is 'SOSC'\n", "Failed to set RTC clock source: PIC24 reports invalid argument\n", 0},
      {"the source read back differs", nullptr,
       [](sim::Board &b) {
         // The board starts on LPRC with no crystal, so the SOSC request does not take effect. The
         // read-back stays 1, and the tool reports an unknown reason.
         b.set_pic24_rtc_source(1);
         b.set_pic24_crystal_missing(true);
       },
       {"SOSC"}, 1, "PIC24 clock source is 'LPRC'\n", "Failed to set PIC24  RTC clock source for unknown reason\n", 1},
  };
  // Every case gets its own board and is torn down at the end, so no state carries over.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::BoardConfig config;
    if (c.configure) c.configure(config);
    serve(config);
    if (c.prepare) c.prepare(*board_);
    const RunResult r = run(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(board_->pic24_rtc_source(), c.source_after);
    // Every path, failing ones included, must leave pin 16 unexported.
    EXPECT_FALSE(board_->pin_exported(16)) << "the device is closed";
    TearDown();
  }
}

// The board keeps its state between separate processes: one run sets LPRC, and the next, without
// arguments, reads it back.
TEST_F(RtcSourceTest, SourceSetByOneRunIsReadByTheNext) {
  serve();
  EXPECT_EQ(run({"LPRC"}).status, 0);
  const RunResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "PIC24 clock source is 'LPRC'\n");
  const std::vector<std::string> sent = test_support::frames(*board_, sim::Direction::HostToDevice);
  ASSERT_GE(sent.size(), 3u);
  // Request 0x20, then its parameter message: source 1, a zero byte and the CRC.
  EXPECT_EQ(sent[0].substr(0, 2), "01");
  bool found = false;
  // A parameter frame of 11 characters is four bytes in spaced hex (4 * 3 - 1): source 1, a zero
  // byte and two seal bytes.
  for (size_t i = 0; i + 1 < sent.size(); ++i)
    if (sent[i].substr(0, 2) == "20" && sent[i + 1].substr(0, 5) == "01 00" && sent[i + 1].size() == 11) found = true;
  EXPECT_TRUE(found);
}
