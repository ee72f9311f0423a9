// Case changes, reversal and space replacement; the overlap rules of every
// src/dst function; the in-place forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pic24/text.h"
#include "text_test_util.h"

using namespace std::string_literals;
using text_test::escaped;
using text_test::GuardedBuffer;

namespace {

using text_test::BufferCall;

// Binds the replacement byte so that text_replace_spaces fits the three-argument BufferCall shape
// and can sit in a BufferRow.
char *replace_with_underscore(const char *src, char *dst, size_t size) {
  return text_replace_spaces(src, dst, size, '_');
}
// With NUL as the replacement the row expects the call to fail, so this binding exercises that
// refusal.
char *replace_with_nul(const char *src, char *dst, size_t size) {
  return text_replace_spaces(src, dst, size, '\0');
}

using TransformRow = text_test::BufferRow;

class Transformation : public ::testing::TestWithParam<TransformRow> {};

// expect_buffer_call checks three things: the returned pointer, the text up to its first NUL, and
// the guard bytes just past size.
TEST_P(Transformation, Output) { text_test::expect_buffer_call(GetParam()); }

// Success needs room for the text plus its NUL. For example, "ab" into 3 bytes expects "AB" and
// into 2 expects null. Case changes touch only ASCII letters, so '`', '{', '@', '[' and the high
// bytes 0xe4 and 0xfc come out unchanged. A null dst row sets null_dst, so the call gets nullptr
// while the guarded buffer is still checked.
const TransformRow kTransformRows[] = {
    {"upper_ascii_only", text_to_upper, "abc xyz ABC 09 `{@[\xe4\xfc", 32, "ABC XYZ ABC 09 `{@[\xe4\xfc"},
    {"upper_exact_fit", text_to_upper, "ab", 3, "AB"},
    {"upper_one_short", text_to_upper, "ab", 2, nullptr},
    {"upper_empty", text_to_upper, "", 1, ""},
    {"upper_size_0", text_to_upper, "", 0, nullptr},
    {"upper_missing_src", text_to_upper, nullptr, 8, nullptr},
    {"upper_missing_dst", text_to_upper, "a", 8, nullptr, true},
    {"lower_ascii_only", text_to_lower, "ABC XYZ abc 09 `{@[\xc4\xdc", 32, "abc xyz abc 09 `{@[\xc4\xdc"},
    {"lower_exact_fit", text_to_lower, "AB", 3, "ab"},
    {"lower_one_short", text_to_lower, "AB", 2, nullptr},
    {"lower_missing_src", text_to_lower, nullptr, 8, nullptr},
    {"lower_missing_dst", text_to_lower, "A", 8, nullptr, true},
    {"reverse_odd", text_reverse, "abcde", 8, "edcba"},
    {"reverse_even", text_reverse, "abcd", 8, "dcba"},
    {"reverse_one", text_reverse, "a", 2, "a"},
    {"reverse_empty", text_reverse, "", 1, ""},
    {"reverse_exact_fit", text_reverse, "ab\xff", 4, "\xff" "ba"},
    {"reverse_length_equals_size", text_reverse, "abc", 3, nullptr},
    {"reverse_size_0", text_reverse, "", 0, nullptr},
    {"reverse_missing_src", text_reverse, nullptr, 8, nullptr},
    {"reverse_missing_dst", text_reverse, "a", 8, nullptr, true},
    {"replace_spaces", replace_with_underscore, " a b  c ", 16, "_a_b__c_"},
    {"replace_only_0x20", replace_with_underscore, "a\tb\nc", 16, "a\tb\nc"},
    {"replace_exact_fit", replace_with_underscore, "a b", 4, "a_b"},
    {"replace_one_short", replace_with_underscore, "a b", 3, nullptr},
    {"replace_with_nul_fails", replace_with_nul, "a b", 8, nullptr},
    {"replace_missing_src", replace_with_underscore, nullptr, 8, nullptr},
    {"replace_missing_dst", replace_with_underscore, "a b", 8, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(text, Transformation, ::testing::ValuesIn(kTransformRows), text_test::RowName());

// src and dst inside one buffer at the given offsets.
struct OverlapRow {
  const char *name;
  BufferCall fn;
  const char *src;
  // src_at and dst_at are offsets into one 32-byte guarded buffer. size is the dst size handed to
  // the call, counted from dst_at.
  size_t src_at;
  size_t dst_at;
  size_t size;
  const char *expected;  // text at dst; null: the call fails
  friend std::ostream &operator<<(std::ostream &os, const OverlapRow &r) { return os << r.name; }
};

class Overlap : public ::testing::TestWithParam<OverlapRow> {};

TEST_P(Overlap, Rule) {
  const OverlapRow &row = GetParam();
  // Bytes outside the copied source stay '#'. A success row therefore relies on the function
  // writing its own NUL at dst.
  GuardedBuffer buf(std::string(32, '#'));
  // Needs a non-null src and src_at + strlen(src) + 1 <= 32, or the copy runs into the guard
  // bytes.
  std::memcpy(buf.data() + row.src_at, row.src, std::strlen(row.src) + 1);
  char *const dst = buf.data() + row.dst_at;
  // src and dst point into the same buffer, so each row decides how the function treats that
  // overlap rather than separate memory.
  char *const result = row.fn(buf.data() + row.src_at, dst, row.size);
  if (row.expected) {
    // escaped(dst) reads dst only up to its first NUL, so bytes written beyond the terminator are
    // not compared.
    ASSERT_EQ(result, dst);
    EXPECT_EQ(escaped(dst), escaped(row.expected));
  } else {
    EXPECT_EQ(result, nullptr);
  }
  // guard_intact covers only the 16 bytes behind the 32, so stray writes inside the 32 are not
  // detected here.
  EXPECT_TRUE(buf.guard_intact());
}

// The source text sits at offset 8; with "ABC" its 4 bytes span 8..11.
const OverlapRow kOverlapRows[] = {
    {"lower_dst_one_after_src", text_to_lower, "ABC", 8, 9, 8, nullptr},
    {"lower_dst_equals_src", text_to_lower, "ABC", 8, 8, 4, "abc"},
    {"lower_dst_right_after_text", text_to_lower, "ABC", 8, 12, 4, "abc"},
    {"lower_dst_ending_right_before", text_to_lower, "ABC", 8, 4, 4, "abc"},
    {"lower_dst_ending_inside", text_to_lower, "ABC", 8, 5, 4, nullptr},
    {"lower_dst_one_before", text_to_lower, "ABC", 8, 7, 4, nullptr},
    {"upper_dst_one_after_src", text_to_upper, "abc", 8, 9, 8, nullptr},
    {"upper_dst_equals_src", text_to_upper, "abc", 8, 8, 4, "ABC"},
    {"reverse_dst_equals_src", text_reverse, "abcd", 8, 8, 5, "dcba"},
    {"reverse_dst_one_after_src", text_reverse, "abc", 8, 9, 8, nullptr},
    {"reverse_dst_one_before", text_reverse, "abc", 8, 7, 8, nullptr},
    {"reverse_dst_right_after_text", text_reverse, "abc", 8, 12, 4, "cba"},
    {"replace_dst_equals_src", replace_with_underscore, "a b", 8, 8, 4, "a_b"},
    {"replace_dst_two_after_src", replace_with_underscore, "a b", 8, 10, 8, nullptr},
    // url_encode grows the text: the output may not touch the source at all.
    {"encode_dst_equals_src", url_encode, "ab", 8, 8, 16, nullptr},
    {"encode_dst_equals_src_empty", url_encode, "", 8, 8, 16, nullptr},
    {"encode_dst_one_after_src", url_encode, "ab", 8, 9, 16, nullptr},
    {"encode_output_would_reach_src", url_encode, " ", 8, 6, 8, nullptr},
    {"encode_output_ends_before_src", url_encode, " ", 8, 4, 8, "%20"},
    {"encode_dst_right_after_text", url_encode, "a b", 8, 12, 16, "a%20b"},
    // url_decode and text_remove_ws never write ahead of what they read.
    {"decode_dst_equals_src", url_decode, "%41b", 8, 8, 5, "Ab"},
    {"decode_dst_before_overlapping", url_decode, "%41%42c", 8, 6, 10, "ABc"},
    {"decode_dst_one_after_src", url_decode, "%41b", 8, 9, 8, nullptr},
    {"decode_dst_right_after_text", url_decode, "%41", 8, 12, 8, "A"},
    {"remove_ws_dst_equals_src", text_remove_ws, " a b ", 8, 8, 6, "ab"},
    {"remove_ws_dst_before_overlapping", text_remove_ws, "a b", 8, 7, 8, "ab"},
    {"remove_ws_dst_one_after_src", text_remove_ws, "a b", 8, 9, 8, nullptr},
    {"remove_ws_dst_right_after_text", text_remove_ws, "a b", 8, 12, 8, "ab"},
};

// Each row becomes one test. "ABC" at 8 occupies bytes 8 through 11. dst at 4 with size 4 ends at
// 7 and expects "abc", while dst at 5 ends at 8, inside the source, and expects null. dst at 9
// expects null even with size 8, because writing would run ahead of reading. url_encode at 4 with
// size 8 expects "%20": it writes 4 bytes ending at 7. At 6 the output would reach the source at
// 8, so it expects null.
INSTANTIATE_TEST_SUITE_P(text, Overlap, ::testing::ValuesIn(kOverlapRows), text_test::RowName());

// The in-place forms.
using InPlace = char *(*)(char *);

// Binds the replacement byte so that text_replace_spaces_in_place fits the single-argument InPlace
// shape.
char *replace_in_place_with_plus(char *str) { return text_replace_spaces_in_place(str, '+'); }
char *replace_in_place_with_nul(char *str) { return text_replace_spaces_in_place(str, '\0'); }

struct InPlaceRow {
  const char *name;
  InPlace fn;
  // The literals end in "\0"s so the NUL is part of the std::string. GuardedBuffer then holds a
  // terminated string, followed by the '#' guard.
  std::string text;      // buffer contents with the NUL
  const char *expected;  // null: the call fails
  friend std::ostream &operator<<(std::ostream &os, const InPlaceRow &r) { return os << r.name; }
};

class TransformInPlace : public ::testing::TestWithParam<InPlaceRow> {};

TEST_P(TransformInPlace, Buffer) {
  const InPlaceRow &row = GetParam();
  GuardedBuffer buf(row.text);
  // The function works on the guarded buffer itself. Success means returning that same pointer.
  char *const result = row.fn(buf.data());
  if (row.expected) {
    ASSERT_EQ(result, buf.data());
    EXPECT_EQ(escaped(buf.data()), escaped(row.expected));
  } else {
    // A failing row checks only the null result, not what is left in the buffer.
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_TRUE(buf.guard_intact());
}

// "\0"s for reverse_empty gives a buffer of one NUL byte, so reversing zero characters must leave
// it alone.
const InPlaceRow kInPlaceRows[] = {
    {"upper", text_to_upper_in_place, "mIxEd 1\xe4\0"s, "MIXED 1\xe4"},
    {"lower", text_to_lower_in_place, "mIxEd 1\xc4\0"s, "mixed 1\xc4"},
    {"reverse_odd", text_reverse_in_place, "abcde\0"s, "edcba"},
    {"reverse_even", text_reverse_in_place, "abcdef\0"s, "fedcba"},
    {"reverse_empty", text_reverse_in_place, "\0"s, ""},
    {"replace_spaces", replace_in_place_with_plus, " a b \0"s, "+a+b+"},
    {"replace_spaces_with_nul_fails", replace_in_place_with_nul, "a b\0"s, nullptr},
};

INSTANTIATE_TEST_SUITE_P(text, TransformInPlace, ::testing::ValuesIn(kInPlaceRows), text_test::RowName());

// Every single-string function returns null for a null string.
struct MissingRow {
  const char *name;
  // Any function taking and returning a single char* fits here, including the fixed-set trims.
  InPlace fn;
  friend std::ostream &operator<<(std::ostream &os, const MissingRow &r) { return os << r.name; }
};

class InPlaceMissing : public ::testing::TestWithParam<MissingRow> {};

// Each listed function gets a null pointer and must return null.
TEST_P(InPlaceMissing, ReturnsNull) { EXPECT_EQ(GetParam().fn(nullptr), nullptr); }

const MissingRow kMissingRows[] = {
    {"url_decode_in_place", url_decode_in_place},
    {"to_upper_in_place", text_to_upper_in_place},
    {"to_lower_in_place", text_to_lower_in_place},
    {"reverse_in_place", text_reverse_in_place},
    {"replace_spaces_in_place", replace_in_place_with_plus},
    {"trim_left_spaces", text_trim_left_spaces},
    {"trim_right_spaces", text_trim_right_spaces},
    {"trim_spaces", text_trim_spaces},
    {"trim_left_ws", text_trim_left_ws},
    {"trim_right_ws", text_trim_right_ws},
    {"trim_ws", text_trim_ws},
};

INSTANTIATE_TEST_SUITE_P(text, InPlaceMissing, ::testing::ValuesIn(kMissingRows), text_test::RowName());

}  // namespace
