// String helpers: bounded copy and append, URL coding, case changes,
// reversal, space replacement, trimming and the digit test.
//
// Everything works on bytes with the ASCII character classes of the "C"
// locale; nothing here consults the process locale.
#include "pic24/text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

using Byte = unsigned char;

constexpr char kWhiteSpace[] = " \f\n\r\t\v";
constexpr char kSpace[] = " ";
constexpr char kHexDigits[] = "0123456789abcdef";

// ---- Character classes ------------------------------------------------------

constexpr bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(Byte c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(Byte c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(Byte c) { return is_upper(c) || is_lower(c); }

constexpr char to_upper(char c) {
  return is_lower(static_cast<Byte>(c)) ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char to_lower(char c) {
  return is_upper(static_cast<Byte>(c)) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Value of a hex digit of either case, or -1.
constexpr int hex_value(Byte c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Entry c is c for the bytes that URL encoding passes through unchanged
// (ASCII letters and digits, '-', '.', '_', '~'), 0 for every other byte.
constexpr std::array<Byte, 256> make_url_unreserved() {
  std::array<Byte, 256> table{};
  for (unsigned c = 0; c < table.size(); ++c) {
    const Byte b = static_cast<Byte>(c);
    const bool keep = is_alpha(b) || is_digit(b) || b == '-' || b == '.' || b == '_' || b == '~';
    table[c] = keep ? b : 0;
  }
  return table;
}
constexpr std::array<Byte, 256> url_unreserved = make_url_unreserved();

static_assert(url_unreserved['a'] == 'a' && url_unreserved['Z'] == 'Z' && url_unreserved['7'] == '7');
static_assert(url_unreserved['~'] == '~' && url_unreserved[' '] == 0 && url_unreserved['%'] == 0);
static_assert(url_unreserved[0x80] == 0 && url_unreserved[0xFF] == 0 && url_unreserved[0] == 0);

// ---- Buffer helpers -----------------------------------------------------------

std::uintptr_t address(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

// True when [a, a + a_len) and [b, b + b_len) share a byte.
bool ranges_overlap(const void *a, size_t a_len, const void *b, size_t b_len) {
  return a_len > 0 && b_len > 0 && address(a) < address(b) + b_len && address(b) < address(a) + a_len;
}

// True when dst starts inside the source text after src: a front-to-back pass
// that writes no more than it reads would overwrite bytes it has yet to read.
bool starts_inside_after(const char *dst, const char *src, size_t src_bytes) {
  return address(dst) > address(src) && address(dst) < address(src) + src_bytes;
}

// The common checks of the same-length transformations: both pointers given,
// src and its NUL fit into size, and the two ranges of that length are either
// the same or apart. Returns the length of src, or TEXT_ERROR.
size_t checked_same_length(const char *src, const char *dst, size_t size) {
  if (!src || !dst) return TEXT_ERROR;
  const size_t len = std::strlen(src);
  if (size < len + 1) return TEXT_ERROR;
  if (src != dst && ranges_overlap(src, len + 1, dst, len + 1)) return TEXT_ERROR;
  return len;
}

// Copies src into dst byte by byte through map and terminates, after the
// checks of checked_same_length.
template <typename Map>
char *map_copy(const char *src, char *dst, size_t size, Map map) {
  const size_t len = checked_same_length(src, dst, size);
  if (len == TEXT_ERROR) return nullptr;
  for (size_t i = 0; i < len; ++i) dst[i] = map(src[i]);
  dst[len] = '\0';
  return dst;
}

// Copies as much of the first src_len bytes of src as fits behind the
// dst_len bytes already in dst and terminates. Returns the wanted length.
size_t put_bounded(char *dst, size_t size, size_t dst_len, const char *src, size_t src_len) {
  const size_t room = size - 1 - dst_len;
  const size_t count = src_len < room ? src_len : room;
  std::memmove(dst + dst_len, src, count);
  dst[dst_len + count] = '\0';
  return dst_len + src_len;
}

size_t append_bounded(char *dst, size_t size, const char *src, size_t src_len) {
  const size_t dst_len = strnlen(dst, size);
  if (dst_len == size) return TEXT_ERROR;  // no NUL within size bytes
  return put_bounded(dst, size, dst_len, src, src_len);
}

bool in_set(char c, const char *set) { return c != '\0' && std::strchr(set, c) != nullptr; }

}  // namespace

// ---- Bounded copy and append ----------------------------------------------------

size_t text_copy(char *dst, size_t size, const char *src) {
  if (!dst || !src || size == 0) return TEXT_ERROR;
  return put_bounded(dst, size, 0, src, std::strlen(src));
}

size_t text_copy_n(char *dst, size_t size, const char *src, size_t n) {
  if (!dst || !src || size == 0) return TEXT_ERROR;
  return put_bounded(dst, size, 0, src, strnlen(src, n));
}

size_t text_append(char *dst, size_t size, const char *src) {
  if (!dst || !src || size == 0) return TEXT_ERROR;
  return append_bounded(dst, size, src, std::strlen(src));
}

size_t text_append_n(char *dst, size_t size, const char *src, size_t n) {
  if (!dst || !src || size == 0) return TEXT_ERROR;
  return append_bounded(dst, size, src, strnlen(src, n));
}

// ---- Digit test ---------------------------------------------------------------------

int text_is_digits(const char *str, size_t max) {
  if (!str || str[0] == '\0' || max == 0) return 0;
  for (size_t i = 0; i < max && str[i] != '\0'; ++i) {
    if (!is_digit(static_cast<Byte>(str[i]))) return 0;
  }
  return 1;
}

// ---- URL encoding ---------------------------------------------------------------------

char *url_encode(const char *src, char *dst, size_t size) {
  if (!src || !dst || size == 0) return nullptr;
  // Measure first: each byte needs 1 or 3 bytes of output, plus the NUL.
  // Stopping as soon as it exceeds size is the room rule of one plain byte
  // and the NUL, or one escape and the NUL, left before each input byte.
  size_t len = 0;
  size_t needed = 1;
  for (; src[len] != '\0'; ++len) {
    needed += url_unreserved[static_cast<Byte>(src[len])] ? 1 : 3;
    if (needed > size) return nullptr;
  }
  if (ranges_overlap(src, len + 1, dst, needed)) return nullptr;
  char *out = dst;
  for (size_t i = 0; i < len; ++i) {
    const Byte c = static_cast<Byte>(src[i]);
    if (url_unreserved[c]) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = '%';
      *out++ = kHexDigits[c >> 4];
      *out++ = kHexDigits[c & 0x0F];
    }
  }
  *out = '\0';
  return dst;
}

char *url_decode(const char *src, char *dst, size_t size) {
  if (!src || !dst || size == 0) return nullptr;
  if (starts_inside_after(dst, src, std::strlen(src) + 1)) return nullptr;
  size_t in = 0;
  size_t out = 0;
  while (src[in] != '\0') {
    if (size - out < 2) return nullptr;  // no room for a byte and the NUL
    const int high = src[in] == '%' ? hex_value(static_cast<Byte>(src[in + 1])) : -1;
    const int low = high >= 0 ? hex_value(static_cast<Byte>(src[in + 2])) : -1;
    if (low >= 0) {
      dst[out++] = static_cast<char>(high << 4 | low);
      in += 3;
    } else {
      dst[out++] = src[in++];
    }
  }
  dst[out] = '\0';
  return dst;
}

char *url_decode_in_place(char *str) {
  if (!str) return nullptr;
  return url_decode(str, str, std::strlen(str) + 1);
}

// ---- Case, reversal, space replacement ----------------------------------------------------

char *text_to_upper(const char *src, char *dst, size_t size) {
  return map_copy(src, dst, size, to_upper);
}

char *text_to_lower(const char *src, char *dst, size_t size) {
  return map_copy(src, dst, size, to_lower);
}

char *text_to_upper_in_place(char *str) {
  if (!str) return nullptr;
  return text_to_upper(str, str, std::strlen(str) + 1);
}

char *text_to_lower_in_place(char *str) {
  if (!str) return nullptr;
  return text_to_lower(str, str, std::strlen(str) + 1);
}

char *text_reverse_in_place(char *str) {
  if (!str) return nullptr;
  size_t len = std::strlen(str);
  for (size_t i = 0; i + 1 < len; ++i, --len) {
    const char c = str[i];
    str[i] = str[len - 1];
    str[len - 1] = c;
  }
  return str;
}

char *text_reverse(const char *src, char *dst, size_t size) {
  const size_t len = checked_same_length(src, dst, size);
  if (len == TEXT_ERROR) return nullptr;
  if (src == dst) return text_reverse_in_place(dst);
  for (size_t i = 0; i < len; ++i) dst[i] = src[len - 1 - i];
  dst[len] = '\0';
  return dst;
}

char *text_replace_spaces(const char *src, char *dst, size_t size, char ch) {
  if (ch == '\0') return nullptr;
  return map_copy(src, dst, size, [ch](char c) { return c == ' ' ? ch : c; });
}

char *text_replace_spaces_in_place(char *str, char ch) {
  if (!str) return nullptr;
  return text_replace_spaces(str, str, std::strlen(str) + 1, ch);
}

// ---- Trimming ----------------------------------------------------------------------------

char *text_trim_left(char *str, const char *set) {
  if (!str || !set) return nullptr;
  size_t skip = 0;
  while (in_set(str[skip], set)) ++skip;
  if (skip > 0) std::memmove(str, str + skip, std::strlen(str + skip) + 1);
  return str;
}

char *text_trim_right(char *str, const char *set) {
  if (!str || !set) return nullptr;
  for (size_t len = std::strlen(str); len > 0 && in_set(str[len - 1], set); --len) {
    str[len - 1] = '\0';
  }
  return str;
}

char *text_trim(char *str, const char *set) {
  return text_trim_left(text_trim_right(str, set), set);
}

char *text_trim_left_spaces(char *str) { return text_trim_left(str, kSpace); }
char *text_trim_right_spaces(char *str) { return text_trim_right(str, kSpace); }
char *text_trim_spaces(char *str) { return text_trim(str, kSpace); }

char *text_trim_left_ws(char *str) { return text_trim_left(str, kWhiteSpace); }
char *text_trim_right_ws(char *str) { return text_trim_right(str, kWhiteSpace); }
char *text_trim_ws(char *str) { return text_trim(str, kWhiteSpace); }

char *text_remove_ws(const char *src, char *dst, size_t size) {
  if (!src || !dst || size == 0) return nullptr;
  if (starts_inside_after(dst, src, std::strlen(src) + 1)) return nullptr;
  size_t out = 0;
  for (size_t in = 0; src[in] != '\0'; ++in) {
    if (size - out < 2) return nullptr;  // a byte reached with only the NUL's room left
    if (!in_set(src[in], kWhiteSpace)) dst[out++] = src[in];
  }
  dst[out] = '\0';
  return dst;
}
