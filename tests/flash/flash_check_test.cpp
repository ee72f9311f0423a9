// The flash data check, in memory and from files, against one table of cases.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "firmware_images.h"
#include "flash_data.h"
#include "flash_data_builder.h"
#include "test_support.h"

using namespace flashtest;

namespace {

// Holds the latest message the flash code passes to its text callback; each check clears it first,
// so a message left over from an earlier case cannot pass for this one.
std::string last_text;
void keep_text(const char *text) { last_text = text; }

struct Outcome {
  pic24_status status;
  std::string text;
};

// Points a source straight at the bytes and runs flash_check on it, instead of opening it, so the
// table can also check empty data; skip is passed through unchanged.
Outcome check_memory(const Bytes &data, int skip) {
  last_text.clear();
  flash_source source = pic24::flash_source_empty(keep_text);
  // An empty image cannot be opened; check it as a source of size 0.
  const uint8_t none = 0;
  // pos starts at base, so the check reads from the first byte; for empty data size 0 keeps the
  // lone byte at none unread.
  source.base = source.pos = data.empty() ? &none : data.data();
  source.size = data.size();
  const pic24_status status = pic24::flash_check(&source, skip);
  return {status, status == PIC24_OK ? "" : last_text};
}

// Writes the bytes to image.bin in a fresh temporary directory; dir_ is declared before path_, so
// it is built first and path_'s initializer can use its path.
class FlashFile {
 public:
  explicit FlashFile(const Bytes &data) : path_(dir_.path() + "/image.bin") {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  const std::string &path() const { return path_; }

 private:
  test_support::TempDir dir_{"flash-check"};
  std::string path_;
};

// Opens the file the way the library does and checks that it leaves no descriptor behind and no
// copy of the data, whether the open succeeds or fails.
Outcome check_file(const Bytes &data, int skip) {
  FlashFile file(data);
  last_text.clear();
  flash_source source = pic24::flash_source_empty(keep_text);
  // Counting the descriptors around the open catches a leak that source.fd alone would not show.
  const int before = test_support::open_descriptors();
  const pic24_status status = pic24::flash_source_open_file(&source, file.path().c_str(), skip);
  // The file is read whole at the open: its descriptor is closed at once.
  EXPECT_EQ(source.fd, -1);
  EXPECT_EQ(test_support::open_descriptors(), before) << "descriptor left open";
  // Only an accepted file leaves a usable source whose size equals the file's; closing it must
  // release the copy that the check on the next line expects to be null.
  if (status == PIC24_OK) {
    EXPECT_TRUE(pic24::flash_source_usable(&source));
    EXPECT_EQ(source.size, data.size());
    pic24::flash_source_close(&source);
  }
  EXPECT_EQ(source.copy, nullptr);
  return {status, status == PIC24_OK ? "" : last_text};
}

const char *kNoEnd = "Last line of flash data doesn't contain end-of-data marker";
const char *kInvalid = "Invalid flash data";
const char *kTooLong = "Can't flash, program would overwrite firmware loader";

// A nonzero skip waives the loader limit, as the "check waived" cases show; file_text is set only
// where the file's failure message names the file.
struct Case {
  const char *what;
  Bytes data;
  pic24_status status;
  const char *text;
  int skip = 0;
  const char *file_text = nullptr;  // when the file's text differs
};

}  // namespace

// 40960 is where the loader begins. A page spans 1024 units and a row 128, so page(40960 - 1024)
// and row(40960 - 128) end exactly at the loader and one unit more is refused. A word passes when
// its fourth byte is 0x00 or all four bytes are 0xFF. An end record in the middle is accepted, but
// the last record must be one.
TEST(FlashCheck, TableInMemoryAndFromFiles) {
  const Case cases[] = {
      {"empty data", {}, PIC24_ERR_FLASH_DATA, kNoEnd},
      {"a lone end-of-data record", end_record(), PIC24_OK, ""},
      {"page with eight rows", join({page_with_rows(0, 8), end_record()}), PIC24_OK, ""},
      {"ninth row of a page", join({page_with_rows(0, 8), row(0x400), end_record()}), PIC24_ERR_FLASH_DATA, kInvalid},
      {"row before any page", join({row(0), end_record()}), PIC24_ERR_FLASH_DATA, kInvalid},
      {"page ending at the loader", join({page(40960 - 1024), end_record()}), PIC24_OK, ""},
      {"page one unit above", join({page(40960 - 1023), end_record()}), PIC24_ERR_PROGRAM_TOO_LONG, kTooLong},
      {"page above, check waived", join({page(40960 - 1023), end_record()}), PIC24_OK, "", 1},
      {"row ending at the loader", join({page(0x9C00), row(40960 - 128), end_record()}), PIC24_OK, ""},
      {"row one unit above", join({page(0x9C00), row(40960 - 127), end_record()}), PIC24_ERR_PROGRAM_TOO_LONG,
       kTooLong},
      {"row above, check waived", join({page(0x9C00), row(40960 - 127), end_record()}), PIC24_OK, "", 1},
      {"highest address, check waived", join({page(0xFFFFFF), end_record()}), PIC24_OK, "", 1},
      {"unprogrammed word", join({page(0), row(0, {0xFF, 0xFF, 0xFF, 0xFF}), end_record()}), PIC24_OK, ""},
      {"word FF FF FF 00", join({page(0), row(0, {0xFF, 0xFF, 0xFF, 0x00}), end_record()}), PIC24_OK, ""},
      {"word 00 00 00 01", join({page(0), row(0, {0x00, 0x00, 0x00, 0x01}), end_record()}), PIC24_ERR_FLASH_DATA,
       kInvalid},
      {"word 12 34 56 FF", join({page(0), row(0, {0x12, 0x34, 0x56, 0xFF}), end_record()}), PIC24_ERR_FLASH_DATA,
       kInvalid},
      {"unknown record type", join({record(0, 0x20), end_record()}), PIC24_ERR_FLASH_DATA, kInvalid},
      {"malformed end-of-data", record(1, 0x10), PIC24_ERR_FLASH_DATA, "Malformed end-of-data message in flash data"},
      {"ends after row data", join({page(0), row(0)}), PIC24_ERR_FLASH_DATA, kNoEnd},
      {"ends after a page", page(0), PIC24_ERR_FLASH_DATA, kNoEnd},
      {"ends inside row data", join({page(0), prefix(row(0), 100)}), PIC24_ERR_FLASH_EOF,
       "Unexpected end of flash data"},
      {"length not a multiple of 4", join({end_record(), Bytes{0x00, 0x00}}), PIC24_ERR_FLASH_EOF,
       "Unexpected end of flash data", 0, "Unexpected end of flash data file"},
      {"end-of-data in the middle", join({page(0), end_record(), page_with_rows(0x400, 1), end_record()}), PIC24_OK,
       ""},
      {"bytes after the end", join({end_record(), page(0)}), PIC24_ERR_FLASH_DATA, kNoEnd},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome memory = check_memory(c.data, c.skip);
    EXPECT_EQ(memory.status, c.status);
    EXPECT_EQ(memory.text, c.text);
    const Outcome file = check_file(c.data, c.skip);
    EXPECT_EQ(file.status, c.status);
    // The file's expected text falls back to the memory text unless the case overrides it.
    EXPECT_EQ(file.text, c.file_text ? c.file_text : c.text);
  }
}

// Opening from memory runs the check and then rewinds, so the first read returns the page record
// at 0 and not bytes after the end record; closing then clears base and size.
TEST(FlashCheck, PassingCheckRewindsTheSource) {
  const Bytes data = join({page_with_rows(0, 2), end_record()});
  flash_source source = pic24::flash_source_empty(keep_text);
  ASSERT_EQ(pic24::flash_source_open_memory(&source, data.data(), data.size(), 0), PIC24_OK);
  uint8_t first[4];
  ASSERT_EQ(pic24::flash_source_read(&source, first, sizeof first), 4);
  EXPECT_EQ(Bytes(first, first + 4), page(0));
  pic24::flash_source_close(&source);
  EXPECT_FALSE(pic24::flash_source_usable(&source));
  EXPECT_EQ(source.base, nullptr);
  EXPECT_EQ(source.size, 0u);
}

// Bad arguments return PIC24_ERR_INVALID_ARG without calling the text callback, which leaves
// last_text unchanged. A source that was never opened refuses read and rewind, yet closing it
// still succeeds.
TEST(FlashCheck, ReaderArgumentsAndMissingFile) {
  flash_source source = pic24::flash_source_empty(keep_text);
  uint8_t buffer[4];
  last_text = "unchanged";
  EXPECT_EQ(pic24::flash_source_open_memory(&source, nullptr, 4, 0), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24::flash_source_open_memory(&source, buffer, 0, 0), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24::flash_source_open_memory(nullptr, buffer, 4, 0), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(last_text, "unchanged");
  EXPECT_EQ(pic24::flash_source_read(&source, buffer, 4), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24::flash_source_rewind(&source), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24::flash_source_close(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24::flash_source_close(&source), PIC24_OK);

  EXPECT_EQ(pic24::flash_source_open_file(&source, "/nonexistent/image.bin", 0), PIC24_ERR_FLASH_FILE);
  EXPECT_EQ(last_text, "Can't open file to flash '/nonexistent/image.bin' for reading");
  // A failed open leaves fd at -1, so nothing is left for a close to release.
  EXPECT_EQ(source.fd, -1);
}

// A file is read whole into memory, up to every page of a program memory of
// 0x20000 address units; a larger one is refused before it is checked.
TEST(FlashCheck, FileSizeIsBoundedByProgramMemory) {
  // 128 pages of 0x400 units fill 0x20000. Each page is 4 + 8 × (4 + 256) = 2084 bytes, giving 128
  // × 2084 + 4 for the end record = 266756 bytes. skip is 1 because these pages reach far above
  // the loader.
  Bytes largest;
  for (uint32_t address = 0; address < 0x20000; address += 0x400) {
    const Bytes block = page_with_rows(address, 8);
    largest.insert(largest.end(), block.begin(), block.end());
  }
  const Bytes end = end_record();
  largest.insert(largest.end(), end.begin(), end.end());
  ASSERT_EQ(largest.size(), pic24::kMaxFlashFileBytes);
  EXPECT_EQ(check_file(largest, 1).status, PIC24_OK) << last_text;

  // One byte more than the limit must be refused on size alone, with a message naming the file.
  largest.push_back(0);
  const Outcome larger = check_file(largest, 1);
  EXPECT_EQ(larger.status, PIC24_ERR_PROGRAM_TOO_LONG);
  // rfind at position 0 returns 0 only when the text starts with this prefix.
  EXPECT_EQ(larger.text.rfind("Flash data file '", 0), 0u) << larger.text;
  EXPECT_NE(larger.text.find("' is larger than 266756 bytes"), std::string::npos) << larger.text;
}

// Each image is full pages of 8 rows plus a shorter last page. For example, standard has 16 × 8 +
// 5 = 133 rows and 17 × 4 + 133 × 260 + 4 = 34652 bytes, the last 4 being the end record.
TEST(FirmwareImages, SizeStructureVersionAndCheck) {
  struct Expected {
    const char *name;
    const FirmwareImage &image;
    size_t size;
    int pages;
    int rows;
    uint32_t version;
    int last_page_rows;
  };
  const Expected images[] = {
      {"standard", firmware_image_standard, 34652, 17, 133, 0x00030704, 5},
      {"QRV", firmware_image_qrv, 18500, 9, 71, 0x00010000, 7},
      {"KX", kx_firmware_image, 28140, 14, 108, 0x00000800, 4},
  };
  for (const Expected &e : images) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.image.size, e.size);
    EXPECT_EQ(e.image.version, e.version);
    flash_source source = pic24::flash_source_empty(keep_text);
    ASSERT_EQ(pic24::flash_source_open_memory(&source, e.image.data, e.image.size, 0), PIC24_OK) << last_text;
    pic24::flash_source_close(&source);

    // Walk the records: pages at 0x400 steps, 8 rows each but the last page.
    int pages = 0, rows = 0, rows_in_page = 0, ends = 0;
    // at steps over one 4-byte record each time; a row also skips its 256 bytes of data so that
    // the next step lands on a record.
    for (size_t at = 0; at < e.image.size; at += 4) {
      const uint8_t *unit = e.image.data + at;
      switch (pic24::record_type(unit)) {
        case 0x80:
          EXPECT_EQ(pic24::record_address(unit), 0x400u * static_cast<uint32_t>(pages));
          if (pages > 0) {
            EXPECT_EQ(rows_in_page, 8);
          }
          ++pages;
          rows_in_page = 0;
          break;
        case 0x40:
          // A row sits 0x80 units after the one before it in its page, starting at the page's own
          // address.
          EXPECT_EQ(pic24::record_address(unit), 0x400u * static_cast<uint32_t>(pages - 1) + 0x80u * rows_in_page);
          ++rows;
          ++rows_in_page;
          at += 256;
          break;
        // Any other type is counted as the end record and must be the last 4 bytes of the image.
        default:
          ++ends;
          EXPECT_EQ(at + 4, e.image.size);
      }
    }
    EXPECT_EQ(pages, e.pages);
    EXPECT_EQ(rows, e.rows);
    EXPECT_EQ(rows_in_page, e.last_page_rows);
    EXPECT_EQ(ends, 1);
  }
}
