// Current sampling on the simulated standard board: the two requests on the
// wire, their API pairs, and measure_currents with its gate, crosstalk
// suppression and hold rule.
#include <gtest/gtest.h>

#include <cstring>

#include "metering_fixture.h"

using metering_test::Sine;
using metering_test::stored_amplitudes;
using metering_test::store_amplitudes;

namespace {

// Adds nothing to the standard-board fixture; it only gives these tests their own suite name.
class SamplingTest : public metering_test::StandardBoardTest {};

// Counts the calls of both gates, so a test can tell whether measure_currents consulted its gate
// at all; each test that checks it sets it to 0 first, since it outlives a single test.
std::atomic<int> gate_calls{0};
// The comma operator counts the call and then returns the gate's answer: 0 here, which the tests
// below show measure_currents takes as closed, and 1 in open_gate; the three arguments are
// ignored.
int closed_gate(int, int, unsigned) { return ++gate_calls, 0; }
int open_gate(int, int, unsigned) { return ++gate_calls, 1; }

}  // namespace

// A start and a fetch each go out as one frame and are each acknowledged; the samples come back in
// a third received frame.
TEST_F(SamplingTest, RequestsOnTheWire) {
  set_current(0, Sine{1000, 50, 0, 0, 0});
  ASSERT_EQ(pic24_start_current_measurement(), PIC24_OK) << pic24_last_error();
  int32_t samples[PIC24_SAMPLE_SET_SIZE];
  ASSERT_EQ(pic24_get_raw_current_samples(samples), PIC24_OK) << pic24_last_error();
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "0C 3C 54");
  EXPECT_EQ(out[1], "0D BC 51");
  const auto in = received();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0], simtest::kAck);
  EXPECT_EQ(in[1], simtest::kAck);
  // The transcript writes each byte as two hex digits with one space between bytes, so 386 bytes
  // take 386 * 3 - 1 = 1157 characters.
  EXPECT_EQ(in[2].size(), 386u * 3 - 1);  // 386 bytes as "XX "
  // L1 is a sine from 0 with its maximum at sample 16; L2 and L3 carry none.
  EXPECT_EQ(samples[0], 0);
  // At 64 samples per cycle the extremes lie 32 samples apart, so a sine starting at 0 peaks at
  // sample 16 and reaches its minimum at sample 48.
  EXPECT_NEAR(samples[16], 1000, 1);
  EXPECT_NEAR(samples[48], -1000, 1);
  // From index 64 on, the set holds the other two phases, which the simulated board leaves without
  // current.
  for (int i = 64; i < PIC24_SAMPLE_SET_SIZE; ++i) EXPECT_EQ(samples[i], 0) << i;
}

// Both fetches follow one start, so they read the same measurement, and each ampere value must be
// exactly the millivolt value times the factor.
TEST_F(SamplingTest, SamplesInAmperesAreTheMillivoltsScaled) {
  set_current(1, Sine{700, 50, 1, 100, 0});
  ASSERT_EQ(pic24_start_current_measurement(), PIC24_OK);
  int32_t millivolts[PIC24_SAMPLE_SET_SIZE];
  double amperes[PIC24_SAMPLE_SET_SIZE];
  ASSERT_EQ(pic24_get_raw_current_samples(millivolts), PIC24_OK);
  ASSERT_EQ(pic24_try_get_current_samples(amperes), PIC24_OK);
  // 0.030003000300030006 is 1 / 33.33 in double precision; for example, 1000 mV gives 30.003 A.
  for (int i = 0; i < PIC24_SAMPLE_SET_SIZE; ++i) EXPECT_EQ(amperes[i], millivolts[i] * 0.030003000300030006) << i;
}

// A null target is refused before the lock and before any frame, for each of the three entry
// points.
TEST_F(SamplingTest, ArgumentAndDeviceFailures) {
  double amperes[PIC24_SAMPLE_SET_SIZE];
  amperes[0] = -7;
  EXPECT_EQ(pic24_get_raw_current_samples(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
  EXPECT_EQ(pic24_try_get_current_samples(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(request_current_samples(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_TRUE(sent().empty());
  // The board answers the next fetch once with this error status, which the library reports as an
  // invalid argument.
  board().reply_status(CMD_GET_CURRENT_SAMPLES, 0x83, 1);
  EXPECT_EQ(pic24_get_current_samples(amperes), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "PIC24 reports invalid argument");
  // On a device error the caller's array keeps its old content, because the values are written
  // only after a good reply.
  EXPECT_EQ(amperes[0], -7);  // written only on success
}

// The board is closed and reopened so that open sees the QRV variant.
TEST_F(SamplingTest, QrvBoardHasNoSampling) {
  pic24_close();
  board().set_variant("QRV");
  ASSERT_EQ(pic24_open(), PIC24_OK);
  int32_t millivolts[PIC24_SAMPLE_SET_SIZE];
  double amperes[PIC24_SAMPLE_SET_SIZE];
  // All six calls run while the initializer list is built; the try form with a null target still
  // reports unsupported, so the variant check comes before the argument check.
  for (pic24_status status : {pic24_start_current_measurement(), pic24_try_start_current_measurement(),
                              pic24_get_raw_current_samples(millivolts), pic24_try_get_raw_current_samples(nullptr),
                              pic24_get_current_samples(amperes), pic24_try_get_current_samples(amperes)}) {
    EXPECT_EQ(status, PIC24_ERR_UNSUPPORTED);
    EXPECT_STREQ(pic24_last_error(), "unsupported function");
  }
}

// The first argument 1 asks for a measurement, the second 0 leaves the crosstalk check off, 50 is
// the grid frequency and nullptr means no gate.
TEST_F(SamplingTest, MeasureStoresTheFittedAmplitudes) {
  set_current(0, Sine{1000, 50, 0, 0, 0});
  set_current(1, Sine{400, 50, 2.1, 50, 8});
  // The result is the library's own current_amplitudes array, not a copy.
  const double *stored = measure_currents(1, 0, 50, nullptr);  // no gate: measures
  EXPECT_EQ(stored, current_amplitudes);
  const auto a = stored_amplitudes();
  EXPECT_NEAR(a[0], 1000, 1);
  EXPECT_NEAR(a[1], 400, 5);
  // Only one start and one fetch are sent for all three phases.
  EXPECT_EQ(a[2], 0);  // no current: equal samples, no valid fit
  EXPECT_EQ(sent().size(), 2u);
}

// With 0 as the first argument, the stored values are returned as they are: the gate is not called
// and nothing is sent.
TEST_F(SamplingTest, WithoutMeasuringNothingIsAsked) {
  store_amplitudes(5, 6, 7);
  gate_calls = 0;
  EXPECT_EQ(measure_currents(0, 1, 50, open_gate), current_amplitudes);
  EXPECT_EQ(gate_calls, 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(stored_amplitudes(), (std::vector<double>{5, 6, 7}));
}

// A closed gate is asked once and zeroes all three amplitudes without sending anything; the next
// call with an open gate measures as usual.
TEST_F(SamplingTest, ClosedGateZeroesAtOnceWithoutTheDevice) {
  set_current(0, Sine{1000, 50, 0, 0, 0});
  store_amplitudes(5, 6, 7);
  amplitude_hold[0] = 10;
  gate_calls = 0;
  measure_currents(1, 0, 50, closed_gate);
  EXPECT_EQ(gate_calls, 1);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(stored_amplitudes(), (std::vector<double>{0, 0, 0}));
  // Zeroing by the gate leaves the hold counters alone, unlike the zeroing at the end of a hold.
  EXPECT_EQ(amplitude_hold[0], 10);  // the hold counters stay
  measure_currents(1, 0, 50, open_gate);
  EXPECT_EQ(gate_calls, 2);
  EXPECT_NEAR(stored_amplitudes()[0], 1000, 1);
}

// Each case sets L2 and L3 relative to L1 in size and in phase angle (radians) and checks whether
// the crosstalk check zeroes them.
TEST_F(SamplingTest, CrosstalkSuppression) {
  struct Case {
    const char *what;
    double l1, l2, l3;
    double l2_phase, l3_phase;
    int crosstalk_check;
    bool l2_l3_kept;
  };
  // In "each successor above 20 %", L2 is 25 % of L1 and L3 is 60 % of L2, so neither is taken as
  // crosstalk.
  const Case cases[] = {
      {"small and in phase", 1000, 150, 150, 0.1, -0.15, 1, false},
      {"small and in phase, check off", 1000, 150, 150, 0.1, -0.15, 0, true},
      {"each successor above 20 %", 1000, 250, 150, 0.1, 0.1, 1, true},
      {"L3 out of phase", 1000, 150, 150, 0.1, 2.0, 1, true},
      {"L2 out of phase", 1000, 150, 150, 2.0, 0.1, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const double l1_phase = 1.0;
    set_current(0, Sine{c.l1, 50, l1_phase, 0, 0});
    set_current(1, Sine{c.l2, 50, l1_phase + c.l2_phase, 0, 0});
    set_current(2, Sine{c.l3, 50, l1_phase + c.l3_phase, 0, 0});
    // Zeroing the store before each case ensures a kept amplitude comes from this case's
    // measurement, not the last one.
    store_amplitudes(0, 0, 0);
    measure_currents(1, c.crosstalk_check, 50, nullptr);
    const auto a = stored_amplitudes();
    EXPECT_NEAR(a[0], c.l1, 1);
    if (c.l2_l3_kept) {
      EXPECT_NEAR(a[1], c.l2, 1);
      EXPECT_NEAR(a[2], c.l3, 1);
    } else {
      EXPECT_EQ(a[1], 0);
      EXPECT_EQ(a[2], 0);
    }
  }
}

// A 44 Hz sine falls outside the 50 Hz window, so every fit of L1 after the first is invalid,
// while L2 stays valid.
TEST_F(SamplingTest, HoldKeepsAnAmplitudeForTwelveInvalidMeasurements) {
  set_current(0, Sine{1000, 50, 0, 0, 0});
  set_current(1, Sine{500, 50, 0, 0, 0});
  measure_currents(1, 0, 50, nullptr);
  const double held = stored_amplitudes()[0];
  EXPECT_NEAR(held, 1000, 1);
  set_current(0, Sine{1000, 44, 0, 0, 0});  // outside the window from now on
  for (int call = 1; call <= 12; ++call) {
    measure_currents(1, 0, 50, nullptr);
    EXPECT_EQ(stored_amplitudes()[0], held) << call;
    // Each invalid fit adds 5 to the phase's hold counter: after call n it reads 5n, from 5 up to
    // 60 at the 12th call.
    EXPECT_EQ(amplitude_hold[0], 5.0 * call);
  }
  // The 13th invalid fit zeroes the stored amplitude and resets the counter to 0.
  measure_currents(1, 0, 50, nullptr);
  EXPECT_EQ(stored_amplitudes()[0], 0);
  EXPECT_EQ(amplitude_hold[0], 0);
  EXPECT_NEAR(stored_amplitudes()[1], 500, 1);  // valid every time
  // A valid fit stores again and clears the counter.
  set_current(0, Sine{800, 50, 0, 0, 0});
  measure_currents(1, 0, 50, nullptr);
  measure_currents(1, 0, 50, nullptr);
  EXPECT_NEAR(stored_amplitudes()[0], 800, 1);
  EXPECT_EQ(amplitude_hold[0], 0);
}

// A measurement that fails counts like a fit that found no grid sine, on
// every phase: the stored values are held, then read 0.
TEST_F(SamplingTest, FailedStartOrFetchCountsTowardsTheHold) {
  struct Case {
    uint8_t opcode;
    const char *text;
  };
  // The error text is the operation's message with the device's own text in brackets.
  const Case cases[] = {
      {CMD_START_MEASUREMENT, "failed to start current measurement (PIC24 reports invalid argument)"},
      {CMD_GET_CURRENT_SAMPLES, "failed to obtain new current data (PIC24 reports invalid argument)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Phase 0's counter starts each case at 0: at the fixture start, and in the second case
    // because the 13th failure of the first case reset it.
    store_amplitudes(5, 6, 7);
    amplitude_hold[1] = 15;
    board().reply_status(c.opcode, 0x83, 1);
    pic24_status status = PIC24_OK;
    measure_currents(1, 0, 50, nullptr, &status);
    EXPECT_EQ(status, PIC24_ERR_INVALID_ARG);
    EXPECT_STREQ(pic24_last_error(), c.text);
    EXPECT_EQ(stored_amplitudes(), (std::vector<double>{5, 6, 7}));
    // A single failure adds 5 to the counter of each phase: phase 0 goes from 0 to 5 and phase 1
    // from 15 to 20.
    EXPECT_EQ(amplitude_hold[0], 5);
    EXPECT_EQ(amplitude_hold[1], 20);
    // Failures in a row: the 12th still holds, the 13th reads 0.
    board().reply_status(c.opcode, 0x83, 12);
    for (int call = 2; call <= 12; ++call) measure_currents(1, 0, 50, nullptr, &status);
    EXPECT_EQ(stored_amplitudes()[0], 5);
    measure_currents(1, 0, 50, nullptr, &status);
    EXPECT_EQ(status, PIC24_ERR_INVALID_ARG);
    EXPECT_EQ(stored_amplitudes(), (std::vector<double>{0, 0, 0}));
  }
  // A measurement that works reports it.
  pic24_status status = PIC24_ERR_FAILED;
  measure_currents(1, 0, 50, nullptr, &status);
  EXPECT_EQ(status, PIC24_OK);
}
