// The board's I2C side: i2c-dev transfers on /dev/i2c-0 and the KX_PIC24
// model's controls.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "board/board_impl.h"

namespace sim {

// Holds the board mutex for the whole transfer. An unknown handle gives -EBADF, and a handle on
// any node other than the I2C device gives -ENOTTY. Otherwise the message list goes to the I2C
// link's transfer in one piece, and that result is returned unchanged.
int Board::Impl::i2c_rdwr(int handle, std::vector<I2cMessage> &messages) {
  std::lock_guard<std::mutex> lock(mu);
  Handle *h = handle_locked(handle);
  if (!h) return -EBADF;
  if (h->node.kind != NodeKind::I2c) return -ENOTTY;
  return i2c.transfer(messages);
}

namespace {
using Guard = std::unique_lock<std::mutex>;
}  // namespace

// Each accessor below holds the same board mutex as i2c_rdwr. So the KX model and the I2C fault
// counters never change while a transfer is running.
unsigned Board::kx_run_mode() const {
  const Guard lock(impl_->mu);
  return impl_->kx.run_mode();
}

void Board::set_kx_has_program(bool has_program) {
  const Guard lock(impl_->mu);
  impl_->kx.set_has_program(has_program);
}

void Board::set_kx_ack_all(bool ack_all) {
  const Guard lock(impl_->mu);
  impl_->kx.set_ack_all(ack_all);
}

void Board::kx_restart(int32_t reset_info) {
  const Guard lock(impl_->mu);
  impl_->kx.restart(reset_info);
}

void Board::kx_script_uptime(const std::vector<uint32_t> &values) {
  const Guard lock(impl_->mu);
  impl_->kx.script_uptime(values);
}

// Builds three lines: the run mode, the buzzer and the LED levels. The mode is tagged "(program)"
// only when it equals kModeProgram; any other value reads "(loader)". Kinds and the parameter byte
// are printed only when there are units. For example, units {01, 02}, kinds {03} and param 05 give
// "kx buzzer: 01 02 / 03 / 05".
std::string Board::kx_state_text() const {
  const Guard lock(impl_->mu);
  const KxModel &kx = impl_->kx;
  std::string text = "kx run mode " + std::to_string(kx.run_mode()) +
                     (kx.run_mode() == KxModel::kModeProgram ? " (program)" : " (loader)") + "\nkx buzzer:";
  const auto hex = [&text](uint8_t byte) {
    // Four bytes hold a space, two hex digits and the terminating NUL, so 0x0A appends " 0A".
    char digits[4];
    snprintf(digits, sizeof digits, " %02X", byte);
    text += digits;
  };
  const KxModel::Buzzer &buzzer = kx.buzzer();
  if (buzzer.units.empty()) text += " none";
  for (uint8_t unit : buzzer.units) hex(unit);
  if (!buzzer.units.empty()) {
    text += " /";
    for (uint8_t kind : buzzer.kinds) hex(kind);
    text += " /";
    hex(buzzer.param_byte);
  }
  text += "\nkx led levels:";
  // Levels are queried at positions 1, 2, 4 and 8 in that order, each printed in decimal after a
  // space.
  for (unsigned position : {1u, 2u, 4u, 8u}) text += " " + std::to_string(kx.led_level(position));
  return text + "\n";
}

uint32_t Board::kx_firmware_version() const {
  const Guard lock(impl_->mu);
  return impl_->kx.firmware_version();
}

std::vector<uint8_t> Board::kx_flashed_image() const {
  const Guard lock(impl_->mu);
  return impl_->kx.loader().image();
}

unsigned Board::kx_flash_runs() const {
  const Guard lock(impl_->mu);
  return impl_->kx.loader().complete_runs();
}

void Board::kx_fail_flash_frame(size_t frame, uint8_t byte, int runs) {
  const Guard lock(impl_->mu);
  impl_->kx.loader().fail_frame(frame, byte, runs);
}

void Board::kx_reply_status(uint8_t opcode, uint8_t status_byte, int count, int skip) {
  const Guard lock(impl_->mu);
  impl_->kx.override_status(opcode, status_byte, count, skip);
}

void Board::kx_reply_run_mode(uint8_t mode_byte, int count) {
  const Guard lock(impl_->mu);
  impl_->kx.override_run_mode(mode_byte, count);
}

// This sets the I2C link's corrupt_crc counter. The SPI link has its own counter, which
// corrupt_reply_crc sets.
void Board::kx_corrupt_reply_crc(int count) {
  const Guard lock(impl_->mu);
  impl_->i2c.faults.corrupt_crc = count;
}

// The count, errno and skip overwrite any earlier arming rather than adding to it.
void Board::i2c_fail_transfers(int err, int count, int skip) {
  const Guard lock(impl_->mu);
  impl_->i2c.faults.fail_transfers = count;
  impl_->i2c.faults.fail_errno = err;
  impl_->i2c.faults.fail_skip = skip;
}

// Like i2c_fail_transfers, this replaces both the delay and the count that were armed before.
void Board::i2c_delay_transfers(long extra_us, int count) {
  const Guard lock(impl_->mu);
  impl_->i2c.faults.delay_transfers = count;
  impl_->i2c.faults.delay_us = extra_us;
}

unsigned Board::i2c_failed_writes() const {
  const Guard lock(impl_->mu);
  return impl_->i2c.faults.failed_writes;
}

}  // namespace sim
