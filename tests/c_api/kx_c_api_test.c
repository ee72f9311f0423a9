/* A C11 caller of the KX_PIC24 library: its header compiles as C, and the
 * library links and answers from C. */
#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "kx_pic24/kx_pic24.h"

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
  /* The text of an I2C transfer on a closed descriptor: EBADF's on Linux;
   * user-mode emulators may refuse the request before the descriptor. */
  struct i2c_rdwr_ioctl_data none = {NULL, 0};
  char expected[160];
  const int closed = ioctl(-1, I2C_RDWR, &none);
  snprintf(expected, sizeof expected, "could not write 3 bytes and then read 3 bytes (%s)", strerror(errno));
  CHECK(closed == -1);
  CHECK(KX_PIC24_I2C_ADDRESS == 0x77);
  CHECK(PIC24_MODE_PROGRAM == 2);
  CHECK(strcmp(kx_pic24_version(), "V?\? (Loader: V?\?)") == 0);
  CHECK(strcmp(kx_pic24_statistics(),
               "RX: 0 (0.000 kB), TX: 0 (0.000 kB), CRC16 errors: 0, non-recoverable comm errors: 0") == 0);
  /* Not open: every attempt fails in the I2C transfer on the closed bus. */
  CHECK(kx_pic24_try_keep_alive() == PIC24_ERR_COMM);
  CHECK(strcmp(kx_pic24_last_error(), expected) == 0);
  CHECK(strncmp(kx_pic24_statistics(), "RX: 0 (0.000 kB), TX: 5 (0.000 kB)", 34) == 0);
  int mode = 0;
  CHECK(kx_pic24_get_run_mode(NULL) == PIC24_ERR_INVALID_ARG);
  CHECK(kx_pic24_try_get_run_mode(&mode) == PIC24_ERR_COMM && mode == 0);
  const led_color colour = {10, 200, 30};
  CHECK(kx_pic24_set_leds(3, PIC24_LED_COLOR, &colour) == PIC24_ERR_LED_SET);
  CHECK(strcmp(kx_pic24_last_error(), "invalid LED set") == 0);
  char text[PIC24_ERROR_TEXT_SIZE], cut[8];
  CHECK(kx_pic24_last_error_r(text, sizeof text) == 0 && strcmp(text, "invalid LED set") == 0);
  CHECK(kx_pic24_last_error_r(cut, sizeof cut) == ERANGE && strcmp(cut, "invalid") == 0);
  char stats[PIC24_STATISTICS_TEXT_SIZE];
  CHECK(kx_pic24_statistics_r(stats, sizeof stats) == 0 && strcmp(stats, kx_pic24_statistics()) == 0);
  CHECK(kx_pic24_set_led_level(16, 50) == PIC24_ERR_LED_SET);
  CHECK(kx_pic24_set_reset_callback(NULL) == 0);
  CHECK(kx_pic24_close() == PIC24_OK);
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures != 0;
}
