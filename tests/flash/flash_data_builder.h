// Builds flash data for tests: records and row data blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flashtest {

using Bytes = std::vector<uint8_t>;

inline Bytes record(uint32_t address, uint8_t type) {
  return {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address >> 16), type};
}
inline Bytes page(uint32_t address) { return record(address, 0x80); }
inline Bytes end_record() { return record(0, 0x10); }
// A row record and its 64 data words; `last_word` replaces the final word.
inline Bytes row(uint32_t address, Bytes last_word = {0x11, 0x22, 0x33, 0x00}) {
  Bytes out = record(address, 0x40);
  for (int i = 0; i < 63; ++i) out.insert(out.end(), {static_cast<uint8_t>(i), 0x01, 0x02, 0x00});
  out.insert(out.end(), last_word.begin(), last_word.end());
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes prefix(const Bytes &bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }

// A page with n rows.
inline Bytes page_with_rows(uint32_t address, int rows) {
  Bytes out = page(address);
  for (int r = 0; r < rows; ++r) {
    const Bytes block = row(address + 128u * static_cast<uint32_t>(r));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

}  // namespace flashtest
