// Trimming by character set and removal of white space.
#include <gtest/gtest.h>

#include <string>

#include "pic24/text.h"
#include "text_test_util.h"

using namespace std::string_literals;
using text_test::escaped;
using text_test::GuardedBuffer;

namespace {

using Trim = char *(*)(char *, const char *);

// The fixed-set trims, with the set argument ignored.
char *trim_left_spaces(char *s, const char *) { return text_trim_left_spaces(s); }
// Each wrapper drops the set so that the fixed-set trims share the Trim shape with text_trim_left,
// text_trim_right and text_trim. Their rows pass nullptr as the set.
char *trim_right_spaces(char *s, const char *) { return text_trim_right_spaces(s); }
char *trim_spaces(char *s, const char *) { return text_trim_spaces(s); }
char *trim_left_ws(char *s, const char *) { return text_trim_left_ws(s); }
char *trim_right_ws(char *s, const char *) { return text_trim_right_ws(s); }
char *trim_ws(char *s, const char *) { return text_trim_ws(s); }

struct TrimRow {
  const char *name;
  Trim fn;
  // before and after hold the whole buffer, NULs and leftover bytes included, because the test
  // compares every visible byte and not just the string.
  std::string before;  // whole buffer, with the NUL
  const char *set;     // null: missing set
  // The after string for a failing row is empty. That is why no success row may expect an empty
  // buffer: even empty text keeps its "\0".
  std::string after;   // whole buffer afterwards; empty: the call fails
  friend std::ostream &operator<<(std::ostream &os, const TrimRow &r) { return os << r.name; }
};

class Trimming : public ::testing::TestWithParam<TrimRow> {};

TEST_P(Trimming, Buffer) {
  const TrimRow &row = GetParam();
  GuardedBuffer buf(row.before);
  char *const result = row.fn(buf.data(), row.set);
  // On failure the buffer must be exactly as before. A missing set must therefore be rejected
  // before anything is written.
  if (row.after.empty()) {
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(escaped(buf.visible()), escaped(row.before));
  } else {
    // Success returns the buffer start, so a left trim moves the kept text to the front instead of
    // returning a pointer into it.
    EXPECT_EQ(result, buf.data());
    EXPECT_EQ(escaped(buf.visible()), escaped(row.after));
  }
  EXPECT_TRUE(buf.guard_intact());
}

// The rows show how bytes move. A left trim of "xxabx\0" copies "abx" to the front, puts a NUL at
// 3 and leaves byte 4 'x' as it was: "abx\0x\0". A right trim turns every trailing set byte into
// NUL: "a;; ;" becomes "a" followed by five NULs. Trimming both ways does the right trim first,
// giving "xxab\0\0", then moves "ab" to the front, leaving "ab\0b\0\0". An empty set leaves the
// text unchanged, and a missing set fails.
const TrimRow kTrimRows[] = {
    // with a set
    {"left", text_trim_left, "xxabx\0"s, "x", "abx\0x\0"s},
    {"right", text_trim_right, "xxabx\0"s, "x", "xxab\0\0"s},
    {"both", text_trim, "xxabx\0"s, "x", "ab\0b\0\0"s},
    {"set_of_several", text_trim, "abcXcba\0"s, "cab", "X\0cX\0\0\0\0"s},
    {"right_clears_each_trailing_byte", text_trim_right, "a;; ;\0"s, " ;", "a\0\0\0\0\0"s},
    {"left_all_in_set", text_trim_left, "xxx\0"s, "x", "\0xx\0"s},
    {"right_all_in_set", text_trim_right, "xxx\0"s, "x", "\0\0\0\0"s},
    {"both_all_in_set", text_trim, "xxx\0"s, "x", "\0\0\0\0"s},
    {"inner_bytes_stay", text_trim, "x axb x\0"s, "x", " axb \0\0\0"s},
    {"high_byte_set", text_trim, "\xa0y\xa0\0"s, "\xa0", "y\0\0\0"s},
    {"left_empty_set_leaves_text", text_trim_left, "  ab \0"s, "", "  ab \0"s},
    {"right_empty_set_leaves_text", text_trim_right, "  ab \0"s, "", "  ab \0"s},
    {"both_empty_set_leaves_text", text_trim, "  ab \0"s, "", "  ab \0"s},
    {"empty_text", text_trim, "\0"s, "x", "\0"s},
    {"left_missing_set", text_trim_left, " a\0"s, nullptr, ""s},
    {"right_missing_set", text_trim_right, "a \0"s, nullptr, ""s},
    {"both_missing_set", text_trim, " a \0"s, nullptr, ""s},
    // space only
    {"left_spaces", trim_left_spaces, "  a \0"s, nullptr, "a \0 \0"s},
    {"right_spaces", trim_right_spaces, "  a \0"s, nullptr, "  a\0\0"s},
    {"spaces", trim_spaces, "  a \0"s, nullptr, "a\0a\0\0"s},
    {"spaces_keep_tabs", trim_spaces, " \tx\t \0"s, nullptr, "\tx\t\0\0\0"s},
    // white space " \f\n\r\t\v"
    {"ws_space_tab_x_space_newline", trim_ws, " \tx \n\0"s, nullptr, "x\0x\0\0\0"s},
    {"left_ws_all_six", trim_left_ws, "\f\n\r\t\v x\0"s, nullptr, "x\0\r\t\v x\0"s},
    {"right_ws_all_six", trim_right_ws, "x \f\n\r\t\v\0"s, nullptr, "x\0\0\0\0\0\0\0"s},
    {"ws_inner_stays", trim_ws, "\ta b\n\0"s, nullptr, "a b\0\0\0"s},
    {"ws_ignores_other_bytes", trim_ws, "\x1c\xa0x\x85\0"s, nullptr, "\x1c\xa0x\x85\0"s},
    {"ws_empty_text", trim_ws, "\0"s, nullptr, "\0"s},
};

INSTANTIATE_TEST_SUITE_P(text, Trimming, ::testing::ValuesIn(kTrimRows), text_test::RowName());

// text_remove_ws into a separate buffer of exactly size bytes.
class RemoveWs : public ::testing::TestWithParam<text_test::BufferRow> {};

// Uses the same guarded check as the transformations, with text_remove_ws as the call.
TEST_P(RemoveWs, Output) { text_test::expect_buffer_call(GetParam()); }

// The six removed bytes are space, \f, \n, \r, \t and \v. Other control or high bytes such as 0x1c
// and 0xa0 are kept. Room is checked as bytes are reached: " a" into 2 expects "a", because the
// leading space is met with 2 bytes left. "abc" into 3 expects null, because the NUL needs the
// fourth byte.
const text_test::BufferRow kRemoveRows[] = {
    {"all_six_removed", text_remove_ws, " a\fb\nc\rd\te\vf ", 16, "abcdef"},
    {"other_bytes_kept", text_remove_ws, "\x1c\xa0x", 16, "\x1c\xa0x"},
    {"only_white_space", text_remove_ws, " \t\n", 4, ""},
    {"exact_fit", text_remove_ws, "abc", 4, "abc"},
    {"one_short", text_remove_ws, "abc", 3, nullptr},
    {"leading_ws_then_fit", text_remove_ws, " a", 2, "a"},
    // A byte reached with only the NUL's room left fails, white space too.
    {"trailing_ws_with_one_byte_left", text_remove_ws, "ab ", 3, nullptr},
    {"ws_with_size_1", text_remove_ws, " ", 1, nullptr},
    {"empty_with_size_1", text_remove_ws, "", 1, ""},
    {"size_0", text_remove_ws, "", 0, nullptr},
    {"missing_src", text_remove_ws, nullptr, 8, nullptr},
    {"missing_dst", text_remove_ws, "a", 8, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(text, RemoveWs, ::testing::ValuesIn(kRemoveRows), text_test::RowName());

}  // namespace
