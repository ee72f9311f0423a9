// The board's view of the PIC24's life-cycle state.
#include <cstdio>

#include "board/board_impl.h"

namespace sim {
namespace {
using Guard = std::lock_guard<std::mutex>;
}  // namespace

// lifecycle_text prints the first six bytes as the two-digit year, month, day, hour, minute and
// second. It never prints the seventh.
std::array<uint8_t, 7> Board::pic24_rtc() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.lifecycle().rtc;
}

void Board::set_pic24_rtc(const std::array<uint8_t, 7> &bytes) {
  const Guard lock(impl_->mu);
  impl_->pic24.lifecycle().rtc = bytes;
}

uint8_t Board::pic24_rtc_source() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.lifecycle().rtc_source;
}

// lifecycle_text shows a nonzero source as LPRC and zero as SOSC.
void Board::set_pic24_rtc_source(uint8_t source) {
  const Guard lock(impl_->mu);
  impl_->pic24.lifecycle().rtc_source = source;
}

void Board::set_pic24_crystal_missing(bool missing) {
  const Guard lock(impl_->mu);
  impl_->pic24.lifecycle().crystal_missing = missing;
}

uint8_t Board::pic24_variant_byte() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.variant_byte();
}

void Board::set_pic24_variant_byte(uint8_t byte) {
  const Guard lock(impl_->mu);
  impl_->pic24.set_variant_byte(byte);
}

uint32_t Board::pic24_firmware_version() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.firmware_version();
}

void Board::set_pic24_firmware_version(uint32_t version) {
  const Guard lock(impl_->mu);
  impl_->pic24.set_firmware_version(version);
}

bool Board::pic24_has_program() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.has_program();
}

void Board::set_pic24_reset_info(int32_t reset_info) {
  const Guard lock(impl_->mu);
  impl_->pic24.lifecycle().reset_info = reset_info;
}

// Goes through restart_uptime rather than storing ms in a field, so the uptime counts on from this
// value.
void Board::set_pic24_uptime(uint32_t ms) {
  const Guard lock(impl_->mu);
  impl_->pic24.lifecycle().restart_uptime(ms);
}

// Appends to the script rather than replacing it. Values from successive calls queue behind those
// not yet consumed.
void Board::script_pic24_uptime(const std::vector<uint32_t> &values) {
  const Guard lock(impl_->mu);
  auto &script = impl_->pic24.lifecycle().uptime_script;
  script.insert(script.end(), values.begin(), values.end());
}

// Appends like script_pic24_uptime, to a separate script of status bytes.
void Board::script_pic24_uptime_status(const std::vector<uint8_t> &status_bytes) {
  const Guard lock(impl_->mu);
  auto &script = impl_->pic24.lifecycle().uptime_status_script;
  script.insert(script.end(), status_bytes.begin(), status_bytes.end());
}

void Board::restart_pic24(int32_t reset_info) {
  const Guard lock(impl_->mu);
  impl_->pic24.restart_program(reset_info);
}

std::vector<std::vector<uint8_t>> Board::pic24_flash_units() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.lifecycle().loader.units();
}

std::vector<uint8_t> Board::pic24_flashed_image() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.lifecycle().loader.image();
}

void Board::fail_pic24_flash_frame(size_t frame, uint8_t status_byte, int runs) {
  const Guard lock(impl_->mu);
  impl_->pic24.lifecycle().loader.fail_frame(frame, status_byte, runs);
}

unsigned Board::pic24_flash_runs() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.lifecycle().loader.complete_runs();
}

// Formats into a 256-byte buffer, and snprintf cuts off anything longer. The firmware reads "none"
// unless a program is present. Otherwise the version splits into everything above bit 16, then
// bits 8 to 15, then the low byte, so 0x010203 prints as V1.2.3.
std::string Board::lifecycle_text() const {
  const Guard lock(impl_->mu);
  const Pic24Model &pic24 = impl_->pic24;
  const Pic24Lifecycle &life = pic24.lifecycle();
  const uint32_t version = pic24.firmware_version();
  char text[256];
  char firmware[32] = "none";
  if (pic24.has_program())
    snprintf(firmware, sizeof firmware, "V%u.%u.%u", version >> 16, (version >> 8) & 0xFF, version & 0xFF);
  // The uptime comes from uptime_now at the moment of the call, and the flash-run count from the
  // PIC24 loader.
  snprintf(text, sizeof text,
           "firmware %s (variant byte %u), uptime %u ms, RTC 20%02u-%02u-%02u %02u:%02u:%02u, clock source %s, "
           "flash runs %u",
           firmware, pic24.variant_byte(), life.uptime_now(), life.rtc[0], life.rtc[1], life.rtc[2], life.rtc[3],
           life.rtc[4], life.rtc[5], life.rtc_source ? "LPRC" : "SOSC", life.loader.complete_runs());
  return text;
}

}  // namespace sim
