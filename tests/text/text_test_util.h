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


// A call that writes its result into dst, a buffer of size bytes, and
// returns dst, or NULL when it fails.
using BufferCall = char *(*)(const char *src, char *dst, size_t size);

struct BufferRow {
  const char *name;
  BufferCall fn;
  const char *src;       // null: missing src
  size_t size;           // dst is a buffer of exactly this many bytes
  const char *expected;  // null: the call fails
  bool null_dst = false;
  friend std::ostream &operator<<(std::ostream &os, const BufferRow &r) { return os << r.name; }
};

// Runs the row's call into a guarded buffer and checks result and output.
inline void expect_buffer_call(const BufferRow &row) {
  GuardedBuffer dst(std::string(row.size, kFill));
  char *const target = row.null_dst ? nullptr : dst.data();
  char *const result = row.fn(row.src, target, row.size);
  if (row.expected) {
    ASSERT_EQ(result, target);
    EXPECT_EQ(escaped(result), escaped(row.expected));
  } else {
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_TRUE(dst.guard_intact()) << "wrote past size";
}

}  // namespace text_test

#endif
