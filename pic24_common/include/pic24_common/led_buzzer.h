/* LED and buzzer records shared by the PIC24 and KX_PIC24 device libraries.
 * The records belong to the caller; the libraries only read them during a
 * call. Included by pic24_common.h. */
#ifndef PIC24_COMMON_LED_BUZZER_H
#define PIC24_COMMON_LED_BUZZER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Modes of an LED set, with the record each one takes. */
#define PIC24_LED_COLOR     0 /* steady colour: led_color */
#define PIC24_LED_SEQUENCE  1 /* blinking sequence: led_sequence */
#define PIC24_LED_TWO_COLOR 2 /* two-colour pattern: led_pattern */

/* One colour: three component bytes, sent in this order. */
typedef struct led_color {
  uint8_t c0;
  uint8_t c1;
  uint8_t c2;
} led_color;

/* A blinking sequence of 1 to 128 steps. The parameters and the unit of the
 * durations are the firmware's; they are passed on unchanged. */
typedef struct led_sequence {
  uint16_t param_word;
  uint8_t param_byte;
  uint8_t count;               /* number of steps, 1 to 128 */
  const uint16_t *durations;   /* count durations */
  const led_color *colors;     /* count colours */
  uint8_t sync_led;            /* synchronization LED, 0 for none (0 to 3 on LED set 4) */
} led_sequence;

/* A two-colour pattern. */
typedef struct led_pattern {
  uint16_t param_word;
  uint8_t param_byte;
  uint16_t param_word2;
  led_color color_a;
  led_color color_b;
  uint8_t sync_led;            /* as in led_sequence */
} led_pattern;

/* A buzzer sequence of 0 to 128 steps and one trailing byte. */
typedef struct buzzer_sequence {
  uint8_t count;               /* number of steps, 0 to 128 */
  const uint8_t *durations;    /* count durations, 1 to 255 */
  const uint32_t *step_kinds;  /* count kinds; the low 8 bits (0 to 3) are sent */
  uint8_t param_byte;          /* sent after the steps */
} buzzer_sequence;

#ifdef __cplusplus
}
#endif

#endif
