// kx_pic24_buzzer: plays the buzzer sequence given on the command line on the
// KX_PIC24, or silences it when there is none.
//
//   kx_pic24_buzzer [duration kind]... [param]
//
// Durations are in units of 25 ms (1 to 255), kinds 0 to 3; an odd last
// argument is the sequence's parameter byte (0 to 255). A number that does not
// fit its field (a duration above 65535, a negative number) is refused.
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "access_hint.h"
#include "kx_pic24/kx_pic24.h"

namespace {

constexpr int kMaxSteps = 128;
constexpr int kMaxArguments = 2 * kMaxSteps + 1;
constexpr unsigned kUnitMs = 25;
constexpr unsigned kMaxKind = 3;

uint16_t durations_ms[kMaxSteps];
uint32_t step_kinds[kMaxSteps];

// A duration in 25 ms units as milliseconds. Products beyond 16 bits stay at
// 65535, which the library refuses like every other duration out of range,
// instead of wrapping round to a duration it would play.
uint16_t to_ms(unsigned units) {
  const unsigned ms = units * kUnitMs;
  return static_cast<uint16_t>(ms > UINT16_MAX ? UINT16_MAX : ms);
}

// An unsigned decimal number as the scanf conversions read it (leading white
// space skipped, an optional sign, text after the digits ignored), but only
// when it lies within 0 to max: a negative number or one beyond the target's
// width is refused instead of wrapped round.
bool parse_unsigned(const char *text, unsigned max, unsigned *value) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  unsigned long long v = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
    v = v * 10 + static_cast<unsigned>(*text - '0');
    if (v > max) return false;
  }
  if (negative && v != 0) return false;
  *value = static_cast<unsigned>(v);
  return true;
}

// Fills the sequence from the arguments; 0, or 1 after printing the reason.
int parse(int count, char **arguments, kx_buzzer_sequence *sequence) {
  if (count == 1 || count > kMaxArguments) {
    fputs("Invalid number of arguments\n", stderr);
    return 1;
  }
  const int steps = count / 2;
  for (int i = 0; i < steps; ++i) {
    unsigned units = 0;
    unsigned kind = 0;
    if (!parse_unsigned(arguments[2 * i], UINT16_MAX, &units) || !parse_unsigned(arguments[2 * i + 1], kMaxKind, &kind)) {
      fputs("Invalid argument\n", stderr);
      return 1;
    }
    durations_ms[i] = to_ms(units);
    step_kinds[i] = kind;
  }
  unsigned param = 0;
  if (count % 2 == 1 && !parse_unsigned(arguments[count - 1], UINT8_MAX, &param)) {
    fputs("Invalid argument 2\n", stderr);
    return 1;
  }
  sequence->param_byte = static_cast<uint8_t>(param);
  sequence->count = static_cast<uint8_t>(steps);
  sequence->durations_ms = durations_ms;
  sequence->step_kinds = step_kinds;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  kx_buzzer_sequence sequence = {0, nullptr, nullptr, 0};
  if (parse(argc - 1, argv + 1, &sequence) != 0) return 1;

  if (kx_pic24_open() != PIC24_OK) {
    fprintf(stderr, "Failed to open KX_PIC24: %s\n", kx_pic24_last_error());
    access_hint::print("kx_pic24_buzzer", kx_pic24_last_error());
    return 1;
  }
  bool played = false;
  if (kx_pic24_enter_program_mode() != PIC24_OK)
    fprintf(stderr, "KX_PIC24 failed to switch to program mode: %s\n", kx_pic24_last_error());
  else if (kx_pic24_set_buzzer(&sequence) != PIC24_OK)
    fprintf(stderr, "KX_PIC24 failed to set buzzer: %s\n", kx_pic24_last_error());
  else
    played = true;
  if (kx_pic24_close() != PIC24_OK) {
    fprintf(stderr, "Failed to close KX_PIC24: %s\n", kx_pic24_last_error());
    return 1;
  }
  return played ? 0 : 1;
}
