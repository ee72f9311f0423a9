// The PIC24's real-time clock: its date and time and its clock source.
#include <cstring>

#include "lifecycle.h"
#include "platform.h"

namespace {

constexpr int kYearFirst = 100;  // 2000
constexpr int kYearLast = 199;   // 2099
constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// A field and the range the device accepts for it.
struct FieldRange {
  int tm::*field;
  int low;
  int high;
};
// tm_sec may be 60 so that a leap second from the C library passes; rtc_bytes_from_tm stores it as
// 59. tm_yday and tm_isdst are not checked.
constexpr FieldRange kSetRanges[] = {
    {&tm::tm_sec, 0, 60}, {&tm::tm_min, 0, 59},  {&tm::tm_hour, 0, 23},           {&tm::tm_mday, 1, 31},
    {&tm::tm_wday, 0, 6}, {&tm::tm_mon, 0, 11}, {&tm::tm_year, kYearFirst, kYearLast},
};

}  // namespace

// Checks every field in kSetRanges first and returns false before writing any byte. The device
// bytes are the year from 2000, month 1..12, day, hour, minute, second and weekday. For example,
// tm_year 124 and tm_mon 2 give bytes 24 and 3. The day is checked only against 1..31, not against
// its month.
bool rtc_bytes_from_tm(const struct tm &t, uint8_t *bytes) {
  for (const FieldRange &range : kSetRanges)
    if (t.*range.field < range.low || t.*range.field > range.high) return false;
  bytes[0] = static_cast<uint8_t>(t.tm_year - 100);
  bytes[1] = static_cast<uint8_t>(t.tm_mon + 1);
  bytes[2] = static_cast<uint8_t>(t.tm_mday);
  bytes[3] = static_cast<uint8_t>(t.tm_hour);
  bytes[4] = static_cast<uint8_t>(t.tm_min);
  bytes[5] = static_cast<uint8_t>(t.tm_sec == 60 ? 59 : t.tm_sec);  // the device has no leap second
  bytes[6] = static_cast<uint8_t>(t.tm_wday);
  return true;
}

// The device answers with two bytes; any nonzero first byte is reported as source 1.
pic24_status request_rtc_clock_source(int *source_out) {
  uint8_t value[2];  // the source and a byte not used
  if (pic24_status status = request_value(CMD_GET_RTC_SOURCE, value, sizeof value); status != PIC24_OK) return status;
  *source_out = value[0] != 0 ? 1 : 0;
  return PIC24_OK;
}

pic24_status request_set_rtc_clock_source(unsigned source) {
  // The range check comes before the opcode, so a bad source causes no device traffic.
  if (source > 1) return fail(PIC24_ERR_INVALID_ARG, "invalid RTC clock source");
  if (pic24_status status = send_opcode(CMD_SET_RTC_SOURCE); status != PIC24_OK) return status;
  uint8_t message[4] = {static_cast<uint8_t>(source), 0, 0, 0};
  return pic24_send(message, sizeof message, kAckTimeoutUs);
}

pic24_status request_rtc_bytes(uint8_t (&bytes)[kRtcBytes]) { return request_value(CMD_GET_RTC_TIME, bytes, kRtcBytes); }

// Rejects a year byte above 99, a month outside 1..12, a day past the month's length (29 in a leap
// February) and out-of-range time fields. The date is then counted in days since 1970-01-01.
// Worked example for bytes 0,1,1,0,0,0: y = 1999, era = 4, year_of_era = 399, day_of_year = 306,
// day_of_era = 146037, and days = 10957, giving 946684800 seconds.
bool rtc_bytes_to_utc(const uint8_t (&bytes)[kRtcBytes], time_t *seconds) {
  const int year = 2000 + bytes[0], month = bytes[1], day = bytes[2];
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (bytes[0] > 99 || month < 1 || month > 12) return false;
  const int month_days = month == 2 ? (leap ? 29 : 28) : kDaysInMonth[month - 1];
  if (day < 1 || day > month_days || bytes[3] > 23 || bytes[4] > 59 || bytes[5] > 59) return false;
  // Days since 1970-01-01 of a date in the proleptic Gregorian calendar, the
  // year counted from March so that the leap day ends it.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;  // years are positive here
  const int64_t year_of_era = y - era * 400;
  // March maps to 0 and February to 11. For January: (153*10+2)/5 = 306.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const int64_t days = era * 146097 + day_of_era - 719468;
  *seconds = static_cast<time_t>(days * 86400 + bytes[3] * 3600 + bytes[4] * 60 + bytes[5]);
  return true;
}

// The weekday byte reply[6] is not read; mktime fills tm_wday and tm_yday from the date. mktime
// reads the record as local time with tm_isdst 0. *t is written only when mktime succeeds.
pic24_status request_rtc_date_time(struct tm *t) {
  uint8_t reply[kRtcBytes];
  if (pic24_status status = request_rtc_bytes(reply); status != PIC24_OK) return status;
  struct tm read{};
  read.tm_year = reply[0] + 100;
  read.tm_mon = reply[1] - 1;
  read.tm_mday = reply[2];
  read.tm_hour = reply[3];
  read.tm_min = reply[4];
  read.tm_sec = reply[5];
  read.tm_isdst = 0;
  // mktime completes the record and normalises it (month 13 is January).
  if (mktime(&read) == static_cast<time_t>(-1)) return fail(PIC24_ERR_DATE_TIME, "Invalid date/time returned by PIC24");
  *t = read;
  return PIC24_OK;
}

// rtc_bytes_from_tm runs before the opcode is sent, so an invalid time sends nothing. The message
// has kRtcBytes + 2 bytes, all zeroed before the fields are written.
pic24_status request_set_rtc_date_time(const struct tm *t) {
  uint8_t message[kRtcBytes + 2] = {};
  if (!rtc_bytes_from_tm(*t, message)) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  if (pic24_status status = send_opcode(CMD_SET_RTC_TIME); status != PIC24_OK) return status;
  return pic24_send(message, sizeof message, kAckTimeoutUs);
}

namespace {

pic24_status get_clock_source(bool blocking, int *source) {
  if (!source) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  return run_serialized(blocking, [source] { return request_rtc_clock_source(source); });
}

pic24_status get_date_time(bool blocking, struct tm *t) {
  if (!t) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  return run_serialized(blocking, [t] { return request_rtc_date_time(t); });
}

pic24_status set_date_time(bool blocking, const struct tm *given) {
  struct tm now{};
  // A null time means the system clock's current second, split into UTC fields by gmtime_r. The
  // microseconds are dropped.
  if (!given) {
    struct timeval tv{};
    pic24::platform().gettimeofday(&tv);
    const time_t seconds = tv.tv_sec;
    if (!gmtime_r(&seconds, &now))
      return fail(PIC24_ERR_SYSTEM, "gmtime_r() failed in pic24_set_rtc_date_time() (%s)", sys_error());
    given = &now;
  }
  return run_serialized(blocking, [given] { return request_set_rtc_date_time(given); });
}

}  // namespace

extern "C" {
// Each public call has two forms. The plain form passes true to run_serialized; the try_ form
// passes false, its non-blocking mode.
pic24_status pic24_get_rtc_clock_source(int *source) { return get_clock_source(true, source); }
pic24_status pic24_try_get_rtc_clock_source(int *source) { return get_clock_source(false, source); }
pic24_status pic24_set_rtc_clock_source(unsigned source) {
  return run_serialized(true, [source] { return request_set_rtc_clock_source(source); });
}
pic24_status pic24_try_set_rtc_clock_source(unsigned source) {
  return run_serialized(false, [source] { return request_set_rtc_clock_source(source); });
}
pic24_status pic24_get_rtc_date_time(struct tm *t) { return get_date_time(true, t); }
pic24_status pic24_try_get_rtc_date_time(struct tm *t) { return get_date_time(false, t); }
pic24_status pic24_set_rtc_date_time(const struct tm *t) { return set_date_time(true, t); }
pic24_status pic24_try_set_rtc_date_time(const struct tm *t) { return set_date_time(false, t); }
}
