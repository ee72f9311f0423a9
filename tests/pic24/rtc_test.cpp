// RTC: the 7 date and time bytes both ways, the range checks of the set
// operation and the clock source.
#include "lifecycle_fixture.h"

namespace {

struct tm date_time(int year, int month, int day, int hour, int minute, int second, int weekday) {
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_wday = weekday;
  return t;
}

class RtcTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    board().clear_transcript();
  }
};

}  // namespace

TEST_F(RtcTest, SetSendsTheSevenBytes) {
  const struct tm leap = date_time(2024, 2, 29, 13, 5, 60, 4);  // a Thursday, leap second sent as 59
  ASSERT_EQ(pic24_set_rtc_date_time(&leap), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{sealed("11"), sealed("18 02 1D 0D 05 3B 04")}));
  EXPECT_EQ(board().pic24_rtc(), (std::array<uint8_t, 7>{0x18, 0x02, 0x1D, 0x0D, 0x05, 0x3B, 0x04}));
}

TEST_F(RtcTest, SetWithoutArgumentTakesTheSystemTimeAsUtc) {
  system_time_.tv_sec = 4102444799;  // 2099-12-31 23:59:59, a Thursday
  ASSERT_EQ(pic24_try_set_rtc_date_time(nullptr), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pic24_rtc(), (std::array<uint8_t, 7>{99, 12, 31, 23, 59, 59, 4}));
}

TEST_F(RtcTest, SetRefusesFieldsOutOfRangeBeforeSending) {
  struct Case {
    const char *what;
    int tm::*field;
    int value;
    bool valid;
  };
  const Case cases[] = {
      {"year 1999", &tm::tm_year, 99, false},   {"year 2000", &tm::tm_year, 100, true},
      {"year 2099", &tm::tm_year, 199, true},   {"year 2100", &tm::tm_year, 200, false},
      {"month 13", &tm::tm_mon, 12, false},     {"month -1", &tm::tm_mon, -1, false},
      {"day 31", &tm::tm_mday, 31, true},       {"day 32", &tm::tm_mday, 32, false},
      {"day 0", &tm::tm_mday, 0, false},        {"hour 24", &tm::tm_hour, 24, false},
      {"hour -1", &tm::tm_hour, -1, false},     {"minute 60", &tm::tm_min, 60, false},
      {"minute -1", &tm::tm_min, -1, false},    {"second 61", &tm::tm_sec, 61, false},
      {"second -1", &tm::tm_sec, -1, false},    {"weekday 7", &tm::tm_wday, 7, false},
      {"weekday -1", &tm::tm_wday, -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    board().clear_transcript();
    struct tm t = date_time(2024, 6, 15, 12, 30, 30, 6);
    t.*c.field = c.value;
    const pic24_status status = pic24_set_rtc_date_time(&t);
    if (c.valid) {
      EXPECT_EQ(status, PIC24_OK) << pic24_last_error();
      EXPECT_EQ(sent().size(), 2u);
    } else {
      EXPECT_EQ(status, PIC24_ERR_INVALID_ARG);
      EXPECT_STREQ(pic24_last_error(), "invalid argument");
      EXPECT_TRUE(sent().empty()) << "nothing goes to the device";
    }
  }
}

TEST_F(RtcTest, ReadFillsAndNormalises) {
  board().set_pic24_rtc({0x18, 0x02, 0x1D, 0x0D, 0x05, 0x3B, 0x00});  // weekday byte not used
  struct tm t{};
  ASSERT_EQ(pic24_get_rtc_date_time(&t), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{sealed("10")}));
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 13);
  EXPECT_EQ(t.tm_min, 5);
  EXPECT_EQ(t.tm_sec, 59);
  EXPECT_EQ(t.tm_wday, 4) << "completed by mktime";
  EXPECT_EQ(t.tm_yday, 59);

  board().set_pic24_rtc({0x18, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x04});  // month 13
  ASSERT_EQ(pic24_try_get_rtc_date_time(&t), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(t.tm_year, 125);
  EXPECT_EQ(t.tm_mon, 0);
  EXPECT_EQ(t.tm_mday, 1);
}

TEST_F(RtcTest, ClockSource) {
  board().set_pic24_rtc_source(7);
  int source = -1;
  ASSERT_EQ(pic24_get_rtc_clock_source(&source), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(source, 1) << "any non-zero first byte is LPRC";

  board().clear_transcript();
  ASSERT_EQ(pic24_set_rtc_clock_source(PIC24_RTC_SOSC), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{sealed("20"), sealed("00 00")}));
  ASSERT_EQ(pic24_try_get_rtc_clock_source(&source), PIC24_OK);
  EXPECT_EQ(source, 0);

  board().clear_transcript();
  EXPECT_EQ(pic24_set_rtc_clock_source(2), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid RTC clock source");
  EXPECT_TRUE(sent().empty());
}

TEST_F(RtcTest, NullResultPointers) {
  EXPECT_EQ(pic24_get_rtc_clock_source(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24_try_get_rtc_date_time(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
  EXPECT_TRUE(sent().empty());
}

// A parameter message that could not be written leaves the device waiting for
// it: the recovery sequence clears that, so the retry's request is not taken
// as the missing parameters (which the device would refuse as an invalid
// argument, ending the operation).
TEST_F(RtcTest, CutParameterMessageIsRecoveredAndRetried) {
  const struct tm leap = date_time(2024, 2, 29, 13, 5, 60, 4);
  board().short_write(1, 1);  // the request goes whole, its parameter message is cut short
  ASSERT_EQ(pic24_set_rtc_date_time(&leap), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pic24_rtc(), (std::array<uint8_t, 7>{0x18, 0x02, 0x1D, 0x0D, 0x05, 0x3B, 0x04}));
  const std::vector<std::string> frames = sent();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], sealed("11"));
  EXPECT_EQ(frames[2], "FF 3E 7E") << "the recovery frame follows the cut message";
  EXPECT_EQ(std::vector<std::string>(frames.end() - 2, frames.end()),
            (std::vector<std::string>{sealed("11"), sealed("18 02 1D 0D 05 3B 04")}));
}

// The request's acknowledge is lost, and the recovery frame that follows does
// not go out whole: the device still waits for the parameters and would take
// the retry's request as them. The recovery frame is sent again.
TEST_F(RtcTest, CutRecoveryFrameIsSentAgain) {
  const struct tm leap = date_time(2024, 2, 29, 13, 5, 60, 4);
  board().corrupt_reply_crc(1);
  board().short_write(1, 1);  // the request goes whole, the recovery frame after it is cut short
  ASSERT_EQ(pic24_set_rtc_date_time(&leap), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pic24_rtc(), (std::array<uint8_t, 7>{0x18, 0x02, 0x1D, 0x0D, 0x05, 0x3B, 0x04}));
  EXPECT_EQ(sent(), (std::vector<std::string>{sealed("11"), "FF 3E", "FF 3E 7E", sealed("11"),
                                              sealed("18 02 1D 0D 05 3B 04")}));
}
