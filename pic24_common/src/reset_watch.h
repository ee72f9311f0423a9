// The reset watcher of both device libraries: a thread that asks its device
// for the time since its last restart every interval and calls the user's
// callback, under the watcher's own lock, when the device has restarted or
// keeps refusing the question (its loader runs). Header-only: each library
// instantiates it with its own queries and state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "othread/othread.h"
#include "pic24_common/pic24_common.h"

namespace pic24 {

constexpr uint32_t kUptimeWrapWindowMs = 2100;  // the counter wrapped between two polls
constexpr int kRefusalSeries = 6;               // refusals in a row that count as a restart
constexpr int kFirmwareAttempts = 41;           // firmware check attempts of a supervised open
constexpr int kStopGraceMs = 500;               // close's wait for the watcher to end
// The watcher's stack holds the program's static thread-local storage, the
// thread descriptor, the watcher's own frames and the user's callback. A
// callback that formats a 2 KiB message and writes it to unbuffered stderr,
// in a program with 10 KiB of TLS, reaches 27.5 KiB below the top (x86-64,
// glibc 2.36; the thread library's 16 KiB minimum overflowed, or refused to
// start with that TLS); the public headers promise callbacks 128 KiB.
// Sanitizer instrumentation needs many times the room of the frames.
#ifdef PIC24_SANITIZED_BUILD
constexpr size_t kWatcherStackSize = 512 * 1024;
#else
constexpr size_t kWatcherStackSize = 256 * 1024;
#endif

// A new uptime not above the last one is a restart, unless the counter only
// wrapped round: (now - last) modulo 2^32 between 1 and 2101.
inline bool uptime_means_restart(uint32_t last, uint32_t now) {
  return now <= last && static_cast<uint32_t>(now - 1 - last) > kUptimeWrapWindowMs;
}

struct ResetWatch {
  pic24_status (*get_uptime)(uint32_t *);      // blocking query
  pic24_status (*get_reset_info)(int32_t *);   // blocking query
  void (*uptime_failed)();                     // writes the failure text
  const std::atomic<pic24_reset_callback> &callback;
  std::atomic<uint32_t> &last_uptime;
  const std::atomic<int> &interval_ms;
};

// The watcher thread's loop; returns the non-zero result of the wait that
// ended it (a stop request).
inline int watch_resets(const ResetWatch &watch) {
  int32_t reset_info = -1;
  int refusals = 0;
  const auto call_back = [&watch](int32_t info) {
    othread_lock();
    if (pic24_reset_callback callback = watch.callback.load(std::memory_order_relaxed)) callback(info);
    othread_unlock();
  };
  for (;;) {
    if (const int check = othread_check_wait(watch.interval_ms.load(std::memory_order_relaxed)); check != 0)
      return check;
    uint32_t uptime = 0;
    const pic24_status status = watch.get_uptime(&uptime);
    if (status == PIC24_OK) {
      if (uptime_means_restart(watch.last_uptime.load(std::memory_order_relaxed), uptime)) call_back(reset_info);
      watch.last_uptime.store(uptime, std::memory_order_relaxed);
      refusals = 0;
      continue;
    }
    watch.uptime_failed();
    if (status != PIC24_ERR_UNSUPPORTED) {
      refusals = 0;
    } else if (refusals == 0) {
      // The first refusal in a row: the loader runs; ask why the device restarted.
      if (watch.get_reset_info(&reset_info) != PIC24_OK) reset_info = -1;
      refusals = 1;
    } else if (++refusals == kRefusalSeries) {
      call_back(reset_info);
      refusals = 0;
    }
  }
}

}  // namespace pic24
