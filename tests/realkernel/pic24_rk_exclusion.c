/* A program that uses both device libraries at once, as the real-kernel
 * lane runs two of it side by side: one thread on each library runs
 * keep-alives and LED sequences of several frames; with --opener a third
 * thread opens and closes /dev/i2c-0 and /dev/spidev0.2 all the while, as a
 * program that talks to another chip on the same bus does.
 *
 *   pic24_rk_exclusion [--opener] ROUNDS
 *
 * Prints "failures N" (and the first failure) and exits 0 when every
 * operation succeeded, 1 otherwise, 2 on a usage error. */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kx_pic24/kx_pic24.h>
#include <pic24/pic24.h>

static int rounds;
static atomic_int failures;
static atomic_int stop;
static pthread_mutex_t first_mutex = PTHREAD_MUTEX_INITIALIZER;
static char first[PIC24_ERROR_TEXT_SIZE + 32];

static void note(const char *library, pic24_status status, const char *text) {
  atomic_fetch_add(&failures, 1);
  pthread_mutex_lock(&first_mutex);
  if (!first[0]) snprintf(first, sizeof first, "%s %d: %s", library, (int)status, text);
  pthread_mutex_unlock(&first_mutex);
}

static uint16_t durations[128];
static led_color colours[128];

static void *pic24_load(void *unused) {
  (void)unused;
  const led_sequence sequence = {0, 0, 8, durations, colours, 0};
  char text[PIC24_ERROR_TEXT_SIZE];
  for (int i = 0; i < rounds; ++i) {
    pic24_status status = pic24_keep_alive();
    if (status == PIC24_OK) status = pic24_set_leds(1, PIC24_LED_SEQUENCE, &sequence);
    if (status != PIC24_OK) {
      pic24_last_error_r(text, sizeof text);
      note("PIC24", status, text);
    }
  }
  return NULL;
}

static void *kx_load(void *unused) {
  (void)unused;
  const led_sequence sequence = {0, 0, 128, durations, colours, 0}; /* six frames */
  char text[PIC24_ERROR_TEXT_SIZE];
  for (int i = 0; i < rounds; ++i) {
    pic24_status status = kx_pic24_keep_alive();
    if (status == PIC24_OK) status = kx_pic24_set_leds(1, PIC24_LED_SEQUENCE, &sequence);
    if (status != PIC24_OK) {
      kx_pic24_last_error_r(text, sizeof text);
      note("KX_PIC24", status, text);
    }
  }
  return NULL;
}

static void *opener(void *unused) {
  (void)unused;
  static const char *const paths[] = {"/dev/i2c-0", "/dev/spidev0.2"};
  while (!atomic_load(&stop))
    for (int i = 0; i < 2; ++i) {
      const int fd = open(paths[i], O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  return NULL;
}

int main(int argc, char **argv) {
  const int with_opener = argc == 3 && strcmp(argv[1], "--opener") == 0;
  if (argc != 2 + with_opener || (rounds = atoi(argv[argc - 1])) <= 0) {
    fputs("usage: pic24_rk_exclusion [--opener] ROUNDS\n", stderr);
    return 2;
  }
  for (int i = 0; i < 128; ++i) {
    durations[i] = (uint16_t)(100 + i);
    colours[i].c0 = (uint8_t)i;
  }
  char text[PIC24_ERROR_TEXT_SIZE];
  if (pic24_open() != PIC24_OK) {
    pic24_last_error_r(text, sizeof text);
    printf("open failed: %s\n", text);
    return 1;
  }
  if (kx_pic24_open() != PIC24_OK) {
    kx_pic24_last_error_r(text, sizeof text);
    printf("KX open failed: %s\n", text);
    pic24_close();
    return 1;
  }
  pthread_t threads[3];
  int started = 0;
  if (with_opener && pthread_create(&threads[started], NULL, opener, NULL) == 0) ++started;
  const int loads = started;
  if (pthread_create(&threads[started], NULL, pic24_load, NULL) == 0) ++started;
  if (pthread_create(&threads[started], NULL, kx_load, NULL) == 0) ++started;
  for (int i = loads; i < started; ++i) pthread_join(threads[i], NULL);
  atomic_store(&stop, 1);
  if (loads) pthread_join(threads[0], NULL);
  kx_pic24_close();
  pic24_close();
  if (started != loads + 2) note("program", PIC24_ERR_FAILED, "a thread could not start");
  printf("failures %d%s%s\n", atomic_load(&failures), first[0] ? ": " : "", first);
  return atomic_load(&failures) == 0 ? 0 : 1;
}
