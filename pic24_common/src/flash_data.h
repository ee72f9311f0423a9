// Flash data: the image format of PIC24 program memory that the firmware
// loaders of both microcontrollers accept, its reader over a file or an
// in-memory image, and the check every image passes before it is sent.
//
// The data is a sequence of 4-byte records (24-bit little-endian address, type
// byte); a row record is followed by 256 bytes of row data (64 words of 4
// bytes). Both device libraries use this module unchanged; each passes the
// function that writes its own error text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cancellation.h"
#include "pic24_common/pic24_common.h"
#include "platform.h"

namespace pic24 {

constexpr uint8_t kPageRecord = 0x80;
constexpr uint8_t kRowRecord = 0x40;
constexpr uint8_t kEndRecord = 0x10;
constexpr size_t kRecordBytes = 4;
constexpr size_t kRowDataBytes = 256;
constexpr size_t kRowWords = kRowDataBytes / 4;
constexpr uint32_t kPageUnits = 1024;    // address units of a page
constexpr uint32_t kRowUnits = 128;      // address units of a row
constexpr unsigned kRowsPerPage = 8;
constexpr uint32_t kLoaderStart = 40960; // first address of the firmware loader
// The largest flash data file that is read: every page of a program memory of
// 0x20000 address units (twice what lies below the loader and the loader
// itself) with all its rows, and the end-of-data record; 266756 bytes.
constexpr uint32_t kProgramMemoryUnits = 0x20000;
constexpr size_t kMaxFlashFileBytes =
    kProgramMemoryUnits / kPageUnits * (kRecordBytes + kRowsPerPage * (kRecordBytes + kRowDataBytes)) + kRecordBytes;

// Writes a failure's text into the calling library's error text.
using ErrorSink = void (*)(const char *text);

}  // namespace pic24

extern "C" {

// A reader over flash data, kept on the stack of the operation that opened it.
// A file is read whole into memory when it is opened, and the checked copy is
// what is sent: a file changed afterwards cannot put unchecked data on the
// wire, and every retry sends the same bytes.
struct flash_source {
  int fd;                 // descriptor of a flash data file while it is read, else -1
  const uint8_t *base;    // first byte of the data, or NULL
  size_t size;            // length of the data
  const uint8_t *pos;     // read position within the data
  pic24::ErrorSink error; // where failures are reported
  uint8_t *copy;          // a file's contents (heap, freed by the close), or NULL
  bool file;              // the data came from a file (its end is reported as such)
};

}  // extern "C"

namespace pic24 {

// An empty source that reports its failures through error.
PIC24_API flash_source flash_source_empty(ErrorSink error);

// Opens the file read-only and close-on-exec, reads it whole into one heap
// block of kMaxFlashFileBytes (a larger file fails with
// PIC24_ERR_PROGRAM_TOO_LONG), closes it and checks the copy; the source is
// closed again when the check fails. "Can't open file to flash '%s' for
// reading" and PIC24_ERR_FLASH_FILE when it cannot be opened. The block is
// the one allocation of a file flash, made before any lock is taken and
// freed by flash_source_close; the transfer itself allocates nothing. A
// caller that may be cancelled disables cancellation around the open and the
// close, as flash_file_serialized does.
PIC24_API pic24_status flash_source_open_file(flash_source *source, const char *path, int skip_loader_check);
// A source over size bytes at data, checked; closed again when the check
// fails. NULL source or data, or size 0: PIC24_ERR_INVALID_ARG, no text.
PIC24_API pic24_status flash_source_open_memory(flash_source *source, const uint8_t *data, size_t size,
                                                int skip_loader_check);
// n when n bytes were read, 0 when the data ended before the first byte, a
// negative status on failure.
PIC24_API long flash_source_read(flash_source *source, uint8_t *buffer, size_t n);
PIC24_API pic24_status flash_source_rewind(flash_source *source);
PIC24_API pic24_status flash_source_close(flash_source *source);
PIC24_API bool flash_source_usable(const flash_source *source);

// One pass over the whole source: structure, data words and, unless
// skip_loader_check, the loader limit. Rewinds the source when it passes.
PIC24_API pic24_status flash_check(flash_source *source, int skip_loader_check);

// Record fields.
inline uint32_t record_address(const uint8_t *record) {
  return static_cast<uint32_t>(record[0]) | static_cast<uint32_t>(record[1]) << 8 |
         static_cast<uint32_t>(record[2]) << 16;
}
inline uint8_t record_type(const uint8_t *record) { return record[3]; }

constexpr long kAfterTransferUs = 10000;  // the loader writes the last page

// Sends a checked source to a loader unit by unit: a 4-byte record, and after
// a row record the row's 256 data bytes. send(unit, n) gets n = unit size + 2,
// the room for the CRC that closes the message. When the data ends the loader
// gets its time to write the last page.
template <class Send>
pic24_status flash_send_units(flash_source *source, Send &&send) {
  uint8_t unit[kRowDataBytes + 2];
  size_t length = kRecordBytes;
  for (;;) {
    const long got = flash_source_read(source, unit, length);
    if (got == 0) {
      platform().sleep_us(kAfterTransferUs);
      return PIC24_OK;
    }
    if (got < 0) return static_cast<pic24_status>(got);
    if (const pic24_status status = send(unit, length + 2); status != PIC24_OK) return status;
    // Row data follow a row record; byte 3 of a checked row's data is never a record type.
    length = record_type(unit) == kRowRecord ? kRowDataBytes : kRecordBytes;
  }
}

// Flashes a file: reads and checks it before any lock, runs program(source)
// through serialize (which may run it again after a link failure: every run
// after the first starts from the first record of the same copy) and closes
// it on every path. The thread cannot be cancelled in between.
template <class Serialize, class Program>
pic24_status flash_file_serialized(const char *path, int skip_loader_check, ErrorSink error, Serialize &&serialize,
                                   Program &&program) {
  if (!path) {
    error("invalid argument");
    return PIC24_ERR_INVALID_ARG;
  }
  // Cancellation waits until the file's descriptor and copy are released.
  const CancellationDeferred deferred;
  flash_source source = flash_source_empty(error);
  if (const pic24_status status = flash_source_open_file(&source, path, skip_loader_check); status != PIC24_OK)
    return status;
  bool first = true;
  const pic24_status status = serialize([&source, &first, &program] {
    if (!first)
      if (const pic24_status rewound = flash_source_rewind(&source); rewound != PIC24_OK) return rewound;
    first = false;
    return program(&source);
  });
  flash_source_close(&source);
  return status;
}

}  // namespace pic24
