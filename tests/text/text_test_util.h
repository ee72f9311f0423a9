// Helpers shared by the string helper tests.
#ifndef TEXT_TEST_UTIL_H
#define TEXT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace text_test {

// Bytes behind the visible part of a buffer that no call may touch.
constexpr size_t kGuard = 16;
constexpr char kFill = '#';

// A heap buffer holding `content` followed by kGuard fill bytes.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(const std::string &content)
      : visible_(content.size()), bytes_(content.begin(), content.end()) {
    bytes_.resize(visible_ + kGuard, kFill);
  }
  char *data() { return bytes_.data(); }
  // The visible bytes, NULs included.
  std::string visible() const { return std::string(bytes_.data(), visible_); }
  bool guard_intact() const {
    for (size_t i = visible_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }

 private:
  size_t visible_;
  std::vector<char> bytes_;
};

// Readable byte strings in failure messages.
inline std::string escaped(const std::string &bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Test names come from the `name` field of a table row.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row> &info) const {
    return info.param.name;
  }
};

}  // namespace text_test

#endif
