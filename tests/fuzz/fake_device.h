// What the fuzz targets' fake devices share: the input the device is played
// from, a limit on platform calls (more is a hang), the descriptors the fake
// has handed out, a small flash file, and a fake clock that only the
// library's sleeps (and the fake device's own delays) advance.
// Every function expects fake_mutex held, except the seam calls at the end.
#pragma once

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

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
inline long transfers = 0;  // device transfers of the current input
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
  transfers = 0;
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

// --- Record locks ----------------------------------------------------------------

// The record-lock commands as the kernel takes them on a device file: classic
// (F_SETLK, F_SETLKW, F_GETLK) and open file description locks (F_OFD_*,
// l_pid 0); anything else is refused with EINVAL. With `busy` another
// process holds a conflicting lock: a lock that does not wait fails with
// EAGAIN (a waiting one is granted once the other lets go).
inline int fake_record_lock(int fd, int cmd, struct flock *lock, bool busy) {
  if (!open_fds.count(fd)) return fail_with(EBADF);
  const bool ofd = cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
  const bool classic = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK;
  if (!ofd && !classic) return fail_with(EINVAL);
  if (!lock) return fail_with(EFAULT);
  if (ofd && lock->l_pid != 0) return fail_with(EINVAL);
  if (lock->l_type != F_WRLCK && lock->l_type != F_RDLCK && lock->l_type != F_UNLCK) return fail_with(EINVAL);
  if (cmd == F_GETLK || cmd == F_OFD_GETLK) {
    if (busy && lock->l_type != F_UNLCK) lock->l_pid = ofd ? -1 : 1;
    else lock->l_type = F_UNLCK;
    return 0;
  }
  if ((cmd == F_SETLK || cmd == F_OFD_SETLK) && busy && lock->l_type != F_UNLCK) return fail_with(EAGAIN);
  return 0;
}

// --- Reaching the device --------------------------------------------------------------

// With FUZZ_DEVICE_REACH set, the target counts for each operation the inputs
// that got as far as a transfer on the device, and at exit fails (exit 3)
// when an operation of the inputs run never did: run over the seed corpus
// (-runs=0), it tells a harness that no longer reaches its subject.
inline bool reach_check = false;
inline long inputs_of[64] = {};
inline long reached_of[64] = {};

inline void note_transfer() { ++transfers; }

// After an input of operation op.
inline void note_reach(int op) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  if (op < 0 || op >= 64) return;
  ++inputs_of[op];
  if (transfers > 0) ++reached_of[op];
}

inline void report_reach() {
  bool all = true;
  long inputs = 0;
  for (int op = 0; op < 64; ++op) {
    if (inputs_of[op] == 0) continue;
    inputs += inputs_of[op];
    fprintf(stderr, "operation %d: %ld of %ld inputs reached the device\n", op, reached_of[op], inputs_of[op]);
    if (reached_of[op] == 0) all = false;
  }
  if (inputs == 0 || !all) {
    fprintf(stderr, "FAIL: %s\n", inputs == 0 ? "no input was run" : "an operation never reached the device");
    _exit(3);
  }
  fprintf(stderr, "every operation reached the device\n");
}

inline void start_reach_check() {
  reach_check = getenv("FUZZ_DEVICE_REACH") != nullptr;
  if (reach_check) atexit(report_reach);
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
