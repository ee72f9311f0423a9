// kx_pic24_holdd as a process on the simulated board: the installed program
// runs unmodified with the board's preload library.
#include "program_fixture.h"

using namespace program_test;

namespace {

constexpr const char *kProgramMode = "01 BC 79";
constexpr const char *kGetRunMode = "06 3C 68";
constexpr const char *kKeepAlive = "07 BC 6D";

class KxHolddTest : public ProgramTest {
 protected:
  KxHolddTest() : ProgramTest(KX_PIC24_HOLDD, PIC24_SIM_PRELOAD) {}

  // Starts the daemon, checks its start-up frames and waits until it sleeps.
  void start_daemon(bool streams = true) {
    const ProcessResult r = run({}, streams);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    daemon_ = find_daemon();
    ASSERT_GT(daemon_, 0) << "no detached kx_pic24_holdd found";
    ASSERT_TRUE(eventually([&] { return sent(*board_).size() >= 3; }));
    EXPECT_EQ(sent(*board_), (std::vector<std::string>{kProgramMode, kGetRunMode, kKeepAlive}));
    for (const auto &record : board_->transcript()) EXPECT_EQ(record.link, "i2c");
    EXPECT_EQ(board_->kx_run_mode(), 2u);
    wait_for_sleep(daemon_);
  }
};

TEST_F(KxHolddTest, HelpPrintsUsageAndTouchesNoDevice) {
  serve();
  for (const char *option : {"-h", "--help"}) {
    const ProcessResult r = run({option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "USAGE: kx_pic24_holdd\n"
              "Daemon process that sends keep-alive commands to the\n"
              "KX_PIC24 to keep it in program mode.\n");
  }
  EXPECT_TRUE(board_->transcript().empty());
}

TEST_F(KxHolddTest, StartUpFailures) {
  struct Case {
    const char *what;
    std::function<void(sim::BoardConfig &)> configure;
    int status;
    const char *err;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"no program: closes and exits 1", [](sim::BoardConfig &c) { c.kx_has_program = false; }, 1,
       "KX_PIC24 failed to switch to program mode: KX_PIC24 reports no program to start available\n", {kProgramMode}},
      {"no bus: exits 1", [](sim::BoardConfig &c) { c.i2c_present = false; }, 1,
       "Failed to open KX_PIC24: open(/dev/i2c-0) failed (No such file or directory)\n", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::BoardConfig config;
    c.configure(config);
    server_.reset();
    serve(config);
    const ProcessResult r = run({"-x"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(sent(*board_), c.frames);
  }
}

TEST_F(KxHolddTest, DetachesKeepsAliveAndStopsAtOnceOnSigintDuringTheSleep) {
  serve();
  start_daemon();
  EXPECT_NE(getsid(daemon_), getsid(0));
  EXPECT_NE(getsid(daemon_), daemon_);
  const size_t frames = sent(*board_).size();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(daemon_); }, 10000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not after the 30-second sleep";
  EXPECT_EQ(sent(*board_).size(), frames) << "no keep-alive after the signal";
}

// SIGINT while a keep-alive is under way (the board holds the transfer) is
// seen when the keep-alive returns: the daemon ends then, without waiting out
// the 30-second interval and without another keep-alive.
TEST_F(KxHolddTest, SigintDuringAKeepAliveEndsTheDaemonWhenItReturns) {
  serve();
  FrameGate gate(*board_, kKeepAlive);
  const ProcessResult r = run({});
  EXPECT_EQ(r.status, 0);
  daemon_ = find_daemon();
  ASSERT_GT(daemon_, 0) << "no detached kx_pic24_holdd found";
  ASSERT_TRUE(gate.wait_held(10000ms)) << "no keep-alive";
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return signal_taken_in(daemon_, SIGINT); }));
  const auto released = std::chrono::steady_clock::now();
  gate.release();
  EXPECT_TRUE(eventually([&] { return process_gone(daemon_); }, 10000ms)) << "waits out the interval";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released).count(), 10000);
  EXPECT_EQ(sent(*board_), (std::vector<std::string>{kProgramMode, kGetRunMode, kKeepAlive}));
}

// As its unit runs it: in the foreground, the process systemd started, which
// says READY=1 once the KX_PIC24 is in program mode and STOPPING=1 at SIGINT
// (here through a socket with a path); the system log has the start and the
// stop. A start that fails exits 1 without a readiness message.
TEST_F(KxHolddTest, ForegroundTellsTheServiceManagerAndTheLog) {
  serve();
  NotifySocket manager(dir_ + "/notify");
  ASSERT_TRUE(manager.ok());
  const std::string log = dir_ + "/syslog";
  const std::vector<std::string> environment{"NOTIFY_SOCKET=" + manager.name(), "HOLDD_TEST_SYSLOG=" + log};
  daemon_ = spawn({"--foreground"}, environment, SYSLOG_CAPTURE);
  const auto ready = manager.receive();
  ASSERT_TRUE(ready.has_value()) << "no readiness message";
  EXPECT_EQ(ready->text, "READY=1");
  EXPECT_EQ(ready->sender, daemon_);
  EXPECT_EQ(board_->kx_run_mode(), 2u);
  ASSERT_NO_FATAL_FAILURE(wait_for_sleep(daemon_));
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  const auto stopping = manager.receive();
  ASSERT_TRUE(stopping.has_value()) << "no stop message";
  EXPECT_EQ(stopping->text, "STOPPING=1");
  EXPECT_EQ(wait_exit(daemon_), 0);
  EXPECT_EQ(read_lines(log),
            (std::vector<std::string>{
                "daemon.info kx_pic24_holdd: started: KX_PIC24 on /dev/i2c-0 in program mode, keep-alive every 30 s",
                "daemon.info kx_pic24_holdd: stopped on SIGINT"}));

  board_->set_kx_has_program(false);
  const pid_t failing = spawn({"--foreground"}, environment, SYSLOG_CAPTURE);
  EXPECT_EQ(wait_exit(failing), 1);
  EXPECT_FALSE(manager.receive(200ms).has_value()) << "not ready";
}

// Started with its standard streams closed, the daemon's bus descriptor must
// not be one of them when it closes the streams before detaching.
TEST_F(KxHolddTest, KeepsItsBusWhenStartedWithoutStandardStreams) {
  serve();
  start_daemon(false);
  EXPECT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(daemon_); }, 10000ms));
}

// The buzzer tool talks to the device the daemon keeps alive; each holds the
// bus's fcntl lock for one operation only, so neither keeps the other out.
TEST_F(KxHolddTest, BuzzerToolRunsBesideTheDaemon) {
  serve();
  start_daemon();
  board_->clear_transcript();
  const ProcessResult r = run_program(KX_PIC24_BUZZER, {"4", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sent(*board_).size(), 5u) << "program mode, run mode, buzzer request, parameters, steps";
  EXPECT_FALSE(process_gone(daemon_));
  EXPECT_NE(board_->kx_state_text().find("kx buzzer: 04 / 01 / 00"), std::string::npos);
}

}  // namespace
