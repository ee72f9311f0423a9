// Figures of the meter: the sine fit of one phase (cost evaluations, time,
// amplitude found) beside GSL's nmsimplex2 from the same start point and
// steps, and per tick on the simulated board the worker's heap allocations,
// the timer callback's, and the high-water mark of the worker's stack.
#include <benchmark/benchmark.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_multimin.h>
#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "board/board.h"
#include "counting_seam.h"
#include "metering_impl.h"
#include "process/client.h"
#include "process/server.h"
#include "reset_watch.h"
#include "test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTolerance = 0.01;

// 64 integer millivolt samples of a 1000 mV, 50 Hz sine; noise in mV.
std::vector<int32_t> phase_samples(double noise_mv) {
  std::mt19937 source(7);
  std::normal_distribution<double> noise(0.0, noise_mv > 0 ? noise_mv : 1.0);
  std::vector<int32_t> out(kSamplesPerPhase);
  for (int i = 0; i < kSamplesPerPhase; ++i) {
    double v = 1000 * std::sin(2 * kPi * i / 64 + 0.7) + 20;
    if (noise_mv > 0) v += noise(source);
    out[static_cast<size_t>(i)] = static_cast<int32_t>(std::lround(v));
  }
  return out;
}

void BM_FitPhase(benchmark::State &state) {
  const auto samples = phase_samples(static_cast<double>(state.range(0)));
  const SineData data{kSamplesPerPhase, samples.data()};
  long evaluations = 0;
  double amplitude = 0;
  for (auto _ : state) {
    double params[4], steps[4];
    sine_start(samples.data(), params, steps);
    nelder_mead_minimize(4, params, steps, &data, sine_cost, kTolerance, &evaluations);
    amplitude = params[0];
    benchmark::DoNotOptimize(params);
  }
  state.counters["evaluations"] = static_cast<double>(evaluations);
  state.counters["amplitude_mV"] = amplitude;
}
BENCHMARK(BM_FitPhase)->ArgName("noise_mV")->Arg(0)->Arg(20);

struct GslData {
  const SineData *data;
  long evaluations;
};

double gsl_cost(const gsl_vector *x, void *p) {
  auto *d = static_cast<GslData *>(p);
  ++d->evaluations;
  return sine_cost(x->data, d->data);
}

// GSL's simplex ends on the size of the simplex; it gets the same number.
void BM_FitPhaseGslNmsimplex2(benchmark::State &state) {
  gsl_set_error_handler_off();
  const auto samples = phase_samples(static_cast<double>(state.range(0)));
  const SineData data{kSamplesPerPhase, samples.data()};
  GslData gsl_data{&data, 0};
  gsl_multimin_function function{gsl_cost, 4, &gsl_data};
  gsl_vector *start = gsl_vector_alloc(4), *step = gsl_vector_alloc(4);
  gsl_multimin_fminimizer *minimizer = gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex2, 4);
  long evaluations = 0;
  double amplitude = 0;
  for (auto _ : state) {
    double params[4], steps[4];
    sine_start(samples.data(), params, steps);
    for (size_t i = 0; i < 4; ++i) {
      gsl_vector_set(start, i, params[i]);
      gsl_vector_set(step, i, steps[i]);
    }
    gsl_data.evaluations = 0;
    gsl_multimin_fminimizer_set(minimizer, &function, start, step);
    int status = GSL_CONTINUE;
    for (int iteration = 0; status == GSL_CONTINUE && iteration < 100000; ++iteration) {
      if (gsl_multimin_fminimizer_iterate(minimizer) != GSL_SUCCESS) break;
      status = gsl_multimin_test_size(gsl_multimin_fminimizer_size(minimizer), kTolerance);
    }
    evaluations = gsl_data.evaluations;
    amplitude = gsl_vector_get(gsl_multimin_fminimizer_x(minimizer), 0);
  }
  gsl_multimin_fminimizer_free(minimizer);
  gsl_vector_free(step);
  gsl_vector_free(start);
  state.counters["evaluations"] = static_cast<double>(evaluations);
  state.counters["amplitude_mV"] = amplitude;
}
BENCHMARK(BM_FitPhaseGslNmsimplex2)->ArgName("noise_mV")->Arg(0)->Arg(20);

// --- One tick on the simulated board -------------------------------------------------

constexpr size_t kStackBytes = pic24::kWatcherStackSize;  // the worker's, as the library sizes it
constexpr uint8_t kPaint = 0xA5;

struct WorkerRun {
  counting_seam::Counts counts;
};

void *counted_worker(void *arg) {
  auto *run = static_cast<WorkerRun *>(arg);
  counting_seam::start();
  metering_worker(nullptr);
  run->counts = counting_seam::stop();
  return nullptr;
}

class SimulatedBoard {
 public:
  SimulatedBoard() : dir_("pic24-bench"), board_(config()), server_(board_, dir_.path()) {
    sim::install_client(dir_.path(), 0.0);
    for (int phase = 0; phase < 3; ++phase) {
      sim::PhaseCurrent current;
      current.amplitude_mv = 1000 - 300 * phase;
      current.phase_rad = 2.1 * phase;
      current.noise_mv = 5;
      board_.set_phase_current(phase, current);
    }
  }
  ~SimulatedBoard() { sim::uninstall_client(); }

 private:
  static sim::BoardConfig config() {
    sim::BoardConfig c;
    c.variant = "OVR";
    return c;
  }
  test_support::TempDir dir_;
  sim::Board board_;
  sim::Server server_;
};

// The worker of one tick on a painted stack of the worker's size: heap allocations outside
// the simulated board, and the deepest byte of the stack it touched.
void BM_TickWorker(benchmark::State &state) {
  SimulatedBoard board;
  counting_seam::install();
  if (pic24_open() != PIC24_OK) state.SkipWithError(pic24_last_error());
  void *stack = nullptr;
  if (posix_memalign(&stack, 4096, kStackBytes) != 0) state.SkipWithError("no stack");
  long allocations = 0;
  size_t high_water = 0;
  for (auto _ : state) {
    state.PauseTiming();
    memset(stack, kPaint, kStackBytes);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, kStackBytes);
    WorkerRun run;
    pthread_t thread;
    state.ResumeTiming();
    pthread_create(&thread, &attributes, counted_worker, &run);
    pthread_join(thread, nullptr);
    state.PauseTiming();
    pthread_attr_destroy(&attributes);
    allocations += run.counts.allocations;
    size_t untouched = 0;
    while (untouched < kStackBytes && static_cast<uint8_t *>(stack)[untouched] == kPaint) ++untouched;
    high_water = std::max(high_water, kStackBytes - untouched);
    state.ResumeTiming();
  }
  pic24_close();
  counting_seam::uninstall();
  free(stack);
  state.counters["heap_allocs/tick"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["stack_high_water_B"] = static_cast<double>(high_water);
}
BENCHMARK(BM_TickWorker)->UseRealTime();

// The timer callback of one tick on the event loop's thread: it only starts
// the worker.
void BM_TickTimerCallback(benchmark::State &state) {
  SimulatedBoard board;
  if (pic24_open() != PIC24_OK) state.SkipWithError(pic24_last_error());
  counting_seam::install();
  long allocations = 0;
  // Workers run directly by BM_TickWorker were never counted as started.
  const int idle = metering_workers_running();
  for (auto _ : state) {
    counting_seam::start();
    metering_timer_callback(-1, 0, nullptr);
    allocations += counting_seam::stop().allocations;
    while (metering_workers_running() != idle) sched_yield();
  }
  counting_seam::uninstall();
  pic24_close();
  state.counters["heap_allocs/tick"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TickTimerCallback)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
