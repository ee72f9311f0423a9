// Three-phase energy meter: a persistent 5-second timer on the caller's
// libevent loop starts one short-lived worker per tick that measures the
// currents, integrates energy over the time since the previous integration
// and notifies the caller; getters read currents, powers and energies.
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "link.h"
#include "metering_impl.h"
#include "platform.h"
#include "reset_watch.h"

namespace {

constexpr long kTickSeconds = 5;
// The worker's stack is sized as the reset watcher's: the program's static
// thread-local storage comes out of it, and the gate and the energy-update
// callback get the room the public header promises.
constexpr size_t kWorkerStackBytes = pic24::kWatcherStackSize;
constexpr unsigned kDefaultVoltage = 230;
constexpr unsigned kDefaultFrequency = 50;
constexpr unsigned kLowestFrequency = 50;
constexpr unsigned kHighestFrequency = 99;
constexpr double kSecondsPerHourTimesSqrt2 = 5091.168824543142;  // 3600 sqrt(2)
constexpr double kKilo = 0.001;

// Settings of the meter: written by the configuration, read by the workers.
std::atomic<unsigned> grid_voltage{kDefaultVoltage};
std::atomic<unsigned> grid_frequency{kDefaultFrequency};
std::atomic<int> crosstalk_check{0};
std::atomic<pic24_energy_update_callback> energy_update_callback{nullptr};
std::atomic<pic24_measurement_gate> measurement_gate{nullptr};
// Workers started and not yet finished; changed under workers_mutex when
// they finish, so that stop and close can wait for them.
std::atomic<int> workers_running{0};
std::mutex workers_mutex;
std::condition_variable workers_finished;
// Set on a worker thread: stop and close called from a worker, its gate or
// its callback do not wait for the workers (that would wait for itself).
thread_local bool on_metering_worker = false;

// Guarded by metering_mutex.
double energy_counters[kPhases] = {0, 0, 0};
timespec last_integration_time{};

// The persistent timer; configuration, stop and close run on the caller's
// thread and never concurrently.
struct event *metering_event = nullptr;

// Failure texts of the meter's lock, by blocking and non-blocking form.
struct LockTexts {
  const char *blocking;
  const char *non_blocking;
};
constexpr LockTexts kLockTexts = {"pthread_mutex_lock() failed (%s)\n", "pthread_mutex_trylock() failed (%s)\n"};
constexpr LockTexts kEnergyLockTexts = {"pthread_mutex_lock(() failed (%s)\n",
                                        "pthread_mutex_trylock(() failed (%s)\n"};

pic24_status lock_metering(bool blocking, const LockTexts &texts) {
  const int r = blocking ? pthread_mutex_lock(&metering_mutex) : pthread_mutex_trylock(&metering_mutex);
  if (r == 0) return PIC24_OK;
  if (!blocking && r == EBUSY) return PIC24_ERR_BUSY;
  return fail(PIC24_ERR_MUTEX, blocking ? texts.blocking : texts.non_blocking, sys_error(r));
}

pic24_status check_variant() {
  return pic24_variant_qrv.load(std::memory_order_relaxed) ? fail(PIC24_ERR_UNSUPPORTED, "unsupported function")
                                                            : PIC24_OK;
}

// Copies the stored amplitudes and scales them by factor.
pic24_status scaled_amplitudes(bool blocking, double *out, double factor) {
  if (pic24_status status = check_variant(); status != PIC24_OK) return status;
  if (!out) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  if (pic24_status status = lock_metering(blocking, kLockTexts); status != PIC24_OK) return status;
  double amplitudes[kPhases];
  const double *stored = measure_currents(0, 0, 0, nullptr);
  for (int k = 0; k < kPhases; ++k) amplitudes[k] = stored[k];
  pthread_mutex_unlock(&metering_mutex);
  for (int k = 0; k < kPhases; ++k) out[k] = amplitudes[k] * factor;
  return PIC24_OK;
}

pic24_status get_currents(bool blocking, double *out) {
  return scaled_amplitudes(blocking, out, kRmsAmperesPerMillivolt);
}

pic24_status get_powers(bool blocking, double *out) {
  return scaled_amplitudes(blocking, out, grid_voltage.load(std::memory_order_relaxed) * kRmsAmperesPerMillivolt);
}

pic24_status get_energies(bool blocking, double *out) {
  if (pic24_status status = check_variant(); status != PIC24_OK) return status;
  if (!out) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  if (pic24_status status = lock_metering(blocking, kEnergyLockTexts); status != PIC24_OK) return status;
  for (int k = 0; k < kPhases; ++k) out[k] = energy_counters[k] * kKilo;
  pthread_mutex_unlock(&metering_mutex);
  return PIC24_OK;
}

void read_clock(timespec *now) { pic24::platform().clock_gettime(CLOCK_MONOTONIC_RAW, now); }

// Zeroes the counters and starts a new integration interval now, so that the
// next worker adds no energy from before the reset.
pic24_status reset_energies(bool blocking) {
  if (pic24_status status = check_variant(); status != PIC24_OK) return status;
  if (pic24_status status = lock_metering(blocking, kLockTexts); status != PIC24_OK) return status;
  for (double &counter : energy_counters) counter = 0;
  read_clock(&last_integration_time);
  pthread_mutex_unlock(&metering_mutex);
  return PIC24_OK;
}

// The sum 0 + L1 + L2 + L3 of a three-phase getter.
pic24_status total(pic24_status (*getter)(bool, double *), bool blocking, double *out) {
  if (pic24_status status = check_variant(); status != PIC24_OK) return status;
  if (!out) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  double phases[kPhases];
  if (pic24_status status = getter(blocking, phases); status != PIC24_OK) return status;
  *out = 0 + phases[0] + phases[1] + phases[2];
  return PIC24_OK;
}

pic24_status get_sampled_powers(bool blocking, double *out) {
  if (pic24_status status = check_variant(); status != PIC24_OK) return status;
  if (!out) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  if (pic24_status status = run_serialized(blocking, request_start_measurement); status != PIC24_OK) return status;
  int32_t samples[kSampleSetSize];
  if (pic24_status status = run_serialized(blocking, [&samples] { return request_current_samples(samples); });
      status != PIC24_OK)
    return status;
  phase_rms_powers(samples, out);
  return PIC24_OK;
}

void free_timer() {
  if (!metering_event) return;
  // Freeing waits, under the event base's lock, for a timer callback that
  // runs on the loop's thread: a cancellation there would leave that lock
  // held and the loop stuck.
  const CancellationDeferred deferred;
  metering_timer_free(metering_event);
  metering_event = nullptr;
}

// The last thing a worker does with library state.
void *worker_done() {
  std::lock_guard<std::mutex> lock(workers_mutex);
  workers_running.fetch_sub(1);
  workers_finished.notify_all();
  return nullptr;
}

// Waits until no worker runs; at once on a worker thread.
void wait_for_workers() {
  if (on_metering_worker) return;
  std::unique_lock<std::mutex> lock(workers_mutex);
  workers_finished.wait(lock, [] { return workers_running.load() == 0; });
}

}  // namespace

unsigned metering_grid_frequency() { return grid_frequency.load(std::memory_order_relaxed); }

int metering_workers_running() { return workers_running.load(); }

void phase_rms_powers(const int32_t *samples, double *out) {
  const int count = static_cast<int>(50.0 / grid_frequency.load(std::memory_order_relaxed) * 64.0 + 0.5);
  const double voltage = grid_voltage.load(std::memory_order_relaxed);
  for (int k = 0; k < kPhases; ++k) {
    const int32_t *phase = samples + k * kSamplesPerPhase;
    double sum = 0;
    for (int i = 0; i < count; ++i) sum += phase[i];
    const double mean = sum / count;
    double squares = 0;
    for (int i = 0; i < count; ++i) squares += (phase[i] - mean) * (phase[i] - mean);
    out[k] = std::sqrt(squares / count) * kAmperesPerMillivolt * voltage;
  }
}

void *metering_worker(void *) {
  on_metering_worker = true;
  pic24_status measured = PIC24_OK;
  const double *amplitudes =
      measure_currents(1, crosstalk_check.load(std::memory_order_relaxed), grid_frequency.load(std::memory_order_relaxed),
                       measurement_gate.load(std::memory_order_relaxed), &measured);
  // The time is read, used and moved on under the lock, so that workers that
  // overlap integrate consecutive intervals, never the same one twice.
  if (const int r = pthread_mutex_lock(&metering_mutex); r != 0) {
    pic24_set_error("pthread_mutex_lock(() failed (%s)\n", sys_error(r));
    if (pic24_energy_update_callback callback = energy_update_callback.load()) callback(1);
    return worker_done();
  }
  timespec now{};
  read_clock(&now);
  const double dt = static_cast<double>(static_cast<int64_t>(now.tv_nsec) - last_integration_time.tv_nsec) * 1e-9 +
                    static_cast<double>(static_cast<int64_t>(now.tv_sec) - last_integration_time.tv_sec);
  const double x = dt * grid_voltage.load(std::memory_order_relaxed) * kAmperesPerMillivolt;
  for (int k = 0; k < kPhases; ++k) energy_counters[k] += x * amplitudes[k] / kSecondsPerHourTimesSqrt2;
  last_integration_time = now;
  pthread_mutex_unlock(&metering_mutex);
  // A failed measurement has integrated the held amplitudes (0 once the hold
  // ran out) and is reported as a failure.
  if (pic24_energy_update_callback callback = energy_update_callback.load()) callback(measured == PIC24_OK ? 0 : 1);
  return worker_done();
}

// A tick whose worker could not be started is reported as a failed one: the
// error text says why, and the callback, on the event loop's thread, gets 1.
static void report_worker_not_started() {
  if (pic24_energy_update_callback callback = energy_update_callback.load()) callback(1);
}

void metering_timer_callback(int, short, void *) {
  pthread_attr_t attributes;
  int r = pthread_attr_init(&attributes);
  if (r != 0) {
    pic24_set_error("pthread_attr_set() failed (%s)", sys_error(r));
    return report_worker_not_started();
  }
  bool started = false;
  if ((r = pthread_attr_setstacksize(&attributes, kWorkerStackBytes)) != 0) {
    pic24_set_error("pthread_attr_setstacksize() failed (%s)", sys_error(r));
  } else if ((r = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0) {
    pic24_set_error("pthread_attr_setdetachstate() failed (%s)", sys_error(r));
  } else {
    workers_running.fetch_add(1);
    pthread_t worker;
    if ((r = pthread_create(&worker, &attributes, metering_worker, nullptr)) != 0) {
      worker_done();
      pic24_set_error("pthread_create() failed (%s)", sys_error(r));
    } else {
      started = true;
    }
  }
  if ((r = pthread_attr_destroy(&attributes)) != 0) pic24_set_error("pthread_attr_destroy() failed (%s)", sys_error(r));
  if (!started) report_worker_not_started();
}

extern "C" {

pic24_status pic24_set_grid_frequency(struct event_base *base, uint8_t crosstalk, uint32_t voltage, uint32_t frequency,
                                      pic24_energy_update_callback on_update, pic24_measurement_gate gate) {
  if (pic24_status status = check_variant(); status != PIC24_OK) return status;
  crosstalk_check.store(crosstalk, std::memory_order_relaxed);
  if (frequency == 0) frequency = kDefaultFrequency;
  if (frequency < kLowestFrequency || frequency > kHighestFrequency) {
    pic24_set_error("grid frequency must be between 50 and 100 Hz\n");
    return fail_wrap(PIC24_ERR_INVALID_ARG, "pic24_set_grid_frequency() failed (%s)");
  }
  if (!base) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  grid_voltage.store(voltage == 0 ? kDefaultVoltage : voltage, std::memory_order_relaxed);
  grid_frequency.store(frequency, std::memory_order_relaxed);
  // Under the lock: a worker of an earlier configuration may still run.
  if (pthread_mutex_lock(&metering_mutex) == 0) {
    for (double &counter : energy_counters) counter = 0;
    read_clock(&last_integration_time);
    pthread_mutex_unlock(&metering_mutex);
  }
  // A timer of an earlier configuration would go on firing and could never
  // be freed.
  free_timer();
  metering_event = metering_timer_new(base, metering_timer_callback);
  if (!metering_event) return fail(PIC24_ERR_EVENT, "failed to obtain event structure");
  if (metering_timer_add(metering_event, kTickSeconds, 0) == -1) return fail(PIC24_ERR_TIMER, "failed to add timer event");
  energy_update_callback.store(on_update);
  measurement_gate.store(gate);
  return PIC24_OK;
}

void pic24_stop_metering(void) {
  free_timer();
  wait_for_workers();
}

pic24_status pic24_get_currents(double currents[3]) { return get_currents(true, currents); }
pic24_status pic24_try_get_currents(double currents[3]) { return get_currents(false, currents); }
pic24_status pic24_get_total_current(double *current) { return total(get_currents, true, current); }
pic24_status pic24_try_get_total_current(double *current) { return total(get_currents, false, current); }
pic24_status pic24_get_powers(double powers[3]) { return get_powers(true, powers); }
pic24_status pic24_try_get_powers(double powers[3]) { return get_powers(false, powers); }
pic24_status pic24_get_total_power(double *power) { return total(get_powers, true, power); }
pic24_status pic24_try_get_total_power(double *power) { return total(get_powers, false, power); }
pic24_status pic24_get_sampled_powers(double powers[3]) { return get_sampled_powers(true, powers); }
pic24_status pic24_try_get_sampled_powers(double powers[3]) { return get_sampled_powers(false, powers); }
pic24_status pic24_get_energies(double energies[3]) { return get_energies(true, energies); }
pic24_status pic24_try_get_energies(double energies[3]) { return get_energies(false, energies); }
pic24_status pic24_get_total_energy(double *energy) { return total(get_energies, true, energy); }
pic24_status pic24_try_get_total_energy(double *energy) { return total(get_energies, false, energy); }
pic24_status pic24_reset_energies(void) { return reset_energies(true); }
pic24_status pic24_try_reset_energies(void) { return reset_energies(false); }

}  // extern "C"
