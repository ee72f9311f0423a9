// The simulated PIC24's converter and mains detectors, and the serve options
// that set them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "models/metering_model.h"

namespace {

// Reads sample number index from a burst as a little-endian 16-bit value, low byte at 2*index and
// high byte after it; for example, the bytes 0x00, 0x08 give 2048.
uint16_t sample(const std::vector<uint8_t> &burst, int index) {
  return static_cast<uint16_t>(burst[2 * index] | burst[2 * index + 1] << 8);
}

}  // namespace

TEST(MeteringModelTest, ConverterRoundsAndClamps) {
  struct Case {
    double millivolts;
    uint16_t raw;
  };
  // The cases expect 0 mV to land on mid-scale 2048, a 0.8 mV step either way to round to the
  // neighbouring code, and inputs at or past about 1650 mV in either direction to clamp at 4095 or
  // 0.
  const Case cases[] = {{0, 2048}, {0.8, 2049}, {-0.8, 2047}, {1649.2, 4095}, {5000, 4095}, {-1650, 0}, {-5000, 0}};
  for (const Case &c : cases) EXPECT_EQ(sim::MeteringModel::convert(c.millivolts), c.raw) << c.millivolts;
}

TEST(MeteringModelTest, BurstOfThePhaseCurrents) {
  sim::MeteringModel model;
  EXPECT_EQ(sample(model.burst_bytes(), 0), 2048);  // mid-scale before the first burst
  sim::PhaseCurrent l2;
  l2.amplitude_mv = 1000;
  l2.offset_mv = 100;
  model.set_current(1, l2);
  model.take_burst();
  const auto burst = model.burst_bytes();
  // 384 bytes make 192 two-byte samples; L2, set through index 1, starts at sample 64, so each
  // phase takes a block of 64 samples and sample 191 is the last one of the third block.
  ASSERT_EQ(burst.size(), 384u);
  EXPECT_EQ(sample(burst, 0), 2048);          // L1 carries nothing
  EXPECT_EQ(sample(burst, 64), sim::MeteringModel::convert(100));
  // With 64 samples per period, a quarter period is 16 samples: offset 100 plus amplitude 1000
  // gives 1100 mV, and three quarters in (sample 48) gives 100 - 1000 = -900 mV.
  EXPECT_EQ(sample(burst, 64 + 16), sim::MeteringModel::convert(1100));  // the peak, a quarter period in
  EXPECT_EQ(sample(burst, 64 + 48), sim::MeteringModel::convert(-900));
  EXPECT_EQ(sample(burst, 191), 2048);
}

TEST(MeteringModelTest, CaptureOfTheDetectors) {
  sim::MeteringModel model;
  sim::MainsPhase wave;
  wave.input = sim::MainsPhase::Input::Wave;
  wave.falling_edge = 10;
  model.set_mains(0, wave);
  sim::MainsPhase stuck;
  stuck.input = sim::MainsPhase::Input::StuckHigh;
  model.set_mains(2, stuck);
  model.take_capture();
  const auto &capture = model.capture();
  // The capture holds one byte per sample, and each mains phase sets its own bit in that byte.
  ASSERT_EQ(capture.size(), 60u);
  // L1 (0x01) active for the 20 samples before each falling edge: 0..9 and 30..49.
  for (int i = 0; i < 60; ++i) {
    // Falling edges at 10 and 50 imply a 40-sample period; the 20-sample window before edge 10 is
    // cut off at sample 0, leaving 0..9, and the window before 50 is 30..49.
    const bool l1 = i < 10 || (i >= 30 && i < 50);
    EXPECT_EQ(capture[i], (l1 ? 0x01 : 0) | 0x02) << i;  // L3 (0x02) stuck, L2 (0x04) absent
  }
}

TEST(MeteringModelTest, ServeOptions) {
  int phase = -1;
  sim::PhaseCurrent current;
  // The fields are phase name, amplitude in mV, phase in radians, frequency, offset and noise; the
  // phase name becomes a zero-based index, so L2 gives 1.
  ASSERT_TRUE(sim::parse_phase_current("L2:1000:1.5:60:20:3", &phase, &current));
  EXPECT_EQ(phase, 1);
  EXPECT_EQ(current.amplitude_mv, 1000);
  EXPECT_EQ(current.phase_rad, 1.5);
  EXPECT_EQ(current.frequency_hz, 60);
  EXPECT_EQ(current.offset_mv, 20);
  EXPECT_EQ(current.noise_mv, 3);
  // Trailing fields may be left out. frequency_hz was 60 from the previous parse and now reads 50,
  // so the parser resets omitted fields to defaults instead of keeping old values.
  ASSERT_TRUE(sim::parse_phase_current("L3:250", &phase, &current));
  EXPECT_EQ(phase, 2);
  EXPECT_EQ(current.frequency_hz, 50);
  // Rejected: empty text, a phase other than L1..L3, a missing or non-numeric amplitude, frequency
  // 0, negative noise, more than six fields, and a wrong prefix.
  for (const char *bad : {"", "L4:1", "L1", "L1:", "L1:x", "L1:1:2:0", "L1:1:2:50:0:-1", "L1:1:2:3:4:5:6", "X1:5"})
    EXPECT_FALSE(sim::parse_phase_current(bad, &phase, &current)) << bad;

  sim::MainsPhase mains;
  // The second field is either a falling-edge sample number or one of the words high or absent.
  ASSERT_TRUE(sim::parse_mains_phase("L1:23", &phase, &mains));
  EXPECT_EQ(mains.input, sim::MainsPhase::Input::Wave);
  EXPECT_EQ(mains.falling_edge, 23);
  ASSERT_TRUE(sim::parse_mains_phase("L3:high", &phase, &mains));
  EXPECT_EQ(mains.input, sim::MainsPhase::Input::StuckHigh);
  ASSERT_TRUE(sim::parse_mains_phase("L2:absent", &phase, &mains));
  EXPECT_EQ(mains.input, sim::MainsPhase::Input::Absent);
  // Rejected: no second field, a negative or fractional edge, anything after the second field, and
  // phase L0.
  for (const char *bad : {"L1", "L1:-1", "L1:2.5", "L1:high:50", "L1:10:0", "L0:10"})
    EXPECT_FALSE(sim::parse_mains_phase(bad, &phase, &mains)) << bad;
}
