// Error text, counters and their renderings.
#include <gtest/gtest.h>

#include <string>

#include "link.h"

namespace {

void set_counters(uint32_t rx_frames, uint32_t rx_bytes, uint32_t tx_frames, uint32_t tx_bytes, uint32_t timeouts,
                  uint32_t crc, uint32_t lost) {
  link_stats.rx_frames = rx_frames;
  link_stats.rx_bytes = rx_bytes;
  link_stats.tx_frames = tx_frames;
  link_stats.tx_bytes = tx_bytes;
  link_stats.timeouts = timeouts;
  link_stats.crc_errors = crc;
  link_stats.nonrecoverable_errors = lost;
}

}  // namespace

TEST(StatisticsText, RendersCountersAndKilobytes) {
  struct Case {
    uint32_t rx_bytes, tx_bytes;
    const char *expected;
  };
  const Case cases[] = {
      {0, 0,
       "RX: 1 (0.000 kB), TX: 2 (0.000 kB), timeouts: 3, CRC16 errors: 4, non-recoverable comm errors: 5"},
      {999, 1000,
       "RX: 1 (0.999 kB), TX: 2 (1.000 kB), timeouts: 3, CRC16 errors: 4, non-recoverable comm errors: 5"},
      {1234567, 4294967295u,
       "RX: 1 (1234.567 kB), TX: 2 (4294967.295 kB), timeouts: 3, CRC16 errors: 4, non-recoverable comm errors: 5"},
  };
  for (const Case &c : cases) {
    set_counters(1, c.rx_bytes, 2, c.tx_bytes, 3, 4, 5);
    EXPECT_STREQ(pic24_statistics_text(), c.expected);
  }
  reset_link_stats();
  EXPECT_STREQ(pic24_statistics_text(),
               "RX: 0 (0.000 kB), TX: 0 (0.000 kB), timeouts: 0, CRC16 errors: 0, non-recoverable comm errors: 0");
}

TEST(VersionText, RendersKnownAndUnknownWords) {
  struct Case {
    uint32_t firmware, loader;
    const char *expected;
  };
  const Case cases[] = {
      {kVersionUnknown, kVersionUnknown, "V?\? (Loader: V?\?)"},
      {0x00010203, kVersionUnknown, "V1.2.3 (Loader: V?\?)"},
      {0x01000000, 0x00000000, "V256.0.0 (Loader: V0.0.0)"},
      {0xFFFFFFFE, 0xFFFFFFFE, "V65535.255.254 (Loader: V65535.255.254)"},
  };
  for (const Case &c : cases) {
    firmware_version = c.firmware;
    loader_version = c.loader;
    EXPECT_STREQ(pic24_version_text(), c.expected);
  }
  EXPECT_EQ(std::string(pic24_version_text()).size(), 39u);
  firmware_version = kVersionUnknown;
  loader_version = kVersionUnknown;
}

TEST(ErrorText, FailSetsTextAndReturnsStatus) {
  const char *address = pic24_last_error();
  EXPECT_EQ(fail(PIC24_ERR_GPIO, "'%s' is not a directory", "/x"), PIC24_ERR_GPIO);
  EXPECT_STREQ(pic24_last_error(), "'/x' is not a directory");
  EXPECT_EQ(pic24_last_error(), address);
}

TEST(ErrorText, LongMessageIsTruncatedAndTerminated) {
  const std::string long_text(3000, 'x');
  fail(PIC24_ERR_COMM, "%s", long_text.c_str());
  EXPECT_EQ(std::string(pic24_last_error()), std::string(1023, 'x'));
}

TEST(ErrorText, WrapEmbedsThePreviousText) {
  fail(PIC24_ERR_COMM, "select() on GPIO file timed out");
  EXPECT_EQ(fail_wrap(PIC24_ERR_COMM, "failed to obtain PIC24 bootloader version - %s"), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "failed to obtain PIC24 bootloader version - select() on GPIO file timed out");
  // Wrapping a text that already fills the buffer keeps the new prefix.
  fail(PIC24_ERR_COMM, "%s", std::string(1023, 'y').c_str());
  fail_wrap(PIC24_ERR_COMM, "prefix - %s");
  const std::string text = pic24_last_error();
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.substr(0, 12), "prefix - yyy");
}

TEST(ErrorText, ClearEmptiesIt) {
  fail(PIC24_ERR_COMM, "something");
  pic24_clear_error();
  EXPECT_STREQ(pic24_last_error(), "");
}
