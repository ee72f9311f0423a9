// Builds Intel HEX text the way the PIC24 toolchain writes it: byte address =
// 2 x program address, four bytes per instruction word (the fourth a zero
// phantom byte), extended linear address records above 64 KiB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace hextest {

inline std::string record(uint16_t offset, uint8_t type, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  bytes.push_back(static_cast<uint8_t>(-sum));
  std::string line = ":";
  for (uint8_t b : bytes) {
    char digits[3];
    snprintf(digits, sizeof digits, "%02X", b);
    line += digits;
  }
  return line + "\n";
}
inline std::string end_of_file() { return record(0, 0x01, {}); }

// Program address -> 24-bit instruction word.
using Program = std::map<uint32_t, uint32_t>;

// Data records of 4 words each (16 bytes, as the toolchain writes them) for
// the words of program, with extended linear address records where the upper
// 16 bits of the byte address change; then the end-of-file record.
inline std::string hex_of(const Program &program, uint8_t phantom = 0) {
  std::string text;
  uint32_t upper = 0;
  std::vector<uint8_t> chunk;
  uint32_t chunk_start = 0;
  auto flush = [&] {
    if (chunk.empty()) return;
    if ((chunk_start >> 16) != upper) {
      upper = chunk_start >> 16;
      text += record(0, 0x04, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
    }
    text += record(static_cast<uint16_t>(chunk_start), 0x00, chunk);
    chunk.clear();
  };
  for (const auto &[address, word] : program) {
    const uint32_t byte_address = address * 2;
    if (chunk.empty() || chunk_start + chunk.size() != byte_address || chunk.size() == 16 ||
        (byte_address >> 16) != (chunk_start >> 16)) {
      flush();
      chunk_start = byte_address;
    }
    chunk.insert(chunk.end(), {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                               static_cast<uint8_t>(word >> 16), phantom});
  }
  flush();
  return text + end_of_file();
}

// The words that flash data carries (program address -> word), unprogrammed
// words FF FF FF FF left out.
inline Program program_of(const std::vector<uint8_t> &flash) {
  Program out;
  for (size_t at = 0; at + 4 <= flash.size();) {
    const uint32_t address = flash[at] | flash[at + 1] << 8 | flash[at + 2] << 16;
    const uint8_t type = flash[at + 3];
    at += 4;
    if (type != 0x40) continue;
    for (uint32_t i = 0; i < 64 && at + 4 <= flash.size(); ++i, at += 4) {
      const uint8_t *w = &flash[at];
      if (w[0] == 0xFF && w[1] == 0xFF && w[2] == 0xFF && w[3] == 0xFF) continue;
      out[address + 2 * i] = static_cast<uint32_t>(w[0] | w[1] << 8 | w[2] << 16);
    }
  }
  return out;
}

}  // namespace hextest
