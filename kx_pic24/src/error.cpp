// Error text, link counters, version words and their text renderings.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "kx_link.h"

namespace kx {
namespace {

// The process-wide failure text: kx_set_error, fail and fail_wrap write it, kx_pic24_last_error
// hands out its fixed address and kx_pic24_last_error_r copies it out under the text's lock.
pic24::ErrorText kx_error_text;
// Shared by every kx_pic24_version call, which is why its result is valid only until the next
// call; 40 bytes hold "V" (1), two renderings of up to 13 characters, " (Loader: V" (11), ")" (1)
// and the NUL.
char version_buffer[40];

// "major.minor.patch", or "??" for the unknown word.
void render_version(uint32_t word, char (&out)[14]) {
  // The 14 bytes fit the longest rendering "65535.255.255" plus its NUL; for example, 0x00010203
  // renders as "1.2.3".
  if (word == kVersionUnknown)
    snprintf(out, sizeof out, "??");
  else
    snprintf(out, sizeof out, "%" PRIu32 ".%" PRIu32 ".%" PRIu32, word >> 16, (word >> 8) & 0xFF, word & 0xFF);
}

}  // namespace

LinkStats kx_link_stats;
std::atomic<uint32_t> kx_loader_version{kVersionUnknown};
std::atomic<uint32_t> kx_firmware_version{kVersionUnknown};

void kx_set_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  kx_error_text.set_v(format, args);
  va_end(args);
}

// The status passes through unchanged, so the I2C layer uses fail(-1, ...) and the operations use
// pic24_status values with the same helper.
pic24_status fail(pic24_status status, const char *format, ...) {
  va_list args;
  va_start(args, format);
  kx_error_text.set_v(format, args);
  va_end(args);
  return status;
}

// The previous text fills the one %s, so "failed to flash KX_PIC24 firmware - %s" prefixes the
// lower layer's failure.
pic24_status fail_wrap(pic24_status status, const char *format_with_previous) {
  kx_error_text.wrap(format_with_previous);
  return status;
}

void kx_clear_error() { kx_error_text.clear(); }

// Each counter is zeroed by its own store, so a statistics line rendered meanwhile may mix old and
// zeroed counters.
void reset_link_stats() {
  for (auto *counter : {&kx_link_stats.tx_bytes, &kx_link_stats.rx_bytes, &kx_link_stats.tx_frames,
                        &kx_link_stats.rx_frames, &kx_link_stats.crc_errors, &kx_link_stats.nonrecoverable_errors})
    counter->store(0, std::memory_order_relaxed);
}

}  // namespace kx

using namespace kx;

namespace {
// Bytes are shown in kB with three decimals, taken from one load of each byte counter: 12345 gives
// "12.345 kB", and %03 turns 5 into "0.005".
void render_statistics(char *out, size_t size) {
  const auto get = [](const std::atomic<uint32_t> &c) { return c.load(std::memory_order_relaxed); };
  const uint32_t rx_bytes = get(kx_link_stats.rx_bytes), tx_bytes = get(kx_link_stats.tx_bytes);
  snprintf(out, size,
           "RX: %" PRIu32 " (%" PRIu32 ".%03" PRIu32 " kB), TX: %" PRIu32 " (%" PRIu32 ".%03" PRIu32
           " kB), CRC16 errors: %" PRIu32 ", non-recoverable comm errors: %" PRIu32,
           get(kx_link_stats.rx_frames), rx_bytes / 1000, rx_bytes % 1000, get(kx_link_stats.tx_frames),
           tx_bytes / 1000, tx_bytes % 1000, get(kx_link_stats.crc_errors),
           get(kx_link_stats.nonrecoverable_errors));
}
pic24::RenderedText<PIC24_STATISTICS_TEXT_SIZE> statistics_text(render_statistics);
}  // namespace

extern "C" const char *kx_pic24_last_error(void) { return kx_error_text.c_str(); }

extern "C" int kx_pic24_last_error_r(char *buffer, size_t size) { return kx_error_text.copy_to(buffer, size); }

extern "C" const char *kx_pic24_statistics(void) { return statistics_text.rewrite(); }

extern "C" int kx_pic24_statistics_r(char *buffer, size_t size) { return statistics_text.copy_to(buffer, size); }

// The two words are loaded separately without a lock, and the result goes into the shared
// version_buffer.
extern "C" const char *kx_pic24_version(void) {
  char firmware[14], loader[14];
  render_version(kx_firmware_version.load(std::memory_order_relaxed), firmware);
  render_version(kx_loader_version.load(std::memory_order_relaxed), loader);
  snprintf(version_buffer, sizeof version_buffer, "V%s (Loader: V%s)", firmware, loader);
  return version_buffer;
}
