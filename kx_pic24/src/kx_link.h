// Library-internal interface of the KX_PIC24 library: the I2C bus, error text
// and counters, the frame transport over I2C, the unlocked transactions and
// the serialized run of a transaction.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cancellation.h"
#include "error_text.h"
#include "flash_data.h"
#include "frame.h"
#include "kx_pic24/kx_pic24.h"
#include "message_bytes.h"
#include "retry.h"

namespace kx {

using pic24::sys_error;

// --- I2C bus (each transfer one I2C_RDWR ioctl) ---------------------------------

constexpr const char *kI2cPath = "/dev/i2c-0";
constexpr unsigned kFirstAddress = 0x08;  // 0x00-0x07 and 0x78-0x7F are reserved
constexpr unsigned kLastAddress = 0x77;

extern std::atomic<int> kx_i2c_fd;

// Each returns 0 or, with the error text set, -1.
int kx_i2c_open();
int kx_i2c_close();
// After fork() the child shares the parent's open description of the bus and
// with it the parent's record lock: on the child's first locked operation
// (with kx_device_mutex held) the bus is opened anew and kx_i2c_fd replaced,
// so that parent and child keep each other apart. A failed open keeps the
// inherited descriptor.
int kx_i2c_own_description();
int kx_i2c_write(unsigned address, const uint8_t *data, uint16_t length);
int kx_i2c_read(unsigned address, uint8_t *buffer, uint16_t length);
int kx_i2c_write_read(unsigned address, const uint8_t *wdata, uint16_t wlength, uint8_t *rbuffer,
                      uint16_t rlength);

// --- Error text, counters, versions -----------------------------------------------

void kx_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sets the error text and returns status: the one-line form of a failure path.
pic24_status fail(pic24_status status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// As fail(), for a message whose only %s is the previous error text.
pic24_status fail_wrap(pic24_status status, const char *format_with_previous);
void kx_clear_error();

// Link counters, all wrapping modulo 2^32; relaxed atomics, a torn set is acceptable.
struct LinkStats {
  std::atomic<uint32_t> tx_bytes{0};
  std::atomic<uint32_t> rx_bytes{0};
  std::atomic<uint32_t> tx_frames{0};
  std::atomic<uint32_t> rx_frames{0};
  std::atomic<uint32_t> crc_errors{0};
  std::atomic<uint32_t> nonrecoverable_errors{0};
};
extern LinkStats kx_link_stats;
void reset_link_stats();
inline void count(std::atomic<uint32_t> &counter, uint32_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

constexpr uint32_t kVersionUnknown = 0xFFFFFFFF;
extern std::atomic<uint32_t> kx_loader_version;
extern std::atomic<uint32_t> kx_firmware_version;

// --- Frame transport ------------------------------------------------------------------

constexpr size_t kMaxFrame = 128;

// One request frame of n bytes (payload and two spare bytes for its CRC) and
// its status reply, in one combined transfer.
pic24_status kx_send_frame(uint8_t *buffer, size_t n);
// A message of n bytes split into frames of at most kMaxFrame bytes; the buffer
// is unchanged afterwards.
pic24_status kx_send(uint8_t *buffer, size_t n);
// One data reply of n bytes, CRC included.
pic24_status kx_read_reply(uint8_t *buffer, uint16_t n);

// A message of at most N payload bytes, on the stack of its sender.
template <size_t N>
class Message : public pic24::MessageBytes<N, Message<N>> {
 public:
  // Sends the message, split into frames of at most 126 payload bytes, each
  // acknowledged before the next goes out.
  pic24_status send() { return kx_send(this->frame(), this->frame_size()); }
};

// The device's status byte as a status, with the text of a refusal set.
pic24_status map_status(uint8_t byte);

// --- Open and close -------------------------------------------------------------------

// Clears text and counters and opens the bus; runs the start-up handshake
// (reset, loader version, program start, firmware version) when both targets
// are given.
pic24_status kx_open_link(std::atomic<uint32_t> *loader_version_out, std::atomic<uint32_t> *firmware_version_out);
pic24_status kx_close_link();
bool kx_is_open();

// --- Unlocked transactions (the caller holds kx_device_mutex) -------------------------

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
  CMD_GET_RESET_INFO = 0x0E,
  CMD_BUZZER = 0x26,
  CMD_LED_LEVEL = 0x27,
};

constexpr long kAfterResetUs = 60000;
constexpr long kAfterStartUs = 120000;

pic24_status kx_request_reset();
pic24_status kx_request_program_mode();
pic24_status kx_request_run_mode(int *mode_out);
pic24_status kx_request_keep_alive();
pic24_status kx_request_version(uint32_t *word_out);
pic24_status kx_request_uptime(uint32_t *word_out);
pic24_status kx_request_reset_info(int32_t *value_out);
pic24_status kx_request_led_level(uint8_t mask, unsigned level);
pic24_status kx_request_buzzer(const kx_buzzer_sequence *sequence);
pic24_status kx_request_led_color(unsigned led, const led_color &color);
pic24_status kx_request_led_sequence(unsigned led, const led_sequence &sequence);
pic24_status kx_request_led_two_color(unsigned led, const led_pattern &pattern);

// --- Serialization ------------------------------------------------------------------------

constexpr int kAttempts = pic24::kAttempts;

template <class Transaction>
pic24_status retry_transaction(Transaction &&transaction) {
  return pic24::retry_while_comm(kx_link_stats.nonrecoverable_errors, transaction);
}

// Takes kx_device_mutex and then, on an open bus, the record lock on the bus
// device file, waiting or not (PIC24_ERR_BUSY while another thread or
// process holds one of them).
pic24_status lock_device(bool blocking);
// Releases both; a failing unlock only replaces the error text.
void unlock_device();

// The lock, retry and unlock pattern of every operation pair. The thread
// cannot be cancelled between taking and releasing the locks, so a cancelled
// caller never leaves them held or a message half sent.
template <class Transaction>
pic24_status kx_run_serialized(bool blocking, Transaction &&transaction) {
  const pic24::CancellationDeferred deferred;
  const pic24_status locked = lock_device(blocking);
  if (locked != PIC24_OK) return locked;
  const pic24_status status = retry_transaction(transaction);
  unlock_device();
  return status;
}

// --- Firmware, supervised open, reset watcher ---------------------------------------

// Writes a flash data failure into the error text.
void kx_flash_error(const char *text);
// Sends the units of the source; the caller holds kx_device_mutex.
pic24_status kx_flash_transfer(flash_source *source);
// Loader mode (after a reset if needed), start of flashing, the units.
pic24_status kx_flash_program(flash_source *source);
// Flashes the built-in image unless the device runs its version (0.8.0).
pic24_status kx_firmware_update_if_needed(std::atomic<uint32_t> *version_out);
// Stops the watcher (500 ms grace) and clears the callback.
void kx_stop_reset_watcher();
bool kx_reset_watcher_alive();
extern std::atomic<int> kx_reset_watcher_interval_ms;  // 2000; tests shorten it
extern std::atomic<uint32_t> kx_last_uptime;

// Runs fn with kx_device_mutex held, so that no other thread of the process
// is inside an operation meanwhile (close).
pic24_status run_exclusive(pic24_status (*fn)());

}  // namespace kx
