/* A C11 caller of the public headers: every header compiles as C, and the
 * libraries link and answer from C. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "pic24_common/pic24_common.h"
#include "pic24/pic24.h"
#if __has_include("pic24/text.h")
#include "pic24/text.h"
#endif
#if __has_include("othread/othread.h")
#include "othread/othread.h"
#endif

/* These counters are shared by CHECK; main prints them and turns any failure into the exit status. */
static int failures;
static int checks;

#define CHECK(cond)                                                   \
  do {                                                                \
    ++checks;                                                         \
    if (!(cond)) {                                                    \
      ++failures;                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                 \
  } while (0)

int main(void) {
  CHECK(pic24_crc16("123456789", 9) == 0xC5A9);
  CHECK(pic24_crc16_ok((const unsigned char[]){0x07, 0xBC, 0x6D}, 3) == 1);
  CHECK(strcmp(pic24_status_name(PIC24_ERR_BUSY), "PIC24_ERR_BUSY") == 0);
  CHECK(strcmp(pic24_version_text(), "V?\? (Loader: V?\?)") == 0);
  CHECK(pic24_is_open() == 0);
  /* Not open: the cross-process lock cannot be taken on a closed descriptor. */
  CHECK(pic24_try_keep_alive() == PIC24_ERR_FILE_LOCK);
  /* Only the fixed 30-character prefix of the message is compared. */
  CHECK(strncmp(pic24_last_error(), "fcntl(SETLK, F_WRLCK) failed (", 30) == 0);
  unsigned mode = 0;
  CHECK(pic24_get_run_mode(NULL) == PIC24_ERR_INVALID_ARG);
  (void)mode;
  /* The LED and buzzer records are plain C structures. */
  const uint16_t durations[2] = {100, 200};
  const led_color colors[2] = {{1, 2, 3}, {4, 5, 6}};
  const led_sequence sequence = {0x1234, 1, 2, durations, colors, 0};
  const led_pattern pattern = {1, 2, 3, {1, 2, 3}, {4, 5, 6}, 0};
  const buzzer_sequence buzz = {0, NULL, NULL, 0};
  CHECK(pic24_set_leds(3, PIC24_LED_SEQUENCE, &sequence) == PIC24_ERR_LED_SET);
  CHECK(strcmp(pic24_last_error(), "invalid LED set") == 0);
  char text[PIC24_ERROR_TEXT_SIZE], cut[8];
  CHECK(pic24_last_error_r(text, sizeof text) == 0 && strcmp(text, "invalid LED set") == 0);
  /* An 8-byte buffer holds 7 characters plus the terminator, so the text is cut to "invalid" and
     ERANGE is returned. */
  CHECK(pic24_last_error_r(cut, sizeof cut) == ERANGE && strcmp(cut, "invalid") == 0);
  char stats[PIC24_STATISTICS_TEXT_SIZE];
  /* Only the 22-character prefix is compared, which covers the RX part and the start of the TX
     part. */
  CHECK(pic24_statistics_text_r(stats, sizeof stats) == 0 && strncmp(stats, "RX: 0 (0.000 kB), TX: ", 22) == 0);
  CHECK(pic24_set_leds(1, 3, &pattern) == PIC24_ERR_UNSUPPORTED);
  CHECK(pic24_try_set_led_level(8, 0) == PIC24_ERR_LED_SET);
  CHECK(strcmp(pic24_last_error(), "Invalid LED set") == 0);
  /* Before an open the board counts as a standard one: no buzzer. */
  CHECK(pic24_set_buzzer(&buzz) == PIC24_ERR_UNSUPPORTED);
  CHECK(pic24_set_percent_22(101) == PIC24_ERR_UNSUPPORTED);
  int32_t word = 0;
  CHECK(pic24_get_word_0a(NULL) == PIC24_ERR_INVALID_ARG);
  /* With a valid pointer but no open board, the call fails with the same lock error as the
     keep-alive above. */
  CHECK(pic24_get_word_0a(&word) == PIC24_ERR_FILE_LOCK);
  /* Closing when nothing was opened still succeeds. */
  CHECK(pic24_close() == PIC24_OK);
  printf("%d passed, %d failed\n", checks - failures, failures);
  /* The exit status is 1 when any check failed and 0 otherwise. */
  return failures != 0;
}
