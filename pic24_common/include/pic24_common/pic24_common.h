/* Shared definitions of the PIC24 and KX_PIC24 device libraries: status codes,
 * the CRC-16 of the frame protocol, the symbol-visibility macro, and (through
 * led_buzzer.h) the LED and buzzer records. */
#ifndef PIC24_COMMON_H
#define PIC24_COMMON_H

#include <stddef.h>
#include <stdint.h>

#if defined(PIC24_BUILDING_LIBRARY)
#define PIC24_API __attribute__((visibility("default")))
#else
#define PIC24_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every device operation: PIC24_OK or a negative PIC24_ERR_* code. */
typedef int pic24_status;

#define PIC24_OK                     0
#define PIC24_ERR_FAILED            -1
#define PIC24_ERR_LED_SET           -2
#define PIC24_ERR_INVALID_ARG       -3
#define PIC24_ERR_UNSUPPORTED       -4
#define PIC24_ERR_COMM              -5
#define PIC24_ERR_PATH              -6
#define PIC24_ERR_GPIO              -7
#define PIC24_ERR_FLASH_FILE        -8
#define PIC24_ERR_FLASH_EOF         -9
#define PIC24_ERR_FLASH_DATA       -10
#define PIC24_ERR_PACKET_TOO_LONG  -11
#define PIC24_ERR_NO_PROGRAM       -12
#define PIC24_ERR_PROGRAM_TOO_LONG -13
#define PIC24_ERR_PROGRAM_INVALID  -14
#define PIC24_ERR_MODE_SWITCH      -15
#define PIC24_ERR_DATE_TIME        -16
#define PIC24_ERR_BUSY             -17
#define PIC24_ERR_EVENT            -18
#define PIC24_ERR_TIMER            -19
#define PIC24_ERR_MUTEX            -20
#define PIC24_ERR_UART_BUSY        -21
#define PIC24_ERR_FILE_LOCK        -22
#define PIC24_ERR_NOT_OPEN         -23
#define PIC24_ERR_SYSTEM           -24

/* Sizes that always hold the whole text of the copy-out forms
 * (pic24_last_error_r, kx_pic24_last_error_r; pic24_statistics_text_r,
 * kx_pic24_statistics_r), the terminating NUL included. */
#define PIC24_ERROR_TEXT_SIZE      1024
#define PIC24_STATISTICS_TEXT_SIZE 256

/* Run modes of both microcontrollers. */
#define PIC24_MODE_LOADER  1u /* the firmware loader runs */
#define PIC24_MODE_PROGRAM 2u /* the application program runs */

/* Called by a reset watcher when the device has restarted, with the reset
 * information the device gave (-1 when unknown). */
typedef void (*pic24_reset_callback)(int32_t reset_info);

/* Symbolic name of a status code ("PIC24_ERR_COMM"), or "unknown status". */
PIC24_API const char *pic24_status_name(pic24_status status);

/* CRC-16 of the frame protocol: polynomial 0x8005, MSB first, initial value
 * 0x6A3D, no final XOR. count 0 gives 0x6A3D. */
PIC24_API uint16_t pic24_crc16(const void *bytes, size_t count);

/* 1 when count > 0 and the CRC-16 over all count bytes (a whole frame with
 * its CRC appended high byte first) is 0; else 0. */
PIC24_API int pic24_crc16_ok(const void *bytes, size_t count);

#ifdef __cplusplus
}
#endif

#include "pic24_common/led_buzzer.h"

#endif
