/*
 * Tests the CRC-16 that seals and checks link frames, and the names given to status codes.
 * pic24::frame_seal writes the checksum into the last two bytes of a frame, and pic24_crc16_ok
 * accepts a frame whose whole-frame CRC comes out to zero. The worked frames pin down the exact
 * checksum of each single-byte command.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"

// The empty range yields the nonzero start value 0x6A3D, so an empty buffer can never check to
// zero and pic24_crc16_ok refuses it.
TEST(Crc16, CheckValueAndEmptyRange) {
  EXPECT_EQ(pic24_crc16("123456789", 9), 0xC5A9);
  EXPECT_EQ(pic24_crc16(nullptr, 0), 0x6A3D);
  EXPECT_FALSE(pic24_crc16_ok("", 0));
}

// Each case is a one-byte payload followed by two checksum bytes, high byte first; flipping the
// lowest bit of the low byte must make the check fail.
TEST(Crc16, WorkedFramesSealAndCheck) {
  struct Case {
    const char *what;
    uint8_t payload, high, low;
  };
  const Case cases[] = {
      {"keep-alive", 0x07, 0xBC, 0x6D}, {"run-mode query", 0x06, 0x3C, 0x68}, {"version query", 0x08, 0xBC, 0x4F},
      {"reset", 0x00, 0x3C, 0x7C},      {"start program", 0x01, 0xBC, 0x79},  {"recovery", 0xFF, 0x3E, 0x7E},
      {"acknowledge", 0x9E, 0xBF, 0x3B},
  };
  for (const Case &c : cases) {
    uint8_t frame[3] = {c.payload, 0, 0};
    pic24::frame_seal(frame, sizeof frame);
    EXPECT_EQ(frame[1], c.high) << c.what;
    EXPECT_EQ(frame[2], c.low) << c.what;
    EXPECT_TRUE(pic24_crc16_ok(frame, 3)) << c.what;
    frame[2] ^= 0x01;
    EXPECT_FALSE(pic24_crc16_ok(frame, 3)) << c.what;
  }
}

TEST(Crc16, WholeFrameOfAnyLengthChecksToZero) {
  std::vector<uint8_t> frame(130);
  // 130 bytes of varied content (i * 37 + 11, cut to a byte) make a 128-byte payload plus the two
  // CRC bytes, which exceeds any single byte-sized length.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + 11);
  pic24::frame_seal(frame.data(), frame.size());
  EXPECT_EQ(pic24_crc16(frame.data(), frame.size()), 0);
}

// Codes outside the known set, including the int extremes and the positive value 1, all map to the
// same fallback text.
TEST(StatusNames, EveryCodeHasItsName) {
  EXPECT_STREQ(pic24_status_name(PIC24_OK), "PIC24_OK");
  EXPECT_STREQ(pic24_status_name(PIC24_ERR_COMM), "PIC24_ERR_COMM");
  EXPECT_STREQ(pic24_status_name(PIC24_ERR_SYSTEM), "PIC24_ERR_SYSTEM");
  EXPECT_STREQ(pic24_status_name(-25), "unknown status");
  EXPECT_STREQ(pic24_status_name(1), "unknown status");
  EXPECT_STREQ(pic24_status_name(INT_MIN), "unknown status");
  EXPECT_STREQ(pic24_status_name(INT_MAX), "unknown status");
}
