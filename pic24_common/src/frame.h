// Frame language shared by the PIC24 (SPI) and KX_PIC24 (I2C) links: a payload
// followed by its CRC-16, high byte first, and the device's 3-byte status reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pic24_common/pic24_common.h"

namespace pic24 {

constexpr uint8_t kAck = 0x9E;          // acknowledge, also sent by the host
constexpr uint8_t kResyncByte = 0xFF;   // payload of the recovery frame
constexpr size_t kCrcBytes = 2;
constexpr size_t kStatusFrameBytes = 3;

// Writes the CRC of bytes 0 .. n-3 into bytes n-2 (high) and n-1 (low).
inline void frame_seal(uint8_t *frame, size_t n) {
  const uint16_t crc = pic24_crc16(frame, n - kCrcBytes);
  frame[n - 2] = static_cast<uint8_t>(crc >> 8);
  frame[n - 1] = static_cast<uint8_t>(crc & 0xFF);
}

// How the host reads a status byte from the device.
struct ReplyStatus {
  pic24_status status;
  const char *text;  // nullptr for the acknowledge
};

// One row of a device's status table.
struct ReplyRow {
  uint8_t byte;
  ReplyStatus reply;
};

// A status table indexed by the reply byte; bytes without a row map to `undefined`.
using ReplyIndex = std::array<ReplyStatus, 256>;
template <size_t N>
constexpr ReplyIndex make_reply_index(const ReplyRow (&rows)[N], ReplyStatus undefined) {
  ReplyIndex index{};
  for (auto &entry : index) entry = undefined;
  for (const auto &row : rows) index[row.byte] = row.reply;
  return index;
}

// The status a reply byte of the PIC24 stands for; bytes without a meaning map
// to a link failure.
PIC24_API const ReplyStatus &reply_status(uint8_t byte);

inline uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t get_le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace pic24
