// kx_pic24_buzzer: plays the buzzer sequence given on the command line on the
// KX_PIC24, or silences it when there is none.
//
//   kx_pic24_buzzer [duration kind]... [param]
//
// Durations are in units of 25 ms (1 to 255), kinds 0 to 3; an odd last
// argument is the sequence's parameter byte.
#include <cstdint>
#include <cstdio>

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
uint16_t to_ms(unsigned short units) {
  const unsigned ms = units * kUnitMs;
  return static_cast<uint16_t>(ms > UINT16_MAX ? UINT16_MAX : ms);
}

// Fills the sequence from the arguments; 0, or 1 after printing the reason.
int parse(int count, char **arguments, kx_buzzer_sequence *sequence) {
  if (count == 1 || count > kMaxArguments) {
    fputs("Invalid number of arguments\n", stderr);
    return 1;
  }
  const int steps = count / 2;
  for (int i = 0; i < steps; ++i) {
    unsigned short units = 0;
    unsigned kind = 0;
    if (sscanf(arguments[2 * i], "%hu", &units) != 1 || sscanf(arguments[2 * i + 1], "%u", &kind) != 1 ||
        kind > kMaxKind) {
      fputs("Invalid argument\n", stderr);
      return 1;
    }
    durations_ms[i] = to_ms(units);
    step_kinds[i] = kind;
  }
  if (count % 2 == 1 && sscanf(arguments[count - 1], "%hhu", &sequence->param_byte) != 1) {
    fputs("Invalid argument 2\n", stderr);
    return 1;
  }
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
