// LED operations of the KX_PIC24: steady colour, blinking sequence and
// two-colour pattern for one of the four positions, chosen by mode through a
// table. Position 4 shows one colour only: every colour sent for it becomes
// three copies of its largest component.
#include <algorithm>

#include "kx_link.h"

namespace kx {
namespace {

// Colours for this position are sent as three equal bytes, so (10, 200, 30) goes out as 200, 200,
// 200.
constexpr unsigned kSingleColourPosition = 4;
// The step count travels as one byte, and 128 fits in it. The step buffer is sized from this
// limit: 4 + 5 × 128 = 644 bytes.
constexpr unsigned kMaxSequenceSteps = 128;
constexpr size_t kSequenceHeader = 4;  // param_word (2), param_byte, sync_led
constexpr size_t kStepBytes = 5;       // duration (2), colour (3)

// Accepts only the single-bit values 1, 2, 4 and 8. Zero, 3 and any other combination are
// rejected.
bool led_position(unsigned value) { return value == 1 || value == 2 || value == 4 || value == 8; }

pic24_status send_request(uint8_t opcode) { return Message<1>().put(opcode).send(); }

// Appends the colour as the position shows it.
template <size_t N>
void put_color(Message<N> &message, unsigned led, const led_color &color) {
  if (led == kSingleColourPosition) {
    const uint8_t level = std::max({color.c0, color.c1, color.c2});
    message.put(level).put(level).put(level);
  } else {
    message.put(color.c0).put(color.c1).put(color.c2);
  }
}

// The synchronization LED: none, or another of the four positions.
pic24_status check_sync_led(unsigned sync_led, unsigned led) {
  // Zero is accepted as "no synchronization". Otherwise the value must be another valid position:
  // with led 2, a sync_led of 2 or 3 is refused.
  if (sync_led != 0 && (!led_position(sync_led) || sync_led == led))
    return fail(PIC24_ERR_INVALID_ARG, "invalid synchronization LED argument");
  return PIC24_OK;
}

}  // namespace

// The position itself is not checked here; set_leds checks it first. The opcode goes out as its
// own message and the four parameter bytes follow in a second one. If the opcode fails, the
// parameters are never sent.
pic24_status kx_request_led_color(unsigned led, const led_color &color) {
  Message<4> parameters;
  put_color(parameters.put(static_cast<uint8_t>(led)), led, color);
  if (pic24_status status = send_request(CMD_LED_COLOR); status != PIC24_OK) return status;
  return parameters.send();
}

pic24_status kx_request_led_sequence(unsigned led, const led_sequence &sequence) {
  // All checks run before anything is sent, so invalid input leaves the device untouched.
  if (pic24_status status = check_sync_led(sequence.sync_led, led); status != PIC24_OK) return status;
  const unsigned count = sequence.count;
  if (count == 0 || count > kMaxSequenceSteps)
    return fail(PIC24_ERR_INVALID_ARG, "blinking sequence too short or too long");
  if (!sequence.durations || !sequence.colors)
    return fail(PIC24_ERR_INVALID_ARG, "invalid NULL pointer in blinking sequence data");
  // Only the header and 5 × count bytes are filled. For count 3 that is 4 + 6 duration bytes + 9
  // colour bytes = 19 bytes.
  Message<kSequenceHeader + kStepBytes * kMaxSequenceSteps> steps;
  steps.put_le16(sequence.param_word).put(sequence.param_byte).put(sequence.sync_led);
  // All durations come first and then all colours; steps are not interleaved.
  for (unsigned i = 0; i < count; ++i) steps.put_le16(sequence.durations[i]);
  for (unsigned i = 0; i < count; ++i) put_color(steps, led, sequence.colors[i]);

  if (pic24_status status = send_request(CMD_LED_SEQUENCE); status != PIC24_OK) return status;
  // The second of the three messages carries the position and the step count. The steps follow in
  // the third.
  if (pic24_status status = Message<2>().put(static_cast<uint8_t>(led)).put(static_cast<uint8_t>(count)).send();
      status != PIC24_OK)
    return status;
  return steps.send();
}

pic24_status kx_request_led_two_color(unsigned led, const led_pattern &pattern) {
  if (pic24_status status = check_sync_led(pattern.sync_led, led); status != PIC24_OK) return status;
  // The 13 bytes are: position 1, param_word 2, param_byte 1, sync_led 1, param_word2 2, and two
  // colours of 3 bytes each.
  Message<13> parameters;
  parameters.put(static_cast<uint8_t>(led)).put_le16(pattern.param_word).put(pattern.param_byte);
  parameters.put(pattern.sync_led).put_le16(pattern.param_word2);
  put_color(parameters, led, pattern.color_a);
  put_color(parameters, led, pattern.color_b);
  if (pic24_status status = send_request(CMD_LED_TWO_COLOR); status != PIC24_OK) return status;
  return parameters.send();
}

}  // namespace kx

using namespace kx;

namespace {

// The LED modes: the record each takes and the transaction that sends it.
struct LedMode {
  int mode;
  pic24_status (*transaction)(unsigned led, const void *data);
};
// The captureless lambdas convert to plain function pointers. Each one casts data to the record
// type of its mode, so the caller must pass the record that matches the mode.
constexpr LedMode kLedModes[] = {
    {PIC24_LED_COLOR,
     [](unsigned led, const void *data) { return kx_request_led_color(led, *static_cast<const led_color *>(data)); }},
    {PIC24_LED_SEQUENCE,
     [](unsigned led, const void *data) {
       return kx_request_led_sequence(led, *static_cast<const led_sequence *>(data));
     }},
    {PIC24_LED_TWO_COLOR,
     [](unsigned led, const void *data) {
       return kx_request_led_two_color(led, *static_cast<const led_pattern *>(data));
     }},
};

pic24_status set_leds(bool blocking, int led, int mode, const void *data) {
  // An invalid position is reported before a NULL record is.
  if (led < 0 || !led_position(static_cast<unsigned>(led))) return fail(PIC24_ERR_LED_SET, "invalid LED set");
  if (!data) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  const auto row = std::find_if(std::begin(kLedModes), std::end(kLedModes), [mode](const LedMode &m) { return m.mode == mode; });
  // An unknown mode returns without setting any error text.
  if (row == std::end(kLedModes)) return PIC24_ERR_UNSUPPORTED;
  const unsigned position = static_cast<unsigned>(led);
  // The record is read only inside the transaction handed to kx_run_serialized, together with the
  // matched row and the position.
  return kx_run_serialized(blocking, [row, position, data] { return row->transaction(position, data); });
}

}  // namespace

extern "C" {
pic24_status kx_pic24_set_leds(int led, int mode, const void *data) { return set_leds(true, led, mode, data); }
// Same as kx_pic24_set_leds, but passes false as the blocking flag to kx_run_serialized.
pic24_status kx_pic24_try_set_leds(int led, int mode, const void *data) { return set_leds(false, led, mode, data); }
}
