// Error text, link counters and their text renderings.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "link.h"

namespace {

char error_text[kErrorTextSize];
// Writers of error_text exclude each other; readers follow the library's
// rule of reading right after their own failing call.
std::mutex error_text_mutex;

char statistics_buffer[256];
char version_buffer[40];

void set_error_v(const char *format, va_list args) {
  char text[kErrorTextSize];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> guard(error_text_mutex);
  memcpy(error_text, text, strlen(text) + 1);
}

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

pic24_status fail_wrap(pic24_status status, const char *format_with_previous) {
  std::lock_guard<std::mutex> guard(error_text_mutex);
  char previous[kErrorTextSize];
  memcpy(previous, error_text, sizeof previous);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(error_text, sizeof error_text, format_with_previous, previous);
#pragma GCC diagnostic pop
  return status;
}

const char *sys_error(int number) {
  thread_local char text[128];
  return strerror_r(number, text, sizeof text);
}

void pic24_clear_error() {
  std::lock_guard<std::mutex> guard(error_text_mutex);
  error_text[0] = '\0';
}

void reset_link_stats() {
  for (auto *counter : {&link_stats.tx_bytes, &link_stats.rx_bytes, &link_stats.tx_frames,
                        &link_stats.rx_frames, &link_stats.timeouts, &link_stats.crc_errors,
                        &link_stats.nonrecoverable_errors})
    counter->store(0, std::memory_order_relaxed);
}

extern "C" const char *pic24_last_error(void) { return error_text; }

extern "C" const char *pic24_statistics_text(void) {
  const auto get = [](const std::atomic<uint32_t> &c) { return c.load(std::memory_order_relaxed); };
  const uint32_t rx_bytes = get(link_stats.rx_bytes), tx_bytes = get(link_stats.tx_bytes);
  snprintf(statistics_buffer, sizeof statistics_buffer,
           "RX: %" PRIu32 " (%" PRIu32 ".%03" PRIu32 " kB), TX: %" PRIu32 " (%" PRIu32 ".%03" PRIu32
           " kB), timeouts: %" PRIu32 ", CRC16 errors: %" PRIu32 ", non-recoverable comm errors: %" PRIu32,
           get(link_stats.rx_frames), rx_bytes / 1000, rx_bytes % 1000, get(link_stats.tx_frames),
           tx_bytes / 1000, tx_bytes % 1000, get(link_stats.timeouts), get(link_stats.crc_errors),
           get(link_stats.nonrecoverable_errors));
  return statistics_buffer;
}

namespace {
// "major.minor.patch", or "??" for the unknown word.
void render_version(uint32_t word, char (&out)[14]) {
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
  snprintf(version_buffer, sizeof version_buffer, "V%s (Loader: V%s)", firmware, loader);
  return version_buffer;
}
