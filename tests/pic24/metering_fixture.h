// Metering tests: a simulated standard board (the variant that samples
// currents) opened by the library, sample sets of chosen sines, and a
// monotonic clock under the test's control through the platform seam.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "metering_impl.h"
#include "sim_fixture.h"

namespace metering_test {

constexpr double kPi = 3.14159265358979323846;

// 64 samples of a sine as the device delivers them: integer millivolts.
struct Sine {
  double amplitude_mv = 1000;
  double frequency_hz = 50;
  double phase_rad = 0;
  double offset_mv = 0;
  double noise_mv = 0;
};
inline std::vector<int32_t> samples_of(const Sine &s, unsigned seed = 1) {
  std::mt19937 source(seed);
  std::normal_distribution<double> noise(0.0, s.noise_mv > 0 ? s.noise_mv : 1.0);
  std::vector<int32_t> out(kSamplesPerPhase);
  for (int i = 0; i < kSamplesPerPhase; ++i) {
    double v = s.amplitude_mv * std::sin(2 * kPi * s.frequency_hz * i / 3200.0 + s.phase_rad) + s.offset_mv;
    if (s.noise_mv > 0) v += noise(source);
    out[static_cast<size_t>(i)] = static_cast<int32_t>(std::lround(v));
  }
  return out;
}

// Sets the stored amplitudes (and clears the hold counters) as a worker would.
inline void store_amplitudes(double l1, double l2, double l3) {
  ASSERT_EQ(pthread_mutex_lock(&metering_mutex), 0);
  const double values[kPhases] = {l1, l2, l3};
  for (int k = 0; k < kPhases; ++k) {
    current_amplitudes[k] = values[k];
    amplitude_hold[k] = 0;
  }
  pthread_mutex_unlock(&metering_mutex);
}

inline std::vector<double> stored_amplitudes() {
  std::vector<double> out(kPhases);
  EXPECT_EQ(pthread_mutex_lock(&metering_mutex), 0);
  for (int k = 0; k < kPhases; ++k) out[static_cast<size_t>(k)] = current_amplitudes[k];
  pthread_mutex_unlock(&metering_mutex);
  return out;
}

// Waits until no metering worker runs any more.
inline bool workers_done(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (metering_workers_running() != 0)
    if (std::chrono::steady_clock::now() > end) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// CLOCK_MONOTONIC_RAW through the seam reads `now_ns`, advanced by `step_ns`
// after every read; everything else goes to the seam underneath.
struct FakeClock {
  static inline std::atomic<int64_t> now_ns{0};
  static inline std::atomic<int64_t> step_ns{0};
  static inline std::atomic<int> readings{0};
  static inline const pic24_platform *inner = nullptr;
  static inline pic24_platform table{};

  static void install(int64_t start_ns, int64_t step = 0) {
    now_ns = start_ns;
    step_ns = step;
    inner = &pic24::platform();
    table = *inner;
    table.clock_gettime = [](clockid_t clock, timespec *ts) {
      if (clock != CLOCK_MONOTONIC_RAW) return inner->clock_gettime(clock, ts);
      ++readings;
      const int64_t t = now_ns.fetch_add(step_ns.load());
      ts->tv_sec = static_cast<time_t>(t / 1000000000);
      ts->tv_nsec = static_cast<long>(t % 1000000000);
      return 0;
    };
    pic24_platform_install(&table);
  }
  static void uninstall() {
    if (inner) pic24_platform_install(inner);
    inner = nullptr;
  }
};

// A standard board (variant "OVR", IRQ pin 17), opened.
class StandardBoardTest : public SimBoardTest {
 protected:
  sim::BoardConfig config() override {
    sim::BoardConfig c;
    c.variant = "OVR";
    return c;
  }
  void SetUp() override {
    SimBoardTest::SetUp();
    store_amplitudes(0, 0, 0);
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    ASSERT_EQ(pic24_reset_energies(), PIC24_OK);
    board().clear_transcript();
  }
  void TearDown() override {
    EXPECT_TRUE(workers_done());
    FakeClock::uninstall();
    SimBoardTest::TearDown();
  }

  void set_current(int phase, const Sine &s) {
    sim::PhaseCurrent c;
    c.amplitude_mv = s.amplitude_mv;
    c.frequency_hz = s.frequency_hz;
    c.phase_rad = s.phase_rad;
    c.offset_mv = s.offset_mv;
    c.noise_mv = s.noise_mv;
    board().set_phase_current(phase, c);
  }
};

}  // namespace metering_test
