// Helpers of the othread tests: standard-error capture, descriptor counts,
// timing, and running a test body inside a library thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "othread/othread.h"

namespace othread_test {

// Redirects descriptor 2 into a memory file until finish() (or destruction).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  // Restores descriptor 2 and returns everything written meanwhile.
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

// Splits captured text into diagnostics: each must be a time stamp
// "HH:MM:SS.mmm " followed by a message ending in a newline. Returns the
// messages without their stamps (newline kept); a line that does not match
// is returned as "BAD STAMP: <line>".
std::vector<std::string> messages(const std::string &captured);

// Number of open descriptors of the process.
int open_descriptors();

// Milliseconds since some fixed point.
double now_ms();

// One-shot event between threads.
class Event {
 public:
  void set();
  // true when set within timeout_ms.
  bool wait(int timeout_ms = 5000);
  bool is_set();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool set_ = false;
};

// Thread function that calls the std::function<void()> given as argument.
void *call_body(void *body);

// Waits up to timeout_ms for the record's dead pipe to hang up.
bool wait_dead(const othread_info &info, int timeout_ms = 5000);

// Starts body in a library thread on info (stack: othread_start's default or
// stack_size when given), waits for it to end and reaps the record. false
// when any of that failed.
bool run_in_thread(othread_info &info, const char *name, std::function<void()> body);

// Stack size seen by pthread_getattr_np for the calling thread.
size_t own_stack_size();

}  // namespace othread_test

// ThreadSanitizer builds enlarge small thread stacks.
#if defined(__SANITIZE_THREAD__)
#define OTHREAD_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OTHREAD_TEST_TSAN 1
#endif
#endif
#ifndef OTHREAD_TEST_TSAN
#define OTHREAD_TEST_TSAN 0
#endif
