/* KX_PIC24 device library: the second PIC24 microcontroller of the board, an
 * I2C slave at address 0x77 on /dev/i2c-0.
 *
 * Every device operation comes as a pair: kx_pic24_<operation> waits for the
 * library's in-process mutex and a record lock on the bus device (an open file
 * description lock, F_OFD_SETLKW, which keeps other processes, and programs
 * that hold a classic fcntl lock on the device, off it for the operation);
 * kx_pic24_try_<operation> returns PIC24_ERR_BUSY at once when another thread
 * or process holds either. Link failures are retried five times per operation. A failing
 * call returns a negative status and leaves a one-line text that
 * kx_pic24_last_error() returns; a successful call leaves that text alone.
 * Open before and close after all other use, not concurrently with it. */
#ifndef KX_PIC24_KX_PIC24_H
#define KX_PIC24_KX_PIC24_H

#include <stdint.h>

#include "pic24_common/pic24_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 7-bit I2C address of the KX_PIC24. */
#define KX_PIC24_I2C_ADDRESS 0x77u

/* A buzzer sequence of 0 to 128 steps; count 0 is the empty sequence, for
 * which nothing else is read. The record belongs to the caller and is only
 * read during the call. */
typedef struct kx_buzzer_sequence {
  uint8_t count;                /* number of steps, 0 to 128 */
  const uint16_t *durations_ms; /* count durations, 13 to 6387 ms (sent in 25 ms units) */
  const uint32_t *step_kinds;   /* count kinds; the low 8 bits (0 to 3) are sent */
  uint8_t param_byte;           /* sent after the steps, passed on unchanged */
} kx_buzzer_sequence;

/* Opens the I2C bus; no device traffic. Resets the link counters and the
 * error text. PIC24_OK at once when the library is open already. A thread
 * cancelled during the open ends when the open is over, with the bus closed
 * again. */
PIC24_API pic24_status kx_pic24_open(void);

/* Stops the reset watcher (500 ms grace), removes the reset callback, waits
 * for an operation in flight on another thread and closes the bus. A reset
 * callback that has begun runs to its end: close waits for it, however long
 * it takes (so do not close while holding a lock the callback takes), and no
 * callback begins once close has begun; the watcher is cancelled after the
 * grace only while it waits for its next poll or for the device. The calling
 * thread's cancellation waits until close is done. Always PIC24_OK; a failed
 * close leaves only its text. */
PIC24_API pic24_status kx_pic24_close(void);

/* Text of the most recent failure in the process (never NULL; empty after an
 * open until something fails). The address stays the same. */
PIC24_API const char *kx_pic24_last_error(void);

/* Copies the text of the most recent failure into the caller's buffer, under
 * the text's lock, so that a failure on another thread cannot change it
 * midway (the text kx_pic24_last_error() points to can). At most size - 1
 * characters are copied, the copy always ends in a NUL: a longer text is cut
 * to its first size - 1 characters. A buffer of PIC24_ERROR_TEXT_SIZE bytes
 * always holds the whole text. Returns 0 when the whole text fit, ERANGE when
 * it was cut, EINVAL (nothing written) when buffer is NULL or size is 0. */
PIC24_API int kx_pic24_last_error_r(char *buffer, size_t size);

/* Link counters as one line: frames and kilobytes received and sent, CRC
 * errors and non-recoverable errors. Valid until the next call. */
PIC24_API const char *kx_pic24_statistics(void);
/* The link counters' line, rendered into the caller's buffer (no shared
 * buffer); cutting and result as for kx_pic24_last_error_r. PIC24_STATISTICS_TEXT_SIZE
 * bytes always hold the whole line. */
PIC24_API int kx_pic24_statistics_r(char *buffer, size_t size);

/* "V<firmware> (Loader: V<loader>)" as learnt at the supervised open, "??"
 * for an unknown version. Valid until the next call. */
PIC24_API const char *kx_pic24_version(void);

/* Asks the device for its run mode (PIC24_MODE_LOADER or PIC24_MODE_PROGRAM). */
PIC24_API pic24_status kx_pic24_get_run_mode(int *mode);
PIC24_API pic24_status kx_pic24_try_get_run_mode(int *mode);

/* Starts the application program; fails with PIC24_ERR_NO_PROGRAM when the
 * device has none and PIC24_ERR_MODE_SWITCH when it did not start. */
PIC24_API pic24_status kx_pic24_enter_program_mode(void);
PIC24_API pic24_status kx_pic24_try_enter_program_mode(void);

/* Resets the device into its firmware loader. */
PIC24_API pic24_status kx_pic24_reset(void);
PIC24_API pic24_status kx_pic24_try_reset(void);

/* Tells the running program that the host is alive. */
PIC24_API pic24_status kx_pic24_keep_alive(void);
PIC24_API pic24_status kx_pic24_try_keep_alive(void);

/* Version word of the code now running: major in bits 31-16, minor in 15-8,
 * patch in 7-0. */
PIC24_API pic24_status kx_pic24_get_version(uint32_t *version);
PIC24_API pic24_status kx_pic24_try_get_version(uint32_t *version);

/* Milliseconds since the device last restarted. */
PIC24_API pic24_status kx_pic24_get_uptime(uint32_t *uptime_ms);
PIC24_API pic24_status kx_pic24_try_get_uptime(uint32_t *uptime_ms);

/* The device's information about its last restart, passed on unchanged. */
PIC24_API pic24_status kx_pic24_get_reset_info(int32_t *info);
PIC24_API pic24_status kx_pic24_try_get_reset_info(int32_t *info);

/* Flashes a firmware file in flash data format into the device's loader; the
 * loader then still runs. The file is read whole into memory (at most 266756
 * bytes) and checked before the lock is taken, and that copy is what is sent;
 * skip_loader_check non-zero allows data at and above address 40960 (0xA000),
 * the loader's own area. */
PIC24_API pic24_status kx_pic24_flash_file(const char *path, int skip_loader_check);
PIC24_API pic24_status kx_pic24_try_flash_file(const char *path, int skip_loader_check);
/* As kx_pic24_flash_file, then starts the program. */
PIC24_API pic24_status kx_pic24_flash_file_and_start(const char *path, int skip_loader_check);
PIC24_API pic24_status kx_pic24_try_flash_file_and_start(const char *path, int skip_loader_check);

/* Opens with the start-up handshake (reset, versions, program start). With
 * allow_flash non-zero the built-in firmware 0.8.0 is flashed unless the
 * device runs it; without, a device without program is an error. Makes sure
 * the program runs and starts the reset watcher thread "KX_PIC24 reset test",
 * which asks for the uptime every 2 seconds. PIC24_OK at once when open.
 * The open holds off the calling thread's cancellation: a thread cancelled
 * during it ends when it is over, with the bus closed again and no lock
 * held. */
PIC24_API pic24_status kx_pic24_open_supervised(int allow_flash);

/* The callback the reset watcher calls, on its own thread and under its own
 * lock, when the device has restarted (NULL for none). Restarts are judged
 * between the uptime readings of one open: the first reading after an open is
 * the base. It must not call kx_pic24_set_reset_callback or kx_pic24_close. It
 * cannot be cancelled, and kx_pic24_close waits for a call that has begun. 0,
 * or the result of releasing the watcher's lock.
 * The callback runs on the watcher's stack of 256 KiB, out of which the
 * program's static thread-local storage also comes: it may use up to 128 KiB
 * of stack, enough for stdio and formatted messages of several kilobytes
 * (a callback that writes a 2 KiB message to stderr, in a program with 10 KiB
 * of TLS, reaches some 28 KiB below the top of the stack). Deeper work
 * belongs in a thread of the program's. */
PIC24_API int kx_pic24_set_reset_callback(pic24_reset_callback callback);

/* Sets the LED at position led (1, 2, 4 or 8) in mode PIC24_LED_COLOR,
 * PIC24_LED_SEQUENCE or PIC24_LED_TWO_COLOR; data points to the mode's record
 * (led_color, led_sequence, led_pattern). A sequence's or pattern's sync_led
 * is 0 or another of the four positions. Position 4 shows one colour only:
 * the largest component of each colour is sent three times. */
PIC24_API pic24_status kx_pic24_set_leds(int led, int mode, const void *data);
PIC24_API pic24_status kx_pic24_try_set_leds(int led, int mode, const void *data);

/* Sets the brightness (0 to 100) of the LEDs in mask: bits 0 to 3 stand for
 * the positions 1, 2, 4 and 8. */
PIC24_API pic24_status kx_pic24_set_led_level(uint8_t mask, unsigned level);
PIC24_API pic24_status kx_pic24_try_set_led_level(uint8_t mask, unsigned level);

/* Plays a buzzer sequence; NULL stands for the empty sequence. */
PIC24_API pic24_status kx_pic24_set_buzzer(const kx_buzzer_sequence *sequence);
PIC24_API pic24_status kx_pic24_try_set_buzzer(const kx_buzzer_sequence *sequence);

#ifdef __cplusplus
}
#endif

#endif
