// Flash data from toolchain hex files, and the summary of flash data.
#include "flash_hex.h"

#include <cstdarg>
#include <cstdio>
#include <map>

namespace pic24 {
namespace {

// Same as the flash reader's report but takes the sink directly; text over 1023 characters is cut
// and a null sink is skipped.
__attribute__((format(printf, 3, 4))) pic24_status fail(ErrorSink error, pic24_status status, const char *format,
                                                        ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (error) error(text);
  return status;
}

// Intel HEX record types.
enum HexRecord : uint8_t {
  kHexData = 0x00,
  kHexEndOfFile = 0x01,
  kHexSegmentAddress = 0x02,  // bits 4..19 of the byte address
  kHexStartSegment = 0x03,    // start address: no data
  kHexLinearAddress = 0x04,   // bits 16..31 of the byte address
  kHexStartLinear = 0x05,     // start address: no data
};

constexpr uint32_t kSegmentMask = 0xFFFF;  // offsets within a segment address record's 64 KiB
constexpr size_t kWordBytes = 4;
constexpr uint8_t kPhantomByte = 3;  // index of the phantom byte within a word
constexpr uint32_t kWordUnits = 2;   // address units of an instruction word

// Bytes the file never gives keep these defaults: a word given only as 12 34 becomes 12 34 FF 00,
// so its phantom byte passes the zero check.
struct Word {
  uint8_t bytes[kWordBytes] = {0xFF, 0xFF, 0xFF, 0x00};
  uint8_t given = 0;  // bit i: byte i came from the file
  size_t line = 0;    // line of its first byte
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of one record line (without ':' and line end); false when a
// character is not a hex digit or the count is odd.
bool decode(const char *text, size_t length, std::vector<uint8_t> &bytes) {
  // An odd count fails before bytes is touched; otherwise bytes holds one value per digit pair.
  if (length % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < length; i += 2) {
    const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// Four bytes per word make the byte address 4 × index and the program address 2 × index: byte
// address 0x400 is index 0x100, program address 0x200.
uint32_t program_address(uint32_t word_index) { return word_index * kWordUnits; }

// At or above the loader, which also covers configuration space.
bool reserved(uint32_t word_index) { return program_address(word_index) >= kLoaderStart; }

void append_record(std::vector<uint8_t> &out, uint32_t address, uint8_t type) {
  // 24-bit little-endian address, then the type; bits above 23 are dropped, and layout's addresses
  // below the loader have none.
  out.insert(out.end(), {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address >> 16), type});
}

class HexReader {
 public:
  HexReader(ErrorSink error) : error_(error) {}

  // Lines end at '\n' with one '\r' stripped; blank lines are skipped but still counted, so line_
  // matches the file's line numbers, and a last line without '\n' is still read. Empty text fails
  // for lack of an end-of-file record.
  pic24_status read(const char *text, size_t size) {
    size_t start = 0;
    while (start < size) {
      size_t end = start;
      while (end < size && text[end] != '\n') ++end;
      ++line_;
      size_t length = end - start;
      if (length > 0 && text[start + length - 1] == '\r') --length;
      if (length > 0) {
        if (ended_) return fail(error_, PIC24_ERR_FLASH_DATA, "Hex file line %zu: data after the end-of-file record", line_);
        if (pic24_status status = record(text + start, length); status != PIC24_OK) return status;
      }
      start = end + 1;
    }
    if (!ended_) return fail(error_, PIC24_ERR_FLASH_DATA, "Hex file has no end-of-file record");
    return PIC24_OK;
  }

  const std::map<uint32_t, Word> &words() const { return words_; }

 private:
  pic24_status malformed() { return fail(error_, PIC24_ERR_FLASH_DATA, "Hex file line %zu: malformed record", line_); }

  pic24_status record(const char *text, size_t length) {
    if (text[0] != ':') return fail(error_, PIC24_ERR_FLASH_DATA, "Hex file line %zu: record does not start with ':'", line_);
    // Decoded bytes are count, offset high, offset low, type, count data bytes and a checksum:
    // exactly 5 + count of them.
    if (!decode(text + 1, length - 1, bytes_) || bytes_.size() < 5 || bytes_.size() != 5u + bytes_[0]) return malformed();
    // All bytes including the checksum sum to 0 mod 256: :00000001FF decodes to 00 00 00 01 FF,
    // sum 0x100, a valid end-of-file record.
    uint8_t sum = 0;
    for (uint8_t byte : bytes_) sum = static_cast<uint8_t>(sum + byte);
    if (sum != 0) return fail(error_, PIC24_ERR_FLASH_DATA, "Hex file line %zu: checksum mismatch", line_);
    const uint8_t count = bytes_[0];
    const uint32_t offset = static_cast<uint32_t>(bytes_[1]) << 8 | bytes_[2];
    const uint8_t *data = bytes_.data() + 4;
    switch (bytes_[3]) {
      case kHexData:
        return store(offset, data, count);
      case kHexEndOfFile:
        if (count != 0) return malformed();
        ended_ = true;
        return PIC24_OK;
      case kHexSegmentAddress:
      case kHexLinearAddress:
        if (count != 2) return malformed();
        segmented_ = bytes_[3] == kHexSegmentAddress;
        // The base holds until the next address record: segment 0x1000 gives 0x1000 << 4 =
        // 0x10000, linear 0x0001 gives 0x0001 << 16 = 0x10000.
        base_ = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << (segmented_ ? 4 : 16);
        return PIC24_OK;
      case kHexStartSegment:
      case kHexStartLinear:
        // Start addresses are checked for size and otherwise ignored.
        return count == 4 ? PIC24_OK : malformed();
      default:
        return fail(error_, PIC24_ERR_FLASH_DATA, "Hex file line %zu: unknown record type %02X", line_, bytes_[3]);
    }
  }

  // Byte addresses as Intel HEX defines them: under a segment address the
  // offset wraps round within its 64 KiB segment; otherwise the record runs
  // on from the base, and one that would run past byte address 0xFFFFFFFF
  // (round to address 0) is refused.
  pic24_status store(uint32_t offset, const uint8_t *data, uint8_t count) {
    // The sum is taken in 64 bits so it cannot wrap: base 0xFFFF0000, offset 0xFFFF, count 2 ends
    // at 0x100000000 and is refused; count > 0 keeps the - 1 from wrapping for an empty record.
    if (!segmented_ && count > 0 && uint64_t{base_} + offset + count - 1 > UINT32_MAX)
      return fail(error_, PIC24_ERR_FLASH_DATA, "Hex file line %zu: record runs past byte address 0xFFFFFFFF", line_);
    for (uint8_t i = 0; i < count; ++i) {
      // Under a segment base, offset 0xFFFF plus 1 wraps to the segment's byte 0.
      const uint32_t byte_address = segmented_ ? base_ + ((offset + i) & kSegmentMask) : base_ + offset + i;
      const uint32_t index = byte_address / kWordBytes;
      const unsigned position = byte_address % kWordBytes;
      Word &word = words_[index];
      if (word.given == 0) word.line = line_;
      const uint8_t bit = static_cast<uint8_t>(1u << position);
      // A byte given again with the same value is accepted; only a different value fails.
      if ((word.given & bit) && word.bytes[position] != data[i])
        return fail(error_, PIC24_ERR_FLASH_DATA, "Hex file line %zu: program address 0x%06X is given twice with different data",
                    line_, program_address(index));
      word.bytes[position] = data[i];
      word.given |= bit;
    }
    return PIC24_OK;
  }

  ErrorSink error_;
  std::map<uint32_t, Word> words_;
  std::vector<uint8_t> bytes_;
  // Byte address added to every data record's offset; 0 until an address record arrives.
  uint32_t base_ = 0;
  bool segmented_ = false;  // base_ came from a segment address record
  size_t line_ = 0;
  bool ended_ = false;
};

// Flash data from the kept words, which all lie below the loader: a page
// record for every page that holds words, a row record and 64 data words for
// every row that holds words, and the end-of-data record.
std::vector<uint8_t> layout(const std::map<uint32_t, const Word *> &kept) {
  std::vector<uint8_t> out;
  auto it = kept.begin();
  while (it != kept.end()) {
    // kept is ordered by index, so pages come out ascending; a page is the program address rounded
    // down to a multiple of 1024.
    const uint32_t page = program_address(it->first) / kPageUnits * kPageUnits;
    append_record(out, page, kPageRecord);
    // The inner loop ends at the first word of a later page; each row consumes every kept word in
    // its 64 slots, so the next pass starts a new row.
    while (it != kept.end() && program_address(it->first) < page + kPageUnits) {
      // Words at index 0x100 and 0x141 (program 0x200 and 0x282) give rows 0x200 (slots
      // 0x100..0x13F) and 0x280 (slots 0x140..0x17F), the empty slots filled with FF FF FF FF.
      const uint32_t row = program_address(it->first) / kRowUnits * kRowUnits;
      append_record(out, row, kRowRecord);
      const uint32_t first_index = row / kWordUnits;
      for (uint32_t index = first_index; index < first_index + kRowWords; ++index) {
        if (it != kept.end() && it->first == index) {
          out.insert(out.end(), it->second->bytes, it->second->bytes + kWordBytes);
          ++it;
        } else {
          out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0xFF});
        }
      }
    }
  }
  // The end-of-data record at address 0, the only form flash_check accepts.
  append_record(out, 0, kEndRecord);
  return out;
}

}  // namespace

pic24_status flash_data_from_hex(const char *text, size_t size, bool omit_reserved, HexConversion *out,
                                 ErrorSink error) {
  if (!text || !out) return PIC24_ERR_INVALID_ARG;
  *out = HexConversion{};
  HexReader reader(error);
  if (pic24_status status = reader.read(text, size); status != PIC24_OK) return status;

  std::map<uint32_t, const Word *> kept;
  for (const auto &[index, word] : reader.words()) {
    if (reserved(index)) {
      // The map iterates in ascending index, so the first reserved word counted is the lowest one.
      if (out->reserved_words++ == 0) out->first_reserved = program_address(index);
      continue;
    }
    // Only kept words have their phantom byte checked; a reserved word is counted whatever it
    // holds.
    if (word.bytes[kPhantomByte] != 0)
      return fail(error, PIC24_ERR_FLASH_DATA, "Hex file line %zu: phantom byte of the word at program address 0x%06X is not zero",
                  word.line, program_address(index));
    kept.emplace(index, &word);
  }
  if (out->reserved_words > 0 && !omit_reserved) {
    // Program addresses from 0x800000 are configuration space and get their own text; below that
    // the text names the loader.
    if (out->first_reserved >= kProgramMemoryEnd)
      return fail(error, PIC24_ERR_PROGRAM_TOO_LONG,
                  "Hex file has data outside program memory (configuration space) from program address 0x%06X, "
                  "%u word%s",
                  out->first_reserved, out->reserved_words, out->reserved_words == 1 ? "" : "s");
    return fail(error, PIC24_ERR_PROGRAM_TOO_LONG,
                "Hex file has data at or above the firmware loader (0x%06X) or outside program memory from program "
                "address 0x%06X, %u word%s",
                kLoaderStart, out->first_reserved, out->reserved_words, out->reserved_words == 1 ? "" : "s");
  }
  if (kept.empty()) return fail(error, PIC24_ERR_FLASH_DATA, "Hex file holds no program data below the firmware loader");
  // words counts kept words, including ones the file gave only in part.
  out->words = static_cast<uint32_t>(kept.size());
  out->data = layout(kept);

  flash_source source = flash_source_empty(error);
  // The memory source reads out->data in place and is closed at once; skip_loader_check 0 still
  // checks the loader limit, and data is cleared on failure so it is only ever returned checked.
  const pic24_status status = flash_source_open_memory(&source, out->data.data(), out->data.size(), 0);
  flash_source_close(&source);
  if (status != PIC24_OK) out->data.clear();
  return status;
}

pic24_status flash_data_info(flash_source *source, FlashDataInfo *info) {
  if (!flash_source_usable(source) || !info) return PIC24_ERR_INVALID_ARG;
  *info = FlashDataInfo{};
  uint8_t unit[kRecordBytes];
  for (;;) {
    const long got = flash_source_read(source, unit, sizeof unit);
    if (got == 0) break;
    if (got < 0) return static_cast<pic24_status>(got);
    info->bytes += kRecordBytes;
    const uint32_t address = record_address(unit);
    switch (record_type(unit)) {
      case kPageRecord:
        ++info->pages;
        break;
      case kEndRecord:
        ++info->end_records;
        break;
      case kRowRecord:
        // first_address is taken from the first row, then lowered; end_address is raised to each
        // row's address + 128.
        if (info->rows++ == 0 || address < info->first_address) info->first_address = address;
        if (address + kRowUnits > info->end_address) info->end_address = address + kRowUnits;
        for (size_t i = 0; i < kRowWords; ++i) {
          uint8_t word[kRecordBytes];
          const long read = flash_source_read(source, word, sizeof word);
          // A row cut off on a word boundary returns PIC24_ERR_FLASH_EOF with no text; other read
          // failures pass their status on.
          if (read <= 0) return read == 0 ? PIC24_ERR_FLASH_EOF : static_cast<pic24_status>(read);
          info->bytes += kRecordBytes;
          if (!(word[0] == 0xFF && word[1] == 0xFF && word[2] == 0xFF && word[3] == 0xFF)) ++info->programmed_words;
        }
        break;
      default:
        // An unknown record type returns PIC24_ERR_FLASH_DATA without text and, like each failure
        // here, leaves the source where it stopped, not rewound.
        return PIC24_ERR_FLASH_DATA;
    }
  }
  return flash_source_rewind(source);
}

}  // namespace pic24
