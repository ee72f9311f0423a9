// The error text of a device library: one process-wide line of the most
// recent failure, and the system's text for an error number.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <mutex>

#include "pic24_common/pic24_common.h"

namespace pic24 {

constexpr size_t kErrorTextSize = 1024;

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

 private:
  char text_[kErrorTextSize] = {};
  // Writers exclude each other; readers follow the libraries' rule of reading
  // right after their own failing call.
  std::mutex mutex_;
};

// The system's text for an error number, by default errno (a per-thread buffer).
PIC24_API const char *sys_error(int number = errno);

}  // namespace pic24
