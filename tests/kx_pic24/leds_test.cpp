// LEDs of the KX_PIC24: positions, the synchronization LED rule, the single
// colour of position 4 and the exact messages on the wire.
#include <functional>

#include "kx_fixture.h"

using namespace kx;
using simtest::Bytes;

namespace {

// Copies the payload, adds two bytes of room and lets frame_seal fill them, giving the hex text
// the transcript shows; {CMD_LED_COLOR} becomes a three-byte frame.
std::string sealed(const Bytes &payload) {
  Bytes frame(payload);
  frame.resize(frame.size() + 2);
  pic24::frame_seal(frame.data(), frame.size());
  return test_support::hex(frame);
}

// Distinct channel values make each byte's place visible on the wire as 0A C8 1E.
const led_color kColour = {10, 200, 30};

}  // namespace

using KxLedsTest = KxOpenTest;

// The rows fix the order of checks. A bad position wins even with a bad mode and no data. Missing
// data comes next. The mode is checked last, and its refusal returns PIC24_ERR_UNSUPPORTED without
// writing any text.
TEST_F(KxLedsTest, ChecksPositionThenDataThenMode) {
  struct Case {
    int led;
    int mode;
    const void *data;
    pic24_status status;
    const char *text;
  };
  const Case cases[] = {
      {3, 9, nullptr, PIC24_ERR_LED_SET, "invalid LED set"},
      {0, PIC24_LED_COLOR, &kColour, PIC24_ERR_LED_SET, "invalid LED set"},
      {16, PIC24_LED_COLOR, &kColour, PIC24_ERR_LED_SET, "invalid LED set"},
      {-8, PIC24_LED_COLOR, &kColour, PIC24_ERR_LED_SET, "invalid LED set"},
      {1, 9, nullptr, PIC24_ERR_INVALID_ARG, "invalid argument"},
      {1, 3, &kColour, PIC24_ERR_UNSUPPORTED, "before"},
      {1, -1, &kColour, PIC24_ERR_UNSUPPORTED, "before"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.led << " " << c.mode);
    // Preset so that a check which writes no text shows up as the text staying "before".
    kx_set_error("before");
    EXPECT_EQ(kx_pic24_set_leds(c.led, c.mode, c.data), c.status);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
    EXPECT_EQ(kx_pic24_try_set_leds(c.led, c.mode, c.data), c.status);
  }
  EXPECT_TRUE(board().transcript().empty());
}

TEST_F(KxLedsTest, SteadyColourSendsThePositionItselfAndOneColourOnPosition4) {
  struct Case {
    int led;
    const char *parameters;
  };
  // Each parameter frame is the position then three colour bytes; position 4 sends the largest
  // channel, 200, for all three.
  const Case cases[] = {{1, "01 0A C8 1E"}, {2, "02 0A C8 1E"}, {4, "04 C8 C8 C8"}, {8, "08 0A C8 1E"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.led);
    board().clear_transcript();
    EXPECT_EQ(kx_pic24_set_leds(c.led, PIC24_LED_COLOR, &kColour), PIC24_OK) << kx_pic24_last_error();
    const std::string parameters = sealed(simtest::from_hex(c.parameters));
    EXPECT_EQ(sent(), (std::vector<std::string>{sealed({CMD_LED_COLOR}), parameters}));
  }
}

TEST_F(KxLedsTest, SequenceMessagesAndTheirChecks) {
  const uint16_t durations[] = {0x0102, 500};
  const led_color colours[] = {{1, 2, 3}, {4, 9, 6}};
  // Sent low byte first as 34 12, then 7, then the sync LED 8, then each duration low byte first
  // (500 = 0x01F4 as F4 01), then each colour; the frame before holds the position and the step
  // count.
  led_sequence sequence = {0x1234, 7, 2, durations, colours, 8};
  EXPECT_EQ(kx_pic24_set_leds(2, PIC24_LED_SEQUENCE, &sequence), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{sealed({CMD_LED_SEQUENCE}), sealed({2, 2}),
                                              sealed({0x34, 0x12, 7, 8, 0x02, 0x01, 0xF4, 0x01, 1, 2, 3, 4, 9, 6})}));
  board().clear_transcript();
  sequence.sync_led = 0;
  EXPECT_EQ(kx_pic24_set_leds(4, PIC24_LED_SEQUENCE, &sequence), PIC24_OK) << kx_pic24_last_error();
  // At position 4 each colour becomes its largest channel three times: {1, 2, 3} gives 3 3 3 and
  // {4, 9, 6} gives 9 9 9.
  EXPECT_EQ(sent().back(), sealed({0x34, 0x12, 7, 0, 0x02, 0x01, 0xF4, 0x01, 3, 3, 3, 9, 9, 9}));

  struct Case {
    const char *what;
    int led;
    led_sequence sequence;
    const char *text;
  };
  // The zero-step rows with a bad sync LED fail on the sync LED, so that check comes before the
  // length check; null pointers are reported only once the step count passes.
  const Case cases[] = {
      {"sync LED is the position itself", 2, {0, 0, 0, nullptr, nullptr, 2}, "invalid synchronization LED argument"},
      {"sync LED no position", 2, {0, 0, 0, nullptr, nullptr, 3}, "invalid synchronization LED argument"},
      {"no steps", 2, {0, 0, 0, nullptr, nullptr, 8}, "blinking sequence too short or too long"},
      {"129 steps", 2, {0, 0, 129, durations, colours, 0}, "blinking sequence too short or too long"},
      {"null durations", 1, {0, 0, 2, nullptr, colours, 0}, "invalid NULL pointer in blinking sequence data"},
      {"null colours", 1, {0, 0, 2, durations, nullptr, 0}, "invalid NULL pointer in blinking sequence data"},
  };
  board().clear_transcript();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kx_pic24_set_leds(c.led, PIC24_LED_SEQUENCE, &c.sequence), PIC24_ERR_INVALID_ARG);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
  }
  EXPECT_TRUE(board().transcript().empty()) << "refused before the request; no second attempt";
}

TEST_F(KxLedsTest, LongestSequenceGoesAsSixFrames) {
  uint16_t durations[128];
  led_color colours[128];
  for (unsigned i = 0; i < 128; ++i) {
    durations[i] = static_cast<uint16_t>(i);
    colours[i] = {static_cast<uint8_t>(i), 0, 0};
  }
  const led_sequence sequence = {0, 0, 128, durations, colours, 0};
  EXPECT_EQ(kx_pic24_set_leds(1, PIC24_LED_SEQUENCE, &sequence), PIC24_OK) << kx_pic24_last_error();
  std::vector<size_t> sizes;
  // Hex text spends three characters per byte less one for the missing trailing space, so (length
  // + 1) / 3 is the byte count.
  for (const auto &frame : sent()) sizes.push_back((frame.size() + 1) / 3);
  // After the 3-byte opcode frame and the 4-byte position frame, the 644-byte body (4 header, 256
  // duration and 384 colour bytes) goes 126 bytes per frame plus two check bytes. Five frames of
  // 128 carry 630 bytes, and the last carries 14 + 2 = 16.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 4, 128, 128, 128, 128, 128, 16}));
}

TEST_F(KxLedsTest, TwoColourPattern) {
  // Sent as position, 01 02, 3, the sync LED 1, 05 06 and both colours; position 4 again reduces
  // each colour to its largest channel.
  led_pattern pattern = {0x0201, 3, 0x0605, {10, 200, 30}, {7, 8, 9}, 1};
  EXPECT_EQ(kx_pic24_set_leds(8, PIC24_LED_TWO_COLOR, &pattern), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(kx_pic24_set_leds(4, PIC24_LED_TWO_COLOR, &pattern), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        sealed({CMD_LED_TWO_COLOR}), sealed({8, 1, 2, 3, 1, 5, 6, 10, 200, 30, 7, 8, 9}),
                        sealed({CMD_LED_TWO_COLOR}), sealed({4, 1, 2, 3, 1, 5, 6, 200, 200, 200, 9, 9, 9})}));
  pattern.sync_led = 8;
  board().clear_transcript();
  EXPECT_EQ(kx_pic24_set_leds(8, PIC24_LED_TWO_COLOR, &pattern), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(kx_pic24_last_error(), "invalid synchronization LED argument");
  EXPECT_TRUE(board().transcript().empty());
}
