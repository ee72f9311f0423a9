// pic24_holdd as a process on the simulated board: the installed program runs
// unmodified with the board's preload library and takes its pauses and its
// 30-second sleep in real time. The device answers at once: a reply that only
// gets ready after the program's 5 ms reply wait has begun would make the
// outcome depend on how soon a busy machine runs the board's thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "program_fixture.h"

using namespace std::chrono_literals;

namespace {

using namespace program_test;

class HolddTest : public ProgramTest {
 protected:
  HolddTest() : ProgramTest(PIC24_HOLDD, PIC24_SIM_PRELOAD) {}

  void serve(sim::BoardConfig config = {}) {
    config.time_scale = 0.0;
    ProgramTest::serve(config);
  }
};

TEST_F(HolddTest, HelpPrintsUsageAndTouchesNoDevice) {
  serve();
  for (const char *option : {"-h", "--help"}) {
    const ProcessResult r = run({option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "USAGE: pic24_holdd\n"
              "Daemon process that sends keep-alive commands to the\n"
              "PIC24 to keep it in program mode.\n");
  }
  EXPECT_TRUE(sent(*board_).empty());
  EXPECT_FALSE(board_->pin_exported(16));
}

TEST_F(HolddTest, NoProgramFailsAtStartUpClosesAndExitsWithOne) {
  sim::BoardConfig config;
  config.pic24_has_program = false;
  serve(config);
  const ProcessResult r = run({"-x"});
  EXPECT_EQ(r.status, 1) << "no daemon is left: a failed start";
  EXPECT_EQ(r.err, "PIC24 failed to switch to program mode: PIC24 reports no program to start available\n");
  EXPECT_EQ(sent(*board_), (std::vector<std::string>{"01 BC 79"}));
  EXPECT_FALSE(board_->pin_exported(16)) << "closed, so the pin it exported is unexported";
}

TEST_F(HolddTest, OpenFailureExitsWithOne) {
  sim::BoardConfig config;
  config.spidev_present = false;
  serve(config);
  const ProcessResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open PIC24: Opening SPI device file '/dev/spidev0.2' failed (No such file or directory)\n");
}

TEST_F(HolddTest, RefusedDeviceFileNamesTheGroup) {
  serve();
  board_->set_caller(sim::Caller::Outsider);
  const ProcessResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Failed to open PIC24: Opening SPI device file '/dev/spidev0.2' failed (Permission denied)\n"
            "pic24_holdd: access to /dev/spidev0.2 was refused: run it as root or as a member of the group 'pic24'\n");
}

TEST_F(HolddTest, DetachesKeepsAliveAndStopsOnSigint) {
  serve();
  const ProcessResult r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  daemon_ = find_daemon();
  ASSERT_GT(daemon_, 0) << "no detached pic24_holdd found";
  // setsid() in the first child: the daemon is in a new session it does not lead.
  EXPECT_NE(getsid(daemon_), getsid(0));
  EXPECT_NE(getsid(daemon_), daemon_);

  ASSERT_TRUE(eventually([&] { return sent(*board_).size() >= 3; }));
  EXPECT_EQ(sent(*board_), (std::vector<std::string>{"01 BC 79", "06 3C 68", "07 BC 6D"}));
  EXPECT_EQ(board_->pic24_run_mode(), 2u);
  EXPECT_TRUE(board_->pin_exported(16));

  // SIGINT during the 30-second sleep ends the daemon at once, without
  // another keep-alive, and its close unexports the pin. (A SIGINT during the
  // keep-alive would only be seen after the sleep: wait for the sleep.)
  ASSERT_NO_FATAL_FAILURE(wait_for_sleep(daemon_));
  const size_t frames = sent(*board_).size();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(daemon_); }, 10000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not after the 30-second sleep";
  EXPECT_EQ(sent(*board_).size(), frames);
  EXPECT_TRUE(eventually([&] { return !board_->pin_exported(16); }));
}

// SIGINT while a keep-alive is under way (the board holds the request) is
// seen when the keep-alive returns: the daemon ends then, without waiting out
// the 30-second interval and without another keep-alive.
TEST_F(HolddTest, SigintDuringAKeepAliveEndsTheDaemonWhenItReturns) {
  serve();
  FrameGate gate(*board_, "07 BC 6D");
  const ProcessResult r = run({});
  EXPECT_EQ(r.status, 0);
  daemon_ = find_daemon();
  ASSERT_GT(daemon_, 0) << "no detached pic24_holdd found";
  ASSERT_TRUE(gate.wait_held(10000ms)) << "no keep-alive";
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return signal_taken_in(daemon_, SIGINT); }));
  const auto released = std::chrono::steady_clock::now();
  gate.release();
  EXPECT_TRUE(eventually([&] { return process_gone(daemon_); }, 10000ms)) << "waits out the interval";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released).count(), 10000);
  EXPECT_EQ(sent(*board_), (std::vector<std::string>{"01 BC 79", "06 3C 68", "07 BC 6D"}));
  EXPECT_TRUE(eventually([&] { return !board_->pin_exported(16); }));
}

// As its unit runs it: in the foreground, the process systemd started, which
// says READY=1 once the PIC24 is in program mode and STOPPING=1 at SIGINT.
TEST_F(HolddTest, ForegroundTellsTheServiceManagerReadyAndStopping) {
  serve();
  NotifySocket manager("@pic24-holdd-test-" + std::to_string(getpid()));
  ASSERT_TRUE(manager.ok());
  daemon_ = spawn({"--foreground"}, {"NOTIFY_SOCKET=" + manager.name()});
  const auto ready = manager.receive();
  ASSERT_TRUE(ready.has_value()) << "no readiness message";
  EXPECT_EQ(ready->text, "READY=1");
  EXPECT_EQ(ready->sender, daemon_) << "the process systemd started is the daemon";
  EXPECT_EQ(board_->pic24_run_mode(), 2u) << "ready once in program mode";
  EXPECT_EQ(getsid(daemon_), getsid(0)) << "no new session in the foreground";
  ASSERT_NO_FATAL_FAILURE(wait_for_sleep(daemon_));
  EXPECT_EQ(sent(*board_), (std::vector<std::string>{"01 BC 79", "06 3C 68", "07 BC 6D"}));
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  const auto stopping = manager.receive();
  ASSERT_TRUE(stopping.has_value()) << "no stop message";
  EXPECT_EQ(stopping->text, "STOPPING=1");
  EXPECT_EQ(stopping->sender, daemon_);
  EXPECT_EQ(wait_exit(daemon_), 0);
  EXPECT_FALSE(board_->pin_exported(16));
}

// The system log: the start, a keep-alive that fails (with the library's
// text), the stop; facility daemon, the program's name as ident.
TEST_F(HolddTest, LogsTheStartAFailingKeepAliveAndTheStop) {
  serve();
  board_->reply_status(0x07, 0x00, 5);  // every attempt of the first keep-alive
  const std::string log = dir_ + "/syslog";
  daemon_ = spawn({"--foreground"}, {"HOLDD_TEST_SYSLOG=" + log}, SYSLOG_CAPTURE);
  ASSERT_TRUE(eventually([&] { return sent(*board_).size() >= 7; }));
  ASSERT_NO_FATAL_FAILURE(wait_for_sleep(daemon_));
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_EQ(wait_exit(daemon_), 0);
  const std::vector<std::string> lines = read_lines(log);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "daemon.info pic24_holdd: started: PIC24 on /dev/spidev0.2 in program mode, keep-alive every 30 s",
                       "daemon.err pic24_holdd: keep-alive failed: Communication with PIC24 failed",
                       "daemon.info pic24_holdd: stopped on SIGINT"}));
}

// The IRQ pin across instances of the service: a killed daemon leaves its pin
// exported (and the marker in the runtime directory that says it is the
// service's); the next instance adopts it and unexports it at its stop. A pin
// that another program exported stays exported, however the daemons end.
TEST_F(HolddTest, KilledDaemonsPinIsUnexportedAtTheNextOnesStop) {
  serve();
  const std::string runtime = dir_ + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
  const std::string marker = runtime + "/irq-pin-exported";
  const std::string log = dir_ + "/syslog";
  const std::vector<std::string> environment{"RUNTIME_DIRECTORY=" + runtime, "HOLDD_TEST_SYSLOG=" + log};
  daemon_ = spawn({"--foreground"}, environment, SYSLOG_CAPTURE);
  ASSERT_NO_FATAL_FAILURE(wait_for_sleep(daemon_));
  EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the marker of the pin it exported";
  ASSERT_EQ(kill(daemon_, SIGKILL), 0);
  EXPECT_EQ(wait_exit(daemon_), -1);
  EXPECT_TRUE(board_->pin_exported(16)) << "a killed daemon closes nothing";

  daemon_ = spawn({"--foreground"}, environment, SYSLOG_CAPTURE);
  ASSERT_NO_FATAL_FAILURE(wait_for_sleep(daemon_));
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_EQ(wait_exit(daemon_), 0);
  EXPECT_FALSE(board_->pin_exported(16)) << "its own pin, left by the killed one";
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  const std::vector<std::string> lines = read_lines(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "daemon.notice pic24_holdd: IRQ pin left exported by an earlier instance: unexported at stop"),
            lines.end())
      << testing::PrintToString(lines);
}

TEST_F(HolddTest, PinExportedByAnotherProgramStaysExported) {
  sim::BoardConfig config;
  config.preexported_pins = {16};
  serve(config);
  const std::string runtime = dir_ + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
  const std::vector<std::string> environment{"RUNTIME_DIRECTORY=" + runtime};
  for (int stop : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(stop);
    daemon_ = spawn({"--foreground"}, environment);
    ASSERT_NO_FATAL_FAILURE(wait_for_sleep(daemon_));
    EXPECT_NE(access((runtime + "/irq-pin-exported").c_str(), F_OK), 0) << "not the service's pin";
    ASSERT_EQ(kill(daemon_, stop), 0);
    EXPECT_EQ(wait_exit(daemon_), stop == SIGINT ? 0 : -1);
    EXPECT_TRUE(board_->pin_exported(16));
  }
}

// Started by a supervisor that closed its own streams: the device must not
// take descriptors 0 to 2, which the daemon closes as its streams.
TEST_F(HolddTest, KeepsAliveWhenStartedWithoutStandardStreams) {
  serve();
  const ProcessResult r = run({}, false);
  EXPECT_EQ(r.status, 0);
  daemon_ = find_daemon();
  ASSERT_GT(daemon_, 0) << "no detached pic24_holdd found";
  ASSERT_TRUE(eventually([&] { return sent(*board_).size() >= 3; }));
  EXPECT_EQ(sent(*board_), (std::vector<std::string>{"01 BC 79", "06 3C 68", "07 BC 6D"}));
  EXPECT_EQ(board_->pic24_run_mode(), 2u);
  ASSERT_NO_FATAL_FAILURE(wait_for_sleep(daemon_));
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(daemon_); }, 10000ms));
  EXPECT_TRUE(eventually([&] { return !board_->pin_exported(16); })) << "closed the device it still had";
}

}  // namespace
