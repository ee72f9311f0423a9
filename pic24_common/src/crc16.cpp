/*
 * Computes the frame protocol's CRC-16 from a 256-entry table built at compile time, with one
 * lookup per byte.
 */
#include <array>
#include <cstdint>

#include "pic24_common/pic24_common.h"

namespace {

constexpr uint16_t kPolynomial = 0x8005;
constexpr uint16_t kInitial = 0x6A3D;

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    // Entry i is byte i shifted through eight MSB-first steps. For i = 1, 0x0100 reaches bit 15
    // after seven steps, and the eighth gives 0x8005.
    uint16_t reg = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ kPolynomial : reg << 1);
    table[i] = reg;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = make_table();
static_assert(kTable[1] == kPolynomial, "table entry 1 is the polynomial");

}  // namespace

extern "C" uint16_t pic24_crc16(const void *bytes, size_t count) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  uint16_t reg = kInitial;
  for (size_t i = 0; i < count; ++i)
    reg = static_cast<uint16_t>(kTable[(p[i] ^ (reg >> 8)) & 0xFF] ^ (reg << 8));
  return reg;
}

extern "C" int pic24_crc16_ok(const void *bytes, size_t count) {
  return count > 0 && pic24_crc16(bytes, count) == 0;
}
