// Bounded copy and append: result, buffer contents and the bytes behind size.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "pic24/text.h"
#include "text_test_util.h"

using namespace std::string_literals;
using text_test::escaped;
using text_test::GuardedBuffer;

namespace {

// Each row names one of the four functions, and call() dispatches to it.
enum class Op { Copy, CopyN, Append, AppendN };

// TEXT_ERROR as a size_t, so that it compares directly with results. Every row that expects it
// also expects the buffer to be unchanged.
constexpr size_t kErr = TEXT_ERROR;

// A row gives the whole buffer before and after the call, bytes after the NUL included, so '#'
// bytes that survive show what was not written. Before may be longer than size: in
// append_nul_only_beyond_size the only NUL lies past the 4 bytes the call may use, and the call is
// refused.
struct BoundedRow {
  const char *name;
  Op op;
  std::string before;  // whole dst buffer before the call (no dst when null_dst)
  size_t size;
  const char *src;     // null: missing src
  size_t n;            // limit of the _n forms
  size_t result;
  std::string after;   // whole dst buffer after the call
  // When set, the call gets nullptr for dst, and before and after are empty.
  bool null_dst = false;
  friend std::ostream &operator<<(std::ostream &os, const BoundedRow &r) { return os << r.name; }
};

// The n argument only reaches the _n forms. The return after the switch is reached only for a
// value outside the enum.
size_t call(Op op, char *dst, size_t size, const char *src, size_t n) {
  switch (op) {
    case Op::Copy: return text_copy(dst, size, src);
    case Op::CopyN: return text_copy_n(dst, size, src, n);
    case Op::Append: return text_append(dst, size, src);
    case Op::AppendN: return text_append_n(dst, size, src, n);
  }
  return 0;
}

class Bounded : public ::testing::TestWithParam<BoundedRow> {};

// The buffer is compared over its whole visible length, not as a C string, so stray writes after
// the terminator fail the test. guard_intact() covers writes beyond the buffer itself.
TEST_P(Bounded, ResultAndBuffer) {
  const BoundedRow &row = GetParam();
  GuardedBuffer dst(row.before);
  EXPECT_EQ(call(row.op, row.null_dst ? nullptr : dst.data(), row.size, row.src, row.n), row.result);
  EXPECT_EQ(escaped(dst.visible()), escaped(row.after));
  EXPECT_TRUE(dst.guard_intact()) << "wrote past the buffer";
}

// Results are the wanted length, not what was kept. For example, copy_16_into_8 returns 16 while
// only 7 characters and the NUL fit, so a result >= size marks a cut. In append_cut, "ab" plus
// "cde" wants 5 and size 4 keeps "abc".
const BoundedRow kBoundedRows[] = {
    // text_copy
    {"copy_16_into_8_is_cut", Op::Copy, "########"s, 8, "0123456789abcdef", 0, 16, "0123456\0"s},
    {"copy_exact_fit", Op::Copy, "####"s, 4, "abc", 0, 3, "abc\0"s},
    {"copy_one_too_long", Op::Copy, "####"s, 4, "abcd", 0, 4, "abc\0"s},
    {"copy_size_1_writes_only_nul", Op::Copy, "##"s, 1, "abc", 0, 3, "\0#"s},
    {"copy_empty_src", Op::Copy, "###"s, 3, "", 0, 0, "\0##"s},
    {"copy_short_into_large", Op::Copy, "########"s, 8, "ab", 0, 2, "ab\0#####"s},
    {"copy_size_0", Op::Copy, "####"s, 0, "abc", 0, kErr, "####"s},
    {"copy_missing_src", Op::Copy, "####"s, 4, nullptr, 0, kErr, "####"s},
    {"copy_missing_dst", Op::Copy, ""s, 4, "abc", 0, kErr, ""s, true},
    // text_copy_n
    {"copy_n_limits_src", Op::CopyN, "######"s, 6, "abcdef", 3, 3, "abc\0##"s},
    {"copy_n_limit_above_length", Op::CopyN, "######"s, 6, "ab", 10, 2, "ab\0###"s},
    {"copy_n_limit_0", Op::CopyN, "###"s, 3, "abc", 0, 0, "\0##"s},
    {"copy_n_limited_and_cut", Op::CopyN, "###"s, 3, "abcdef", 4, 4, "ab\0"s},
    {"copy_n_exact_fit", Op::CopyN, "####"s, 4, "abcdef", 3, 3, "abc\0"s},
    {"copy_n_size_0", Op::CopyN, "####"s, 0, "abc", 2, kErr, "####"s},
    {"copy_n_missing_src", Op::CopyN, "####"s, 4, nullptr, 2, kErr, "####"s},
    {"copy_n_missing_dst", Op::CopyN, ""s, 4, "abc", 2, kErr, ""s, true},
    // text_append
    {"append_fits", Op::Append, "ab\0#####"s, 8, "cde", 0, 5, "abcde\0##"s},
    {"append_exact_fit", Op::Append, "ab\0##"s, 5, "cd", 0, 4, "abcd\0"s},
    {"append_cut", Op::Append, "ab\0#"s, 4, "cde", 0, 5, "abc\0"s},
    {"append_onto_full_buffer", Op::Append, "abc\0"s, 4, "d", 0, 4, "abc\0"s},
    {"append_empty_src", Op::Append, "abc\0"s, 4, "", 0, 3, "abc\0"s},
    {"append_onto_empty_text", Op::Append, "\0###"s, 4, "xy", 0, 2, "xy\0#"s},
    {"append_unterminated_4_bytes", Op::Append, "abcd"s, 4, "x", 0, kErr, "abcd"s},
    {"append_nul_only_beyond_size", Op::Append, "abcd\0###"s, 4, "x", 0, kErr, "abcd\0###"s},
    {"append_size_0", Op::Append, "\0###"s, 0, "x", 0, kErr, "\0###"s},
    {"append_missing_src", Op::Append, "\0###"s, 4, nullptr, 0, kErr, "\0###"s},
    {"append_missing_dst", Op::Append, ""s, 4, "x", 0, kErr, ""s, true},
    // text_append_n
    {"append_n_limits_src", Op::AppendN, "ab\0#####"s, 8, "cdef", 2, 4, "abcd\0###"s},
    {"append_n_limit_above_length", Op::AppendN, "ab\0###"s, 6, "cd", 9, 4, "abcd\0#"s},
    {"append_n_limit_0", Op::AppendN, "ab\0#"s, 4, "cd", 0, 2, "ab\0#"s},
    {"append_n_limited_and_cut", Op::AppendN, "ab\0#"s, 4, "cdef", 3, 5, "abc\0"s},
    {"append_n_unterminated_dst", Op::AppendN, "abcd"s, 4, "x", 1, kErr, "abcd"s},
    {"append_n_size_0", Op::AppendN, "\0###"s, 0, "x", 1, kErr, "\0###"s},
    {"append_n_missing_src", Op::AppendN, "\0###"s, 4, nullptr, 1, kErr, "\0###"s},
    {"append_n_missing_dst", Op::AppendN, ""s, 4, "x", 1, kErr, ""s, true},
};

INSTANTIATE_TEST_SUITE_P(text, Bounded, ::testing::ValuesIn(kBoundedRows), text_test::RowName());

// The _n forms read src only up to n bytes: a source without NUL is fine.
struct UnterminatedRow {
  const char *name;
  Op op;
  std::string before;
  size_t size;
  std::string src;  // copied into a heap block of exactly src.size() bytes
  size_t result;
  std::string after;
  friend std::ostream &operator<<(std::ostream &os, const UnterminatedRow &r) { return os << r.name; }
};

class BoundedUnterminatedSource : public ::testing::TestWithParam<UnterminatedRow> {};

// The source is a heap block of exactly the row's length with no NUL, and n equals that length.
// Any read at or past n would leave the block.
TEST_P(BoundedUnterminatedSource, ReadsOnlyNBytes) {
  const UnterminatedRow &row = GetParam();
  std::unique_ptr<char[]> src(new char[row.src.size()]);
  std::memcpy(src.get(), row.src.data(), row.src.size());
  GuardedBuffer dst(row.before);
  EXPECT_EQ(call(row.op, dst.data(), row.size, src.get(), row.src.size()), row.result);
  EXPECT_EQ(escaped(dst.visible()), escaped(row.after));
  EXPECT_TRUE(dst.guard_intact());
}

// In append_n_cut, "x" plus "abc" wants 4 bytes; size 3 holds "xa" and the NUL.
const UnterminatedRow kUnterminatedRows[] = {
    {"copy_n", Op::CopyN, "######"s, 6, "abc", 3, "abc\0##"s},
    {"copy_n_cut", Op::CopyN, "###"s, 3, "abcd", 4, "ab\0"s},
    {"append_n", Op::AppendN, "x\0####"s, 6, "abc", 4, "xabc\0#"s},
    {"append_n_cut", Op::AppendN, "x\0#"s, 3, "abc", 4, "xa\0"s},
};

INSTANTIATE_TEST_SUITE_P(text, BoundedUnterminatedSource, ::testing::ValuesIn(kUnterminatedRows),
                         text_test::RowName());

// Path building as the GPIO code does it: root, then a bounded append of the
// control file; a result >= size tells the caller the path did not fit.
struct PathRow {
  const char *name;
  size_t size;
  size_t copy_result;
  size_t append_result;
  const char *path;
  friend std::ostream &operator<<(std::ostream &os, const PathRow &r) { return os << r.name; }
};

class BoundedPath : public ::testing::TestWithParam<PathRow> {};

// The same buffer goes through both calls, so append starts from whatever copy left, cut or not.
TEST_P(BoundedPath, CopyThenAppend) {
  const PathRow &row = GetParam();
  GuardedBuffer path(std::string(row.size, '#'));
  EXPECT_EQ(text_copy(path.data(), row.size, "/sys/class/gpio/"), row.copy_result);
  EXPECT_EQ(text_append(path.data(), row.size, "unexport"), row.append_result);
  EXPECT_STREQ(path.data(), row.path);
  EXPECT_TRUE(path.guard_intact());
}

// The root "/sys/class/gpio/" is 16 characters and the whole path is 24, so exact_fit needs 25
// with the NUL, and 24 drops the last 't'. In root_cut, size 10 keeps "/sys/clas" (9 characters).
// Append then finds the buffer full and returns 9 + 8 = 17: the held text's length plus the
// source's.
const PathRow kPathRows[] = {
    {"fits_128", 128, 16, 24, "/sys/class/gpio/unexport"},
    {"exact_fit", 25, 16, 24, "/sys/class/gpio/unexport"},
    {"append_cut", 24, 16, 24, "/sys/class/gpio/unexpor"},
    {"root_cut", 10, 16, 17, "/sys/clas"},
};

INSTANTIATE_TEST_SUITE_P(text, BoundedPath, ::testing::ValuesIn(kPathRows), text_test::RowName());

}  // namespace
