// text_is_digits: prefix of at most max bytes, all decimal digits.
#include <gtest/gtest.h>

#include <string>

#include "pic24/text.h"
#include "text_test_util.h"

namespace {

struct DigitsRow {
  const char *name;
  const char *str;
  size_t max;
  int expected;
  friend std::ostream &operator<<(std::ostream &os, const DigitsRow &r) { return os << r.name; }
};

class IsDigits : public ::testing::TestWithParam<DigitsRow> {};

TEST_P(IsDigits, Result) {
  const DigitsRow &row = GetParam();
  // Only the return value is checked, and the rows expect 1 or 0. For example, "123abc" with max 3
  // looks at '1', '2' and '3' and expects 1, while max 4 reaches 'a' and expects 0. A max of 0, an
  // empty string and a null pointer all expect 0, so at least one digit is needed.
  EXPECT_EQ(text_is_digits(row.str, row.max), row.expected);
}

const DigitsRow kDigitsRows[] = {
    {"prefix_of_3_digits", "123abc", 3, 1},
    {"prefix_of_4_reaches_letter", "123abc", 4, 0},
    {"max_above_length", "0123456789", 100, 1},
    {"max_equals_length", "987", 3, 1},
    {"max_1", "7x", 1, 1},
    {"letter_first", "a12", 3, 0},
    {"digit_after_non_digit", "1a2", 100, 0},
    {"sign_is_no_digit", "+1", 2, 0},
    {"space_is_no_digit", " 1", 2, 0},
    {"colon_after_nine", ":", 1, 0},
    {"slash_before_zero", "/", 1, 0},
    {"high_bytes_are_no_digits", "\xd9\xa1", 2, 0},
    {"superscript_latin1", "\xb2", 1, 0},
    {"max_0", "123", 0, 0},
    {"empty", "", 5, 0},
    {"missing", nullptr, 5, 0},
};

INSTANTIATE_TEST_SUITE_P(text, IsDigits, ::testing::ValuesIn(kDigitsRows), text_test::RowName());

}  // namespace
