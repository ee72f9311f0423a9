// 64-bit time and file offsets on every target, also the 32-bit ARM board:
// the RTC reaches 2099, far past the 2038 limit of a 32-bit time_t.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Each check compares a size, so a build without 64-bit time or file offsets fails to compile
// before any test runs.
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64)");
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(timespec::tv_sec) == 8, "timespec seconds must be 64 bits");
static_assert(sizeof(timeval::tv_sec) == 8, "timeval seconds must be 64 bits");
static_assert(sizeof(flock::l_start) == 8 && sizeof(flock::l_len) == 8,
              "fcntl record locks must take 64-bit offsets");
// The null pointer is only inside sizeof, which does not evaluate it, so nothing is dereferenced.
static_assert(sizeof(((struct stat *)nullptr)->st_size) == 8, "file sizes must be 64 bits");

// Defined in the C translation unit, which checks the same sizes with its own C compile flags.
extern "C" int platform_c_time_bits(void);

namespace {

// 2099-12-31 23:59:59 UTC, the last second the RTC can show.
constexpr time_t kRtcLastSecond = 4102444799;
// 5 × 2^30 + 3 = 5368709123, past 2^32 = 4294967296, so a 32-bit off_t could not hold it.
constexpr off_t kBeyond4GiB = (off_t{5} << 30) + 3;

TEST(PlatformTest, CCallersSee64BitTime) { EXPECT_EQ(platform_c_time_bits(), 64); }

TEST(PlatformTest, DatesPast2038RoundTrip) {
  struct Case {
    time_t t;
    int year, mon, mday, hour, min, sec, wday;
  };
  // tm_year counts from 1900 and tm_mon from 0, so 138 and 0 mean January 2038; tm_wday counts
  // from Sunday = 0.
  const Case cases[] = {
      {2147483647, 138, 0, 19, 3, 14, 7, 2},   // 2038-01-19 03:14:07, last 32-bit second (Tue)
      {2147483648, 138, 0, 19, 3, 14, 8, 2},   // one second later
      {kRtcLastSecond, 199, 11, 31, 23, 59, 59, 4},  // Thu
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.t);
    struct tm tm;
    ASSERT_NE(gmtime_r(&c.t, &tm), nullptr);
    EXPECT_EQ(tm.tm_year, c.year);
    EXPECT_EQ(tm.tm_mon, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
    EXPECT_EQ(tm.tm_wday, c.wday);
    // timegm is gmtime's inverse, so the round trip must give back the same 64-bit count.
    EXPECT_EQ(timegm(&tm), c.t);
  }
}

// mktime is what turns the RTC's date into a time (in the local zone).
TEST(PlatformTest, MktimeTakesTheRtcLastSecond) {
  const char *old = getenv("TZ");
  // The value is copied because setenv may overwrite the string that getenv returned.
  const std::string saved = old ? old : "";
  // With the zone forced to UTC, mktime's local time equals UTC and its result can be compared
  // with kRtcLastSecond.
  setenv("TZ", "UTC0", 1);
  tzset();
  struct tm tm = {};
  tm.tm_year = 199;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // -1 lets mktime decide for itself whether daylight saving applies.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  // TZ is restored before any check, so a failed expectation does not leak the zone into later
  // tests.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(t, kRtcLastSecond);
  // 2099 is not a leap year, so December 31 is day 364 counted from 0.
  EXPECT_EQ(tm.tm_yday, 364);
  char text[32];
  // The cast to int64_t with PRId64 prints the full value, whatever type time_t is on the target.
  snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(t));
  EXPECT_STREQ(text, "4102444799");
}

// The kernel interfaces behind the clocks the libraries read take 64-bit time.
TEST(PlatformTest, ClocksAnswer) {
  for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW}) {
    SCOPED_TRACE(clock);
    timespec ts{};
    ASSERT_EQ(clock_gettime(clock, &ts), 0) << strerror(errno);
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LT(ts.tv_nsec, 1000000000);
  }
  timespec now{};
  timeval tv{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
  ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
  EXPECT_GT(now.tv_sec, time_t{1600000000});
  // gettimeofday is read after clock_gettime, so its seconds may equal or exceed the earlier
  // reading by at most one.
  EXPECT_LE(tv.tv_sec - now.tv_sec, 1);
  EXPECT_GE(tv.tv_sec - now.tv_sec, 0);
}

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pic24-platform-XXXXXX";
    fd_ = mkstemp(pattern);
    ASSERT_GE(fd_, 0) << strerror(errno);
    // mkstemp fills in the X's in place, so the path is copied only after the call.
    path_ = pattern;
  }
  void TearDown() override {
    // fd_ stays -1 when mkstemp failed, so there is nothing to close.
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(TempFileTest, OffsetsPast4GiB) {
  // Extending with ftruncate makes a sparse file without writing 5 GiB of data.
  ASSERT_EQ(ftruncate(fd_, kBeyond4GiB), 0) << strerror(errno);  // sparse
  EXPECT_EQ(lseek(fd_, 0, SEEK_END), kBeyond4GiB);
  struct stat st;
  ASSERT_EQ(fstat(fd_, &st), 0);
  EXPECT_EQ(st.st_size, kBeyond4GiB);
  ASSERT_EQ(pwrite(fd_, "x", 1, kBeyond4GiB - 1), 1) << strerror(errno);
  char byte = 0;
  ASSERT_EQ(pread(fd_, &byte, 1, kBeyond4GiB - 1), 1);
  EXPECT_EQ(byte, 'x');

  // A record lock on a range past 4 GiB is the one another descriptor sees.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kBeyond4GiB - 1;
  lock.l_len = 1;
  // Open file description locks belong to this descriptor, so a second open() in the same process
  // conflicts with the lock and can see it.
  ASSERT_EQ(fcntl(fd_, F_OFD_SETLK, &lock), 0) << strerror(errno);
  const int other = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  // A length of 0 probes from the start to the end of the file.
  probe.l_len = 0;
  ASSERT_EQ(fcntl(other, F_OFD_GETLK, &probe), 0) << strerror(errno);
  close(other);
  EXPECT_EQ(probe.l_type, F_WRLCK);
  EXPECT_EQ(probe.l_start, kBeyond4GiB - 1);
  EXPECT_EQ(probe.l_len, 1);
}

TEST_F(TempFileTest, FileTimesPast2038) {
  // futimens takes the access time first, then the modification time.
  const timespec times[2] = {{kRtcLastSecond, 0}, {kRtcLastSecond, 0}};
  ASSERT_EQ(futimens(fd_, times), 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(fstat(fd_, &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mtim.tv_sec, kRtcLastSecond);
  EXPECT_EQ(st.st_atim.tv_sec, kRtcLastSecond);
}

}  // namespace
