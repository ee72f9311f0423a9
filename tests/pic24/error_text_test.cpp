// Error text, counters and their renderings.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link.h"

namespace {

// Writes the link counters directly so that the rendering can be checked against fixed values.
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

// Byte counts are shown as kilobytes of 1000 bytes with three decimals: 999 gives 0.999, 1234567
// gives 1234.567, and the uint32 maximum 4294967295 gives 4294967.295 without overflow.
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
  // The last case is the longest possible text, 39 characters.
  EXPECT_EQ(std::string(pic24_version_text()).size(), 39u);
  // Restores the shared version globals for other tests.
  firmware_version = kVersionUnknown;
  loader_version = kVersionUnknown;
}

TEST(ErrorText, FailSetsTextAndReturnsStatus) {
  // fail writes into the same buffer each time, so the pointer from pic24_last_error stays the
  // same.
  const char *address = pic24_last_error();
  EXPECT_EQ(fail(PIC24_ERR_GPIO, "'%s' is not a directory", "/x"), PIC24_ERR_GPIO);
  EXPECT_STREQ(pic24_last_error(), "'/x' is not a directory");
  EXPECT_EQ(pic24_last_error(), address);
}

TEST(ErrorText, LongMessageIsTruncatedAndTerminated) {
  const std::string long_text(3000, 'x');
  fail(PIC24_ERR_COMM, "%s", long_text.c_str());
  // The buffer holds 1023 characters plus the terminator; the rest of the 3000 characters is
  // dropped.
  EXPECT_EQ(std::string(pic24_last_error()), std::string(1023, 'x'));
}

TEST(ErrorText, WrapEmbedsThePreviousText) {
  fail(PIC24_ERR_COMM, "select() on GPIO file timed out");
  // fail_wrap formats its prefix with the previous error text in place of %s.
  EXPECT_EQ(fail_wrap(PIC24_ERR_COMM, "failed to obtain PIC24 bootloader version - %s"), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "failed to obtain PIC24 bootloader version - select() on GPIO file timed out");
  // Wrapping a text that already fills the buffer keeps the new prefix.
  fail(PIC24_ERR_COMM, "%s", std::string(1023, 'y').c_str());
  // Here the old text is cut, not the new prefix, and the result is again capped at 1023
  // characters.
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

// The copy-out forms: whole, cut, or refused, in the manner of strerror_r.
TEST(ErrorText, CopyOutCutsAndReports) {
  fail(PIC24_ERR_COMM, "abcdef");
  struct Case {
    size_t size;
    int result;
    const char *copy;
  };
  // A buffer of size 7 fits "abcdef" plus NUL and returns 0. A buffer of size 6 holds "abcde" and
  // returns ERANGE, and size 1 holds only the terminator.
  const Case cases[] = {{1024, 0, "abcdef"}, {7, 0, "abcdef"}, {6, ERANGE, "abcde"}, {1, ERANGE, ""}};
  for (const Case &c : cases) {
    char buffer[1025];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(pic24_last_error_r(buffer, c.size), c.result) << c.size;
    EXPECT_STREQ(buffer, c.copy) << c.size;
    // The '#' fill shows that no byte at or beyond the given size was written.
    EXPECT_EQ(buffer[c.size], '#') << "nothing written past the size " << c.size;
  }
  char untouched[4] = "xyz";
  // A zero size or a null buffer returns EINVAL and leaves the destination alone.
  EXPECT_EQ(pic24_last_error_r(untouched, 0), EINVAL);
  EXPECT_STREQ(untouched, "xyz");
  EXPECT_EQ(pic24_last_error_r(nullptr, 10), EINVAL);
  // The longest text fits the documented size.
  fail(PIC24_ERR_COMM, "%s", std::string(3000, 'x').c_str());
  // PIC24_ERROR_TEXT_SIZE must hold the longest text, 1023 characters and NUL, without ERANGE.
  char whole[PIC24_ERROR_TEXT_SIZE];
  EXPECT_EQ(pic24_last_error_r(whole, sizeof whole), 0);
  EXPECT_EQ(std::string(whole), std::string(1023, 'x'));
}

TEST(StatisticsText, CopyOutRendersIntoTheCallersBuffer) {
  // All counters at the uint32 maximum give the longest rendering, which must fit
  // PIC24_STATISTICS_TEXT_SIZE.
  set_counters(4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u);
  const std::string shared = pic24_statistics_text();
  char whole[PIC24_STATISTICS_TEXT_SIZE];
  EXPECT_EQ(pic24_statistics_text_r(whole, sizeof whole), 0);
  EXPECT_EQ(std::string(whole), shared);
  char cut[11];
  // An 11-byte buffer holds the first 10 characters and reports ERANGE.
  EXPECT_EQ(pic24_statistics_text_r(cut, sizeof cut), ERANGE);
  EXPECT_STREQ(cut, "RX: 429496");
  reset_link_stats();
}

// Threads that fail while another copies the text out: every copy is one
// whole text that a writer left (a text of one letter, of that letter's
// length), never a mix of two. Under ThreadSanitizer the copy is also free
// of data races.
TEST(ErrorText, CopyOutWhileOtherThreadsFail) {
  constexpr int kWriters = 3;
  constexpr int kWrites = 3000;
  // Writer w writes lengths 100 + 300w up to 106 + 300w in its own letter: 100 to 106 for 'a', 400
  // to 406 for 'b' and 700 to 706 for 'c'. The ranges are disjoint, so a copy's first letter and
  // its length identify a single write.
  const auto text_of = [](int writer, int i) { return std::string(static_cast<size_t>(100 + 300 * writer + i % 7), static_cast<char>('a' + writer)); };
  fail(PIC24_ERR_COMM, "%s", text_of(0, 0).c_str());
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) fail(PIC24_ERR_COMM, "%s", text_of(w, i).c_str());
      --running;
    });
  int torn = 0, copies = 0;
  // Keeps copying until all writers are done, and at least once in case they finish first.
  while (running.load() > 0 || copies == 0) {
    char copy[PIC24_ERROR_TEXT_SIZE];
    ASSERT_EQ(pic24_last_error_r(copy, sizeof copy), 0);
    ++copies;
    const size_t length = strlen(copy);
    const int writer = copy[0] - 'a';
    // A copy counts as whole only if its length falls in its letter's range and every character is
    // that letter.
    const bool whole = writer >= 0 && writer < kWriters && length >= static_cast<size_t>(100 + 300 * writer) &&
                       length < static_cast<size_t>(107 + 300 * writer) &&
                       std::string(copy) == std::string(length, copy[0]);
    if (!whole) ++torn;
  }
  for (std::thread &t : writers) t.join();
  EXPECT_EQ(torn, 0) << "of " << copies << " copies";
}
