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

/* Text of the most recent failure in the process (never NULL; empty after
 * an open until something fails). The address stays the same. */
PIC24_API const char *pic24_last_error(void);

/* Link counters as one line: frames and kilobytes received and sent,
 * time-outs, CRC errors and non-recoverable errors. Valid until the next call. */
PIC24_API const char *pic24_statistics_text(void);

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

#ifdef __cplusplus
}
#endif

#endif
