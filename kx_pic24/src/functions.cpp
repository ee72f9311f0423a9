// LED and buzzer operations of the KX_PIC24. Every operation sends its
// request (the opcode alone), then its parameter message and, where it has
// one, a sequence message, each acknowledged; a retry sends all of them again.
#include "kx_link.h"

namespace kx {
namespace {

// The four positions as bits: 0x05 selects positions 1 and 4, and 0x10 is rejected.
constexpr uint8_t kLedMask = 0x0F;  // positions 1, 2, 4 and 8
constexpr unsigned kMaxLevel = 100;
constexpr unsigned kMaxBuzzerSteps = 128;
// A duration is rounded to 25 ms units, so 13 ms gives 13/25 + 0.5 = 1.02, or 1 unit, while 12 ms
// would give 0.
constexpr unsigned kMinBuzzerMs = 13;    // 1 unit of 25 ms, rounded
// 6387 ms gives 255.98, or 255 units; 6388 ms would give 256.02, which no longer fits in a byte.
constexpr unsigned kMaxBuzzerMs = 6387;  // 255 units
constexpr double kBuzzerUnitMs = 25.0;

pic24_status send_request(uint8_t opcode) { return Message<1>().put(opcode).send(); }

// Rounds to the nearest unit by truncating after adding 0.5: 40 ms gives 1.6 + 0.5 = 2.1, or 2
// units.
uint8_t buzzer_units(unsigned ms) { return static_cast<uint8_t>(ms / kBuzzerUnitMs + 0.5); }

}  // namespace

pic24_status kx_request_led_level(uint8_t mask, unsigned level) {
  if (pic24_status status = send_request(CMD_LED_LEVEL); status != PIC24_OK) return status;
  return Message<2>().put(mask).put(static_cast<uint8_t>(level)).send();
}

// Every check runs before the first byte is sent, so a rejected sequence never reaches the device.
// The parameter message holds the count and a zero byte, and count 0 ends there. Otherwise the
// sequence message holds count units, then count kinds, then param_byte: 2 * count + 1 bytes, at
// most 257, sent as frames of 126, 126 and 5 payload bytes.
pic24_status kx_request_buzzer(const kx_buzzer_sequence *sequence) {
  static const kx_buzzer_sequence kEmpty = {};
  const kx_buzzer_sequence &s = sequence ? *sequence : kEmpty;
  const unsigned count = s.count;
  uint8_t units[kMaxBuzzerSteps];
  uint8_t kinds[kMaxBuzzerSteps];
  if (count > 0) {
    if (!s.durations_ms || !s.step_kinds) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
    // count is a byte, so values 129 to 255 can arrive and are refused here.
    if (count > kMaxBuzzerSteps) return fail(PIC24_ERR_INVALID_ARG, "buzzer sequence too short or too long");
    for (unsigned i = 0; i < count; ++i) {
      const unsigned ms = s.durations_ms[i];
      if (ms < kMinBuzzerMs || ms > kMaxBuzzerMs) return fail(PIC24_ERR_INVALID_ARG, "buzzer duration of 0 not allowed");
      units[i] = buzzer_units(ms);
    }
    for (unsigned i = 0; i < count; ++i) {
      // Only the low 8 bits are kept before the check, so a kind of 0x103 passes as 3 and 0x104
      // fails as 4.
      kinds[i] = static_cast<uint8_t>(s.step_kinds[i]);
      if (kinds[i] > 3) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
    }
  }
  if (pic24_status status = send_request(CMD_BUZZER); status != PIC24_OK) return status;
  if (pic24_status status = Message<2>().put(static_cast<uint8_t>(count)).put(0).send(); status != PIC24_OK || count == 0)
    return status;
  return Message<2 * kMaxBuzzerSteps + 1>().put(units, count).put(kinds, count).put(s.param_byte).send();
}

}  // namespace kx

using namespace kx;

namespace {

pic24_status set_led_level(bool blocking, uint8_t mask, unsigned level) {
  if (mask == 0 || (mask & ~kLedMask) != 0) return fail(PIC24_ERR_LED_SET, "Invalid LED set");
  if (level > kMaxLevel) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  // The arguments are checked before the lock is taken, so a bad call neither waits nor touches
  // the bus; the cast of level in kx_request_led_level relies on this check.
  return kx_run_serialized(blocking, [mask, level] { return kx_request_led_level(mask, level); });
}

pic24_status set_buzzer(bool blocking, const kx_buzzer_sequence *sequence) {
  // The sequence is read inside the locked transaction, once for each attempt, so the caller's
  // arrays must stay valid until the call returns.
  return kx_run_serialized(blocking, [sequence] { return kx_request_buzzer(sequence); });
}

}  // namespace

extern "C" {
pic24_status kx_pic24_set_led_level(uint8_t mask, unsigned level) { return set_led_level(true, mask, level); }
pic24_status kx_pic24_try_set_led_level(uint8_t mask, unsigned level) { return set_led_level(false, mask, level); }
pic24_status kx_pic24_set_buzzer(const kx_buzzer_sequence *sequence) { return set_buzzer(true, sequence); }
pic24_status kx_pic24_try_set_buzzer(const kx_buzzer_sequence *sequence) { return set_buzzer(false, sequence); }
}
