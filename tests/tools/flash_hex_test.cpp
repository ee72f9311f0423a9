// Flash data from toolchain hex files: layout on the byte, every refusal with
// its text, and the summary of flash data.
#include <gtest/gtest.h>

#include <string>

#include "flash_data_builder.h"
#include "flash_hex.h"
#include "hex_builder.h"
#include "test_support.h"

using hextest::Program;
using hextest::record;

namespace {

std::string last_text;
void keep_text(const char *text) { last_text = text; }

struct Converted {
  pic24_status status;
  std::string text;
  pic24::HexConversion result;
};

Converted convert(const std::string &hex, bool omit_reserved = false) {
  last_text.clear();
  Converted c;
  c.status = pic24::flash_data_from_hex(hex.data(), hex.size(), omit_reserved, &c.result, keep_text);
  c.text = last_text;
  return c;
}

std::vector<uint8_t> word_bytes(uint32_t word) {
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16), 0};
}

}  // namespace

TEST(FlashHex, LayoutOnTheByte) {
  // Two words in row 0, one at the start of the second row of the page, and
  // one in the page at 0x0800: unwritten words become FF FF FF FF.
  const Program program{{0x0000, 0x040200}, {0x0002, 0x000000}, {0x0080, 0xABCDEF}, {0x0806, 0x123456}};
  const Converted c = convert(hextest::hex_of(program));
  ASSERT_EQ(c.status, PIC24_OK) << c.text;
  using namespace flashtest;
  auto row_with = [](uint32_t address, std::map<uint32_t, uint32_t> words) {
    Bytes out = record(address, 0x40);
    for (uint32_t i = 0; i < 64; ++i) {
      const auto it = words.find(address + 2 * i);
      const Bytes w = it == words.end() ? Bytes{0xFF, 0xFF, 0xFF, 0xFF} : word_bytes(it->second);
      out.insert(out.end(), w.begin(), w.end());
    }
    return out;
  };
  const Bytes expected = join({page(0x0000), row_with(0x0000, {{0x0000, 0x040200}, {0x0002, 0}}),
                               row_with(0x0080, {{0x0080, 0xABCDEF}}), page(0x0800),
                               row_with(0x0800, {{0x0806, 0x123456}}), end_record()});
  EXPECT_EQ(test_support::hex(c.result.data), test_support::hex(expected));
  EXPECT_EQ(c.result.words, 4u);
  EXPECT_EQ(c.result.reserved_words, 0u);
}

TEST(FlashHex, FullPageTakesEightRowsAndTheNextRowOpensAPage) {
  Program program;
  for (uint32_t address = 0; address < 0x480; address += 2) program[address] = address;  // 9 rows
  const Converted c = convert(hextest::hex_of(program));
  ASSERT_EQ(c.status, PIC24_OK) << c.text;
  EXPECT_EQ(c.result.data.size(), 2 * 4 + 9 * 260 + 4u);
  EXPECT_EQ(test_support::hex(c.result.data.data() + 4 + 8 * 260, 4), "00 04 00 80");
  EXPECT_EQ(hextest::program_of(c.result.data), program);
}

TEST(FlashHex, ReservedDataIsRefusedOrLeftOut) {
  // The last row below the loader, a word of the loader, a configuration word.
  const Program program{{0x9FFE, 0x111111}, {0xA000, 0x222222}, {0xF80000, 0x00CF7F}};
  const Converted refused = convert(hextest::hex_of(program));
  EXPECT_EQ(refused.status, PIC24_ERR_PROGRAM_TOO_LONG);
  EXPECT_EQ(refused.text,
            "Hex file has data at or above the firmware loader (0x00A000) or outside program memory from program "
            "address 0x00A000, 2 words");
  EXPECT_TRUE(refused.result.data.empty());

  const Converted config = convert(hextest::hex_of({{0x0000, 1}, {0xF80000, 0x00CF7F}}));
  EXPECT_EQ(config.status, PIC24_ERR_PROGRAM_TOO_LONG);
  EXPECT_EQ(config.text, "Hex file has data outside program memory (configuration space) from program address 0xF80000, 1 word");

  const Converted omitted = convert(hextest::hex_of(program), true);
  ASSERT_EQ(omitted.status, PIC24_OK) << omitted.text;
  EXPECT_EQ(omitted.result.reserved_words, 2u);
  EXPECT_EQ(omitted.result.first_reserved, 0xA000u);
  EXPECT_EQ(hextest::program_of(omitted.result.data), (Program{{0x9FFE, 0x111111}}));
}

TEST(FlashHex, RefusalsAndTheirTexts) {
  const std::string word0 = record(0, 0x00, {1, 2, 3, 0});
  std::string bad_sum = word0;
  bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
  struct Case {
    const char *what;
    std::string hex;
    pic24_status status;
    const char *text;
  };
  const Case cases[] = {
      {"no end-of-file record", word0, PIC24_ERR_FLASH_DATA, "Hex file has no end-of-file record"},
      {"empty file", "", PIC24_ERR_FLASH_DATA, "Hex file has no end-of-file record"},
      {"only the end-of-file record", hextest::end_of_file(), PIC24_ERR_FLASH_DATA,
       "Hex file holds no program data below the firmware loader"},
      {"data after the end", word0 + hextest::end_of_file() + word0, PIC24_ERR_FLASH_DATA,
       "Hex file line 3: data after the end-of-file record"},
      {"no colon", "\n" + word0.substr(1) + hextest::end_of_file(), PIC24_ERR_FLASH_DATA,
       "Hex file line 2: record does not start with ':'"},
      {"checksum", bad_sum + hextest::end_of_file(), PIC24_ERR_FLASH_DATA, "Hex file line 1: checksum mismatch"},
      {"count larger than the data", ":0500000001020300F5\n" + hextest::end_of_file(), PIC24_ERR_FLASH_DATA,
       "Hex file line 1: malformed record"},
      {"not a hex digit", ":04000000010G0300F5\n" + hextest::end_of_file(), PIC24_ERR_FLASH_DATA,
       "Hex file line 1: malformed record"},
      {"unknown type", record(0, 0x06, {}) + hextest::end_of_file(), PIC24_ERR_FLASH_DATA,
       "Hex file line 1: unknown record type 06"},
      {"address record of three bytes", record(0, 0x04, {0, 0, 1}) + hextest::end_of_file(), PIC24_ERR_FLASH_DATA,
       "Hex file line 1: malformed record"},
      {"phantom byte", word0 + record(4, 0x00, {1, 2, 3, 7}) + hextest::end_of_file(), PIC24_ERR_FLASH_DATA,
       "Hex file line 2: phantom byte of the word at program address 0x000002 is not zero"},
      {"same word twice, different data", word0 + "\r\n" + record(0, 0x00, {1, 2, 4, 0}) + hextest::end_of_file(),
       PIC24_ERR_FLASH_DATA, "Hex file line 3: program address 0x000000 is given twice with different data"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Converted r = convert(c.hex);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
    EXPECT_TRUE(r.result.data.empty());
  }
}

TEST(FlashHex, AcceptedForms) {
  // CR LF line ends, a repeated identical word, start address records, and a
  // segment address record: byte address 0x10 << 4 + 8 is program address 0x0084.
  const std::string hex = record(0, 0x00, {1, 2, 3, 0}) + record(0, 0x00, {1, 2, 3, 0}) +
                          record(0, 0x05, {0, 0, 0, 0}) + record(0, 0x02, {0x00, 0x10}) +
                          record(8, 0x00, {4, 5, 6, 0}) + hextest::end_of_file();
  std::string crlf;
  for (char ch : hex) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const Converted c = convert(crlf);
  ASSERT_EQ(c.status, PIC24_OK) << c.text;
  EXPECT_EQ(hextest::program_of(c.result.data), (Program{{0x0000, 0x030201}, {0x0084, 0x060504}}));
}

TEST(FlashHex, RecordsCrossingASegmentOrFourGiB) {
  // Two words in one record of 8 bytes at offset 0xFFFC: the first at byte
  // address 0xFFFC (program address 0x7FFE), the second past the 64 KiB end.
  const std::string across = record(0xFFFC, 0x00, {1, 2, 3, 0, 4, 5, 6, 0});
  struct Case {
    const char *what;
    std::string hex;
    Program program;
  };
  const Case cases[] = {
      // Under a segment address the offset wraps round to the segment's start.
      {"segment 0", record(0, 0x02, {0x00, 0x00}) + across, {{0x7FFE, 0x030201}, {0x0000, 0x060504}}},
      {"segment 0x0100", record(0, 0x02, {0x01, 0x00}) + across,
       {{0x0800 + 0x7FFE, 0x030201}, {0x0800, 0x060504}}},
      // Without one, or under a linear address, the record runs on.
      {"no address record", across, {{0x7FFE, 0x030201}, {0x8000, 0x060504}}},
      {"linear 0", record(0, 0x04, {0x00, 0x00}) + across, {{0x7FFE, 0x030201}, {0x8000, 0x060504}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Converted r = convert(c.hex + hextest::end_of_file());
    ASSERT_EQ(r.status, PIC24_OK) << r.text;
    EXPECT_EQ(hextest::program_of(r.result.data), c.program);
  }

  // A record that would run past byte address 0xFFFFFFFF is refused, also
  // where data above the loader is left out: its tail is no word at address 0.
  const std::string top = record(0, 0x04, {0xFF, 0xFF}) + record(0xFFFC, 0x00, {1, 2, 3, 0, 4, 5, 6, 0});
  for (const bool omit : {false, true}) {
    SCOPED_TRACE(omit ? "omit reserved" : "refuse reserved");
    const Converted r = convert(top + hextest::end_of_file(), omit);
    EXPECT_EQ(r.status, PIC24_ERR_FLASH_DATA);
    EXPECT_EQ(r.text, "Hex file line 2: record runs past byte address 0xFFFFFFFF");
    EXPECT_TRUE(r.result.data.empty());
  }
  // Ending on the last byte address is allowed (and outside program memory).
  const Converted last = convert(hextest::record(0, 0x00, {7, 8, 9, 0}) + record(0, 0x04, {0xFF, 0xFF}) +
                                     record(0xFFFC, 0x00, {1, 2, 3, 0}) + hextest::end_of_file(),
                                 true);
  ASSERT_EQ(last.status, PIC24_OK) << last.text;
  EXPECT_EQ(last.result.reserved_words, 1u);
  EXPECT_EQ(hextest::program_of(last.result.data), (Program{{0x0000, 0x090807}}));
}

TEST(FlashHex, InfoSummarisesCheckedData) {
  using namespace flashtest;
  const Bytes data = join({page_with_rows(0x0400, 3), page(0x0800), row(0x0B80, {0xFF, 0xFF, 0xFF, 0xFF}),
                           end_record(), end_record()});
  flash_source source = pic24::flash_source_empty(keep_text);
  ASSERT_EQ(pic24::flash_source_open_memory(&source, data.data(), data.size(), 0), PIC24_OK) << last_text;
  pic24::FlashDataInfo info;
  ASSERT_EQ(pic24::flash_data_info(&source, &info), PIC24_OK);
  EXPECT_EQ(info.pages, 2u);
  EXPECT_EQ(info.rows, 4u);
  EXPECT_EQ(info.end_records, 2u);
  EXPECT_EQ(info.first_address, 0x0400u);
  EXPECT_EQ(info.end_address, 0x0C00u);
  EXPECT_EQ(info.programmed_words, 4 * 64 - 1u);
  EXPECT_EQ(info.bytes, data.size());
  // Rewound: a second pass reads the same.
  pic24::FlashDataInfo again;
  ASSERT_EQ(pic24::flash_data_info(&source, &again), PIC24_OK);
  EXPECT_EQ(again.bytes, data.size());
  pic24::flash_source_close(&source);
}
