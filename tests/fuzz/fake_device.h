// What the fuzz targets' fake devices share: the input the device is played
// from, a limit on platform calls (more is a hang), the descriptors the fake
// has handed out, a small flash file, and a fake clock that only the
// library's sleeps (and the fake device's own delays) advance.
// Every function expects fake_mutex held, except the seam calls at the end.
#pragma once

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace fake_device {

constexpr long kCallLimit = 5000000;  // platform calls per input

inline std::mutex fake_mutex;
inline const uint8_t *stream = nullptr;
inline size_t stream_left = 0;
inline uint8_t flags = 0;
inline int64_t now_us = 0;
inline long calls = 0;
inline std::set<int> open_fds;
inline std::string flash_file;
inline size_t flash_pos = 0;
inline long longest_sleep_us = 1000000;  // a longer sleep of the library is a fault

// Starts an input: byte 1 the flags, the rest the device.
inline void begin_input(const uint8_t *input, size_t size) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  flags = input[1];
  stream = input + 2;
  stream_left = size - 2;
  now_us = 0;
  calls = 0;
  open_fds.clear();
}

inline bool take(uint8_t *byte) {
  if (stream_left == 0) return false;
  *byte = *stream++;
  --stream_left;
  return true;
}

inline void tick() {
  if (++calls > kCallLimit) {
    fprintf(stderr, "more than %ld platform calls: the operation does not end\n", kCallLimit);
    abort();
  }
}

inline int fail_with(int err) {
  errno = err;
  return -1;
}

// Hands out fd for path; the same descriptor twice is a leak of the library.
inline int hand_out(int fd, const char *path) {
  if (!open_fds.insert(fd).second) {
    fprintf(stderr, "'%s' opened while its descriptor is still open\n", path);
    abort();
  }
  return fd;
}

inline size_t read_flash_file(void *out, size_t count) {
  const size_t n = std::min(count, flash_file.size() - flash_pos);
  memcpy(out, flash_file.data() + flash_pos, n);
  flash_pos += n;
  return n;
}

// After close: the library must have given back every descriptor.
inline void expect_all_closed(int op) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  if (!open_fds.empty()) {
    fprintf(stderr, "operation %d: %zu descriptors left open after close (first %d)\n", op, open_fds.size(),
            *open_fds.begin());
    abort();
  }
}

// Device time the operation took, against the limit of its attempts.
inline void expect_within(int op, int64_t limit_us) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  if (now_us > limit_us) {
    fprintf(stderr, "operation %d took %lld us of device time (limit %lld)\n", op, static_cast<long long>(now_us),
            static_cast<long long>(limit_us));
    abort();
  }
}

// --- Seam calls of the clock ------------------------------------------------------

inline int fake_clock_gettime(clockid_t, struct timespec *ts) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  ts->tv_sec = static_cast<time_t>(now_us / 1000000);
  ts->tv_nsec = static_cast<long>(now_us % 1000000) * 1000;
  return 0;
}

inline int fake_sleep_us(long usec) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (usec < 0 || usec > longest_sleep_us) {
    fprintf(stderr, "sleep of %ld us\n", usec);
    abort();
  }
  now_us += usec;
  return 0;
}

inline int fake_settimeofday(const struct timeval *) { return 0; }

}  // namespace fake_device
