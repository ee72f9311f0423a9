/* Demonstration of the metering on a simulated board (run it with the
 * board's preload library):
 *
 *   pic24_meter_demo meter TICKS   runs the energy meter on a libevent loop
 *                                  for TICKS 5-second ticks and prints the
 *                                  currents, powers and energies after each
 *   pic24_meter_demo phase         prints the mains phase state
 *
 * The energy-update callback runs in the meter's worker thread; the main
 * thread runs the loop and waits for each tick's callback before it reads. */
#include <event2/event.h>
#include <event2/thread.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pic24/pic24.h"

static pthread_mutex_t updates_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t updates_changed = PTHREAD_COND_INITIALIZER;
static int updates = 0;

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
  if (evthread_use_pthreads() != 0) {
    fprintf(stderr, "no thread support in libevent\n");
    return 1;
  }
  struct event_base *base = event_base_new();
  if (!base) {
    fprintf(stderr, "event_base_new failed\n");
    return 1;
  }
  int status = 1;
  if (pic24_set_grid_frequency(base, 1, 230, 50, on_energy_update, NULL) != PIC24_OK) {
    fprintf(stderr, "meter: %s\n", pic24_last_error());
  } else {
    printf("meter: 230 V, 50 Hz, crosstalk check on; a tick every 5 s\n");
    printf("tick  current L1/L2/L3 (A)      power L1/L2/L3 (W)            energy L1/L2/L3 (kWh)              total (kWh)\n");
    fflush(stdout);
    status = 0;
    for (int tick = 1; tick <= ticks && status == 0; ++tick) {
      if (event_base_loop(base, EVLOOP_ONCE) != 0) {
        fprintf(stderr, "event loop failed\n");
        status = 1;
        break;
      }
      wait_for_update(tick);
      double currents[3], powers[3], energies[3], total = 0;
      if (pic24_get_currents(currents) != PIC24_OK || pic24_get_powers(powers) != PIC24_OK ||
          pic24_get_energies(energies) != PIC24_OK || pic24_get_total_energy(&total) != PIC24_OK) {
        fprintf(stderr, "getters: %s\n", pic24_last_error());
        status = 1;
        break;
      }
      printf("%4d  %6.2f %6.2f %6.2f  %8.1f %8.1f %8.1f  %.7f %.7f %.7f  %.7f\n", tick, currents[0], currents[1],
             currents[2], powers[0], powers[1], powers[2], energies[0], energies[1], energies[2], total);
      fflush(stdout);
    }
    double sampled[3];
    if (status == 0 && pic24_get_sampled_powers(sampled) == PIC24_OK)
      printf("sampled powers (one period, offset removed): %.1f %.1f %.1f W\n", sampled[0], sampled[1], sampled[2]);
  }
  pic24_stop_metering();
  event_base_free(base);
  return status;
}

static int run_phase(void) {
  int32_t state = -1;
  if (pic24_get_phase_state(&state) != PIC24_OK) {
    fprintf(stderr, "phase check: %s\n", pic24_last_error());
    return 1;
  }
  printf("phase state %d: %s\n", (int)state, pic24_phase_state_text(state));
  return 0;
}

int main(int argc, char **argv) {
  const int meter = argc == 3 && strcmp(argv[1], "meter") == 0;
  if (!meter && !(argc == 2 && strcmp(argv[1], "phase") == 0)) {
    fprintf(stderr, "usage: pic24_meter_demo meter TICKS | phase\n");
    return 2;
  }
  if (pic24_open() != PIC24_OK) {
    fprintf(stderr, "open: %s\n", pic24_last_error());
    return 1;
  }
  const int status = meter ? run_meter(atoi(argv[2])) : run_phase();
  pic24_close();
  return status;
}
