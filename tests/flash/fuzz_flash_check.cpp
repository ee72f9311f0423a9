// libFuzzer target: the flash data check over the same bytes in memory and
// from a file must agree on the status and on the text (the file's read
// failures say "file" where the image's do not). The first input byte
// chooses whether the loader limit applies.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "flash_data.h"

namespace {

std::string text;
void keep(const char *message) { text = message; }

int memory_file() {
  static const int fd = memfd_create("flash-data", MFD_CLOEXEC);
  if (fd < 0) abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size == 0) return 0;
  const int skip = input[0] & 1;
  const uint8_t *data = input + 1;
  const size_t length = size - 1;

  text.clear();
  flash_source memory = pic24::flash_source_empty(keep);
  const uint8_t none = 0;
  memory.base = memory.pos = length ? data : &none;
  memory.size = length;
  const pic24_status memory_status = pic24::flash_check(&memory, skip);
  const std::string memory_text = memory_status == PIC24_OK ? "" : text;

  const int fd = memory_file();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, length, 0) != static_cast<ssize_t>(length)) abort();
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  text.clear();
  flash_source file = pic24::flash_source_empty(keep);
  const pic24_status file_status = pic24::flash_source_open_file(&file, path, skip);
  std::string file_text = file_status == PIC24_OK ? "" : text;
  pic24::flash_source_close(&file);

  if (file_text == "Unexpected end of flash data file") file_text = "Unexpected end of flash data";
  if (memory_status != file_status || memory_text != file_text) {
    fprintf(stderr, "memory: %d '%s', file: %d '%s'\n", memory_status, memory_text.c_str(), file_status,
            file_text.c_str());
    abort();
  }
  return 0;
}
