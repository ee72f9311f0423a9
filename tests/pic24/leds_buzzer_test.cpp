// LED sets and the buzzer: the messages on the wire, the device's view of
// them, the argument checks and their order, retries.
#include <gtest/gtest.h>

#include <functional>

#include "functions_fixture.h"

namespace {

using Payloads = std::vector<std::string>;

// Together with the two colours below, these give the two steps used by two_steps; 0x1234 shows on
// the wire as the little-endian bytes 34 12.
const uint16_t kDurations[] = {10, 0x1234};
const led_color kColors[] = {{1, 2, 3}, {4, 5, 6}};

// Builds a two-step sequence: leading word 0x1234, byte 0x56, count 2, and the sync LED the caller
// chooses. On the wire its data message is word (LE), byte, sync LED, durations (LE), then
// colours.
led_sequence two_steps(uint8_t sync_led) { return {0x1234, 0x56, 2, kDurations, kColors, sync_led}; }

}  // namespace

// LED sets 1, 2 and 4 go out as indices 00, 01 and 02. Set 4 collapses each colour to its largest
// component: {10, 200, 30} is sent as C8 C8 C8.
TEST_F(StandardBoardTest, LedMessagesOnTheWire) {
  const led_color color{10, 200, 30};
  // The last field (2) goes on the wire before the 0x9ABC word, as "56 02 BC 9A" shows.
  const led_pattern pattern{0x1234, 0x56, 0x9ABC, {1, 2, 3}, {4, 5, 6}, 2};
  const led_sequence sync4 = two_steps(4), sync3 = two_steps(3);
  struct Case {
    const char *what;
    std::function<pic24_status()> call;
    Payloads payloads;
  };
  const Case cases[] = {
      {"set 1 colour", [&] { return pic24_set_leds(1, PIC24_LED_COLOR, &color); }, {"03", "00 0A C8 1E"}},
      {"set 4 colour, largest component", [&] { return pic24_try_set_leds(4, PIC24_LED_COLOR, &color); },
       {"03", "02 C8 C8 C8"}},
      {"set 2 pattern", [&] { return pic24_set_leds(2, PIC24_LED_TWO_COLOR, &pattern); },
       {"05", "01 34 12 56 02 BC 9A 01 02 03 04 05 06"}},
      {"set 4 pattern", [&] { return pic24_set_leds(4, PIC24_LED_TWO_COLOR, &pattern); },
       {"05", "02 34 12 56 02 BC 9A 03 03 03 06 06 06"}},
      {"set 1 sequence, sync LED 4 as it is", [&] { return pic24_set_leds(1, PIC24_LED_SEQUENCE, &sync4); },
       {"04", "00 02", "34 12 56 04 0A 00 34 12 01 02 03 04 05 06"}},
      {"set 4 sequence", [&] { return pic24_try_set_leds(4, PIC24_LED_SEQUENCE, &sync3); },
       {"04", "02 02", "34 12 56 03 0A 00 34 12 03 03 03 06 06 06"}},
      {"level of sets 1 and 4", [] { return pic24_set_led_level(5, 100); }, {"27", "05 64"}},
      {"level 0 of all sets", [] { return pic24_try_set_led_level(7, 0); }, {"27", "07 00"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    board().clear_transcript();
    // Clears what the device accepted earlier, so pic24_requests() holds only this case's request.
    board().update_pic24_functions([](sim::Pic24Functions &f) { f.accepted.clear(); });
    EXPECT_EQ(c.call(), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(payloads(), c.payloads);
    // The device accepted the request with the same messages.
    const std::vector<sim::Pic24Request> accepted = board().pic24_requests();
    ASSERT_EQ(accepted.size(), 1u);
    // The accepted opcode must match the request frame, and the following frames must match the
    // accepted messages one to one.
    EXPECT_EQ(test_support::hex(&accepted[0].opcode, 1), c.payloads[0]);
    ASSERT_EQ(accepted[0].messages.size() + 1, c.payloads.size());
    for (size_t i = 0; i < accepted[0].messages.size(); ++i)
      EXPECT_EQ(test_support::hex(accepted[0].messages[i]), c.payloads[i + 1]);
  }
}

// 128 is the largest count allowed; "129 steps" below is rejected.
TEST_F(StandardBoardTest, SequenceOf128StepsIsSixFrames) {
  std::vector<uint16_t> durations(128);
  std::vector<led_color> colors(128);
  // Data is 4 header bytes + 128 × 2 duration bytes + 128 × 3 colour bytes = 644 bytes.
  std::vector<uint8_t> expected = {0x02, 0x01, 0x03, 0x00};  // word, byte, sync LED
  for (unsigned i = 0; i < 128; ++i) {
    durations[i] = static_cast<uint16_t>(1000 + i);
    expected.insert(expected.end(), {static_cast<uint8_t>(durations[i]), static_cast<uint8_t>(durations[i] >> 8)});
  }
  for (unsigned i = 0; i < 128; ++i) {
    // 2 * i stays within a byte, since i ≤ 127 gives 254.
    colors[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i), 7};
    expected.insert(expected.end(), {colors[i].c0, colors[i].c1, colors[i].c2});
  }
  const led_sequence sequence{0x0102, 3, 128, durations.data(), colors.data(), 0};
  ASSERT_EQ(pic24_set_leds(2, PIC24_LED_SEQUENCE, &sequence), PIC24_OK) << pic24_last_error();
  // Request, parameters (index 1, count 128), then 644 bytes as 126 x 5 + 14.
  EXPECT_EQ(frame_sizes(), (std::vector<size_t>{3, 4, 128, 128, 128, 128, 128, 16}));
  // Index 01 is set 2, and 0x80 is the step count 128.
  EXPECT_EQ(payloads()[1], "01 80");
  const std::vector<sim::Pic24Request> accepted = board().pic24_requests();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].messages, (std::vector<std::vector<uint8_t>>{{0x01, 0x80}, expected}));
  EXPECT_EQ(board().pic24_functions().leds[1], "sequence of 128 steps, first colour 00 00 07");
}

// Each case pairs invalid arguments to show which check wins: set before null data, null data
// before mode, mode before nothing sent. Step counts must lie in 1..128, and set 4 refuses sync
// LED 4 in both sequence and pattern.
TEST_F(StandardBoardTest, LedArgumentsAreCheckedInOrder) {
  const led_color color{1, 2, 3};
  const led_sequence sync4 = two_steps(4);
  led_sequence empty = two_steps(0), too_long = two_steps(0), no_durations = two_steps(0), no_colors = two_steps(0);
  empty.count = 0;
  too_long.count = 129;
  no_durations.durations = nullptr;
  no_colors.colors = nullptr;
  const led_pattern pattern_sync4{0, 0, 0, {}, {}, 4};
  struct Case {
    const char *what;
    std::function<pic24_status()> call;
    pic24_status status;
    const char *text;
  };
  const Case cases[] = {
      {"set 3", [&] { return pic24_set_leds(3, PIC24_LED_COLOR, &color); }, PIC24_ERR_LED_SET, "invalid LED set"},
      {"set 0", [&] { return pic24_try_set_leds(0, PIC24_LED_COLOR, &color); }, PIC24_ERR_LED_SET, "invalid LED set"},
      {"set 3 before null data", [] { return pic24_set_leds(3, PIC24_LED_COLOR, nullptr); }, PIC24_ERR_LED_SET,
       "invalid LED set"},
      {"null data", [] { return pic24_set_leds(1, PIC24_LED_COLOR, nullptr); }, PIC24_ERR_INVALID_ARG,
       "invalid argument"},
      {"null data before mode", [] { return pic24_set_leds(1, 3, nullptr); }, PIC24_ERR_INVALID_ARG,
       "invalid argument"},
      {"set 4, sync LED 4", [&] { return pic24_set_leds(4, PIC24_LED_SEQUENCE, &sync4); }, PIC24_ERR_INVALID_ARG,
       "invalid argument"},
      {"set 4 pattern, sync LED 4", [&] { return pic24_set_leds(4, PIC24_LED_TWO_COLOR, &pattern_sync4); },
       PIC24_ERR_INVALID_ARG, "invalid argument"},
      {"0 steps", [&] { return pic24_set_leds(1, PIC24_LED_SEQUENCE, &empty); }, PIC24_ERR_INVALID_ARG,
       "blinking sequence too short or too long"},
      {"129 steps", [&] { return pic24_try_set_leds(1, PIC24_LED_SEQUENCE, &too_long); }, PIC24_ERR_INVALID_ARG,
       "blinking sequence too short or too long"},
      {"no durations", [&] { return pic24_set_leds(1, PIC24_LED_SEQUENCE, &no_durations); }, PIC24_ERR_INVALID_ARG,
       "invalid argument"},
      {"no colours", [&] { return pic24_set_leds(1, PIC24_LED_SEQUENCE, &no_colors); }, PIC24_ERR_INVALID_ARG,
       "invalid argument"},
      {"mask 8", [] { return pic24_set_led_level(8, 50); }, PIC24_ERR_LED_SET, "Invalid LED set"},
      {"mask 0", [] { return pic24_set_led_level(0, 50); }, PIC24_ERR_LED_SET, "Invalid LED set"},
      {"mask -1", [] { return pic24_try_set_led_level(-1, 50); }, PIC24_ERR_LED_SET, "Invalid LED set"},
      {"mask 9 before level", [] { return pic24_set_led_level(9, 101); }, PIC24_ERR_LED_SET, "Invalid LED set"},
      {"level 101", [] { return pic24_set_led_level(5, 101); }, PIC24_ERR_INVALID_ARG, "invalid argument"},
  };
  reset_link_stats();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Sets a known text first, so each expected text must have been written by the call itself.
    pic24_set_error("before");
    EXPECT_EQ(c.call(), c.status);
    EXPECT_STREQ(pic24_last_error(), c.text);
  }
  // Every refusal happens before any frame is sent, and none of them counts as a link error.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 0u);
}

// Both forms return PIC24_ERR_UNSUPPORTED for a mode outside the known three, and leave the
// previous error text as it was.
TEST_F(StandardBoardTest, UnknownLedModeLeavesTheTextAlone) {
  const led_color color{1, 2, 3};
  for (int mode : {3, -1}) {
    pic24_set_error("before");
    EXPECT_EQ(pic24_set_leds(1, mode, &color), PIC24_ERR_UNSUPPORTED);
    EXPECT_EQ(pic24_try_set_leds(1, mode, &color), PIC24_ERR_UNSUPPORTED);
    EXPECT_STREQ(pic24_last_error(), "before");
  }
  EXPECT_TRUE(sent().empty());
}

// On the QRV variant only LED set 1 is accepted. Mask 8 is still out of range, but masks 1..7 are
// sent as 01, so 6 with level 40 becomes "01 28". Set 1 colours are sent unchanged.
TEST_F(QrvBoardTest, OnlyLedSetOneAndMaskOne) {
  const led_color color{1, 2, 3};
  for (int set : {2, 4}) {
    EXPECT_EQ(pic24_set_leds(set, PIC24_LED_COLOR, &color), PIC24_ERR_LED_SET);
    EXPECT_STREQ(pic24_last_error(), "invalid LED set");
  }
  EXPECT_EQ(pic24_set_led_level(8, 40), PIC24_ERR_LED_SET);
  EXPECT_STREQ(pic24_last_error(), "Invalid LED set");
  EXPECT_TRUE(sent().empty());
  // Any valid mask becomes 1, in both forms.
  EXPECT_EQ(pic24_set_led_level(6, 40), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_try_set_led_level(6, 40), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(pic24_set_leds(1, PIC24_LED_COLOR, &color), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(payloads(), (Payloads{"27", "01 28", "27", "01 28", "03", "00 01 02 03"}));
}

TEST_F(StandardBoardTest, LinkFailureInsideTheSequenceResendsTheWholeOperation) {
  std::vector<uint16_t> durations(100, 5);
  std::vector<led_color> colors(100, led_color{9, 8, 7});
  // 4 + 100 × 2 + 100 × 3 = 504 bytes, exactly 4 × 126, so there are four full data frames.
  const led_sequence long_sequence{1, 2, 100, durations.data(), colors.data(), 0};  // 504 bytes: 4 frames
  reset_link_stats();
  // Acknowledges of request, parameters, first frame pass; the second frame's is corrupt.
  board().corrupt_reply_crc(1, 3);
  ASSERT_EQ(pic24_set_leds(1, PIC24_LED_SEQUENCE, &long_sequence), PIC24_OK) << pic24_last_error();
  const Payloads sent_payloads = payloads();
  // The first attempt sends request, parameters and two data frames, then "FF". The retry sends
  // all six frames, with "00 64" meaning index 0 and count 100.
  ASSERT_EQ(sent_payloads.size(), 5u + 6u);
  EXPECT_EQ(sent_payloads[4], "FF") << "the recovery frame follows the failed acknowledge";
  // The second attempt starts over with the request.
  EXPECT_EQ(std::vector<std::string>(sent_payloads.begin() + 5, sent_payloads.begin() + 7),
            (Payloads{"04", "00 64"}));
  EXPECT_EQ(std::vector<std::string>(sent_payloads.begin(), sent_payloads.begin() + 4),
            std::vector<std::string>(sent_payloads.begin() + 5, sent_payloads.begin() + 9));
  EXPECT_EQ(stat(link_stats.crc_errors), 1u);
  // Although two attempts went out, the device must have accepted the sequence once, with the full
  // 504-byte message.
  ASSERT_EQ(board().pic24_requests().size(), 1u) << "the device took the sequence once";
  EXPECT_EQ(board().pic24_requests()[0].messages[1].size(), 504u);
}

TEST_F(StandardBoardTest, DeviceRefusalEndsTheAttempts) {
  // The firmware checks the arguments too: its refusal is not retried.
  board().reply_status(CMD_LED_SEQUENCE, 0x83, 5);
  const led_sequence sequence = two_steps(0);
  EXPECT_EQ(pic24_set_leds(1, PIC24_LED_SEQUENCE, &sequence), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "PIC24 reports invalid argument");
  EXPECT_EQ(payloads(), (Payloads{"04"}));
}

// --- Buzzer -------------------------------------------------------------------------

TEST_F(QrvBoardTest, BuzzerMessagesOnTheWire) {
  const uint8_t durations[] = {10, 20, 30};
  const uint32_t kinds[] = {1, 0, 2};
  // Only the low 8 bits of each kind are sent: 259 → 03, 0x100 → 00, 0xFFFFFF03 → 03.
  const uint32_t kinds_259[] = {259, 0x100, 0xFFFFFF03};
  // The last field (5) is appended as the final data byte.
  const buzzer_sequence three{3, durations, kinds, 5};
  const buzzer_sequence low_bits{3, durations, kinds_259, 0};
  // Count 0: the arrays and the trailing byte are not looked at.
  const buzzer_sequence empty{0, reinterpret_cast<const uint8_t *>(1), nullptr, 0x77};
  struct Case {
    const char *what;
    const buzzer_sequence *sequence;
    Payloads payloads;
  };
  const Case cases[] = {
      {"three steps", &three, {"26", "03 00", "0A 14 1E 01 00 02 05"}},
      {"low 8 bits of the kinds", &low_bits, {"26", "03 00", "0A 14 1E 03 00 03 00"}},
      {"null record", nullptr, {"26", "00 00"}},
      {"count 0", &empty, {"26", "00 00"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    board().clear_transcript();
    EXPECT_EQ(pic24_set_buzzer(c.sequence), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(payloads(), c.payloads);
  }
  board().clear_transcript();
  EXPECT_EQ(pic24_try_set_buzzer(&three), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(payloads(), cases[0].payloads);
  // accepted is never cleared here, so the four loop cases plus the try call make five requests.
  EXPECT_EQ(board().pic24_requests().size(), 5u);
  EXPECT_EQ(board().pic24_functions().buzzer, "sequence of 3 steps");
}

TEST_F(QrvBoardTest, BuzzerOf128StepsIsThreeFrames) {
  std::vector<uint8_t> durations(128, 200);
  std::vector<uint32_t> kinds(128, 3);
  const buzzer_sequence sequence{128, durations.data(), kinds.data(), 9};
  ASSERT_EQ(pic24_set_buzzer(&sequence), PIC24_OK) << pic24_last_error();
  // 128 durations + 128 kinds + 1 trailing byte = 257 bytes, split as 126 + 126 + 5, giving frames
  // of 128, 128 and 7.
  EXPECT_EQ(frame_sizes(), (std::vector<size_t>{3, 4, 128, 128, 7}));
  EXPECT_EQ(payloads()[1], "80 00");
}

// Pairs show the order: null pointers before the count, count before durations, durations (0
// refused) before kinds. Kind 4 is refused, while kind 3 passes in the 128-step test. Every case
// returns PIC24_ERR_INVALID_ARG and sends nothing.
TEST_F(QrvBoardTest, BuzzerArgumentsAreCheckedInOrder) {
  const uint8_t durations[] = {5, 0, 7};
  const uint8_t good_durations[] = {5, 6, 7};
  const uint32_t kinds[] = {0, 4, 1};
  const uint32_t good_kinds[] = {0, 1, 2};
  std::vector<uint8_t> many(129, 1);
  std::vector<uint32_t> many_kinds(129, 0);
  struct Case {
    const char *what;
    buzzer_sequence sequence;
    const char *text;
  };
  const Case cases[] = {
      {"count 129", {129, many.data(), many_kinds.data(), 0}, "buzzer sequence too short or too long"},
      {"null durations before count", {129, nullptr, many_kinds.data(), 0}, "invalid argument"},
      {"null kinds", {1, good_durations, nullptr, 0}, "invalid argument"},
      {"duration 0", {3, durations, good_kinds, 0}, "buzzer duration of 0 not allowed"},
      {"durations before kinds", {3, durations, kinds, 0}, "buzzer duration of 0 not allowed"},
      {"kind 4", {3, good_durations, kinds, 0}, "invalid argument"},
  };
  reset_link_stats();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pic24_set_buzzer(&c.sequence), PIC24_ERR_INVALID_ARG);
    EXPECT_STREQ(pic24_last_error(), c.text);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 0u);
}
