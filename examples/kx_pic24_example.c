/* The KX_PIC24 on the I2C bus: open, program mode, version, LEDs, buzzer,
 * close. The KX_PIC24 library works like the PIC24's: every call returns a
 * pic24_status, and a failure leaves its text for kx_pic24_last_error().
 *
 *   cc kx_pic24_example.c $(pkg-config --cflags --libs kx_pic24) -o kx_pic24_example
 */
#include <stdio.h>

#include <kx_pic24/kx_pic24.h>

/* The text of the latest failure, copied out under the library's lock: another
 * thread may write a new one at any moment. One copy per thread. */
static const char *last_error(void) {
  static _Thread_local char text[PIC24_ERROR_TEXT_SIZE];
  kx_pic24_last_error_r(text, sizeof text);
  return text;
}

/* Reports a failed call with the library's text; returns non-zero on success. */
static int ok(const char *what, pic24_status status) {
  if (status != PIC24_OK) fprintf(stderr, "%s: %s: %s\n", what, pic24_status_name(status), last_error());
  return status == PIC24_OK;
}

int main(void) {
  if (!ok("kx_pic24_open", kx_pic24_open())) return 1;
  int failed = 0;

  /* LEDs and buzzer work in program mode. */
  if (!ok("kx_pic24_enter_program_mode", kx_pic24_enter_program_mode())) {
    kx_pic24_close();
    return 1;
  }

  /* Version word: major in bits 31-16, minor in 15-8, patch in 7-0. */
  uint32_t version = 0;
  if (ok("kx_pic24_get_version", kx_pic24_get_version(&version)))
    printf("KX_PIC24 program %u.%u.%u\n", (unsigned)(version >> 16), (unsigned)(version >> 8 & 0xff),
           (unsigned)(version & 0xff));
  else
    failed = 1;

  /* The LED at position 1 green; all four LEDs (mask 15) at 40 %. */
  const led_color green = {0, 255, 0};
  failed |= !ok("kx_pic24_set_leds", kx_pic24_set_leds(1, PIC24_LED_COLOR, &green));
  failed |= !ok("kx_pic24_set_led_level", kx_pic24_set_led_level(15, 40));

  /* A three-step tune: milliseconds (13 to 6387) and a kind per step. */
  static const uint16_t ms[] = {100, 50, 200};
  static const uint32_t kinds[] = {1, 0, 2};
  const kx_buzzer_sequence tune = {3, ms, kinds, 0};
  failed |= !ok("kx_pic24_set_buzzer", kx_pic24_set_buzzer(&tune));

  /* An invalid LED position is refused before anything goes to the device. */
  const pic24_status refused = kx_pic24_set_leds(3, PIC24_LED_COLOR, &green);
  printf("kx_pic24_set_leds(3, ...): %s (%s)\n", pic24_status_name(refused), last_error());

  char stats[PIC24_STATISTICS_TEXT_SIZE];
  kx_pic24_statistics_r(stats, sizeof stats);
  puts(stats); /* frames, bytes and errors on the bus */
  kx_pic24_close();
  return failed;
}
