// Programs as processes on the simulated board: a board served in a temporary
// directory, the program started unmodified with the board's preload library,
// and helpers to find the daemon it leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "test_support.h"

namespace program_test {

using namespace std::chrono_literals;

struct ProcessResult {
  int status = -1;  // exit status of the started process
  std::string err;  // what it wrote to standard error
};

// Frames the host wrote, as "07 BC 6D" strings.
inline std::vector<std::string> sent(sim::Board &board) {
  return test_support::frames(board, sim::Direction::HostToDevice);
}

inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.size() < paren + 3 || line[paren + 2] == 'Z';
}

// Whether the daemon waits out its keep-alive interval (in sigtimedwait());
// nullopt where the kernel does not tell (wchan reads "0" without kernel
// symbols).
inline std::optional<bool> in_interval_wait(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/wchan");
  std::string wchan;
  file >> wchan;
  if (wchan.empty() || wchan == "0") return std::nullopt;
  return wchan.find("sigtimedwait") != std::string::npos;
}

// A mask line of /proc/PID/status ("SigBlk", "ShdPnd", ...) holds signal `sig`.
inline bool signal_in_mask(pid_t pid, const std::string &field, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// The process has taken signal `sig` in: its handler has run, or it keeps
// the signal blocked and pending for later.
inline bool signal_taken_in(pid_t pid, int sig) {
  const bool pending = signal_in_mask(pid, "ShdPnd", sig) || signal_in_mask(pid, "SigPnd", sig);
  return !pending || signal_in_mask(pid, "SigBlk", sig);
}

// Holds the program inside the request that sends `frame` (hex, host to
// device; the first such frame only): the board's serving thread waits in the
// frame listener until release(), so the program's call stays unanswered.
class FrameGate {
 public:
  FrameGate(sim::Board &board, std::string frame) : board_(board) {
    board.set_frame_listener([this, frame](const sim::FrameRecord &record) {
      if (record.direction != sim::Direction::HostToDevice || test_support::hex(record.bytes) != frame) return;
      std::unique_lock<std::mutex> lock(mu_);
      if (held_) return;
      held_ = true;
      changed_.notify_all();
      // Bounded, so that a failing test cannot hang the board for good.
      changed_.wait_for(lock, 60s, [this] { return released_; });
    });
  }
  ~FrameGate() {
    release();
    board_.set_frame_listener(nullptr);
  }
  FrameGate(const FrameGate &) = delete;
  FrameGate &operator=(const FrameGate &) = delete;

  // Whether the frame has come (and is held) within the limit.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  sim::Board &board_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Under emulation through binfmt_misc the executable is the emulator and the
// command line is the emulator followed by the program's path.
inline bool emulated_as(const std::string &proc_dir, const std::string &program) {
  std::ifstream cmdline(proc_dir + "/cmdline");
  std::string emulator, path;
  return std::getline(cmdline, emulator, '\0') && std::getline(cmdline, path, '\0') && path == program;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// The service manager's end of the readiness protocol: a datagram socket
// (a path, or an abstract name given with a leading '@') that receives
// "READY=1" and the like with the sender's process.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string &name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.c_str(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const int on = 1;
    ok_ = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
          bind(fd_, reinterpret_cast<sockaddr *>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;
  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }

  struct Message {
    std::string text;
    pid_t sender = -1;
  };
  // The next message, or nullopt when none comes within the limit.
  std::optional<Message> receive(std::chrono::milliseconds limit = 10000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char text[256];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec io{text, sizeof text};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &message, 0);
    if (n < 0) return std::nullopt;
    Message m;
    m.text.assign(text, static_cast<size_t>(n));
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        m.sender = credentials.pid;
      }
    return m;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

// The lines a preloaded syslog capture wrote to `path`.
inline std::vector<std::string> read_lines(const std::string &path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest(std::string program, std::string preload) : program_(std::move(program)), preload_(std::move(preload)) {}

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
    board_ = std::make_unique<sim::Board>(config);
    server_ = std::make_unique<sim::Server>(*board_, dir_);
  }

  // Runs the program with the given arguments on the board, at the
  // protocol's real pace; waits for the started process (not for a daemon it
  // leaves behind). Without streams it starts with descriptors 0 to 2 closed.
  ProcessResult run(const std::vector<std::string> &arguments, bool streams = true) {
    return run_program(program_, arguments, streams);
  }

  // As run(), for another program on the same board.
  ProcessResult run_program(const std::string &program, const std::vector<std::string> &arguments,
                            bool streams = true) {
    int err[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (streams) {
        dup2(err[1], 2);
      } else {
        for (int fd = 0; fd < 3; ++fd) close(fd);
      }
      setenv("LD_PRELOAD", preload_.c_str(), 1);
      setenv("PIC24_SIM_DIR", dir_.c_str(), 1);
      std::vector<char *> argv{const_cast<char *>(program.c_str())};
      for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(err[1]);
    ProcessResult result;
    // A daemon closes its standard error before it detaches, so the pipe
    // reaches end of file once the foreground part is done.
    result.err = test_support::read_all(err[0]);
    close(err[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
  }

  // Starts the program on the board and returns at once (for a daemon that
  // stays in the foreground, as its service runs it), with `environment`
  // ("NAME=value") added and standard error on /dev/null. extra_preload is
  // preloaded after the board's library.
  pid_t spawn(const std::vector<std::string> &arguments, const std::vector<std::string> &environment = {},
              const std::string &extra_preload = "") {
    std::vector<std::string> strings{"LD_PRELOAD=" + preload_ + (extra_preload.empty() ? "" : ":" + extra_preload),
                                     "PIC24_SIM_DIR=" + dir_};
    strings.insert(strings.end(), environment.begin(), environment.end());
    for (char **e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto &s : strings) replaced = replaced || s.compare(0, name.size(), name) == 0;
      if (!replaced) strings.push_back(entry);
    }
    std::vector<char *> envp;
    for (auto &s : strings) envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    std::vector<char *> argv{const_cast<char *>(program_.c_str())};
    for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execve(program_.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    return child;
  }

  // The exit status of a spawned process once it has ended (-1 when a signal
  // ended it), or -2 when it has not ended within the limit.
  static int wait_exit(pid_t pid, std::chrono::milliseconds limit = 10000ms) {
    int wstatus = 0;
    if (!eventually([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, limit)) return -2;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  // The detached daemon: a process of the program serving this test's board.
  pid_t find_daemon() {
    for (int tries = 0; tries < 200; ++tries) {
      DIR *proc = opendir("/proc");
      while (dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) continue;
        char exe[4096] = {};
        const std::string base = "/proc/" + std::string(entry->d_name);
        if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) < 0) continue;
        if (std::string(exe) != program_ && !emulated_as(base, program_)) continue;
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

  // Waits until the daemon sleeps (where the kernel tells), so that a signal
  // does not land in the middle of a transaction.
  // A running process reads "0" as well: the kernel counts as telling once
  // any reading has named a function.
  void wait_for_sleep(pid_t pid) {
    bool told = false;
    const bool waiting = eventually(
        [&] {
          const std::optional<bool> in_wait = in_interval_wait(pid);
          told = told || in_wait.has_value();
          return in_wait.value_or(false);
        },
        10000ms);
    ASSERT_TRUE(waiting || !told) << "the daemon never waited out its interval";
  }

  const std::string program_;
  const std::string preload_;
  test_support::TempDir temp_{"pic24-program"};
  std::string dir_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::Server> server_;
  pid_t daemon_ = -1;
};

}  // namespace program_test
