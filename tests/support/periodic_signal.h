// Interrupts the calling thread with a signal at a fixed period, the way a
// program with an interval timer does: the handler does nothing and is
// installed without SA_RESTART, so that every blocking call of the thread
// returns EINTR.
//
// The signals come from a kernel timer aimed at the thread, not from another
// thread: they arrive at their period however the scheduler treats the
// process, so a wait that outlasts one period is interrupted at least once.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace test_support {

class PeriodicSignal {
 public:
  // Signals the calling thread every `period` until destroyed (at most for
  // `limit`, so that a call that never returns under the signals ends the
  // test instead of hanging it). One at a time in a process.
  explicit PeriodicSignal(std::chrono::microseconds period,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    received_ = 0;
    clock_gettime(CLOCK_MONOTONIC, &end_);
    const auto limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    end_.tv_sec += static_cast<time_t>(limit_ns / 1000000000 + (end_.tv_nsec + limit_ns % 1000000000) / 1000000000);
    end_.tv_nsec = static_cast<long>((end_.tv_nsec + limit_ns % 1000000000) % 1000000000);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR2, &action, &previous_);
    struct sigevent event;
    std::memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR2;
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      sigaction(SIGUSR2, &previous_, nullptr);
      throw std::runtime_error("timer_create failed");
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
    struct itimerspec every;
    every.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000);
    every.it_interval.tv_nsec = static_cast<long>(ns % 1000000000);
    every.it_value = every.it_interval;
    timer_settime(timer_, 0, &every, nullptr);
  }
  ~PeriodicSignal() {
    timer_delete(timer_);
    sigaction(SIGUSR2, &previous_, nullptr);
  }
  PeriodicSignal(const PeriodicSignal &) = delete;
  PeriodicSignal &operator=(const PeriodicSignal &) = delete;
  // Signals the thread has taken so far.
  long received() const { return received_; }

 private:
  static void on_signal(int) {
    const int saved = errno;
    ++received_;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > end_.tv_sec || (now.tv_sec == end_.tv_sec && now.tv_nsec >= end_.tv_nsec)) {
      const struct itimerspec off = {};
      timer_settime(timer_, 0, &off, nullptr);
    }
    errno = saved;
  }

  struct sigaction previous_;
  static inline std::atomic<long> received_{0};
  static inline timer_t timer_{};
  static inline struct timespec end_{};
};

}  // namespace test_support
