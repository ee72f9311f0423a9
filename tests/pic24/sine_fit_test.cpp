// Sample conversion, the sine cost, the simplex search and the fit of one
// phase with its frequency window, without a board.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "metering_fixture.h"

using metering_test::kPi;
using metering_test::samples_of;
using metering_test::Sine;

// Raw counts are centred on 2048 and rounded to the nearest millivolt: 2049 gives 0.806, so 1;
// 4095 gives 2047 * 0.8057 ≈ 1649.2, so 1649.
TEST(ConversionTest, RawValuesToMillivolts) {
  struct Case {
    uint16_t raw;
    int32_t millivolts;
  };
  // 2560 and 512 lie on exact halves with 3.3 / 4.096; the factor just below
  // it ends them toward zero.
  const Case cases[] = {{2048, 0}, {2049, 1}, {4095, 1649}, {0, -1650}, {2560, 412}, {512, -1237}, {2047, -1}};
  for (const Case &c : cases) EXPECT_EQ(raw_to_millivolts(c.raw), c.millivolts) << c.raw;
}

TEST(ConversionTest, Factors) {
  // 3.3 / 4.096 is 0.8056640625 exactly; in double precision the quotient
  // lands one unit in the last place below it.
  EXPECT_EQ(kMillivoltsPerCount, 3.3 / 4.096);
  EXPECT_EQ(kMillivoltsPerCount, std::nextafter(0.8056640625, 0.0));
  EXPECT_EQ(kAmperesPerMillivolt, 1 / 33.33);
  // The RMS factor is the peak factor over √2: 30.0030003 / 1.41421356 ≈ 21.2153.
  EXPECT_EQ(1000 * kAmperesPerMillivolt, 30.003000300030006);
  EXPECT_EQ(1000 * kRmsAmperesPerMillivolt, 21.215324968093235);
}

// The parameters are amplitude, angular step per sample, phase and offset; a negative amplitude or
// step costs DBL_MAX, so the search never settles there.
TEST(SineCostTest, RejectsNegativeAmplitudeOrStepAndSumsSquares) {
  const int32_t samples[3] = {0, 10, -5};
  const SineData data{3, samples};
  const double negative_amplitude[4] = {-1, 0.1, 0, 0};
  const double negative_step[4] = {1, -0.1, 0, 0};
  EXPECT_EQ(sine_cost(negative_amplitude, &data), DBL_MAX);
  EXPECT_EQ(sine_cost(negative_step, &data), DBL_MAX);
  const SineData empty{0, samples};
  const double flat[4] = {0, 0, 0, 2};
  EXPECT_EQ(sine_cost(flat, &empty), 0);
  // Offset 2 against 0, 10, -5: 4 + 64 + 49.
  EXPECT_EQ(sine_cost(flat, &data), 117);
  const double half_pi[4] = {10, kPi / 2, 0, 0};  // 0, 10, ~0
  // 10 * sin(i * π/2) gives 0, 10 and about 0 against 0, 10 and -5, so only the last sample
  // differs, by 5.
  EXPECT_NEAR(sine_cost(half_pi, &data), 25, 1e-9);
}

namespace {

// A bowl with its minimum 1 at (3, -1); zero and not_a_number are costs that never improve and
// never compare.
double bowl(const double *p, const void *) { return (p[0] - 3) * (p[0] - 3) + 2 * (p[1] + 1) * (p[1] + 1) + 1; }
double zero(const double *, const void *) { return 0; }
double not_a_number(const double *, const void *) { return std::numeric_limits<double>::quiet_NaN(); }

}  // namespace

TEST(NelderMeadTest, FindsTheMinimumAndReturnsTheBestVertex) {
  double params[2] = {0, 0};
  const double steps[2] = {1, 1};
  long evaluations = 0;
  // More than 3 evaluations means the search went past the three starting vertices of a
  // two-dimensional simplex.
  const double best = nelder_mead_minimize(2, params, steps, nullptr, bowl, 1e-12, &evaluations);
  EXPECT_NEAR(params[0], 3, 1e-4);
  EXPECT_NEAR(params[1], -1, 1e-4);
  // Exact equality shows that params is left at the vertex whose cost is returned.
  EXPECT_EQ(best, bowl(params, nullptr));
  EXPECT_GT(evaluations, 3);
}

TEST(NelderMeadTest, EndsWhenTheSpreadCannotBeEvaluated) {
  // All costs 0: the spread is 0 / 0; the search ends after one step.
  double params[4] = {1, 2, 3, 4};
  const double steps[4] = {1, 1, 1, 1};
  long evaluations = 0;
  EXPECT_EQ(nelder_mead_minimize(4, params, steps, nullptr, zero, 0.01, &evaluations), 0);
  EXPECT_LE(evaluations, 5 + 1 + 1 + 4);  // start, reflection, contraction, shrink
  // Costs that never compare: the iteration bound ends the search.
  evaluations = 0;
  nelder_mead_minimize(4, params, steps, nullptr, not_a_number, 0.01, &evaluations);
  EXPECT_LE(evaluations, 5 + kMaxSimplexIterations * 6);
}

// Dimension 0 and anything above kMaxSimplexDimensions return DBL_MAX; the arrays are sized one
// past the largest valid dimension.
TEST(NelderMeadTest, RefusesDimensionsBeyondItsStorage) {
  double params[kMaxSimplexDimensions + 1] = {};
  const double steps[kMaxSimplexDimensions + 1] = {};
  EXPECT_EQ(nelder_mead_minimize(0, params, steps, nullptr, zero, 0.01), DBL_MAX);
  EXPECT_EQ(nelder_mead_minimize(kMaxSimplexDimensions + 1, params, steps, nullptr, zero, 0.01), DBL_MAX);
}

TEST(SineFitTest, StartPointOfACleanSine) {
  const auto samples = samples_of(Sine{});
  double params[4], steps[4];
  sine_start(samples.data(), params, steps);
  EXPECT_EQ(params[0], 1000);           // (max - min) / 2
  EXPECT_EQ(params[1], 2 * kPi / 64);   // extremes 32 samples apart
  EXPECT_EQ(params[2], kPi / 2 - 16 * 2 * kPi / 64);  // maximum at sample 16
  EXPECT_EQ(params[3], 0);
  EXPECT_EQ(steps[0], 50);
  EXPECT_EQ(steps[1], 0.05 * 2 * kPi / 64);
  EXPECT_EQ(steps[2], kPi / 20);
  EXPECT_EQ(steps[3], 2);
}

// The step is compared with 2π f / 3200, the angle per sample at 3200 samples per second; 50 Hz
// gives π/32, or 64 samples per cycle.
TEST(SineFitTest, FitsInsideTheWindowAndRejectsOutside) {
  struct Case {
    const char *what;
    Sine sine;
    unsigned grid;
    double amplitude;  // 0: rejected
    double tolerance;
  };
  const Case cases[] = {
      {"clean 1000 mV", {1000, 50, 0, 0, 0}, 50, 1000, 0.5},
      {"clean, phase 2", {1000, 50, 2, 0, 0}, 50, 1000, 0.5},
      {"offset 300 mV", {500, 50, 1, 300, 0}, 50, 500, 0.5},
      {"noise 20 mV", {1000, 50, 0.5, 0, 20}, 50, 1000, 8},
      {"small, 20 mV", {20, 50, 4, -10, 0}, 50, 20, 0.6},
      {"small and noisy", {60, 50, 5, 0, 5}, 50, 60, 4},
      {"46 Hz", {1000, 46, 0, 0, 0}, 50, 1000, 0.5},
      {"52.5 Hz", {1000, 52.5, 1, 0, 0}, 50, 1000, 0.5},
      {"44 Hz", {1000, 44, 0, 0, 0}, 50, 0, 0},
      {"54 Hz", {1000, 54, 1, 0, 0}, 50, 0, 0},
      {"60 Hz grid", {1000, 60, 3, 0, 0}, 60, 1000, 0.5},
      {"50 Hz on a 60 Hz grid", {1000, 50, 3, 0, 0}, 60, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto samples = samples_of(c.sine);
    double params[4];
    const double amplitude = fit_phase(samples.data(), c.grid, params);
    // A rejected fit returns 0 but leaves the fitted parameters in params, which here still show
    // an amplitude near 1000.
    if (c.amplitude == 0) {
      EXPECT_EQ(amplitude, 0);
      EXPECT_GT(params[0], 900);  // a fit, only of the wrong frequency
    } else {
      EXPECT_NEAR(amplitude, c.amplitude, c.tolerance);
      EXPECT_NEAR(params[1], 2 * kPi * c.sine.frequency_hz / 3200, 0.002);
    }
    // The returned phase always lies in [0, 2π).
    EXPECT_GE(params[2], 0);
    EXPECT_LT(params[2], 2 * kPi);
  }
}

TEST(SineFitTest, WindowBounds) {
  struct Case {
    double w;
    unsigned grid;
    bool accepted;
  };
  // The 50 Hz window runs from 0.9 to 1.06 times π/32, about 45 Hz to 53 Hz; both ends are
  // accepted and the next double beyond each is not.
  const double low50 = 1.8 * kPi / 64, high50 = 2.12 * kPi / 64;
  // For 60 Hz the nominal step 2π * 60 / 3200 ≈ 0.11781 gives ends near 0.10603 and 0.12487; grid
  // 99 shows that the window scales with whatever grid value is passed.
  const Case cases[] = {
      {0.095, 50, true},         {0.087, 50, false},         {0.105, 50, false},
      {0.08836, 50, true},       {0.10406, 50, true},        {0.0883, 50, false},
      {0.10408, 50, false},      {low50, 50, true},          {high50, 50, true},
      {std::nextafter(low50, 0.0), 50, false},               {std::nextafter(high50, 1.0), 50, false},
      {0.10603, 60, true},       {0.12487, 60, true},        {0.10602, 60, false},
      {0.12488, 60, false},      {2 * kPi / 64, 60, false},  {2 * kPi * 99 / 3200, 99, true},
  };
  for (const Case &c : cases) EXPECT_EQ(step_in_window(c.w, c.grid), c.accepted) << c.w << " at " << c.grid << " Hz";
}

// Flat input at zero, positive and negative levels gives amplitude 0 both as the result and in
// params[0].
TEST(SineFitTest, EqualSamplesEndWithoutAmplitude) {
  for (int32_t level : {0, 250, -40}) {
    const std::vector<int32_t> samples(kSamplesPerPhase, level);
    double params[4];
    EXPECT_EQ(fit_phase(samples.data(), 50, params), 0) << level;
    EXPECT_EQ(params[0], 0);
  }
}
