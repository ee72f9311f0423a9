// Library-internal interface of the metering: sample conversion, the sine
// fit, the stored amplitudes and the meter's lock, the libevent timer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "link.h"

// --- Sampling (sampling.cpp) ------------------------------------------------------

constexpr int kPhases = 3;
constexpr int kSamplesPerPhase = PIC24_SAMPLES_PER_PHASE;
constexpr int kSampleSetSize = PIC24_SAMPLE_SET_SIZE;
constexpr size_t kSampleReplyBytes = 2 * kSampleSetSize + pic24::kCrcBytes;  // 386

// 3.3 / 4.096 in double precision: one unit in the last place below the
// exact quotient 0.8056640625.
constexpr double kMillivoltsPerCount = 0.8056640624999999;
constexpr double kAmperesPerMillivolt = 0.030003000300030006;     // 1 / 33.33
constexpr double kRmsAmperesPerMillivolt = 0.021215324968093235;  // 1 / 33.33 / sqrt(2)

// A raw 12-bit converter value in millivolts, rounded half away from zero.
int32_t raw_to_millivolts(uint16_t raw);

pic24_status request_start_measurement();
pic24_status request_current_samples(int32_t *out);

// Guards current_amplitudes, amplitude_hold and the energy counters; never
// held together with device_mutex.
extern pthread_mutex_t metering_mutex;
extern double current_amplitudes[kPhases];  // mV peak
extern double amplitude_hold[kPhases];

// Measures (do_measure != 0), fits and stores the amplitudes; returns
// current_amplitudes. Without a gate every call measures. A measurement that
// fails (start or fetch) counts like a rejected fit on every phase: the
// stored amplitudes are held for 12 such measurements, the 13th sets them to
// 0. result, when given, receives PIC24_OK or the failure's status.
const double *measure_currents(int do_measure, int crosstalk_check, unsigned grid_frequency,
                               pic24_measurement_gate measurement_gate, pic24_status *result = nullptr);

// Start point (A, w, phi, c) and initial steps of the fit of one phase's
// 64 samples.
void sine_start(const int32_t *samples, double (&params)[4], double (&steps)[4]);
// Fits one phase: params receives the fit (phi in [0, 2 pi)); the result is
// the amplitude, or 0 when the step lies outside the grid's window.
double fit_phase(const int32_t *samples, unsigned grid_frequency, double (&params)[4]);

// The fitted angular step is accepted for this grid frequency (bounds included).
bool step_in_window(double w, unsigned grid_frequency);

// --- Sine fit (sine_fit.cpp) ----------------------------------------------------------

// What sine_cost compares the model with: count millivolt samples.
struct SineData {
  int count;
  const int32_t *samples;
};

using CostFunction = double (*)(const double *point, const void *data);

// Sum of squared differences of A sin(w i + phi) + c (params: A, w, phi, c)
// from the samples; DBL_MAX for a negative amplitude or step.
double sine_cost(const double *params, const void *data);

constexpr int kMaxSimplexDimensions = 8;
// Upper bound on the search steps; far above what a fit of the device's
// samples takes, it only ends searches that cannot converge.
constexpr long kMaxSimplexIterations = 20000;

// Downhill-simplex search from params with the given initial steps until the
// relative spread of the vertex costs falls below tolerance; params receives
// the best point, the result is its cost. n is 1 .. kMaxSimplexDimensions.
// evaluations, when given, receives the number of cost evaluations.
double nelder_mead_minimize(int n, double *params, const double *steps, const void *data, CostFunction cost,
                            double tolerance, long *evaluations = nullptr);

// --- Meter (meter.cpp) -----------------------------------------------------------------

void metering_timer_callback(int fd, short events, void *arg);
void *metering_worker(void *arg);
void phase_rms_powers(const int32_t *samples, double *out);
// The configured grid frequency in Hz (50 until configured).
unsigned metering_grid_frequency();
// Workers started and not yet finished (they touch no library state after).
int metering_workers_running();

// --- Phase check (phase.cpp) -------------------------------------------------------

// Phase state of three falling-edge positions (L1, L2, L3; -1 absent).
int classify_phases(const int (&position)[kPhases]);
// Phase state of a 60-byte capture at the grid frequency.
int classify_capture(const uint8_t *capture, unsigned grid_frequency);
pic24_status request_phase_state(int32_t *state, unsigned grid_frequency);

// --- libevent (metering_event.cpp, built for the installed libevent's time layout) ---

struct event;
using MeteringTimerCallback = void (*)(int fd, short events, void *arg);
// event_new(base, -1, EV_PERSIST, callback, NULL).
struct event *metering_timer_new(struct event_base *base, MeteringTimerCallback callback);
// event_add with the time-out; 0 or -1.
int metering_timer_add(struct event *timer, long seconds, long microseconds);
void metering_timer_free(struct event *timer);
// Microseconds until the pending timer fires, -1 when it is not pending.
long long metering_timer_remaining_us(struct event *timer);
