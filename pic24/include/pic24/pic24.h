/* PIC24 device library: the main PIC24 microcontroller of the board, an SPI
 * slave behind /dev/spidev0.2 that signals ready frames on a GPIO line.
 *
 * Every device operation comes as a pair: pic24_<operation> waits for the
 * in-process mutex and the cross-process lock on the SPI device file;
 * pic24_try_<operation> returns PIC24_ERR_BUSY at once when either is held.
 * A failing call returns a negative status and leaves a one-line text that
 * pic24_last_error() returns; a successful call leaves that text alone.
 * Open before and close after all other use, not concurrently with it. */
#ifndef PIC24_PIC24_H
#define PIC24_PIC24_H

#include <time.h>

#include "pic24_common/pic24_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the board variant, opens the SPI device and prepares the IRQ pin.
 * PIC24_OK at once when the device is open already. */
PIC24_API pic24_status pic24_open(void);

/* 1 when the device is open, else 0. */
PIC24_API int pic24_is_open(void);

/* Closes the device and unexports the IRQ pin if the open exported it.
 * Always PIC24_OK. */
PIC24_API pic24_status pic24_close(void);

/* Whether the open exported the IRQ pin (1: close unexports it) or found its
 * sysfs directory there already (0: close leaves it exported, as another
 * program's); -1 when the device is not open. */
PIC24_API int pic24_irq_pin_exported(void);

/* For a program that knows that the IRQ pin the open found exported is its
 * own, left exported by an earlier instance of it that ended without closing
 * (killed, crashed): close then unexports it. PIC24_ERR_NOT_OPEN when the
 * device is not open. A pin that another running program exported must not
 * be adopted: its sysfs directory would go away under that program. */
PIC24_API pic24_status pic24_adopt_irq_pin(void);

/* Text of the most recent failure in the process (never NULL; empty after
 * an open until something fails). The address stays the same. */
PIC24_API const char *pic24_last_error(void);

/* Copies the text of the most recent failure into the caller's buffer, under
 * the text's lock, so that a failure on another thread cannot change it
 * midway (the text pic24_last_error() points to can). At most size - 1
 * characters are copied, the copy always ends in a NUL: a longer text is cut
 * to its first size - 1 characters. A buffer of PIC24_ERROR_TEXT_SIZE bytes
 * always holds the whole text. Returns 0 when the whole text fit, ERANGE when
 * it was cut, EINVAL (nothing written) when buffer is NULL or size is 0. */
PIC24_API int pic24_last_error_r(char *buffer, size_t size);

/* Link counters as one line: frames and kilobytes received and sent,
 * time-outs, CRC errors and non-recoverable errors. Valid until the next call. */
PIC24_API const char *pic24_statistics_text(void);
/* The link counters' line, rendered into the caller's buffer (no shared
 * buffer); cutting and result as for pic24_last_error_r. PIC24_STATISTICS_TEXT_SIZE
 * bytes always hold the whole line. */
PIC24_API int pic24_statistics_text_r(char *buffer, size_t size);

/* "V<firmware> (Loader: V<loader>)", "??" for an unknown version. Valid until
 * the next call. */
PIC24_API const char *pic24_version_text(void);

/* Asks the device for its run mode (PIC24_MODE_LOADER or PIC24_MODE_PROGRAM). */
PIC24_API pic24_status pic24_get_run_mode(unsigned *mode);
PIC24_API pic24_status pic24_try_get_run_mode(unsigned *mode);

/* Starts the application program; fails with PIC24_ERR_NO_PROGRAM when the
 * device has none and PIC24_ERR_MODE_SWITCH when it did not start. */
PIC24_API pic24_status pic24_enter_program_mode(void);
PIC24_API pic24_status pic24_try_enter_program_mode(void);

/* Resets the device into its firmware loader. */
PIC24_API pic24_status pic24_reset(void);
PIC24_API pic24_status pic24_try_reset(void);

/* Tells the running program that the host is alive. */
PIC24_API pic24_status pic24_keep_alive(void);
PIC24_API pic24_status pic24_try_keep_alive(void);

/* ---- Device life cycle ------------------------------------------------ */

/* Opens the device like pic24_open, then resets it, reads the loader and
 * program versions, takes the system clock from the device's RTC (read as
 * UTC, and only a reading whose fields are in range) when the system year is
 * 1970, flashes the built-in firmware image when the device has no program or
 * its variant byte does not fit the board (only with allow_flash non-zero),
 * starts the program and starts the reset watcher thread. PIC24_OK at once
 * when the device is open already. */
PIC24_API pic24_status pic24_open_supervised(int allow_flash);

/* Installs the function the reset watcher calls (on its own thread) when the
 * device has restarted, with the device's reset information or -1; NULL
 * removes it. The callback must not call pic24_set_reset_callback or
 * pic24_close. pic24_close removes it. 0, or -1 when releasing the watcher's
 * lock failed.
 * The callback runs on the watcher's stack of 256 KiB, out of which the
 * program's static thread-local storage also comes: it may use up to 128 KiB
 * of stack, enough for stdio and formatted messages of several kilobytes
 * (a callback that writes a 2 KiB message to stderr, in a program with 10 KiB
 * of TLS, reaches some 28 KiB below the top of the stack). Deeper work
 * belongs in a thread of the program's. */
PIC24_API int pic24_set_reset_callback(pic24_reset_callback callback);

/* Version word of the code now running (loader or program):
 * major << 16 | minor << 8 | patch. */
PIC24_API pic24_status pic24_get_version(uint32_t *version);
PIC24_API pic24_status pic24_try_get_version(uint32_t *version);
/* Variant byte of the running firmware. */
PIC24_API pic24_status pic24_get_variant_byte(uint8_t *variant);
PIC24_API pic24_status pic24_try_get_variant_byte(uint8_t *variant);
/* Milliseconds since the program started; refused while the loader runs. */
PIC24_API pic24_status pic24_get_uptime(uint32_t *uptime_ms);
PIC24_API pic24_status pic24_try_get_uptime(uint32_t *uptime_ms);
/* The device's information about its last reset. */
PIC24_API pic24_status pic24_get_reset_info(int32_t *reset_info);
PIC24_API pic24_status pic24_try_get_reset_info(int32_t *reset_info);

/* Reads the flash data file whole into memory (at most 266756 bytes) and
 * checks it (no device traffic, no lock), then flashes that copy into the
 * loader; skip_loader_check non-zero waives the limit at program address
 * 40960. The device stays in its loader. */
PIC24_API pic24_status pic24_flash_file(const char *path, int skip_loader_check);
PIC24_API pic24_status pic24_try_flash_file(const char *path, int skip_loader_check);
/* pic24_flash_file, then the program is started. */
PIC24_API pic24_status pic24_flash_file_and_start(const char *path, int skip_loader_check);
PIC24_API pic24_status pic24_try_flash_file_and_start(const char *path, int skip_loader_check);

/* ---- RTC ---------------------------------------------------------------- */

/* RTC clock sources. */
#define PIC24_RTC_SOSC 0u /* external 32 kHz crystal */
#define PIC24_RTC_LPRC 1u /* internal low-power RC */

PIC24_API pic24_status pic24_get_rtc_clock_source(int *source);
PIC24_API pic24_status pic24_try_get_rtc_clock_source(int *source);
PIC24_API pic24_status pic24_set_rtc_clock_source(unsigned source);
PIC24_API pic24_status pic24_try_set_rtc_clock_source(unsigned source);
/* The device's date and time, read as local time and normalised by mktime. */
PIC24_API pic24_status pic24_get_rtc_date_time(struct tm *date_time);
PIC24_API pic24_status pic24_try_get_rtc_date_time(struct tm *date_time);
/* Sets the device's date and time (years 2000 to 2099); NULL takes the
 * current system time as UTC. */
PIC24_API pic24_status pic24_set_rtc_date_time(const struct tm *date_time);
PIC24_API pic24_status pic24_try_set_rtc_date_time(const struct tm *date_time);

/* --- LEDs ----------------------------------------------------------------------
 * LED sets 1, 2 and 4 (QRV boards have only set 1). mode is PIC24_LED_COLOR,
 * PIC24_LED_SEQUENCE or PIC24_LED_TWO_COLOR and data points to its record
 * (led_color, led_sequence, led_pattern). LED set 4 shows one colour only: it
 * gets the largest of the three components in all three places. */
PIC24_API pic24_status pic24_set_leds(int led_set, int mode, const void *data);
PIC24_API pic24_status pic24_try_set_leds(int led_set, int mode, const void *data);

/* Sets the level (0 to 100) of the LED sets in mask: 1, 2 and 4 summed. */
PIC24_API pic24_status pic24_set_led_level(int mask, unsigned level);
PIC24_API pic24_status pic24_try_set_led_level(int mask, unsigned level);

/* --- Buzzer (QRV boards only) ------------------------------------------------
 * Plays a sequence; NULL stands for the empty sequence. */
PIC24_API pic24_status pic24_set_buzzer(const buzzer_sequence *sequence);
PIC24_API pic24_status pic24_try_set_buzzer(const buzzer_sequence *sequence);

/* --- UART relay (not on QRV boards) --------------------------------------------
 * Hands 1 to 644 bytes to the PIC24 to send on its serial port;
 * PIC24_ERR_UART_BUSY while it still sends earlier data (not retried).
 * Sending is at least once: when the device's acknowledge of the last data
 * frame is lost, the retry hands over the whole block again, and the serial
 * port may carry it twice.
 *
 * Like every operation, both calls rely on the device answering each frame
 * within its wait: a reply that comes later than the recovery pause after a
 * missed wait (210 ms) is beyond the protocol, and the library may take it
 * for the answer to a later frame. */
PIC24_API pic24_status pic24_uart_write(const uint8_t *data, unsigned length);
PIC24_API pic24_status pic24_try_uart_write(const uint8_t *data, unsigned length);

/* Fetches bytes the PIC24 received on its serial port: *length is the
 * capacity of buffer (at least 1) on the way in and the number of bytes
 * delivered (0 when there were none) on success. One call delivers at most
 * what one SPI transfer carries (the spidev buffer size less 2, 4094 bytes by
 * default); the rest stays with the PIC24 for the next call. On failure the
 * buffer and *length are left as they were. */
PIC24_API pic24_status pic24_uart_read(uint8_t *buffer, uint32_t *length);
PIC24_API pic24_status pic24_try_uart_read(uint8_t *buffer, uint32_t *length);

/* Receives as pic24_uart_read does, but hands the bytes to sink before the
 * PIC24 is told it may drop them: sink(data, n, context) returns 0 when it
 * has kept the n bytes (written them out, say), and the acknowledge follows;
 * any other value sends no acknowledge, so the bytes stay with the PIC24 for
 * the next receive, and the call fails with PIC24_ERR_FAILED. capacity (at
 * least 1) bounds n; *length is set to n on success (0, and no call of sink,
 * when nothing was waiting). sink runs with the device locked: it must not
 * call this library, and other users of the PIC24 wait while it runs. When
 * the acknowledge itself is lost on the link the receive is retried and sink
 * may be handed the same bytes again (at least once, never lost). */
typedef int (*pic24_uart_sink)(const uint8_t *data, uint32_t length, void *context);
PIC24_API pic24_status pic24_uart_receive(uint32_t capacity, pic24_uart_sink sink, void *context, uint32_t *length);
PIC24_API pic24_status pic24_try_uart_receive(uint32_t capacity, pic24_uart_sink sink, void *context,
                                              uint32_t *length);

/* --- Simple firmware commands ----------------------------------------------------
 * Integer arguments are sent as their low 8 bits; results are written only on
 * success. */
PIC24_API pic24_status pic24_get_word_0a(int32_t *value);   /* not on QRV boards */
PIC24_API pic24_status pic24_try_get_word_0a(int32_t *value);
PIC24_API pic24_status pic24_get_word_0b(int32_t *value);   /* not on QRV boards */
PIC24_API pic24_status pic24_try_get_word_0b(int32_t *value);
PIC24_API pic24_status pic24_query_flag_12(int a, uint8_t *flag);  /* *flag 1 or 0 */
PIC24_API pic24_status pic24_try_query_flag_12(int a, uint8_t *flag);
PIC24_API pic24_status pic24_set_pair_13(int a, int b);
PIC24_API pic24_status pic24_try_set_pair_13(int a, int b);
PIC24_API pic24_status pic24_set_byte_14(int a);
PIC24_API pic24_status pic24_try_set_byte_14(int a);
PIC24_API pic24_status pic24_set_byte_15(int a);
PIC24_API pic24_status pic24_try_set_byte_15(int a);
PIC24_API pic24_status pic24_command_16(void);              /* not on QRV boards */
PIC24_API pic24_status pic24_try_command_16(void);
PIC24_API pic24_status pic24_command_17(void);              /* not on QRV boards */
PIC24_API pic24_status pic24_try_command_17(void);
PIC24_API pic24_status pic24_set_percent_22(unsigned value); /* 0 to 100, QRV boards only */
PIC24_API pic24_status pic24_try_set_percent_22(unsigned value);
PIC24_API pic24_status pic24_set_percent_23(unsigned value); /* 0 to 100, QRV boards only */
PIC24_API pic24_status pic24_try_set_percent_23(unsigned value);

#ifdef __cplusplus
}
#endif

#include "pic24/metering.h"

#endif
