// What the simulated PIC24 measures: the three phase currents its 12-bit
// converter samples, and the three mains detectors it captures.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sim {

// One phase current as the converter sees it, in millivolts at its input
// (33.33 mV per ampere): value(t) = amplitude sin(2 pi frequency t + phase) +
// offset + Gaussian noise of the given standard deviation.
struct PhaseCurrent {
  double amplitude_mv = 0;
  double phase_rad = 0;  // at the first sample of a burst
  double frequency_hz = 50;
  double offset_mv = 0;
  double noise_mv = 0;
};

// One mains detector: a square wave (half a period active) whose falling edge
// lies at the given sample of a capture, no signal, or stuck active.
struct MainsPhase {
  enum class Input { Absent, Wave, StuckHigh };
  Input input = Input::Absent;
  int falling_edge = 0;  // sample index 0 .. period - 1
  double frequency_hz = 50;
};

class MeteringModel {
 public:
  static constexpr int kPhases = 3;
  static constexpr int kSamplesPerPhase = 64;
  static constexpr double kSamplesPerSecond = 3200;  // 64 per 50 Hz period
  static constexpr int kCaptureSamples = 60;
  static constexpr double kCaptureSamplesPerSecond = 2000;
  static constexpr uint8_t kMainsMasks[kPhases] = {0x01, 0x04, 0x02};  // L1, L2, L3

  void set_current(int phase, const PhaseCurrent &current) { currents_.at(static_cast<size_t>(phase)) = current; }
  void set_mains(int phase, const MainsPhase &mains) { mains_.at(static_cast<size_t>(phase)) = mains; }

  // A burst: 64 converter values per phase, L1, L2, L3.
  void take_burst();
  // The last burst as 192 little-endian 16-bit values (mid-scale before the first).
  std::vector<uint8_t> burst_bytes() const;
  // A capture of the detectors: 60 bytes, one per 0.5 ms.
  void take_capture();
  const std::vector<uint8_t> &capture() const { return capture_; }

  // The converter's value for a voltage in millivolts (12 bits, clamped).
  static uint16_t convert(double millivolts);

 private:
  std::array<PhaseCurrent, kPhases> currents_{};
  std::array<MainsPhase, kPhases> mains_{};
  std::array<uint16_t, kPhases * kSamplesPerPhase> burst_ = filled_burst();
  std::vector<uint8_t> capture_ = std::vector<uint8_t>(kCaptureSamples, 0);
  std::mt19937 noise_source_{20240611};

  static std::array<uint16_t, kPhases * kSamplesPerPhase> filled_burst() {
    std::array<uint16_t, kPhases * kSamplesPerPhase> burst{};
    burst.fill(2048);
    return burst;
  }
};

// "L1:AMP[:PHASE[:FREQ[:OFFSET[:NOISE]]]]" (millivolts, radians, Hz) for a
// phase current; "L2:EDGE[:FREQ]", "L2:absent" or "L2:high" for a detector.
bool parse_phase_current(const std::string &text, int *phase, PhaseCurrent *current);
bool parse_mains_phase(const std::string &text, int *phase, MainsPhase *mains);

}  // namespace sim
