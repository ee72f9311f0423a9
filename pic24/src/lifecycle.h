// Library-internal interface of the device life cycle: the RTC transactions,
// the start-up handshake, the queries of the supervised open, flashing and
// the reset watcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "flash_data.h"
#include "reset_watch.h"
#include "link.h"

// --- RTC ---------------------------------------------------------------------

constexpr size_t kRtcBytes = 7;
// Writes the 7 bytes of a date and time; false when a field is out of range.
bool rtc_bytes_from_tm(const struct tm &tm, uint8_t *bytes);
pic24_status request_rtc_clock_source(int *source_out);
pic24_status request_set_rtc_clock_source(unsigned source);
pic24_status request_rtc_date_time(struct tm *tm);
// The 7 date and time bytes as the device sends them.
pic24_status request_rtc_bytes(uint8_t (&bytes)[kRtcBytes]);
// Seconds since the epoch of the device's date and time, read as UTC (the
// library writes the RTC in UTC); false when a field is out of range (day
// beyond its month included). Valid for 32-bit targets with a 64-bit time_t.
bool rtc_bytes_to_utc(const uint8_t (&bytes)[kRtcBytes], time_t *seconds);
pic24_status request_set_rtc_date_time(const struct tm *tm);

// --- Start-up handshake and queries -------------------------------------------

// Seconds since the epoch at or below which the device clock is not taken over.
constexpr time_t kClockThreshold = 978285600;

// Reset, loader version, program start, program version and, when the system
// year is 1970, the clock. keep_open is set when the open must leave the
// device open in spite of the failure (no program to start).
pic24_status pic24_startup_handshake(std::atomic<uint32_t> *loader_version_out,
                                     std::atomic<uint32_t> *firmware_version_out, bool *keep_open);
pic24_status request_version(uint32_t *target);
pic24_status request_variant_byte(uint8_t *target);
pic24_status request_uptime(uint32_t *target);
pic24_status request_reset_info(int32_t *target);

// --- Flashing ----------------------------------------------------------------------

// Writes a flash data failure into the library's error text.
void pic24_flash_error(const char *text);
// Status timeout of a unit by its byte 3 (a record's type).
long flash_unit_timeout_us(uint8_t type);
pic24_status flash_transfer(flash_source *source);
pic24_status flash_program(flash_source *source);
// Brings the firmware to the built-in image of the board; the caller holds
// the device locks.
pic24_status firmware_update_if_needed(int qrv, std::atomic<uint32_t> *version_out);

// --- Reset watcher ---------------------------------------------------------------------

// The PIC24 has restarted between two uptime readings (32-bit wrap allowed).
using pic24::uptime_means_restart;
// Stops the watcher (500 ms grace; a callback that has begun runs to its end
// first) and clears the reset callback.
void stop_reset_watcher();
// For tests: the watcher thread runs (reaps one that has ended).
bool reset_watcher_alive();

// For tests: the watcher's poll interval and its last uptime reading.
extern std::atomic<int> reset_watcher_interval_ms;
extern std::atomic<uint32_t> last_uptime;
