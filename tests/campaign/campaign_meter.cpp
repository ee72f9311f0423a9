// The campaign's metering part. On the standard board the parent runs the
// energy meter on a live event_base in a thread of its own while the workers
// run their random operations and faults are injected; every tick (one
// metering worker of the library) is checked as its energy-update callback
// runs, and the meter must stop cleanly. On the QRV board the mains
// detectors are set to a rotation that every successful phase check must
// report.
#include <event2/event.h>
#include <event2/thread.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "campaign.h"
#include "metering_impl.h"
#include "pic24/pic24.h"

namespace campaign {
namespace {

// What the simulated converter sees on L1, L2, L3 (mV peak, 50 Hz).
constexpr double kAmplitudeMv[3] = {1200, 700, 350};
constexpr double kNoiseMv = 1.5;
constexpr unsigned kVoltage = 230;
constexpr double kTickSeconds = 5;

// The library's conversions, written out from their statement.
constexpr double kRmsAmperesPerMv = 0.021215324968093235;  // 1 / 33.33 / sqrt(2)
constexpr double kAmperesPerMv = 0.030003000300030006;     // 1 / 33.33
constexpr double kHourSqrt2 = 5091.168824543142;           // 3600 sqrt(2)

bool amplitude_ok(double amplitude_mv, int phase) {
  return std::fabs(amplitude_mv - kAmplitudeMv[phase]) <= 0.01 * kAmplitudeMv[phase] + 3;
}

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Meter {
  event_base *base = nullptr;
  std::thread loop;
  std::mutex mu;  // guards what follows (gates and callbacks run in the library's workers)
  std::mt19937_64 rng;
  double started_at = 0;
  double previous_currents[3] = {0, 0, 0};
  double previous_energies[3] = {0, 0, 0};
  uint64_t ticks = 0, closed_gates = 0, measured = 0, kept = 0;
};
Meter meter;
thread_local bool gate_open = true;
// The gate of this worker took pic24_text_mu; a tick whose worker could not
// start reaches the callback on the loop's thread without a gate.
thread_local bool gate_locked = false;

// Asked by each tick's worker before it measures: the tick counts as an
// operation of the PIC24 library from here to its callback (it sends
// requests and may leave an error text).
int gate(int, int, unsigned) {
  pic24_text_mu.lock();  // released by this worker's callback
  gate_locked = true;
  shared->started.fetch_add(1);
  shared->in_flight.fetch_add(1);
  std::lock_guard<std::mutex> lock(meter.mu);
  gate_open = meter.rng() % 5 != 0;
  if (!gate_open) ++meter.closed_gates;
  return gate_open ? 1 : 0;
}

// Each tick's worker after its integration: the stored amplitudes are those
// configured (a successful measurement) or the previous ones (a failed one),
// all 0 after a closed gate; each phase's energy grew by its amplitude over
// the same interval, at most a tick and the measurement's delay long.
void on_update(int failed) {
  double currents[3] = {0, 0, 0}, energies[3] = {0, 0, 0};
  const pic24_status got_currents = pic24_get_currents(currents);
  const pic24_status got_energies = pic24_get_energies(energies);
  // The library's cause of a failed tick, read while no operation of the
  // campaign can replace it (pic24_text_mu is held when the gate took it).
  char cause[PIC24_ERROR_TEXT_SIZE] = "";
  if (failed) pic24_last_error_r(cause, sizeof cause);
  if (gate_locked) {
    gate_locked = false;
    shared->in_flight.fetch_sub(1);
    pic24_text_mu.unlock();
  }
  std::lock_guard<std::mutex> lock(meter.mu);
  ++meter.ticks;
  if (failed) violation("meter tick %" PRIu64 ": the worker failed: %s", meter.ticks, cause);
  if (got_currents != PIC24_OK || got_energies != PIC24_OK) {
    violation("meter tick %" PRIu64 ": getters returned %s, %s", meter.ticks, pic24_status_name(got_currents),
              pic24_status_name(got_energies));
    return;
  }
  bool all_configured = true, each_known = true;
  double interval = -1;
  for (int k = 0; k < 3; ++k) {
    const double amplitude = currents[k] / kRmsAmperesPerMv;
    const double grown = energies[k] - meter.previous_energies[k];
    if (!std::isfinite(currents[k]) || !std::isfinite(energies[k]) || grown < 0)
      violation("meter tick %" PRIu64 ": phase %d current %g A, energy %g -> %g kWh", meter.ticks, k, currents[k],
                meter.previous_energies[k], energies[k]);
    all_configured = all_configured && amplitude_ok(amplitude, k);
    each_known = each_known && (amplitude_ok(amplitude, k) || currents[k] == meter.previous_currents[k]);
    if (!gate_open && (currents[k] != 0 || grown != 0))
      violation("meter tick %" PRIu64 ": closed gate, yet phase %d reads %g A and grew by %g kWh", meter.ticks, k,
                currents[k], grown);
    if (amplitude > 0) {
      const double seconds = grown / (kVoltage * kAmperesPerMv * amplitude / kHourSqrt2 * 0.001);
      if (interval >= 0 && std::fabs(seconds - interval) > 1e-6 * interval + 1e-9)
        violation("meter tick %" PRIu64 ": phase %d integrated %.9f s, phase 0 %.9f s", meter.ticks, k, seconds,
                  interval);
      interval = seconds;
    }
  }
  if (interval > kTickSeconds + 4 || interval == 0)
    violation("meter tick %" PRIu64 ": integrated over %.3f s", meter.ticks, interval);
  if (gate_open) {
    if (all_configured) ++meter.measured;
    else if (each_known) ++meter.kept;
    else
      violation("meter tick %" PRIu64 ": amplitudes %.1f %.1f %.1f mV are neither those measured (%.0f %.0f %.0f) nor "
                "the previous ones, phase by phase",
                meter.ticks, currents[0] / kRmsAmperesPerMv, currents[1] / kRmsAmperesPerMv,
                currents[2] / kRmsAmperesPerMv, kAmplitudeMv[0], kAmplitudeMv[1], kAmplitudeMv[2]);
  }
  for (int k = 0; k < 3; ++k) {
    meter.previous_currents[k] = currents[k];
    meter.previous_energies[k] = energies[k];
  }
}

// The mains detectors' falling edges (samples at 2000/s; 40 a period at
// 50 Hz) for the states the campaign sets.
struct PhaseSetting {
  int edges[3];  // L1, L2, L3; -1 absent
  int state;
};
constexpr PhaseSetting kPhaseSettings[] = {
    {{3, 16, 29}, PHASE_ROTATION_CORRECT},
    {{3, 29, 16}, PHASE_ROTATION_REVERSE},
    {{5, -1, 20}, PHASE_L1_L3},
    {{10, 10, 24}, PHASE_L1_L2_SAME},
};

}  // namespace

void metering_configure(std::mt19937_64 &rng) {
  for (int k = 0; k < 3; ++k) {
    sim::PhaseCurrent current;
    current.amplitude_mv = kAmplitudeMv[k];
    current.phase_rad = 2.0943951023931953 * k;
    current.noise_mv = kNoiseMv;
    board->set_phase_current(k, current);
  }
  const PhaseSetting &setting = kPhaseSettings[rng() % (sizeof kPhaseSettings / sizeof kPhaseSettings[0])];
  for (int k = 0; k < 3; ++k) {
    sim::MainsPhase mains;
    mains.input = setting.edges[k] < 0 ? sim::MainsPhase::Input::Absent : sim::MainsPhase::Input::Wave;
    mains.falling_edge = setting.edges[k] < 0 ? 0 : setting.edges[k];
    board->set_mains_phase(k, mains);
  }
  shared->phase_expected = setting.state;
}

void phase_check(int32_t state) {
  shared->phase_checks.fetch_add(1);
  if (state != shared->phase_expected.load())
    violation("phase check gave %d (%s), the detectors are set for %d", state, pic24_phase_state_text(state),
              shared->phase_expected.load());
}

// Powers from one burst: the RMS of one period of each configured sine at
// the meter's voltage (230 V, the default too).
void check_sampled_powers(const double powers[3]) {
  for (int k = 0; k < 3; ++k) {
    const double expected = kAmplitudeMv[k] / std::sqrt(2.0) * kAmperesPerMv * kVoltage;
    if (!(std::fabs(powers[k] - expected) <= 0.01 * expected + 1))
      violation("sampled power of phase %d is %g W, the current gives %g W", k, powers[k], expected);
  }
}

void meter_start(std::mt19937_64 &rng) {
  if (pic24_variant_qrv.load()) return;
  static const int threads = evthread_use_pthreads();
  if (threads != 0) return violation("evthread_use_pthreads failed");
  meter.rng.seed(rng());
  meter.base = event_base_new();
  if (!meter.base) return violation("event_base_new failed");
  meter.started_at = seconds_now();
  const pic24_status status = pic24_set_grid_frequency(meter.base, 0, kVoltage, 50, on_update, gate);
  if (status != PIC24_OK) {
    violation("pic24_set_grid_frequency returned %s (%s)", pic24_status_name(status), pic24_last_error());
    event_base_free(meter.base);
    meter.base = nullptr;
    return;
  }
  meter.loop = std::thread([] { event_base_loop(meter.base, EVLOOP_NO_EXIT_ON_EMPTY); });
}

void meter_stop_and_check() {
  if (!meter.base) return;
  const double elapsed = seconds_now() - meter.started_at;
  pic24_stop_metering();
  event_base_loopbreak(meter.base);
  meter.loop.join();
  for (int i = 0; i < 30000 && metering_workers_running() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (metering_workers_running() != 0) violation("metering workers still run after the meter stopped");
  event_base_free(meter.base);
  meter.base = nullptr;
  std::lock_guard<std::mutex> lock(meter.mu);
  const double expected = std::floor(elapsed / kTickSeconds);
  if (static_cast<double>(meter.ticks) < expected - 1 || static_cast<double>(meter.ticks) > expected + 1)
    violation("the meter ticked %" PRIu64 " times in %.1f s", meter.ticks, elapsed);
  if (meter.ticks > 2 * meter.closed_gates + 2 && meter.measured == 0)
    violation("no meter tick measured the configured currents in %" PRIu64 " ticks", meter.ticks);
}

void meter_report() {
  if (pic24_variant_qrv.load())
    return (void)fprintf(stderr, "campaign: phase check: %" PRIu64 " successes, all giving state %d\n",
                         shared->phase_checks.load(), shared->phase_expected.load());
  std::lock_guard<std::mutex> lock(meter.mu);
  fprintf(stderr,
          "campaign: meter: %" PRIu64 " ticks (%" PRIu64 " measured, %" PRIu64 " kept the previous amplitudes, %" PRIu64
          " closed gates); energies %.6f %.6f %.6f kWh\n",
          meter.ticks, meter.measured, meter.kept, meter.closed_gates, meter.previous_energies[0],
          meter.previous_energies[1], meter.previous_energies[2]);
}

}  // namespace campaign
