// LED sets: steady colours, blinking sequences, two-colour patterns and the
// level of several sets at once.
#include <algorithm>
#include <iterator>

#include "message.h"

namespace {

// LED parameter frames get 200 ms to be acknowledged, while the opcode frame and the level message
// use kAckTimeoutUs (5 ms).
constexpr long kLedAckTimeoutUs = 200000;
// This bounds the steps message: 4 header bytes plus 5 bytes per step (a 16-bit duration and three
// colour bytes), which is 644 bytes for 128 steps.
constexpr unsigned kMaxSteps = 128;
constexpr uint8_t kMaxSyncLedSingleColour = 3;
constexpr unsigned kMaxLevel = 100;
// The mask bits are the set numbers 1, 2 and 4, so 7 selects all three sets.
constexpr int kAllLedSets = 1 | 2 | 4;
constexpr int kQrvLedSets = 1;

// The LED sets, the index the device knows each by (sent first in every
// parameter message), and whether QRV boards have it. Set 4 shows one colour
// only.
struct LedSet {
  int number;
  uint8_t index;
  bool on_qrv;
  bool single_colour;
};
constexpr LedSet led_set_index[] = {{1, 0, true, false}, {2, 1, false, false}, {4, 2, false, true}};

// On a QRV board only set 1 is found. Any other number there, or an unknown number on any board,
// gives nullptr, which set_leds reports as PIC24_ERR_LED_SET.
const LedSet *find_led_set(int number) {
  const bool qrv = qrv_board();
  for (const LedSet &set : led_set_index)
    if (set.number == number && (set.on_qrv || !qrv)) return &set;
  return nullptr;
}

// A colour as the LED set shows it: a single-colour set gets the largest
// component in all three places.
template <size_t N>
void put_color(Message<N> &message, const led_color &color, bool single_colour) {
  if (single_colour) {
    // A colour of (10, 200, 30) is sent as 200, 200, 200.
    const uint8_t top = std::max({color.c0, color.c1, color.c2});
    message.put(top).put(top).put(top);
  } else {
    message.put(color.c0).put(color.c1).put(color.c2);
  }
}

pic24_status request_led_color(uint8_t opcode, const LedSet &set, const void *data) {
  const auto &color = *static_cast<const led_color *>(data);
  Message<4> parameters;
  parameters.put(set.index);
  put_color(parameters, color, set.single_colour);
  // The opcode goes as its own frame first, and the parameters follow only after it is
  // acknowledged.
  if (pic24_status status = send_opcode(opcode); status != PIC24_OK) return status;
  return parameters.send(kLedAckTimeoutUs);
}

pic24_status request_led_sequence(uint8_t opcode, const LedSet &set, const void *data) {
  const auto &sequence = *static_cast<const led_sequence *>(data);
  if (set.single_colour && sequence.sync_led > kMaxSyncLedSingleColour)
    return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  // count is limited to 1..128 so that the steps fit the buffer sized by kMaxSteps.
  if (sequence.count == 0 || sequence.count > kMaxSteps)
    return fail(PIC24_ERR_INVALID_ARG, "blinking sequence too short or too long");
  if (!sequence.durations || !sequence.colors) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  Message<4 + 5 * kMaxSteps> steps;
  steps.put_le16(sequence.param_word).put(sequence.param_byte).put(sequence.sync_led);
  // All durations are written first and then all colours; the two are not interleaved per step.
  for (unsigned i = 0; i < sequence.count; ++i) steps.put_le16(sequence.durations[i]);
  for (unsigned i = 0; i < sequence.count; ++i) put_color(steps, sequence.colors[i], set.single_colour);
  if (pic24_status status = send_opcode(opcode); status != PIC24_OK) return status;
  // The set index and step count go in a 2-byte frame between the opcode and the steps.
  if (pic24_status status = Message<2>().put(set.index).put(sequence.count).send(kLedAckTimeoutUs);
      status != PIC24_OK)
    return status;
  return steps.send(kLedAckTimeoutUs);
}

pic24_status request_led_two_color(uint8_t opcode, const LedSet &set, const void *data) {
  const auto &pattern = *static_cast<const led_pattern *>(data);
  if (set.single_colour && pattern.sync_led > kMaxSyncLedSingleColour)
    return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  // 1 index + 2 word + 1 byte + 1 sync LED + 2 word + 3 + 3 colour bytes = 13.
  Message<13> parameters;
  parameters.put(set.index).put_le16(pattern.param_word).put(pattern.param_byte).put(pattern.sync_led);
  parameters.put_le16(pattern.param_word2);
  put_color(parameters, pattern.color_a, set.single_colour);
  put_color(parameters, pattern.color_b, set.single_colour);
  if (pic24_status status = send_opcode(opcode); status != PIC24_OK) return status;
  return parameters.send(kLedAckTimeoutUs);
}

// The modes of an LED set, by their value: the request and its transaction.
struct LedMode {
  uint8_t opcode;
  pic24_status (*request)(uint8_t opcode, const LedSet &set, const void *data);
};
constexpr LedMode kLedModes[] = {
    {CMD_LED_COLOR, request_led_color},
    {CMD_LED_SEQUENCE, request_led_sequence},
    {CMD_LED_TWO_COLOR, request_led_two_color},
};
// Because of this check, a mode value indexes its row in kLedModes directly.
static_assert(std::size(kLedModes) == PIC24_LED_TWO_COLOR + 1, "one row per mode, in the order of their values");

pic24_status set_leds(bool blocking, int number, int mode, const void *data) {
  const LedSet *set = find_led_set(number);
  if (!set) return fail(PIC24_ERR_LED_SET, "invalid LED set");
  if (!data) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  // An out-of-range mode returns a status without writing any error text.
  if (mode < 0 || static_cast<size_t>(mode) >= std::size(kLedModes)) return PIC24_ERR_UNSUPPORTED;
  const LedMode &row = kLedModes[mode];
  // set and data are captured by reference, and the lambda may run once per retry attempt.
  return run_serialized(blocking, [&] { return row.request(row.opcode, *set, data); });
}

pic24_status request_led_level(int mask, unsigned level) {
  if (pic24_status status = send_opcode(CMD_LED_LEVEL); status != PIC24_OK) return status;
  // Both values fit a byte after set_led_level's checks, because mask is at most 7 and level at
  // most 100.
  return Message<2>().put(static_cast<uint8_t>(mask)).put(static_cast<uint8_t>(level)).send(kAckTimeoutUs);
}

pic24_status set_led_level(bool blocking, int mask, unsigned level) {
  // A mask of 0 or one with a bit outside 1|2|4 (for example 8) is rejected; 3 is accepted.
  if (mask == 0 || (mask & ~kAllLedSets) != 0) return fail(PIC24_ERR_LED_SET, "Invalid LED set");
  // On QRV boards the valid mask is replaced by set 1 alone, the only set those boards have.
  if (qrv_board()) mask = kQrvLedSets;
  if (level > kMaxLevel) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  return run_serialized(blocking, [=] { return request_led_level(mask, level); });
}

}  // namespace

extern "C" {
pic24_status pic24_set_leds(int led_set, int mode, const void *data) { return set_leds(true, led_set, mode, data); }
pic24_status pic24_try_set_leds(int led_set, int mode, const void *data) {
  return set_leds(false, led_set, mode, data);
}
pic24_status pic24_set_led_level(int mask, unsigned level) { return set_led_level(true, mask, level); }
pic24_status pic24_try_set_led_level(int mask, unsigned level) { return set_led_level(false, mask, level); }
}
