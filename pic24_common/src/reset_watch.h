// The reset watcher of both device libraries: a thread that asks its device
// for the time since its last restart every interval and calls the user's
// callback, under the watcher's own lock, when the device has restarted or
// keeps refusing the question (its loader runs). Header-only: each library
// instantiates it with its own queries and state.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cancellation.h"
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
  std::atomic<uint32_t> &last_uptime;          // the last reading, for tests
  const std::atomic<int> &interval_ms;
  // Set by close, under the watcher's lock: no callback begins any more, and
  // the thread ends at its next look.
  const std::atomic<bool> &ending;
};

// The watcher thread's loop; returns the non-zero result of the wait that
// ended it (a stop request), or -1 when its library was closed from inside
// the callback. Each run compares only readings of its own: the first reading
// after an open is the base, since the uptime seen before a close belongs to
// an earlier session of the device (the open's own handshake resets it).
inline int watch_resets(const ResetWatch &watch) {
  int32_t reset_info = -1;
  int refusals = 0;
  bool have_last = false;
  uint32_t last = 0;
  const auto call_back = [&watch](int32_t info) {
    // A callback that has begun runs to its end: the thread cannot be
    // cancelled inside it, and close waits for the watcher's lock before it
    // asks the thread to end.
    if (watch.ending.load(std::memory_order_relaxed)) return;
    const CancellationDeferred deferred;
    othread_lock();
    if (!watch.ending.load(std::memory_order_relaxed))
      if (pic24_reset_callback callback = watch.callback.load(std::memory_order_relaxed)) callback(info);
    othread_unlock();
  };
  for (;;) {
    if (watch.ending.load(std::memory_order_relaxed)) return -1;
    if (const int check = othread_check_wait(watch.interval_ms.load(std::memory_order_relaxed)); check != 0)
      return check;
    uint32_t uptime = 0;
    const pic24_status status = watch.get_uptime(&uptime);
    if (status == PIC24_OK) {
      if (have_last && uptime_means_restart(last, uptime)) call_back(reset_info);
      have_last = true;
      last = uptime;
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

// True when the calling thread is the watcher's own (a callback that calls
// its library's close or open).
inline bool called_by_watcher(othread_info &watcher) {
  return othread_is_alive(&watcher) == 1 && pthread_equal(othread_thread_id(&watcher), pthread_self());
}

// Ends the watcher, for close and before an open starts a new one. No
// callback begins any more, and one that has begun runs to its end first: the
// watcher holds its own lock while it calls, so taking that lock waits for
// the call. Then the thread is asked to end, and cancelled after the grace if
// it does not (it can then only be waiting for its next poll or for the
// device). A watcher that has ended already is reaped. Called from the
// callback itself, the watcher ends once the callback has returned, and the
// next close or open reaps it: false then.
inline bool end_watcher(othread_info &watcher, std::atomic<bool> &ending) {
  if (called_by_watcher(watcher)) {
    ending.store(true, std::memory_order_relaxed);
    return false;
  }
  if (othread_is_alive(&watcher) == 1) {
    othread_lock_thread(&watcher);
    ending.store(true, std::memory_order_relaxed);
    othread_unlock_thread(&watcher);
  }
  othread_stop(&watcher, kStopGraceMs);
  return true;
}

}  // namespace pic24
