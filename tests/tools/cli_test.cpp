// Numbers on the device tools' command lines: decimal, or hex after 0x; a
// leading zero is decimal, not octal.
#include <gtest/gtest.h>

#include "cli.h"

namespace {

// parse_number takes decimal, or hex after 0x or 0X, and it must not exceed max. The value 12345
// is planted beforehand to show that a failed parse leaves the output untouched.
TEST(CliNumbers, DecimalOrHexOnly) {
  struct Case {
    const char *text;
    unsigned long max;
    bool ok;
    unsigned long value;
  };
  // "050" expects 50 and "08" expects 8, so a leading zero means decimal. "256" and "0x100" are
  // above max 255 and fail. Signs, surrounding spaces, "1e2", "0b1" and a bare "0x" fail.
  // "4294967296" is one past the given max and fails, as does a number too long for unsigned long.
  const Case cases[] = {
      {"050", 255, true, 50},    {"08", 255, true, 8},         {"0", 255, true, 0},
      {"0x1F", 255, true, 31},   {"0X1f", 255, true, 31},      {"0x0010", 255, true, 16},
      {"255", 255, true, 255},   {"256", 255, false, 0},       {"0x100", 255, false, 0},
      {"0x", 255, false, 0},     {"", 255, false, 0},          {"-1", 255, false, 0},
      {"+1", 255, false, 0},     {" 1", 255, false, 0},        {"1 ", 255, false, 0},
      {"1e2", 255, false, 0},    {"0b1", 255, false, 0},       {"4294967295", 0xFFFFFFFFul, true, 0xFFFFFFFFul},
      {"4294967296", 0xFFFFFFFFul, false, 0}, {"99999999999999999999999", 0xFFFFFFFFul, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    unsigned long value = 12345;
    EXPECT_EQ(cli::parse_number(c.text, c.max, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345ul) << "written only when it parses";
  }
}

// parse_int allows one optional sign, followed by the same decimal or hex forms. The result must
// lie within 32-bit signed range.
TEST(CliNumbers, SignedThirtyTwoBits) {
  struct Case {
    const char *text;
    bool ok;
    int value;
  };
  // "-0x10" expects -16. "0x80000000" fails, because it equals 2147483648, one above INT32_MAX.
  // "-2147483648" is accepted as INT32_MIN.
  const Case cases[] = {
      {"-010", true, -10},         {"010", true, 10},           {"+7", true, 7},
      {"-0x10", true, -16},        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},    {"-2147483649", false, 0},   {"--1", false, 0},
      {"-", false, 0},             {"- 1", false, 0},           {"0x80000000", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    int value = 12345;
    EXPECT_EQ(cli::parse_int(c.text, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345);
  }
}

}  // namespace

// The hint for a refused device file: the file of the library's text and the
// group; nothing for other failures or files that are not the devices'.
TEST(AccessHint, NamesTheRefusedDeviceFileAndTheGroup) {
  struct Case {
    const char *text;
    const char *hint;
  };
  // In these cases the path is taken from quotes or from open(...), and a hint appears only for
  // "(Permission denied)" on a path under /dev or /sys. The same file with "No such file or
  // directory" expects nothing, as does a refused file under /home.
  const Case cases[] = {
      {"Opening SPI device file '/dev/spidev0.2' failed (Permission denied)",
       "tool: access to /dev/spidev0.2 was refused: run it as root or as a member of the group 'pic24'\n"},
      {"failed to open '/sys/class/gpio/pioA16/direction' for writing (Permission denied)",
       "tool: access to /sys/class/gpio/pioA16/direction was refused: run it as root or as a member of the group "
       "'pic24'\n"},
      {"Can't open '/sys/class/gpio/export' for writing (Permission denied)",
       "tool: access to /sys/class/gpio/export was refused: run it as root or as a member of the group 'pic24'\n"},
      {"open(/dev/i2c-0) failed (Permission denied)",
       "tool: access to /dev/i2c-0 was refused: run it as root or as a member of the group 'pic24'\n"},
      {"Opening SPI device file '/dev/spidev0.2' failed (No such file or directory)", ""},
      {"failed to open flash file '/home/u/fw.bin' (Permission denied)", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The first argument becomes the prefix of the hint. A hint is one line ending in a newline,
    // and no hint is an empty string.
    EXPECT_EQ(access_hint::line("tool", c.text), c.hint);
  }
  // A null text gives an empty string as well, so callers may pass a missing message.
  EXPECT_EQ(access_hint::line("tool", nullptr), "");
}
