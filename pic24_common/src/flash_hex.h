// Flash data from the Intel HEX files of the PIC24 toolchain, and a summary of
// flash data (pages, rows, address range).
//
// A toolchain hex file addresses bytes: byte address = 2 x program address,
// and every 24-bit instruction word takes four bytes, low byte first, the
// fourth a zero "phantom" byte. The conversion gathers the words, groups them
// into rows of 64 words and pages of 8 rows, writes FF FF FF FF for the
// unwritten words of a row, ends the data with an end-of-data record and runs
// the flash data check over the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "flash_data.h"

namespace pic24 {

// Program memory ends here; configuration space lies above.
constexpr uint32_t kProgramMemoryEnd = 0x800000;

struct FlashDataInfo {
  unsigned pages = 0;
  unsigned rows = 0;
  unsigned end_records = 0;
  uint32_t first_address = 0;  // first address unit of the lowest row
  uint32_t end_address = 0;    // one past the last address unit of the highest row
  uint32_t programmed_words = 0;  // data words other than FF FF FF FF
  size_t bytes = 0;               // length of the flash data
};

// Summarises checked flash data (flash_source_open_file/_memory passed) and
// rewinds the source.
PIC24_API pic24_status flash_data_info(flash_source *source, FlashDataInfo *info);

struct HexConversion {
  std::vector<uint8_t> data;       // the flash data, checked
  uint32_t words = 0;              // instruction words taken from the hex file
  uint32_t reserved_words = 0;     // words at or above the loader or outside program memory
  uint32_t first_reserved = 0;     // program address of the lowest of them
};

// Converts the hex text. Words at or above the firmware loader, or outside
// program memory, are refused (PIC24_ERR_PROGRAM_TOO_LONG) unless
// omit_reserved is set, which leaves them out and counts them. Failures are
// reported through error.
PIC24_API pic24_status flash_data_from_hex(const char *text, size_t size, bool omit_reserved,
                                           HexConversion *out, ErrorSink error);

}  // namespace pic24
