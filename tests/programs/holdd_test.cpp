// pic24_holdd as a process on the simulated board: the installed program runs
// unmodified with the board's preload library, at the protocol's real pace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

struct ProcessResult {
  int status = -1;  // exit status of the started process
  std::string err;  // what it wrote to standard error
};

using test_support::read_all;

// Frames the host wrote, as "07 BC 6D" strings.
std::vector<std::string> sent(sim::Board &board) { return test_support::frames(board, sim::Direction::HostToDevice); }

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.size() < paren + 3 || line[paren + 2] == 'Z';
}

// Whether the process sleeps in nanosleep(); nullopt where the kernel does
// not tell (wchan reads "0" without kernel symbols).
std::optional<bool> in_nanosleep(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/wchan");
  std::string wchan;
  file >> wchan;
  if (wchan.empty() || wchan == "0") return std::nullopt;
  return wchan.find("nanosleep") != std::string::npos;
}

// Under emulation through binfmt_misc the executable is the emulator and the
// command line is the emulator followed by the program's path.
bool emulated_as(const std::string &proc_dir, const std::string &program) {
  std::ifstream cmdline(proc_dir + "/cmdline");
  std::string emulator, path;
  return std::getline(cmdline, emulator, '\0') && std::getline(cmdline, path, '\0') && path == program;
}

class HolddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  void TearDown() override {
    if (daemon_ > 0 && !process_gone(daemon_)) kill(daemon_, SIGKILL);
    server_.reset();
    board_.reset();
  }

  void serve(sim::BoardConfig config = {}) {
    config.time_scale = 1.0;
    board_ = std::make_unique<sim::Board>(config);
    server_ = std::make_unique<sim::Server>(*board_, dir_);
  }

  // Runs pic24_holdd with the given arguments on the board; waits for the
  // started process (not for a daemon it leaves behind). Without streams it
  // starts with descriptors 0 to 2 closed.
  ProcessResult run(const std::vector<std::string> &arguments, bool streams = true) {
    int err[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (streams) {
        dup2(err[1], 2);
      } else {
        for (int fd = 0; fd < 3; ++fd) close(fd);
      }
      setenv("LD_PRELOAD", PIC24_SIM_PRELOAD, 1);
      setenv("PIC24_SIM_DIR", dir_.c_str(), 1);
      std::vector<char *> argv{const_cast<char *>(PIC24_HOLDD)};
      for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(PIC24_HOLDD, argv.data());
      _exit(127);
    }
    close(err[1]);
    ProcessResult result;
    // The daemon closes its standard error before it detaches, so the pipe
    // reaches end of file once the foreground part is done.
    result.err = read_all(err[0]);
    close(err[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
  }

  // The detached daemon: a pic24_holdd process serving this test's board.
  pid_t find_daemon() {
    for (int tries = 0; tries < 200; ++tries) {
      DIR *proc = opendir("/proc");
      while (dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) continue;
        char exe[4096] = {};
        const std::string base = "/proc/" + std::string(entry->d_name);
        if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) < 0) continue;
        if (std::string(exe) != PIC24_HOLDD && !emulated_as(base, PIC24_HOLDD)) continue;
        std::ifstream environ(base + "/environ");
        std::stringstream env;
        env << environ.rdbuf();
        if (env.str().find("PIC24_SIM_DIR=" + dir_ + '\0') == std::string::npos) continue;
        // Passing by on the way: the first child, in this session before its
        // setsid() and the leader of the new session after it. The daemon is
        // its child, in the new session, and does not lead it.
        if (process_gone(pid) || getsid(pid) == pid || getsid(pid) == getsid(0)) continue;
        closedir(proc);
        return pid;
      }
      closedir(proc);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  template <class Condition>
  static bool eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  test_support::TempDir temp_{"pic24-holdd"};
  std::string dir_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::Server> server_;
  pid_t daemon_ = -1;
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

TEST_F(HolddTest, NoProgramFailsAtStartUpAndCloses) {
  sim::BoardConfig config;
  config.pic24_has_program = false;
  serve(config);
  const ProcessResult r = run({"-x"});
  EXPECT_EQ(r.status, 0);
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
  if (in_nanosleep(daemon_).has_value())
    ASSERT_TRUE(eventually([&] { return in_nanosleep(daemon_).value_or(false); }));
  else
    std::this_thread::sleep_for(300ms);
  const size_t frames = sent(*board_).size();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(daemon_); }, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(sent(*board_).size(), frames);
  EXPECT_TRUE(eventually([&] { return !board_->pin_exported(16); }, 1000ms));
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
  if (in_nanosleep(daemon_).has_value())
    ASSERT_TRUE(eventually([&] { return in_nanosleep(daemon_).value_or(false); }));
  else
    std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(daemon_, SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(daemon_); }, 3000ms));
  EXPECT_TRUE(eventually([&] { return !board_->pin_exported(16); }, 1000ms)) << "closed the device it still had";
}

}  // namespace
