// Interrupts one thread with a signal at a fixed period, the way a program
// with an interval timer or a busy signal source does: the handler does
// nothing and is installed without SA_RESTART, so that every blocking call of
// the target thread returns EINTR.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace test_support {

class PeriodicSignal {
 public:
  // Signals `target` every `period` until destroyed (at most for `limit`, so
  // that a call that never returns under the signals ends the test instead
  // of hanging it).
  PeriodicSignal(pthread_t target, std::chrono::microseconds period,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR2, &action, &previous_);
    sender_ = std::thread([this, target, period, limit] {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        pthread_kill(target, SIGUSR2);
        ++sent_;
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~PeriodicSignal() {
    stop_ = true;
    sender_.join();
    sigaction(SIGUSR2, &previous_, nullptr);
  }
  PeriodicSignal(const PeriodicSignal &) = delete;
  PeriodicSignal &operator=(const PeriodicSignal &) = delete;
  long sent() const { return sent_; }

 private:
  struct sigaction previous_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread sender_;
};

}  // namespace test_support
