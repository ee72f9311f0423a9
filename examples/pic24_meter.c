/* The three-phase energy meter on a libevent loop, and the mains phase check.
 *
 *   cc pic24_meter.c $(pkg-config --cflags --libs pic24) -levent_pthreads -o pic24_meter
 *   ./pic24_meter meter TICKS    standard boards: TICKS ticks of 5 s, printing
 *                                currents, powers and energies after each
 *   ./pic24_meter phase          QRV boards: which mains phases are present
 *                                and in which order they rotate
 *
 * pic24_set_grid_frequency adds a timer to the caller's event_base; each tick
 * starts a worker thread that measures, fits and integrates, then calls the
 * update callback. Here the main thread runs the loop one tick at a time and
 * waits for the callback before it reads the results. */
#include <event2/event.h>
#include <event2/thread.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pic24/pic24.h>

/* The text of the latest failure, copied out under the library's lock: another
 * thread may write a new one at any moment. One copy per thread. */
static const char *last_error(void) {
  static _Thread_local char text[PIC24_ERROR_TEXT_SIZE];
  pic24_last_error_r(text, sizeof text);
  return text;
}

static pthread_mutex_t updates_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t updates_changed = PTHREAD_COND_INITIALIZER;
static int updates = 0;

/* Runs in the meter's worker thread, with no library lock held; failed is
 * non-zero when the tick could not take the meter's lock. */
static void on_energy_update(int failed) {
  pthread_mutex_lock(&updates_mutex);
  ++updates;
  if (failed) fprintf(stderr, "tick %d: the meter's lock failed\n", updates);
  pthread_cond_broadcast(&updates_changed);
  pthread_mutex_unlock(&updates_mutex);
}

static void wait_for_update(int n) {
  pthread_mutex_lock(&updates_mutex);
  while (updates < n) pthread_cond_wait(&updates_changed, &updates_mutex);
  pthread_mutex_unlock(&updates_mutex);
}

static int run_meter(int ticks) {
  /* The library adds and frees its timer from this thread and from others
   * (pic24_close): libevent needs its thread support before the base exists. */
  if (evthread_use_pthreads() != 0) {
    fprintf(stderr, "no thread support in libevent\n");
    return 1;
  }
  struct event_base *base = event_base_new();
  if (!base) {
    fprintf(stderr, "event_base_new failed\n");
    return 1;
  }
  /* 230 V, 50 Hz grid, crosstalk check on, no gate: every tick measures. */
  if (pic24_set_grid_frequency(base, 1, 230, 50, on_energy_update, NULL) != PIC24_OK) {
    fprintf(stderr, "pic24_set_grid_frequency: %s\n", last_error());
    event_base_free(base);
    return 1;
  }
  printf("meter: 230 V, 50 Hz, crosstalk check on; a tick every 5 s\n");
  printf("tick  current L1/L2/L3 (A)      power L1/L2/L3 (W)            energy L1/L2/L3 (kWh)              total (kWh)\n");
  fflush(stdout);
  int status = 0;
  for (int tick = 1; tick <= ticks; ++tick) {
    if (event_base_loop(base, EVLOOP_ONCE) != 0) { /* one timer tick */
      fprintf(stderr, "event loop failed\n");
      status = 1;
      break;
    }
    wait_for_update(tick);
    double currents[3], powers[3], energies[3], total = 0;
    if (pic24_get_currents(currents) != PIC24_OK || pic24_get_powers(powers) != PIC24_OK ||
        pic24_get_energies(energies) != PIC24_OK || pic24_get_total_energy(&total) != PIC24_OK) {
      fprintf(stderr, "meter getters: %s\n", last_error());
      status = 1;
      break;
    }
    printf("%4d  %6.2f %6.2f %6.2f  %8.1f %8.1f %8.1f  %.7f %.7f %.7f  %.7f\n", tick, currents[0], currents[1],
           currents[2], powers[0], powers[1], powers[2], energies[0], energies[1], energies[2], total);
    fflush(stdout);
  }
  /* One fresh burst of samples, outside the meter's ticks. */
  double sampled[3];
  if (status == 0 && pic24_get_sampled_powers(sampled) == PIC24_OK)
    printf("sampled powers (one period, offset removed): %.1f %.1f %.1f W\n", sampled[0], sampled[1], sampled[2]);
  pic24_stop_metering(); /* frees the timer before the base goes */
  event_base_free(base);
  return status;
}

static int run_phase(void) {
  int32_t state = -1;
  if (pic24_get_phase_state(&state) != PIC24_OK) {
    fprintf(stderr, "pic24_get_phase_state: %s\n", last_error());
    return 1;
  }
  printf("phase state %d: %s\n", (int)state, pic24_phase_state_text(state));
  return 0;
}

int main(int argc, char **argv) {
  const int meter = argc == 3 && strcmp(argv[1], "meter") == 0;
  if (!meter && !(argc == 2 && strcmp(argv[1], "phase") == 0)) {
    fprintf(stderr, "usage: pic24_meter meter TICKS | phase\n");
    return 2;
  }
  if (pic24_open() != PIC24_OK) {
    fprintf(stderr, "pic24_open: %s\n", last_error());
    return 1;
  }
  const int status = meter ? run_meter(atoi(argv[2])) : run_phase();
  pic24_close();
  return status;
}
