/*
 * Keeps one error text under a mutex, which callers set, wrap, clear or copy out.
 */
#include "error_text.h"

#include <cstdio>
#include <cstring>

namespace pic24 {

void ErrorText::set_v(const char *format, va_list args) {
  char text[kErrorTextSize];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> guard(mutex_);
  memcpy(text_, text, strlen(text) + 1);
}

void ErrorText::wrap(const char *format_with_previous) {
  std::lock_guard<std::mutex> guard(mutex_);
  char previous[kErrorTextSize];
  // The old text is copied out first, because snprintf may not read from text_ while writing into
  // it.
  memcpy(previous, text_, sizeof previous);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(text_, sizeof text_, format_with_previous, previous);
#pragma GCC diagnostic pop
}

int copy_text(const char *text, char *buffer, size_t size) {
  if (!buffer || size == 0) return EINVAL;
  const size_t length = strlen(text);
  const size_t copied = length < size ? length : size - 1;
  memcpy(buffer, text, copied);
  buffer[copied] = '\0';
  // For text "abc" and size 3, "ab" is copied and ERANGE is returned. A null buffer or a size of 0
  // returns EINVAL without writing.
  return copied == length ? 0 : ERANGE;
}

int ErrorText::copy_to(char *buffer, size_t size) {
  std::lock_guard<std::mutex> guard(mutex_);
  return copy_text(text_, buffer, size);
}

void ErrorText::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  text_[0] = '\0';
}

const char *sys_error(int number) {
  // A per-thread buffer keeps concurrent callers from overwriting each other.
  thread_local char text[128];
  return strerror_r(number, text, sizeof text);
}

}  // namespace pic24
