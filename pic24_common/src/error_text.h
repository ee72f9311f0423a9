// The error text of a device library: one process-wide line of the most
// recent failure, and the system's text for an error number.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <mutex>

#include "pic24_common/pic24_common.h"

namespace pic24 {

constexpr size_t kErrorTextSize = PIC24_ERROR_TEXT_SIZE;
static_assert(kErrorTextSize == 1024, "the error text holds 1023 characters");

// Copies text into the caller's buffer in the manner of strerror_r: at most
// size - 1 characters and a NUL. 0 when the whole text fit, ERANGE when it
// was cut, EINVAL (nothing written) for a null buffer or size 0.
PIC24_API int copy_text(const char *text, char *buffer, size_t size);

class PIC24_API ErrorText {
 public:
  // Formats the message into the text, truncated to kErrorTextSize - 1 characters.
  void set_v(const char *format, va_list args) __attribute__((format(printf, 2, 0)));
  // Formats a message whose only conversion, %s, is the previous text: the
  // previous text is copied aside before the new one is written.
  void wrap(const char *format_with_previous);
  void clear();
  // The text's address, the same for the life of the process.
  const char *c_str() const { return text_; }
  // copy_text of the text, under its lock: no writer changes it midway.
  int copy_to(char *buffer, size_t size);

 private:
  char text_[kErrorTextSize] = {};
  // Writers and copy_to exclude each other; c_str() readers follow the
  // libraries' rule of reading right after their own failing call.
  std::mutex mutex_;
};

// A process-wide text that each call renders anew (the link statistics):
// renderings into the shared buffer exclude each other; the copy-out form
// renders into a buffer of its own and shares nothing.
template <size_t N>
class RenderedText {
 public:
  using Render = void (*)(char *out, size_t size);
  explicit constexpr RenderedText(Render render) : render_(render) {}
  // Renders into the shared buffer; valid until the next call.
  const char *rewrite() {
    std::lock_guard<std::mutex> guard(mutex_);
    render_(text_, sizeof text_);
    return text_;
  }
  int copy_to(char *buffer, size_t size) const {
    char text[N];
    render_(text, sizeof text);
    return copy_text(text, buffer, size);
  }

 private:
  Render render_;
  char text_[N] = {};
  std::mutex mutex_;
};

// The system's text for an error number, by default errno (a per-thread buffer).
PIC24_API const char *sys_error(int number = errno);

}  // namespace pic24
