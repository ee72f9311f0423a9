// Reset callbacks for the tests of close: one that holds a lock of the
// program's for longer than close's grace for the watcher (500 ms, twice:
// before and after its cancellation), waiting in poll(), a cancellation point;
// and one that closes its library itself.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "pic24_common/pic24_common.h"

namespace slow_callback {

constexpr std::chrono::milliseconds kDuration{1500};

inline pthread_mutex_t program_lock = PTHREAD_MUTEX_INITIALIZER;
inline std::atomic<int> begun{0};
inline std::atomic<int> finished{0};

inline void callback(int32_t) {
  pthread_mutex_lock(&program_lock);
  ++begun;
  const auto end = std::chrono::steady_clock::now() + kDuration;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
    poll(nullptr, 0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
  ++finished;
  pthread_mutex_unlock(&program_lock);
}

// True when the program's lock is free (the callback did not leave it held).
inline bool program_lock_free() {
  if (pthread_mutex_trylock(&program_lock) != 0) return false;
  pthread_mutex_unlock(&program_lock);
  return true;
}

// Calls the library's close from the callback, once.
template <pic24_status (*Close)()>
void closing_callback(int32_t) {
  if (begun++ == 0) Close();
  ++finished;
}

}  // namespace slow_callback
