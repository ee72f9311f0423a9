// Runs a program as a child process and collects its exit status and
// standard streams; for programs on the simulated board, with the preload
// library and the board's directory in its environment.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace test_support {

struct RunResult {
  int status = -1;  // exit status, -1 when the program did not exit
  std::string out;
  std::string err;
};

// Runs path with the arguments and the extra environment (name, value);
// standard input from the file input, if given.
inline RunResult run_program(const std::string &path, const std::vector<std::string> &arguments,
                             const std::vector<std::pair<std::string, std::string>> &environment = {},
                             const std::string &input = "") {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!input.empty()) {
      const int in = open(input.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0) _exit(126);
    }
    for (const auto &[name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  RunResult result;
  result.err = read_all(err[0]);
  result.out = read_all(out[0]);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

// The environment of a program on the board served in dir, pauses skipped.
inline std::vector<std::pair<std::string, std::string>> board_environment(const std::string &preload,
                                                                          const std::string &dir) {
  return {{"LD_PRELOAD", preload}, {"PIC24_SIM_DIR", dir}, {"PIC24_SIM_SLEEP_SCALE", "0"}};
}

}  // namespace test_support
