// Library-internal interface of the PIC24 link layer: error text and
// counters, the frame transport, the device descriptors and the serialized
// run of a transaction.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "cancellation.h"
#include "error_text.h"
#include "frame.h"
#include "pic24/pic24.h"
#include "retry.h"

// --- Error text and counters ------------------------------------------------

using pic24::kErrorTextSize;
using pic24::sys_error;

// Formats the message into the error text (truncated to 1023 characters).
void pic24_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sets the error text and returns status: the one-line form of a failure path.
pic24_status fail(pic24_status status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// As fail(), for a message whose only %s is the previous error text; the
// previous text is copied aside before the new one is written.
pic24_status fail_wrap(pic24_status status, const char *format_with_previous);
void pic24_clear_error();

// Link counters, all wrapping modulo 2^32; relaxed atomics so that readers on
// other threads see no data race (a torn set of counters is acceptable).
struct LinkStats {
  std::atomic<uint32_t> tx_bytes{0};
  std::atomic<uint32_t> rx_bytes{0};
  std::atomic<uint32_t> tx_frames{0};
  std::atomic<uint32_t> rx_frames{0};
  std::atomic<uint32_t> timeouts{0};
  std::atomic<uint32_t> crc_errors{0};
  std::atomic<uint32_t> nonrecoverable_errors{0};
};
extern LinkStats link_stats;
void reset_link_stats();
inline void count(std::atomic<uint32_t> &counter, uint32_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

constexpr uint32_t kVersionUnknown = 0xFFFFFFFF;
extern std::atomic<uint32_t> loader_version;
extern std::atomic<uint32_t> firmware_version;

// --- Device state -------------------------------------------------------------

extern std::atomic<int> spi_fd;
// After fork() the child shares the parent's open description of the SPI
// device and with it the parent's record lock: on the child's first call
// (with device_mutex held) the device is opened anew and spi_fd replaced, so
// that parent and child keep each other apart. A failed open returns
// PIC24_ERR_FILE_LOCK and keeps the inherited descriptor.
pic24_status own_spi_description();
extern std::atomic<int> gpio_value_fd;
// The value file in gpio_value_fd refused a read at an offset: it is re-armed
// by lseek and read instead. Cleared whenever the file is opened.
extern std::atomic<bool> gpio_rearm_by_seek;
extern std::atomic<int> pic24_variant_qrv;
// The largest transfer the spidev driver takes (its module parameter bufsiz),
// read at open; 4096, the driver's default, when it cannot be read.
constexpr uint32_t kDefaultSpidevBufsiz = 4096;
extern std::atomic<uint32_t> spidev_bufsiz;

// With both version targets the open ends with the start-up handshake.
pic24_status pic24_open_link(std::atomic<uint32_t> *loader_version_out, std::atomic<uint32_t> *firmware_version_out,
                             int *variant_out);
pic24_status pic24_close_link();
// The IRQ pin's value file failed as it does once the pin is unexported;
// recover_irq_line() then exports the pin again (if no one has), configures
// it and reopens and drains the value file. Called with device_mutex held (or
// during open), like the transactions.
void note_irq_line_lost();
pic24_status recover_irq_line();
// Path of the IRQ pin's directory (empty name) or of one of its attribute files.
constexpr size_t kGpioPathSize = 128;
pic24_status gpio_path(unsigned pin, const char *name, char (&out)[kGpioPathSize]);

// --- Frame transport ------------------------------------------------------------

constexpr size_t kMaxFrame = 128;
constexpr long kAckTimeoutUs = 5000;

pic24_status pic24_write_frame(uint8_t *frame, size_t n);
pic24_status pic24_read_frame(uint8_t *frame, size_t n, long timeout_us);
pic24_status pic24_read_status(long timeout_us);
void pic24_resync();
pic24_status pic24_send(uint8_t *message, size_t n, long timeout_us);
// Sends a request that is the opcode alone (a 3-byte frame), acknowledged
// within 5 ms.
pic24_status send_opcode(uint8_t opcode);
// Sends the opcode alone and reads a reply of `size` value bytes (at most 8).
pic24_status request_value(uint8_t opcode, uint8_t *value, size_t size);

// --- Serialization ----------------------------------------------------------------

constexpr int kAttempts = pic24::kAttempts;

// Takes device_mutex and the record lock on the SPI device (waiting or not).
// In a child of fork() the first call opens the device anew (see
// own_spi_description).
pic24_status lock_device(bool blocking);
// Releases both; a failing unlock only replaces the error text.
void unlock_device();

// Runs a transaction while it fails with PIC24_ERR_COMM, kAttempts times at
// most, with a lost IRQ line recovered before each attempt; an exhausted loop
// counts one non-recoverable error. A failed recovery ends the loop with its
// own status.
template <class Transaction>
pic24_status retry_transaction(Transaction &&transaction) {
  return pic24::retry_while_comm(link_stats.nonrecoverable_errors, transaction, recover_irq_line);
}

using pic24::CancellationDeferred;

// Runs fn with device_mutex held, so that no other thread of the process is
// inside an operation meanwhile (close).
pic24_status run_exclusive(pic24_status (*fn)());

// The lock, retry and unlock pattern of every operation pair.
template <class Transaction>
pic24_status run_serialized(bool blocking, Transaction &&transaction) {
  const CancellationDeferred deferred;
  const pic24_status locked = lock_device(blocking);
  if (locked != PIC24_OK) return locked;
  const pic24_status status = retry_transaction(transaction);
  unlock_device();
  return status;
}

// --- Run mode ---------------------------------------------------------------------

enum Opcode : uint8_t {
  CMD_RESET = 0x00,
  CMD_RUN_PROGRAM = 0x01,
  CMD_START_FLASH = 0x02,
  CMD_LED_COLOR = 0x03,
  CMD_LED_SEQUENCE = 0x04,
  CMD_LED_TWO_COLOR = 0x05,
  CMD_GET_RUN_MODE = 0x06,
  CMD_KEEP_ALIVE = 0x07,
  CMD_GET_VERSION = 0x08,
  CMD_GET_UPTIME = 0x09,
  CMD_GET_WORD_0A = 0x0A,
  CMD_GET_WORD_0B = 0x0B,
  CMD_START_MEASUREMENT = 0x0C,
  CMD_GET_CURRENT_SAMPLES = 0x0D,
  CMD_GET_RESET_INFO = 0x0E,
  CMD_GET_VARIANT_BYTE = 0x0F,
  CMD_GET_RTC_TIME = 0x10,
  CMD_SET_RTC_TIME = 0x11,
  CMD_QUERY_FLAG_12 = 0x12,
  CMD_SET_PAIR_13 = 0x13,
  CMD_SET_BYTE_14 = 0x14,
  CMD_SET_BYTE_15 = 0x15,
  CMD_COMMAND_16 = 0x16,
  CMD_COMMAND_17 = 0x17,
  CMD_UART_SEND = 0x18,
  CMD_UART_RECEIVE = 0x19,
  CMD_SET_RTC_SOURCE = 0x20,
  CMD_GET_RTC_SOURCE = 0x21,
  CMD_SET_PERCENT_22 = 0x22,
  CMD_SET_PERCENT_23 = 0x23,
  CMD_CAPTURE_MAINS = 0x24,
  CMD_GET_MAINS_CAPTURE = 0x25,
  CMD_BUZZER = 0x26,
  CMD_LED_LEVEL = 0x27,
};

pic24_status request_run_mode(unsigned *mode_out);
pic24_status request_reset();
pic24_status request_program_mode();
pic24_status request_keep_alive();
