// The GPIO sysfs semantics that the device library relies on, as a table of
// cases run through the platform seam: against the simulated board (its
// table installed) and against a real kernel (the POSIX table), so that any
// difference between the two shows as a failing case.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace gpio_semantics {

struct Setup {
  std::string gpio_root = "/sys/class/gpio";
  unsigned pin = 16;
  // Drives the pin's line to a level from outside (a test bench's pull):
  // 0, or an errno.
  std::function<int(int level)> pull;
  // Whether thread tid sleeps in poll() now; the default asks the kernel
  // (/proc/self/task/TID/syscall names the call a thread is blocked in).
  std::function<bool(pid_t tid)> asleep_in_poll;
  // Called just before a sleeper thread starts, so that asleep_in_poll can
  // tell that thread's wait from earlier ones (optional).
  std::function<void()> sleeper_starting;
  // Longest wait for an edge that must come; a wait for one that must not
  // come lasts this long as well only in the removal case (its sleeper).
  long edge_deadline_ms = 2000;
  long sleeper_ms = 500;
};

struct Result {
  std::string name;
  bool passed;
  std::string detail;  // why it failed
};

// The names of the cases, in the order they run.
std::vector<std::string> case_names();

// Runs every case in order; calls report with each result as it is known.
// The pin must not be exported at the start; it is not exported at the end.
std::vector<Result> run(const Setup &setup, const std::function<void(const Result &)> &report = nullptr);

// "/proc/self/task/TID/syscall" shows ppoll (or ppoll_time64).
bool kernel_says_asleep_in_poll(pid_t tid);

// Writes "0" or "1" to a file (a gpio-mockup debugfs pull file): 0 or errno.
int write_pull_file(const std::string &path, int level);

}  // namespace gpio_semantics
