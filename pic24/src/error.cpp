// Error text, link counters and their text renderings.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "link.h"

namespace {

// Shared error text that pic24_set_error, fail and fail_wrap write, that pic24_clear_error
// empties, and that pic24_last_error and pic24_last_error_r read.
pic24::ErrorText error_text;

// Holds the longest version text: each version is at most 13 characters (65535.255.255), so "V" +
// 13 + " (Loader: V" + 13 + ")" is 39 characters plus the terminating NUL.
char version_buffer[40];

void render_statistics(char *out, size_t size);
// render_statistics is passed in as the renderer of the statistics text used by
// pic24_statistics_text and pic24_statistics_text_r.
pic24::RenderedText<PIC24_STATISTICS_TEXT_SIZE> statistics_text(render_statistics);

// The one va_list path behind both pic24_set_error and fail.
void set_error_v(const char *format, va_list args) { error_text.set_v(format, args); }

}  // namespace

LinkStats link_stats;
std::atomic<uint32_t> loader_version{kVersionUnknown};
std::atomic<uint32_t> firmware_version{kVersionUnknown};

void pic24_set_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  set_error_v(format, args);
  va_end(args);
}

pic24_status fail(pic24_status status, const char *format, ...) {
  va_list args;
  va_start(args, format);
  set_error_v(format, args);
  va_end(args);
  return status;
}

// With a previous text "timeout" and the format "failed to flash PIC24 firmware - %s", the new
// text becomes "failed to flash PIC24 firmware - timeout".
pic24_status fail_wrap(pic24_status status, const char *format_with_previous) {
  error_text.wrap(format_with_previous);
  return status;
}

void pic24_clear_error() { error_text.clear(); }

// Each of the seven counters is zeroed by its own store, not as one atomic step.
void reset_link_stats() {
  for (auto *counter : {&link_stats.tx_bytes, &link_stats.rx_bytes, &link_stats.tx_frames,
                        &link_stats.rx_frames, &link_stats.timeouts, &link_stats.crc_errors,
                        &link_stats.nonrecoverable_errors})
    counter->store(0, std::memory_order_relaxed);
}

namespace {
void render_statistics(char *out, size_t size) {
  const auto get = [](const std::atomic<uint32_t> &c) { return c.load(std::memory_order_relaxed); };
  // Frame counts come first and byte counts go in parentheses: 12345 bytes gives "12.345 kB", and
  // the %03 padding turns 5 bytes into "0.005 kB".
  const uint32_t rx_bytes = get(link_stats.rx_bytes), tx_bytes = get(link_stats.tx_bytes);
  snprintf(out, size,
           "RX: %" PRIu32 " (%" PRIu32 ".%03" PRIu32 " kB), TX: %" PRIu32 " (%" PRIu32 ".%03" PRIu32
           " kB), timeouts: %" PRIu32 ", CRC16 errors: %" PRIu32 ", non-recoverable comm errors: %" PRIu32,
           get(link_stats.rx_frames), rx_bytes / 1000, rx_bytes % 1000, get(link_stats.tx_frames),
           tx_bytes / 1000, tx_bytes % 1000, get(link_stats.timeouts), get(link_stats.crc_errors),
           get(link_stats.nonrecoverable_errors));
}
}  // namespace

extern "C" const char *pic24_last_error(void) { return error_text.c_str(); }

extern "C" int pic24_last_error_r(char *buffer, size_t size) { return error_text.copy_to(buffer, size); }

extern "C" const char *pic24_statistics_text(void) { return statistics_text.rewrite(); }

extern "C" int pic24_statistics_text_r(char *buffer, size_t size) { return statistics_text.copy_to(buffer, size); }

namespace {
// "major.minor.patch", or "??" for the unknown word.
void render_version(uint32_t word, char (&out)[14]) {
  // The top 16 bits are the major number and the next two bytes are minor and patch, so 0x00010203
  // renders as "1.2.3".
  if (word == kVersionUnknown)
    snprintf(out, sizeof out, "??");
  else
    snprintf(out, sizeof out, "%" PRIu32 ".%" PRIu32 ".%" PRIu32, word >> 16, (word >> 8) & 0xFF, word & 0xFF);
}
}  // namespace

extern "C" const char *pic24_version_text(void) {
  char firmware[14], loader[14];
  render_version(firmware_version.load(std::memory_order_relaxed), firmware);
  render_version(loader_version.load(std::memory_order_relaxed), loader);
  // Every call returns the same static buffer and overwrites the text of the previous call.
  snprintf(version_buffer, sizeof version_buffer, "V%s (Loader: V%s)", firmware, loader);
  return version_buffer;
}
