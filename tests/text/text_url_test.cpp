// URL encoding and decoding: output bytes, room rules and missing pointers.
#include <gtest/gtest.h>

#include <string>

#include "pic24/text.h"
#include "text_test_util.h"

using namespace std::string_literals;
using text_test::escaped;
using text_test::GuardedBuffer;

namespace {


using UrlRow = text_test::BufferRow;

class UrlCoding : public ::testing::TestWithParam<UrlRow> {};

// Each row runs url_encode or url_decode into a buffer of exactly size bytes, with guard bytes
// behind it.
TEST_P(UrlCoding, Output) { text_test::expect_buffer_call(GetParam()); }

// Encoding keeps A-Z, a-z, 0-9 and "-._~" and writes every other byte as '%' and two lowercase hex
// digits. "a b~" therefore needs 1 + 3 + 1 + 1 = 6 bytes plus the NUL: it expects success with 7
// and null with 6. A single escape needs 4 bytes, so " " into 3 fails. Decoding accepts hex in
// either case. An invalid or cut-off escape is copied as it stands, '+' stays '+', and each '%' is
// decoded at most once: "%2541" gives "%41".
const UrlRow kUrlRows[] = {
    // url_encode
    {"encode_a_space_b_tilde_into_7", url_encode, "a b~", 7, "a%20b~"},
    {"encode_a_space_b_tilde_into_6_fails", url_encode, "a b~", 6, nullptr},
    {"encode_unreserved_unchanged", url_encode, "AZaz09-._~", 11, "AZaz09-._~"},
    {"encode_reserved_lowercase_hex", url_encode, "%+&=/?#:", 32, "%25%2b%26%3d%2f%3f%23%3a"},
    {"encode_control_and_high_bytes", url_encode, "\x01\x7f\x80\xff", 13, "%01%7f%80%ff"},
    {"encode_letters_next_to_classes", url_encode, "@[`{", 13, "%40%5b%60%7b"},
    {"encode_plain_exact_fit", url_encode, "abc", 4, "abc"},
    {"encode_plain_one_short", url_encode, "abc", 3, nullptr},
    {"encode_escape_exact_fit", url_encode, "a ", 5, "a%20"},
    {"encode_escape_one_short", url_encode, "a ", 4, nullptr},
    {"encode_escape_needs_4_with_3_left", url_encode, " ", 3, nullptr},
    {"encode_empty", url_encode, "", 1, ""},
    {"encode_size_0", url_encode, "", 0, nullptr},
    {"encode_missing_src", url_encode, nullptr, 8, nullptr},
    {"encode_missing_dst", url_encode, "a", 8, nullptr, true},
    // url_decode
    {"decode_valid_and_invalid_escapes", url_decode, "%41%4a%zz+", 16, "AJ%zz+"},
    {"decode_either_case", url_decode, "%4A%4a%c3%C3", 16, "JJ\xc3\xc3"},
    {"decode_space_and_high_byte", url_decode, "a%20b%ff", 16, "a b\xff"},
    {"decode_plus_stays", url_decode, "a+b", 16, "a+b"},
    {"decode_percent_at_end", url_decode, "ab%", 16, "ab%"},
    {"decode_percent_and_one_digit_at_end", url_decode, "ab%4", 16, "ab%4"},
    {"decode_first_digit_not_hex", url_decode, "%g1", 16, "%g1"},
    {"decode_second_digit_not_hex", url_decode, "%1g", 16, "%1g"},
    {"decode_percent_before_escape", url_decode, "%%41", 16, "%A"},
    {"decode_escape_not_decoded_twice", url_decode, "%2541", 16, "%41"},
    {"decode_result_exact_fit", url_decode, "%41%42", 3, "AB"},
    {"decode_result_one_short", url_decode, "%41%42", 2, nullptr},
    {"decode_plain_exact_fit", url_decode, "abc", 4, "abc"},
    {"decode_plain_one_short", url_decode, "abc", 3, nullptr},
    {"decode_empty", url_decode, "", 1, ""},
    {"decode_size_0", url_decode, "", 0, nullptr},
    {"decode_missing_src", url_decode, nullptr, 8, nullptr},
    {"decode_missing_dst", url_decode, "a", 8, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(text, UrlCoding, ::testing::ValuesIn(kUrlRows), text_test::RowName());

// url_decode with dst == src, and url_decode_in_place.
struct InPlaceRow {
  // This InPlaceRow is separate from the one in the transform tests. Each sits in its own file's
  // anonymous namespace, so the names do not clash.
  const char *name;
  bool use_in_place_form;
  std::string text;  // buffer contents, with its NUL
  // The expected prefix of the buffer. Only that many bytes are compared, so the source bytes left
  // behind the decoded NUL are not checked.
  std::string after;
  friend std::ostream &operator<<(std::ostream &os, const InPlaceRow &r) { return os << r.name; }
};

class UrlDecodeInPlace : public ::testing::TestWithParam<InPlaceRow> {};

TEST_P(UrlDecodeInPlace, Buffer) {
  const InPlaceRow &row = GetParam();
  GuardedBuffer buf(row.text);
  // For the same-buffer form, size is the whole buffer including its NUL. For example, 11 bytes
  // for "%41%4a%zz+\0".
  char *const result = row.use_in_place_form ? url_decode_in_place(buf.data())
                                             : url_decode(buf.data(), buf.data(), row.text.size());
  ASSERT_EQ(result, buf.data());
  EXPECT_EQ(escaped(buf.visible().substr(0, row.after.size())), escaped(row.after));
  EXPECT_TRUE(buf.guard_intact());
}

const InPlaceRow kInPlaceRows[] = {
    {"same_buffer", false, "%41%4a%zz+\0"s, "AJ%zz+\0"s},
    {"same_buffer_escape_at_end", false, "ab%2f\0"s, "ab/\0"s},
    {"in_place_form", true, "a%20b%\0"s, "a b%\0"s},
    {"in_place_form_nothing_to_decode", true, "plain\0"s, "plain\0"s},
    {"in_place_form_empty", true, "\0"s, "\0"s},
};

INSTANTIATE_TEST_SUITE_P(text, UrlDecodeInPlace, ::testing::ValuesIn(kInPlaceRows), text_test::RowName());

// "%00" decodes to a NUL byte like any other escape: decoding goes on behind
// it, and those bytes need room too.
struct DecodedBytesRow {
  const char *name;
  const char *src;
  size_t size;
  // This string holds the whole dst buffer, so bytes after an inner NUL are compared too. An empty
  // string means the call fails.
  std::string expected;  // whole dst buffer; empty: the call fails
  friend std::ostream &operator<<(std::ostream &os, const DecodedBytesRow &r) { return os << r.name; }
};

class UrlDecodeNulEscape : public ::testing::TestWithParam<DecodedBytesRow> {};

TEST_P(UrlDecodeNulEscape, Bytes) {
  const DecodedBytesRow &row = GetParam();
  GuardedBuffer dst(std::string(row.size, '#'));
  char *const result = url_decode(row.src, dst.data(), row.size);
  if (row.expected.empty()) {
    EXPECT_EQ(result, nullptr);
  } else {
    ASSERT_EQ(result, dst.data());
    EXPECT_EQ(escaped(dst.visible()), escaped(row.expected));
  }
  EXPECT_TRUE(dst.guard_intact());
}

// "a%00b" decodes to 'a', NUL and 'b', plus the terminator: 4 bytes, so 3 must fail. In the long
// row, "%E:" is not a valid escape and stays as 3 bytes, while "%00" becomes one byte. The decoded
// text is 10 + 11 + 1 + 11 = 33 bytes, so it needs 34 with the terminator and fails with 33.
const DecodedBytesRow kDecodedBytesRows[] = {
    {"nul_then_more", "a%00b", 4, "a\0b\0"s},
    {"bytes_behind_nul_need_room", "a%00b", 3, ""s},
    {"nul_only", "%00", 2, "\0\0"s},
    // Found by the fuzzer: the text behind "%00" counts against the size.
    {"nul_inside_long_text", "1111111111a\xc7" "a9?%E:a9?%0001818490163", 33, ""s},
    {"nul_inside_long_text_fits", "1111111111a\xc7" "a9?%E:a9?%0001818490163", 34,
     "1111111111a\xc7" "a9?%E:a9?\0" "01818490163\0"s},
};

INSTANTIATE_TEST_SUITE_P(text, UrlDecodeNulEscape, ::testing::ValuesIn(kDecodedBytesRows), text_test::RowName());

// Decoding undoes encoding for every byte value but NUL, in every position.
struct RoundTripRow {
  const char *name;
  std::string text;
  friend std::ostream &operator<<(std::ostream &os, const RoundTripRow &r) { return os << r.name; }
};

// Builds every byte value from 255 down to 1, each once. Leaving out 0 means c_str() sees the
// whole text.
std::string all_bytes() {
  std::string s;
  for (int c = 255; c >= 1; --c) s += static_cast<char>(c);
  return s;
}

class UrlRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(UrlRoundTrip, DecodeOfEncodeIsIdentity) {
  const std::string &text = GetParam().text;
  // Encoding turns each byte into at most 3, so 3n + 1 bytes always leave room for the text and
  // its NUL.
  std::string encoded(3 * text.size() + 1, '#');
  ASSERT_NE(url_encode(text.c_str(), &encoded[0], encoded.size()), nullptr);
  // Cuts the string at the encoded text's NUL so that encoded.size() + 1 below gives the decode
  // buffer exactly the room it needs.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  // Decoding never makes text longer, so the encoded length plus one byte for the NUL is enough.
  std::string decoded(encoded.size() + 1, '#');
  ASSERT_NE(url_decode(encoded.c_str(), &decoded[0], decoded.size()), nullptr);
  EXPECT_EQ(escaped(decoded.c_str()), escaped(text));
  // In place, too.
  ASSERT_NE(url_decode_in_place(&encoded[0]), nullptr);
  EXPECT_EQ(escaped(encoded.c_str()), escaped(text));
}

const RoundTripRow kRoundTripRows[] = {
    {"all_bytes", all_bytes()},
    {"percent_signs_and_hex", "%41%%zz%4"},
    {"plus_and_space", "a+b c"},
};

INSTANTIATE_TEST_SUITE_P(text, UrlRoundTrip, ::testing::ValuesIn(kRoundTripRows), text_test::RowName());

}  // namespace
