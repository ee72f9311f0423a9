// LED level and buzzer: checks before the lock, checks inside the
// transaction, and the exact messages on the wire.
#include <functional>

#include "kx_fixture.h"

using namespace kx;
using simtest::Bytes;

namespace {

// A message as the host sends it: payload and its CRC, as hex.
std::string sealed(const Bytes &payload) {
  // Adds two bytes for the CRC, which `frame_seal` fills, and returns the hex form used by
  // `sent()`.
  Bytes frame(payload);
  frame.resize(frame.size() + 2);
  pic24::frame_seal(frame.data(), frame.size());
  return test_support::hex(frame);
}

// A request is the command byte alone, sealed; both are built once and compared against each
// test's frames.
const std::string kBuzzerRequest = sealed({CMD_BUZZER});
const std::string kLevelRequest = sealed({CMD_LED_LEVEL});

}  // namespace

using KxFunctionsTest = KxOpenTest;

// The mask, which must be 1 to 15, is checked before the level, which must be 0 to 100. So 0x81
// with level 101 reports the LED-set error, not "invalid argument". A valid pair sends the
// request, then a frame of mask and level.
TEST_F(KxFunctionsTest, LedLevelChecksMaskThenLevel) {
  struct Case {
    uint8_t mask;
    unsigned level;
    pic24_status status;
    const char *text;
  };
  const Case cases[] = {
      {15, 100, PIC24_OK, ""},
      {1, 0, PIC24_OK, ""},
      {0, 50, PIC24_ERR_LED_SET, "Invalid LED set"},
      {16, 50, PIC24_ERR_LED_SET, "Invalid LED set"},
      {0x81, 101, PIC24_ERR_LED_SET, "Invalid LED set"},
      {1, 101, PIC24_ERR_INVALID_ARG, "invalid argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << unsigned{c.mask} << " " << c.level);
    board().clear_transcript();
    kx_clear_error();
    EXPECT_EQ(kx_pic24_set_led_level(c.mask, c.level), c.status);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
    if (c.status == PIC24_OK)
      EXPECT_EQ(sent(), (std::vector<std::string>{kLevelRequest, sealed({c.mask, static_cast<uint8_t>(c.level)})}));
    else
      EXPECT_TRUE(board().transcript().empty());
  }
  // The LED state ends as 0 100 100 100: mask 15 set every LED to 100, then mask 1 set the first
  // to 0.
  EXPECT_NE(board().kx_state_text().find("kx led levels: 0 100 100 100\n"), std::string::npos);
}

// A null sequence and a count of 0 send the same request and `{0, 0}` count frame. With count 0,
// the null arrays are never read.
TEST_F(KxFunctionsTest, EmptyBuzzerSequenceIsTheRequestAndTwoZeroBytes) {
  EXPECT_EQ(kx_pic24_set_buzzer(nullptr), PIC24_OK) << kx_pic24_last_error();
  const kx_buzzer_sequence empty = {0, nullptr, nullptr, 9};
  EXPECT_EQ(kx_pic24_try_set_buzzer(&empty), PIC24_OK) << "nothing but the count is read";
  const std::string parameters = sealed({0, 0});
  EXPECT_EQ(sent(), (std::vector<std::string>{kBuzzerRequest, parameters, kBuzzerRequest, parameters}));
  EXPECT_NE(board().kx_state_text().find("kx buzzer: none\n"), std::string::npos);
}

// Each duration is sent in 25 ms units: 250, 500 and 750 become 0x0A, 0x14 and 0x1E. Only the low
// byte of each kind goes out (0xFFFFFF02 gives 0x02). The count goes out low byte first as `{3,
// 0}`, and the final field 5 closes the data frame.
TEST_F(KxFunctionsTest, BuzzerStepsGoOutInUnitsOf25Ms) {
  const uint16_t durations[] = {250, 500, 750};
  const uint32_t kinds[] = {1, 0, 0xFFFFFF02};  // only the low 8 bits count
  const kx_buzzer_sequence sequence = {3, durations, kinds, 5};
  EXPECT_EQ(kx_pic24_set_buzzer(&sequence), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{kBuzzerRequest, sealed({3, 0}),
                                              sealed({0x0A, 0x14, 0x1E, 0x01, 0x00, 0x02, 0x05})}));
  EXPECT_NE(board().kx_state_text().find("kx buzzer: 0A 14 1E / 01 00 02 / 05\n"), std::string::npos);
}

// Units are `ms/25` rounded to the nearest whole, and must be 1 to 255. So 12 (0.48) is refused,
// 13 (0.52) and 37 (1.48) give 1, 38 gives 2, 6387 (255.48) gives 255, and 6388 is refused. Every
// refusal uses the same text and sends nothing.
TEST_F(KxFunctionsTest, BuzzerDurationRoundsToTheNearestUnitWithinItsRange) {
  struct Case {
    uint16_t ms;
    int units;  // -1: refused
  };
  const Case cases[] = {{12, -1}, {13, 1}, {37, 1}, {38, 2}, {6387, 255}, {6388, -1}, {0, -1}, {65535, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ms);
    board().clear_transcript();
    kx_clear_error();
    reset_link_stats();
    const uint32_t kind = 1;
    const kx_buzzer_sequence sequence = {1, &c.ms, &kind, 0};
    if (c.units < 0) {
      EXPECT_EQ(kx_pic24_set_buzzer(&sequence), PIC24_ERR_INVALID_ARG);
      EXPECT_STREQ(kx_pic24_last_error(), "buzzer duration of 0 not allowed");
      EXPECT_TRUE(board().transcript().empty());
      EXPECT_EQ(stat(kx_link_stats.tx_frames), 0u);
    } else {
      EXPECT_EQ(kx_pic24_set_buzzer(&sequence), PIC24_OK);
      EXPECT_EQ(sent().back(), sealed({static_cast<uint8_t>(c.units), 1, 0}));
    }
  }
}

// The checks run in a fixed order: null arrays before the count (200 steps with null durations
// reads "invalid argument"), then the 128-step limit, then every duration before any kind, then
// kinds above 3. None sends a frame or counts a nonrecoverable error.
TEST_F(KxFunctionsTest, BuzzerChecksInsideTheTransactionInOrder) {
  const uint16_t ok_ms[] = {100, 100, 100};
  const uint16_t bad_third[] = {100, 100, 5};
  const uint32_t ok_kinds[] = {0, 1, 2};
  const uint32_t bad_first[] = {4, 1, 2};
  // Static arrays start zeroed, so every entry of `many_kinds` is kind 0, which is valid.
  static uint16_t many_ms[200];
  static uint32_t many_kinds[200];
  for (auto &ms : many_ms) ms = 100;
  struct Case {
    const char *what;
    kx_buzzer_sequence sequence;
    const char *text;
  };
  const Case cases[] = {
      {"null durations", {3, nullptr, ok_kinds, 0}, "invalid argument"},
      {"null kinds", {3, ok_ms, nullptr, 0}, "invalid argument"},
      {"null arrays before the count", {200, nullptr, many_kinds, 0}, "invalid argument"},
      {"129 steps", {129, many_ms, many_kinds, 0}, "buzzer sequence too short or too long"},
      {"durations before kinds", {3, bad_third, bad_first, 0}, "buzzer duration of 0 not allowed"},
      {"kind above 3", {3, ok_ms, bad_first, 0}, "invalid argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kx_clear_error();
    EXPECT_EQ(kx_pic24_set_buzzer(&c.sequence), PIC24_ERR_INVALID_ARG);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
  }
  EXPECT_TRUE(board().transcript().empty()) << "refused before the request, attempts ended at once";
  EXPECT_EQ(stat(kx_link_stats.nonrecoverable_errors), 0u);
}

// 128 steps of `25*(i+1)` ms give units 1 to 128. The data of 128 durations, 128 kinds and the
// final byte, 257 bytes in all, goes as frames of 126, 126 and 5 payload bytes plus CRC. One
// transfer fails in the first attempt, and the retry resends from the request on.
TEST_F(KxFunctionsTest, LongestBuzzerSequenceGoesAsThreeFramesAndEveryAttemptStartsOver) {
  uint16_t durations[128];
  uint32_t kinds[128];
  for (unsigned i = 0; i < 128; ++i) {
    durations[i] = static_cast<uint16_t>(25 * (i + 1));
    kinds[i] = i % 4;
  }
  const kx_buzzer_sequence sequence = {128, durations, kinds, 0xA5};
  // The second frame of the sequence message fails once: the whole operation
  // is sent again from the request on.
  board().i2c_fail_transfers(EIO, 1, 3);
  EXPECT_EQ(kx_pic24_set_buzzer(&sequence), PIC24_OK) << kx_pic24_last_error();
  const auto frames = sent();
  std::vector<size_t> sizes;
  // A hex string has three characters per byte minus one, so `(size+1)/3` is the frame's byte
  // count.
  for (const auto &frame : frames) sizes.push_back((frame.size() + 1) / 3);
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 4, 128, 3, 4, 128, 128, 7}))
      << "first attempt broken off at the second frame of the steps";
  // The failed frame is counted in `tx_frames` but missing from the transcript: 8 frames recorded,
  // 9 counted.
  EXPECT_EQ(stat(kx_link_stats.tx_frames), 9u);
  EXPECT_EQ(frames[5].substr(0, 6), "01 02 ");
  EXPECT_NE(board().kx_state_text().find("kx buzzer: 01 02 03"), std::string::npos) << board().kx_state_text();
}
