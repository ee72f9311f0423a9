// libFuzzer target of the string helpers.
//
// Input: byte 0 picks a buffer size, byte 1 a length limit n, byte 2 where
// the text splits into a first and a second part; the remaining bytes, with
// NUL bytes dropped, are the text. Checked:
// - url_decode(url_encode(x)) == x, into separate buffers and in place, and
//   url_encode into a small buffer fails exactly when the result does not fit;
// - url_decode of arbitrary text gives the bytes of a model decoder, into a
//   separate buffer and in place, and fails into a small buffer exactly when
//   those bytes and the NUL do not fit;
// - text_copy, text_copy_n, text_append and text_append_n always terminate,
//   return the wanted length, keep the fitting prefix and never write past
//   size (every buffer is a heap block of exactly size bytes);
// - text_remove_ws and the white-space trims leave no white space where they
//   should not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pic24/text.h"

namespace {

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

// A heap block of exactly n bytes, so that the sanitizer sees every byte
// written or read past its end.
struct Block {
  explicit Block(size_t n) : size(n), bytes(new char[n == 0 ? 1 : n]) {}
  Block(size_t n, const std::string &text) : Block(n) { std::memcpy(bytes.get(), text.data(), n); }
  char *data() { return bytes.get(); }
  size_t size;
  std::unique_ptr<char[]> bytes;
};

bool is_ws(char c) { return c != '\0' && std::strchr(" \f\n\r\t\v", c) != nullptr; }

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

size_t encoded_length(const std::string &text) {
  size_t n = 0;
  for (unsigned char c : text) n += unreserved(c) ? 1 : 3;
  return n;
}

int hex(char c) {
  const char *const digits = "0123456789abcdef0123456789ABCDEF";
  const char *const p = c != '\0' ? std::strchr(digits, c) : nullptr;
  return p ? static_cast<int>(p - digits) % 16 : -1;
}

std::string model_decode(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void check_url(const std::string &text, size_t small) {
  const size_t enc_len = encoded_length(text);
  Block enc(enc_len + 1);
  FUZZ_CHECK(url_encode(text.c_str(), enc.data(), enc.size) == enc.data());
  FUZZ_CHECK(std::strlen(enc.data()) == enc_len);

  Block dec(text.size() + 1);
  FUZZ_CHECK(url_decode(enc.data(), dec.data(), dec.size) == dec.data());
  FUZZ_CHECK(text == dec.data());
  FUZZ_CHECK(url_decode_in_place(enc.data()) == enc.data());
  FUZZ_CHECK(text == enc.data());

  Block tight(small);
  char *const r = url_encode(text.c_str(), tight.data(), small);
  FUZZ_CHECK((r != nullptr) == (small > 0 && enc_len + 1 <= small));

  // Decoding arbitrary text: the bytes of a plain model decoder (a "%00"
  // gives a NUL inside the result), the same in place, and into a small
  // buffer only when they and the NUL fit.
  const std::string model = model_decode(text);
  FUZZ_CHECK(model.size() <= text.size());
  Block any(text.size() + 1);
  FUZZ_CHECK(url_decode(text.c_str(), any.data(), any.size) == any.data());
  FUZZ_CHECK(std::memcmp(any.data(), model.c_str(), model.size() + 1) == 0);
  Block same(text.size() + 1, text);  // with the string's NUL
  FUZZ_CHECK(url_decode_in_place(same.data()) == same.data());
  FUZZ_CHECK(std::memcmp(same.data(), model.c_str(), model.size() + 1) == 0);
  Block tight_dec(small);
  char *const d = url_decode(text.c_str(), tight_dec.data(), small);
  FUZZ_CHECK((d != nullptr) == (small > 0 && model.size() + 1 <= small));
  if (d != nullptr) FUZZ_CHECK(std::memcmp(d, model.c_str(), model.size() + 1) == 0);
}

// dst must hold the wanted text cut to size - 1 bytes and its NUL.
void check_bounded(const Block &dst, size_t result, const std::string &wanted) {
  FUZZ_CHECK(result == wanted.size());
  const size_t kept = wanted.size() < dst.size - 1 ? wanted.size() : dst.size - 1;
  FUZZ_CHECK(std::memcmp(dst.bytes.get(), wanted.data(), kept) == 0);
  FUZZ_CHECK(dst.bytes[kept] == '\0');
}

void check_copy_append(const std::string &first, const std::string &second, size_t size, size_t n) {
  const std::string whole = first + second;
  if (size == 0) {
    char byte = 'x';
    FUZZ_CHECK(text_copy(&byte, 0, whole.c_str()) == TEXT_ERROR);
    FUZZ_CHECK(text_append(&byte, 0, whole.c_str()) == TEXT_ERROR);
    FUZZ_CHECK(byte == 'x');
    return;
  }
  {
    Block dst(size);
    check_bounded(dst, text_copy(dst.data(), size, whole.c_str()), whole);
  }
  {
    // Source without NUL, exactly as long as the text; n within it.
    const size_t limit = n < whole.size() ? n : whole.size();
    Block src(whole.size(), whole);
    Block dst(size);
    check_bounded(dst, text_copy_n(dst.data(), size, src.data(), limit), whole.substr(0, limit));
  }
  {
    Block dst(size);
    const size_t first_result = text_copy(dst.data(), size, first.c_str());
    const std::string held = first.substr(0, first_result < size ? first_result : size - 1);
    check_bounded(dst, text_append(dst.data(), size, second.c_str()), held + second);
  }
  {
    Block dst(size);
    text_copy(dst.data(), size, first.c_str());
    const std::string held(dst.data());
    const std::string part = second.substr(0, n);
    check_bounded(dst, text_append_n(dst.data(), size, second.c_str(), n), held + part);
  }
  {
    // No NUL within size bytes: refused, nothing written.
    Block dst(size);
    std::memset(dst.data(), 'z', size);
    FUZZ_CHECK(text_append(dst.data(), size, second.c_str()) == TEXT_ERROR);
    for (size_t i = 0; i < size; ++i) FUZZ_CHECK(dst.bytes[i] == 'z');
  }
}

void check_white_space(const std::string &text) {
  std::string expected;
  for (char c : text) {
    if (!is_ws(c)) expected += c;
  }
  Block roomy(text.size() + 1);
  FUZZ_CHECK(text_remove_ws(text.c_str(), roomy.data(), roomy.size) == roomy.data());
  FUZZ_CHECK(expected == roomy.data());
  // Into exactly enough room: trailing white space is then reached with only
  // the NUL's byte left, which the room rule refuses.
  Block exact(expected.size() + 1);
  char *const r = text_remove_ws(text.c_str(), exact.data(), exact.size);
  FUZZ_CHECK((r == nullptr) == (!text.empty() && is_ws(text.back())));
  if (r != nullptr) FUZZ_CHECK(expected == exact.data());

  Block trimmed(text.size() + 1);
  std::memcpy(trimmed.data(), text.c_str(), text.size() + 1);
  FUZZ_CHECK(text_trim_ws(trimmed.data()) == trimmed.data());
  const std::string t(trimmed.data());
  FUZZ_CHECK(t.empty() || (!is_ws(t.front()) && !is_ws(t.back())));
  FUZZ_CHECK(text.find(t) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const size_t buf_size = data[0] % 48;
  const size_t n = data[1] % 48;
  std::string text;
  for (size_t i = 3; i < size; ++i) {
    if (data[i] != 0) text += static_cast<char>(data[i]);
  }
  const size_t split = text.empty() ? 0 : data[2] % (text.size() + 1);

  check_url(text, buf_size);
  check_copy_append(text.substr(0, split), text.substr(split), buf_size, n);
  check_white_space(text);
  return 0;
}
