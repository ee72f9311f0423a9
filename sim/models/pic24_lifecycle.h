// Life-cycle state of the simulated PIC24: real-time clock, uptime counter,
// reset information and the flash loader's record of what it received.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "clock/board_clock.h"
#include "flash_data.h"
#include "models/flash_loader.h"

namespace sim {

struct Pic24Lifecycle {
  using Clock = BoardClock;

  // Date and time as the device keeps them: year - 2000, month, day, hour,
  // minute, second, weekday (0 = Sunday). The clock does not advance.
  std::array<uint8_t, 7> rtc = {24, 1, 1, 0, 0, 0, 1};  // 2024-01-01 00:00:00, a Monday
  uint8_t rtc_source = 0;                               // 0 SOSC, 1 LPRC
  bool crystal_missing = false;  // the RTC falls back to LPRC when SOSC is chosen
  int32_t reset_info = 0;

  // Uptime in milliseconds: uptime_base plus the time since uptime_since,
  // modulo 2^32. Scripted values are answered first, one per query; the
  // counter then runs on from the last of them.
  uint32_t uptime_base = 0;
  Clock::time_point uptime_since = Clock::now();
  std::deque<uint32_t> uptime_script;
  // Status bytes of the next uptime queries, one each, before anything else;
  // the acknowledge 0x9E stands for a normal answer.
  std::deque<uint8_t> uptime_status_script;
  // The program restarts by itself once its uptime reaches this value.
  std::optional<uint32_t> restart_at_uptime;
  int32_t restart_reset_info = 0;

  // Flash loader; it refuses data that would overwrite itself.
  FlashLoader loader{pic24::kLoaderStart};

  void restart_uptime(uint32_t from = 0) {
    uptime_base = from;
    uptime_since = Clock::now();
  }
  uint32_t uptime_now() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - uptime_since).count();
    return uptime_base + static_cast<uint32_t>(ms);
  }
};

}  // namespace sim
