/* A supervised open of the PIC24 with a reset callback.
 *
 * pic24_open_supervised(1) resets the device, reads its versions, flashes the
 * library's built-in firmware when the device's does not fit the board (1:
 * flashing allowed), starts the program and starts the reset watcher, a
 * thread that asks for the device's uptime every 2 s and calls the reset
 * callback when the device has restarted. The program waits for such a
 * restart for SECONDS (default 15).
 *
 *   cc pic24_supervised.c $(pkg-config --cflags --libs pic24) -o pic24_supervised
 *   ./pic24_supervised [SECONDS]
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep, clock_gettime */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <pic24/pic24.h>

/* The text of the latest failure, copied out under the library's lock: another
 * thread may write a new one at any moment. One copy per thread. */
static const char *last_error(void) {
  static _Thread_local char text[PIC24_ERROR_TEXT_SIZE];
  pic24_last_error_r(text, sizeof text);
  return text;
}

static atomic_int restarts;

/* Runs on the watcher thread, under the watcher's lock: keep it short, and
 * call neither pic24_set_reset_callback nor pic24_close from here. */
static void on_reset(int32_t reset_info) {
  printf("reset callback: the PIC24 has restarted (reset information %d)\n", (int)reset_info);
  fflush(stdout);
  atomic_fetch_add(&restarts, 1);
}

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 15;

  pic24_set_reset_callback(on_reset); /* may come before the open */
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (pic24_open_supervised(1) != PIC24_OK) {
    fprintf(stderr, "pic24_open_supervised: %s\n", last_error());
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end); /* a flash takes seconds */
  printf("pic24_open_supervised(1) took %.3f s\n",
         (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
  printf("firmware: %s\n", pic24_version_text());
  char stats[PIC24_STATISTICS_TEXT_SIZE];
  pic24_statistics_text_r(stats, sizeof stats);
  printf("link: %s\n", stats);

  uint32_t uptime = 0;
  if (pic24_get_uptime(&uptime) == PIC24_OK)
    printf("uptime: %u ms\n", (unsigned)uptime);
  else
    fprintf(stderr, "pic24_get_uptime: %s\n", last_error());

  printf("waiting up to %d s for the reset watcher\n", seconds);
  fflush(stdout);
  const struct timespec tenth = {0, 100000000};
  for (int i = 0; i < seconds * 10 && atomic_load(&restarts) == 0; ++i) nanosleep(&tenth, NULL);

  int32_t reset_info = 0;
  if (atomic_load(&restarts) > 0 && pic24_get_reset_info(&reset_info) == PIC24_OK)
    printf("the device gives reset information %d\n", (int)reset_info);

  pic24_close(); /* stops the watcher and removes the callback */
  printf("closed; restarts reported: %d\n", atomic_load(&restarts));
  return atomic_load(&restarts) > 0 ? 0 : 1;
}
