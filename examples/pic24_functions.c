/* The PIC24's device functions through the C API: open, LEDs, buzzer, the
 * UART relay, close. Every call returns a pic24_status; on a failure the
 * library keeps a one-line text that pic24_last_error() returns.
 *
 * Build against the installed libraries:
 *   cc pic24_functions.c $(pkg-config --cflags --libs pic24) -o pic24_functions
 *
 * What a board variant lacks (the buzzer on standard boards, the UART relay on
 * QRV boards) is refused with PIC24_ERR_UNSUPPORTED; the program reports each
 * refusal and goes on. */
#include <stdio.h>
#include <string.h>

#include <pic24/pic24.h>

/* The text of the latest failure, copied out under the library's lock: another
 * thread may write a new one at any moment. One copy per thread. */
static const char *last_error(void) {
  static _Thread_local char text[PIC24_ERROR_TEXT_SIZE];
  pic24_last_error_r(text, sizeof text);
  return text;
}

/* Prints the outcome of one call: its status name and, on a failure, the
 * library's text for it. Returns the status for the caller's decisions. */
static pic24_status report(const char *what, pic24_status status) {
  if (status == PIC24_OK)
    printf("%-48s PIC24_OK\n", what);
  else
    printf("%-48s %s: %s\n", what, pic24_status_name(status), last_error());
  return status;
}

int main(void) {
  /* Open before any other use: the SPI device, the IRQ line, the variant. */
  if (pic24_open() != PIC24_OK) {
    fprintf(stderr, "pic24_open: %s\n", last_error());
    return 1;
  }
  /* The device functions exist in program mode only. */
  if (report("pic24_enter_program_mode()", pic24_enter_program_mode()) != PIC24_OK) {
    pic24_close();
    return 1;
  }

  /* LED set 1 blinks red, green, blue: a duration (in the firmware's step
   * unit) and a colour per step; start step 0, repeat from step 1. */
  const uint16_t durations[] = {500, 250, 500};
  const led_color colors[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const led_sequence sequence = {0, 1, 3, durations, colors, 0};
  report("pic24_set_leds(1, PIC24_LED_SEQUENCE, 3 steps)", pic24_set_leds(1, PIC24_LED_SEQUENCE, &sequence));
  report("pic24_set_led_level(1, 80)", pic24_set_led_level(1, 80));

  /* Three beeps: a duration byte and a kind per step, then a trailing byte. */
  const uint8_t beep_durations[] = {10, 20, 30};
  const uint32_t beep_kinds[] = {1, 0, 2};
  const buzzer_sequence beeps = {3, beep_durations, beep_kinds, 5};
  report("pic24_set_buzzer(3 steps)", pic24_set_buzzer(&beeps));

  /* The UART relay: send a few bytes, fetch what the PIC24 has received.
   * pic24_try_uart_write returns PIC24_ERR_BUSY at once instead of waiting
   * while another thread or process talks to the device. */
  const char message[] = "hello, serial line";
  pic24_status status = pic24_try_uart_write((const uint8_t *)message, (uint32_t)strlen(message));
  if (status == PIC24_ERR_BUSY) status = pic24_uart_write((const uint8_t *)message, (uint32_t)strlen(message));
  report("pic24_uart_write(\"hello, serial line\")", status);

  uint8_t received[64];
  uint32_t length = sizeof received - 1; /* capacity in, bytes delivered out */
  if (report("pic24_uart_read(63 bytes at most)", pic24_uart_read(received, &length)) == PIC24_OK) {
    received[length] = '\0';
    printf("  received %u bytes: \"%s\"\n", (unsigned)length, (const char *)received);
  }

  char stats[PIC24_STATISTICS_TEXT_SIZE];
  pic24_statistics_text_r(stats, sizeof stats);
  puts(stats); /* frames, bytes and errors on the link */
  pic24_close();
  return 0;
}
