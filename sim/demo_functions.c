/* Plays the device functions on a (simulated) board through the public C API:
 * an LED sequence, a level, a buzzer sequence, and a few bytes relayed
 * through the PIC24's UART both ways. What the board variant lacks is refused,
 * and the refusal is shown. Run under the simulated board's preload library;
 * not installed. */
#include <stdio.h>
#include <string.h>

#include "pic24/pic24.h"

static void show(const char *what, pic24_status status) {
  if (status == PIC24_OK)
    printf("%-52s PIC24_OK\n", what);
  else
    printf("%-52s %s: %s\n", what, pic24_status_name(status), pic24_last_error());
}

int main(void) {
  pic24_status status = pic24_open();
  if (status != PIC24_OK) {
    printf("pic24_open: %s: %s\n", pic24_status_name(status), pic24_last_error());
    return 1;
  }
  show("pic24_enter_program_mode()", pic24_enter_program_mode());

  /* LED set 1 blinks red, green, blue; the firmware's step unit. */
  const uint16_t durations[] = {500, 250, 500};
  const led_color colors[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const led_sequence sequence = {0, 1, 3, durations, colors, 0};
  show("pic24_set_leds(1, PIC24_LED_SEQUENCE, 3 steps)", pic24_set_leds(1, PIC24_LED_SEQUENCE, &sequence));
  show("pic24_set_led_level(1, 80)", pic24_set_led_level(1, 80));

  /* Three beeps: durations, step kinds, trailing byte. */
  const uint8_t beep_durations[] = {10, 20, 30};
  const uint32_t beep_kinds[] = {1, 0, 2};
  const buzzer_sequence beeps = {3, beep_durations, beep_kinds, 5};
  show("pic24_set_buzzer(3 steps)", pic24_set_buzzer(&beeps));

  const char message[] = "hello, serial line";
  show("pic24_uart_write(\"hello, serial line\")",
       pic24_uart_write((const uint8_t *)message, (unsigned)strlen(message)));
  uint8_t received[64];
  uint32_t length = sizeof received - 1;
  status = pic24_uart_read(received, &length);
  show("pic24_uart_read(63 bytes at most)", status);
  if (status == PIC24_OK) {
    received[length] = '\0';
    printf("  received %u bytes: \"%s\"\n", (unsigned)length, (const char *)received);
  }
  puts(pic24_statistics_text());
  pic24_close();
  return 0;
}
