// Current sampling: the burst and fetch requests of the PIC24's converter,
// the conversion to millivolts and amperes, and the measurement that fits a
// sine to each phase and keeps the amplitudes with a hold time.
#include <cmath>

#include "link.h"
#include "metering_impl.h"
#include "platform.h"

// These three are shared by measure_currents and measurement_failed. The two arrays are read and
// written only while this mutex is held.
pthread_mutex_t metering_mutex = PTHREAD_MUTEX_INITIALIZER;
double current_amplitudes[kPhases] = {0, 0, 0};
double amplitude_hold[kPhases] = {0, 0, 0};

namespace {

constexpr long kStartAckUs = 5000;
constexpr long kSamplesAckUs = 22000;
constexpr long kSamplesReplyUs = 200000;
constexpr long kBurstUs = 20000;  // the device samples 64 values per phase

// Raw converter counts are centred on 2048, so raw 2048 gives 0 mV and raw 2148 gives 100 *
// kMillivoltsPerCount before rounding.
constexpr int kRawMidScale = 2048;
constexpr double kPi = 3.14159265358979323846;
// Relative spread of the simplex costs below which nelder_mead_minimize stops.
constexpr double kFitTolerance = 0.01;
constexpr double kPhaseStep = 0.15707963267948966;  // pi / 20
// Window of the fitted step around the nominal 2 pi / 64 per 50 Hz.
constexpr double kWindowLow = 1.8 * kPi / 64;
// At 50 Hz the fitted step must lie in [0.0884, 0.1041] rad per sample; step_in_window scales both
// bounds by grid_frequency / 50.
constexpr double kWindowHigh = 2.12 * kPi / 64;
// Crosstalk: a phase carrying at most this share of another's amplitude, at
// a phase angle closer than kCloseAngle, is that phase's crosstalk.
constexpr double kCrosstalkShare = 0.2;
constexpr double kCloseAngle = 0.3141592653589793;  // pi / 10
// Hold: a phase without a valid fit keeps its amplitude until its counter,
// raised by 5 per measurement, exceeds 60 (12 measurements).
constexpr double kHoldStep = 5;
// Starting from 0, twelve misses in a row raise the counter to 60 and keep the amplitude. The
// thirteenth raises it to 65 and clears the amplitude.
constexpr double kHoldLimit = 60;

pic24_status send_opcode(uint8_t opcode, long timeout_us) {
  uint8_t message[3] = {opcode, 0, 0};
  return pic24_send(message, sizeof message, timeout_us);
}

pic24_status start_measurement(bool blocking) {
  // The QRV variant is refused before any lock is taken.
  if (pic24_variant_qrv.load(std::memory_order_relaxed)) return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  return run_serialized(blocking, request_start_measurement);
}

pic24_status get_raw_samples(bool blocking, int32_t *samples) {
  if (pic24_variant_qrv.load(std::memory_order_relaxed)) return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  if (!samples) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  return run_serialized(blocking, [samples] { return request_current_samples(samples); });
}

pic24_status get_samples(bool blocking, double *samples) {
  if (pic24_variant_qrv.load(std::memory_order_relaxed)) return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  if (!samples) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  int32_t millivolts[kSampleSetSize];
  // Samples land in a local buffer first, so the caller's array is left untouched when the fetch
  // fails.
  const pic24_status status = run_serialized(blocking, [&millivolts] { return request_current_samples(millivolts); });
  if (status != PIC24_OK) return status;
  for (int i = 0; i < kSampleSetSize; ++i) samples[i] = millivolts[i] * kAmperesPerMillivolt;
  return PIC24_OK;
}

// Also compares across the 2 pi wrap. For x = 0.05 and phase = 6.25, |x + 2 pi - phase| is about
// 0.083, which is below pi / 10, so the two count as close.
bool angle_close(double x, double phase) {
  return std::fabs(x - phase) < kCloseAngle || std::fabs(x + 2 * kPi - phase) < kCloseAngle ||
         std::fabs(x - phase - 2 * kPi) < kCloseAngle;
}

// Small in-phase amplitudes on the two successors of a phase are its crosstalk.
void suppress_crosstalk(double (&amplitude)[kPhases], const double (&phase)[kPhases]) {
  // Source phase i is the first whose next phase j carries at most 20 % of its amplitude. Only
  // that i is tested: the return follows whether or not anything was cleared.
  for (int i = 0; i < kPhases; ++i) {
    const int j = (i + 1) % kPhases, k = (i + 2) % kPhases;
    if (amplitude[j] > kCrosstalkShare * amplitude[i]) continue;
    // A successor with zero amplitude borrows phase[i], which always counts as close. Example:
    // amplitudes 10, 1.5, 0 give i = 0 (1.5 <= 2); if phase[1] is near phase[0], both successors
    // are cleared.
    const double xj = amplitude[j] > 0 ? phase[j] : phase[i];
    const double xk = amplitude[k] > 0 ? phase[k] : phase[i];
    if (angle_close(xj, phase[i]) && angle_close(xk, phase[i])) amplitude[j] = amplitude[k] = 0;
    return;
  }
}

}  // namespace

// Rounds half away from zero: a product of -2.5 becomes -3.0, which truncates to -3.
int32_t raw_to_millivolts(uint16_t raw) {
  const double product = static_cast<double>(static_cast<int32_t>(raw) - kRawMidScale) * kMillivoltsPerCount;
  return static_cast<int32_t>(product >= 0 ? product + 0.5 : product - 0.5);
}

pic24_status request_start_measurement() { return send_opcode(CMD_START_MEASUREMENT, kStartAckUs); }

pic24_status request_current_samples(int32_t *out) {
  if (!out) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  // Ack timeout is 22 ms and the reply may take up to 200 ms.
  if (pic24_status status = send_opcode(CMD_GET_CURRENT_SAMPLES, kSamplesAckUs); status != PIC24_OK) return status;
  uint8_t reply[kSampleReplyBytes];
  if (pic24_status status = pic24_read_frame(reply, sizeof reply, kSamplesReplyUs); status != PIC24_OK) return status;
  // Sample i is the little-endian 16-bit value at byte 2 * i of the reply.
  for (int i = 0; i < kSampleSetSize; ++i) out[i] = raw_to_millivolts(pic24::get_le16(reply + 2 * i));
  return PIC24_OK;
}

// Builds the starting guess from one phase's minimum and maximum: amplitude is half the
// peak-to-peak range and offset is the midpoint.
void sine_start(const int32_t *samples, double (&params)[4], double (&steps)[4]) {
  int imin = 0, imax = 0;
  for (int i = 1; i < kSamplesPerPhase; ++i) {
    if (samples[i] < samples[imin]) imin = i;
    if (samples[i] > samples[imax]) imax = i;
  }
  const double low = samples[imin], high = samples[imax];
  params[0] = (high - low) * 0.5;
  // A distance of 32 samples between max and min gives 32 * 4 pi / 4096 = pi / 32, the nominal 2
  // pi / 64 per sample.
  params[1] = std::abs(imax - imin) * 4 * kPi * 0x1p-12;
  // Places the sine's peak at imax at the nominal step. For example, imax = 16 gives pi/2 - pi/2 =
  // 0.
  params[2] = kPi / 2 - imax * 2 * kPi * 0x1p-6;
  params[3] = (low + high) * 0.5;
  steps[0] = 0.05 * params[0];
  steps[1] = 0.05 * params[1];
  steps[2] = kPhaseStep;
  // The +2 keeps the offset step nonzero when the offset is 0, so the initial simplex still has
  // extent along that axis.
  steps[3] = 0.05 * params[3] + 2.0;
}

bool step_in_window(double w, unsigned grid_frequency) {
  const double g = grid_frequency / 50.0;
  return !(w < g * kWindowLow || w > g * kWindowHigh);
}

// params always holds the fit, with the phase wrapped into [0, 2 pi). The return value is the
// amplitude, or 0 when the fitted step falls outside the frequency window.
double fit_phase(const int32_t *samples, unsigned grid_frequency, double (&params)[4]) {
  double steps[4];
  sine_start(samples, params, steps);
  const SineData data{kSamplesPerPhase, samples};
  nelder_mead_minimize(4, params, steps, &data, sine_cost, kFitTolerance);
  while (params[2] < 0) params[2] += 2 * kPi;
  while (params[2] >= 2 * kPi) params[2] -= 2 * kPi;
  return step_in_window(params[1], grid_frequency) ? params[0] : 0;
}

namespace {

// A phase without a new amplitude keeps its stored one until its counter,
// raised by kHoldStep per measurement, exceeds kHoldLimit; then it reads 0.
// Called with metering_mutex held.
void hold_or_expire(int p) {
  if ((amplitude_hold[p] += kHoldStep) > kHoldLimit) {
    current_amplitudes[p] = 0;
    amplitude_hold[p] = 0;
  }
}

// A measurement that failed counts like a rejected fit on every phase.
pic24_status measurement_failed(pic24_status status, const char *format_with_previous) {
  // The error is recorded first. If the lock fails, the hold counters are left as they are and the
  // original status is returned.
  fail_wrap(status, format_with_previous);
  if (pthread_mutex_lock(&metering_mutex) != 0) return status;
  for (int p = 0; p < kPhases; ++p) hold_or_expire(p);
  pthread_mutex_unlock(&metering_mutex);
  return status;
}

}  // namespace

// Always returns the shared current_amplitudes array, whether the call succeeds or fails. When
// result is null, the status is written to a local instead.
const double *measure_currents(int do_measure, int crosstalk_check, unsigned grid_frequency,
                               pic24_measurement_gate measurement_gate, pic24_status *result) {
  pic24_status ignored;
  pic24_status &status = result ? *result : ignored;
  status = PIC24_OK;
  // With do_measure zero, the stored amplitudes are returned without contacting the device.
  if (!do_measure) return current_amplitudes;
  // A gate returning 0 zeroes every amplitude without measuring; the hold counters are not
  // changed.
  if (measurement_gate && measurement_gate(do_measure, crosstalk_check, grid_frequency) == 0) {
    if (const int r = pthread_mutex_lock(&metering_mutex); r != 0) {
      status = fail(PIC24_ERR_MUTEX, "pthread_mutex_lock() failed (%s)", sys_error(r));
      return current_amplitudes;
    }
    for (double &amplitude : current_amplitudes) amplitude = 0;
    pthread_mutex_unlock(&metering_mutex);
    return current_amplitudes;
  }
  // Each public call takes the device lock on its own, so the lock is not held across the burst
  // wait.
  if (pic24_status started = pic24_start_current_measurement(); started != PIC24_OK) {
    status = measurement_failed(started, "failed to start current measurement (%s)");
    return current_amplitudes;
  }
  pic24::platform().sleep_us(kBurstUs);
  int32_t samples[kSampleSetSize];
  if (pic24_status fetched = pic24_get_raw_current_samples(samples); fetched != PIC24_OK) {
    status = measurement_failed(fetched, "failed to obtain new current data (%s)");
    return current_amplitudes;
  }

  double amplitude[kPhases], phase[kPhases];
  for (int p = 0; p < kPhases; ++p) {
    double params[4];
    // The set holds the phases one after another, kSamplesPerPhase values each.
    amplitude[p] = fit_phase(samples + p * kSamplesPerPhase, grid_frequency, params);
    phase[p] = params[2];
  }
  if (crosstalk_check) suppress_crosstalk(amplitude, phase);

  if (const int r = pthread_mutex_lock(&metering_mutex); r != 0) {
    status = fail(PIC24_ERR_MUTEX, "pthread_mutex_lock() failed (%s)", sys_error(r));
    return current_amplitudes;
  }
  for (int p = 0; p < kPhases; ++p) {
    // A nonzero fit replaces the stored value and restarts the hold. A zero fit is a miss and
    // advances the hold.
    if (amplitude[p] != 0) {
      current_amplitudes[p] = amplitude[p];
      amplitude_hold[p] = 0;
    } else {
      hold_or_expire(p);
    }
  }
  pthread_mutex_unlock(&metering_mutex);
  return current_amplitudes;
}

extern "C" {
pic24_status pic24_start_current_measurement(void) { return start_measurement(true); }
pic24_status pic24_try_start_current_measurement(void) { return start_measurement(false); }
pic24_status pic24_get_raw_current_samples(int32_t samples[PIC24_SAMPLE_SET_SIZE]) {
  return get_raw_samples(true, samples);
}
pic24_status pic24_try_get_raw_current_samples(int32_t samples[PIC24_SAMPLE_SET_SIZE]) {
  return get_raw_samples(false, samples);
}
pic24_status pic24_get_current_samples(double samples[PIC24_SAMPLE_SET_SIZE]) { return get_samples(true, samples); }
pic24_status pic24_try_get_current_samples(double samples[PIC24_SAMPLE_SET_SIZE]) {
  return get_samples(false, samples);
}
}
