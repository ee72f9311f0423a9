/*
 * Holds the process-wide simulated-time switch and reading in atomics. now() reads the host steady
 * clock until simulate_time(true) seeds the reading from it. After that, only advance_time_to
 * moves the reading.
 */
#include "clock/board_clock.h"

#include <atomic>
#include <cstdint>

namespace sim {
namespace {

// Stored with release after the reading is seeded, and loaded with acquire, so a thread that sees
// it on also sees the seeded reading.
std::atomic<bool> simulated{false};
// Simulated time as nanoseconds of the host clock's epoch.
std::atomic<int64_t> simulated_ns{0};

int64_t to_ns(BoardClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

BoardClock::time_point BoardClock::now() noexcept {
  if (!simulated.load(std::memory_order_acquire)) return std::chrono::steady_clock::now();
  return time_point(std::chrono::duration_cast<duration>(std::chrono::nanoseconds(simulated_ns.load())));
}

void simulate_time(bool on) {
  simulated_ns.store(to_ns(std::chrono::steady_clock::now()));
  simulated.store(on, std::memory_order_release);
}

bool time_simulated() { return simulated.load(std::memory_order_acquire); }

void advance_time_to(BoardClock::time_point when) {
  if (!time_simulated()) return;
  const int64_t target = to_ns(when);
  int64_t current = simulated_ns.load();
  // A failed exchange reloads current. If another thread already moved past target, the loop
  // stops, so time never goes back.
  while (current < target && !simulated_ns.compare_exchange_weak(current, target)) {
  }
}

}  // namespace sim
