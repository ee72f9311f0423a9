// Flash data reader and check, shared by both device libraries.
#include "flash_data.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace pic24 {
namespace {

// Formats the text into the source's error sink and returns status.
__attribute__((format(printf, 3, 4))) pic24_status report(const flash_source *source, pic24_status status,
                                                          const char *format, ...) {
  // The message is cut at 1023 characters by vsnprintf; with no error sink only the status comes
  // back.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (source->error) source->error(text);
  return status;
}

// Only the GNU form of strerror_r returns a text pointer, which may point at a constant string
// instead of buffer, so callers use the return value and not the buffer.
const char *error_text(int number, char (&buffer)[128]) { return strerror_r(number, buffer, sizeof buffer); }

pic24_status invalid(const flash_source *source) { return report(source, PIC24_ERR_FLASH_DATA, "Invalid flash data"); }

// A word passes when its fourth (phantom) byte is zero or when it is the erased pattern: 12 34 56
// 00 and FF FF FF FF pass, 12 34 56 01 fails.
bool word_ok(const uint8_t *word) {
  if (word[3] == 0) return true;
  return word[0] == 0xFF && word[1] == 0xFF && word[2] == 0xFF && word[3] == 0xFF;
}

pic24_status too_long(const flash_source *source) {
  return report(source, PIC24_ERR_PROGRAM_TOO_LONG, "Can't flash, program would overwrite firmware loader");
}

// The 64 data words after a row record, each read into unit.
pic24_status check_row_data(flash_source *source, uint8_t (&unit)[kRecordBytes]) {
  for (size_t i = 0; i < kRowWords; ++i) {
    const long got = flash_source_read(source, unit, sizeof unit);
    // Data that stops on a word boundary inside the row gets this text; a partial word has already
    // been reported by flash_source_read.
    if (got == 0) return report(source, PIC24_ERR_FLASH_EOF, "Unexpected end of flash data");
    if (got < 0) return static_cast<pic24_status>(got);
    if (!word_ok(unit)) return invalid(source);
  }
  return PIC24_OK;
}

pic24_status read_failed(const flash_source *source, int number) {
  char reason[128];
  return report(source, PIC24_ERR_FLASH_EOF, "Failed to read requested data from flash file: %s",
                error_text(number, reason));
}

ssize_t read_repeating(int fd, uint8_t *buffer, size_t n) {
  ssize_t got;
  do got = platform().read(fd, buffer, n);
  while (got < 0 && errno == EINTR);
  return got;
}

// Reads the open file source->fd to its end into one heap block of
// kMaxFlashFileBytes (the only allocation of a file flash; the pages the file
// does not fill are never touched).
pic24_status read_whole_file(flash_source *source, const char *path) {
  // A static byte keeps base non-null for an empty file, so the source stays usable and
  // flash_check reports the missing end-of-data marker instead of an invalid argument.
  static const uint8_t kEmpty = 0;  // the base of an empty file's data
  source->copy = static_cast<uint8_t *>(malloc(kMaxFlashFileBytes));
  if (!source->copy) return read_failed(source, ENOMEM);
  size_t size = 0;
  for (;;) {
    if (size == kMaxFlashFileBytes) {
      // Full: one byte more tells a file of exactly the limit from a larger one.
      uint8_t more;
      const ssize_t extra = read_repeating(source->fd, &more, 1);
      if (extra < 0) return read_failed(source, errno);
      if (extra > 0)
        return report(source, PIC24_ERR_PROGRAM_TOO_LONG, "Flash data file '%s' is larger than %zu bytes", path,
                      kMaxFlashFileBytes);
      break;
    }
    // read may return fewer bytes than asked; the loop adds each piece until read returns 0 at end
    // of file.
    const ssize_t got = read_repeating(source->fd, source->copy + size, kMaxFlashFileBytes - size);
    if (got < 0) return read_failed(source, errno);
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  source->base = source->pos = size > 0 ? source->copy : &kEmpty;
  source->size = size;
  return PIC24_OK;
}

}  // namespace

flash_source flash_source_empty(ErrorSink error) {
  return flash_source{-1, nullptr, 0, nullptr, error, nullptr, false};
}

bool flash_source_usable(const flash_source *source) { return source && source->base; }

pic24_status flash_source_open_file(flash_source *source, const char *path, int skip_loader_check) {
  if (!source || !path) return PIC24_ERR_INVALID_ARG;
  // Every field is reset before the first failure can return, so flash_source_close is valid on
  // any path out of this function.
  source->fd = -1;
  source->base = source->pos = nullptr;
  source->size = 0;
  source->copy = nullptr;
  source->file = true;
  const int fd = platform().open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return report(source, PIC24_ERR_FLASH_FILE, "Can't open file to flash '%s' for reading", path);
  source->fd = fd;
  pic24_status status = read_whole_file(source, path);
  // The descriptor is closed whatever read_whole_file returned; only the heap copy outlives this
  // call.
  platform().close(source->fd);
  source->fd = -1;
  if (status == PIC24_OK) status = flash_check(source, skip_loader_check);
  if (status != PIC24_OK) flash_source_close(source);
  return status;
}

pic24_status flash_source_open_memory(flash_source *source, const uint8_t *data, size_t size, int skip_loader_check) {
  // The data is not copied: the caller's bytes must stay valid while the source is in use, and
  // copy stays null so close never frees them.
  if (!source || !data || size == 0) return PIC24_ERR_INVALID_ARG;
  source->fd = -1;
  source->base = source->pos = data;
  source->size = size;
  source->copy = nullptr;
  source->file = false;
  const pic24_status status = flash_check(source, skip_loader_check);
  if (status != PIC24_OK) flash_source_close(source);
  return status;
}

long flash_source_read(flash_source *source, uint8_t *buffer, size_t n) {
  if (!flash_source_usable(source) || !buffer || n == 0) return PIC24_ERR_INVALID_ARG;
  const size_t remaining = source->size - static_cast<size_t>(source->pos - source->base);
  if (remaining == 0) return 0;
  // A read that would cross the end fails without moving pos: with 2 bytes left, a 4-byte read
  // reports and returns PIC24_ERR_FLASH_EOF.
  if (remaining < n)
    return report(source, PIC24_ERR_FLASH_EOF,
                  source->file ? "Unexpected end of flash data file" : "Unexpected end of flash data");
  memcpy(buffer, source->pos, n);
  source->pos += n;
  return static_cast<long>(n);
}

pic24_status flash_source_rewind(flash_source *source) {
  if (!flash_source_usable(source)) return PIC24_ERR_INVALID_ARG;
  source->pos = source->base;
  return PIC24_OK;
}

pic24_status flash_source_close(flash_source *source) {
  if (!source) return PIC24_ERR_INVALID_ARG;
  if (source->fd != -1) {
    platform().close(source->fd);
    source->fd = -1;
  }
  // free of a null copy does nothing, so close can be called twice.
  free(source->copy);
  source->copy = nullptr;
  source->base = source->pos = nullptr;
  source->size = 0;
  return PIC24_OK;
}

pic24_status flash_check(flash_source *source, int skip_loader_check) {
  if (!flash_source_usable(source)) return PIC24_ERR_INVALID_ARG;
  unsigned rows = kRowsPerPage;  // a row before the first page record is refused
  uint8_t unit[kRecordBytes] = {};
  for (;;) {
    const long got = flash_source_read(source, unit, sizeof unit);
    // unit still holds the last thing read: a row's last data word is never type 0x10 (its byte 3
    // is 00 or FF), so the data must end on an end-of-data record; for empty data unit is still
    // all zero and fails as well.
    if (got == 0) {
      if (record_type(unit) == kEndRecord) return flash_source_rewind(source);
      return report(source, PIC24_ERR_FLASH_DATA, "Last line of flash data doesn't contain end-of-data marker");
    }
    if (got < 0) return static_cast<pic24_status>(got);
    const uint32_t address = record_address(unit);
    switch (record_type(unit)) {
      case kRowRecord: {
        // After a page record rows is 0, so rows 1 to 8 pass and a ninth row under the same page
        // fails.
        if (++rows > kRowsPerPage) return invalid(source);
        // With the loader at 40960, a row at 40832 ends exactly at it and passes; a row at 40960
        // fails.
        if (!skip_loader_check && address + kRowUnits > kLoaderStart) return too_long(source);
        if (pic24_status status = check_row_data(source, unit); status != PIC24_OK) return status;
        break;
      }
      case kPageRecord:
        if (!skip_loader_check && address + kPageUnits > kLoaderStart) return too_long(source);
        rows = 0;
        break;
      case kEndRecord:
        // End records may also appear before the last record; each must carry address 0.
        if (address != 0) return report(source, PIC24_ERR_FLASH_DATA, "Malformed end-of-data message in flash data");
        break;
      default:
        return invalid(source);
    }
  }
}

}  // namespace pic24
