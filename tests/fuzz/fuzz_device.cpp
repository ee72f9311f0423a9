// libFuzzer target in which the input plays the PIC24: every SPI read clocks
// in input bytes, every wait for the IRQ line takes its outcome (an edge, no
// edge, an interrupted or failed wait, a lost line) from the input, and, when
// the flags ask for it, every SPI read and write first takes a fault from the
// input. The library runs one operation against it through the platform seam,
// on a fake clock, then closes the device.
//
// Input: byte 0 chooses the operation, byte 1 the flags, the rest is the
// device. Once the input is used up the device stays silent, so that every
// operation ends with its retries exhausted.
//
// Checked for every input: the status is one of the library's codes; a
// failure (other than "busy") leaves a text; a result argument is written
// only on success and holds a value of its range; no wait is unlimited or
// longer than the longest reply time; the operation ends within the time its
// attempts allow; close leaves no descriptor of the fake device open.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "lifecycle.h"
#include "link.h"
#include "pic24/pic24.h"
#include "fake_device.h"
#include "platform.h"

namespace {

using namespace fake_device;

// --- The fake device ---------------------------------------------------------

enum Flags : uint8_t {
  kQrv = 1,           // the variant file says QRV
  kBlocking = 2,      // pic24_<op> rather than pic24_try_<op>
  kIoFaults = 4,      // SPI reads and writes take a fault byte first
  kLockBusy = 8,      // another process holds the lock (try forms)
  kAllowFlash = 16,   // supervised open may flash
  kYear1970 = 32,     // the system clock is unset
  kFileFaults = 64,   // reads of the flash file take a fault byte first
  kPreexported = 128  // the pin's directory exists before the open
};

enum Fd { kVariantFd = 100, kSpiFd, kExportFd, kUnexportFd, kDirectionFd, kEdgeFd, kFlashFileFd, kValueFd0 };

constexpr int64_t kLongestWaitUs = 200000;   // the LED and buzzer acknowledge time-out
constexpr int64_t kLongestSleepUs = 210000;  // the pause of the recovery sequence

bool exported = false;
bool line_lost = false;
int value_generation = 0;       // value files of an older generation answer ENODEV
size_t value_pos = 0;


bool is_value_fd(int fd) { return fd >= kValueFd0; }
bool stale_value_fd(int fd) { return is_value_fd(fd) && fd - kValueFd0 != value_generation; }

int fake_open(const char *path, int, mode_t) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  const std::string p = path;
  int fd = -1;
  if (p == "/dev/ovra_variant") fd = kVariantFd;
  else if (p == "/dev/spidev0.2") fd = kSpiFd;
  else if (p == "/sys/class/gpio/export") fd = kExportFd;
  else if (p == "/sys/class/gpio/unexport") fd = kUnexportFd;
  else if (p == "/fuzz/flash") { fd = kFlashFileFd; flash_pos = 0; }
  else if (exported && p.size() > 16 && p.compare(p.size() - 10, 10, "/direction") == 0) fd = kDirectionFd;
  else if (exported && p.size() > 16 && p.compare(p.size() - 5, 5, "/edge") == 0) fd = kEdgeFd;
  else if (exported && p.size() > 16 && p.compare(p.size() - 6, 6, "/value") == 0) {
    fd = kValueFd0 + value_generation;
    value_pos = 0;
  } else {
    return fail_with(ENOENT);
  }
  return hand_out(fd, path);
}

int fake_close(int fd) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (!open_fds.erase(fd)) return fail_with(EBADF);
  return 0;
}

// A fault byte of the flags' kind: 0 none, else the failure to act out.
enum class Fault { None, Eintr, Short, Error };
Fault take_fault(uint8_t kind) {
  uint8_t byte;
  if (!(flags & kind) || !take(&byte)) return Fault::None;
  switch (byte & 7) {
    case 5: return Fault::Eintr;
    case 6: return Fault::Short;
    case 7: return Fault::Error;
    default: return Fault::None;
  }
}

ssize_t fake_read(int fd, void *buf, size_t count) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (!open_fds.count(fd)) return fail_with(EBADF);
  auto *out = static_cast<uint8_t *>(buf);
  if (fd == kVariantFd) {
    const char *variant = (flags & kQrv) ? "QRV" : "STD";
    const size_t n = count < 3 ? count : 3;
    memcpy(out, variant, n);
    return static_cast<ssize_t>(n);
  }
  if (is_value_fd(fd)) {
    if (stale_value_fd(fd)) return fail_with(ENODEV);
    if (value_pos > 0) return 0;
    out[0] = '1';
    value_pos = 1;
    return 1;
  }
  if (fd == kFlashFileFd) {
    switch (take_fault(kFileFaults)) {
      case Fault::Eintr: return fail_with(EINTR);
      case Fault::Error: return fail_with(EIO);
      case Fault::Short: if (count > 1) --count; break;
      case Fault::None: break;
    }
    return static_cast<ssize_t>(read_flash_file(out, count));
  }
  if (fd == kSpiFd) {
    switch (take_fault(kIoFaults)) {
      case Fault::Eintr: return fail_with(EINTR);
      case Fault::Error: return fail_with(EIO);
      case Fault::Short: if (count > 1) --count; break;
      case Fault::None: break;
    }
    // The device clocks out what the input holds, then idle bytes.
    for (size_t i = 0; i < count; ++i)
      if (!take(&out[i])) out[i] = 0xFF;
    return static_cast<ssize_t>(count);
  }
  return fail_with(EINVAL);
}

ssize_t fake_write(int fd, const void *, size_t count) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (!open_fds.count(fd)) return fail_with(EBADF);
  if (fd == kExportFd) {
    if (exported) return fail_with(EBUSY);
    exported = true;
    line_lost = false;
    return static_cast<ssize_t>(count);
  }
  if (fd == kUnexportFd) {
    exported = false;
    ++value_generation;
    return static_cast<ssize_t>(count);
  }
  if (fd == kSpiFd) {
    if (count == 0 || count > 128) {
      fprintf(stderr, "SPI write of %zu bytes\n", count);
      abort();
    }
    note_transfer();
    switch (take_fault(kIoFaults)) {
      case Fault::Eintr: return fail_with(EINTR);
      case Fault::Error: return fail_with(EIO);
      case Fault::Short: return static_cast<ssize_t>(count - 1);
      case Fault::None: break;
    }
    return static_cast<ssize_t>(count);
  }
  if (fd == kDirectionFd || fd == kEdgeFd) return static_cast<ssize_t>(count);
  return fail_with(EBADF);
}

off_t fake_lseek(int fd, off_t offset, int whence) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (!open_fds.count(fd)) return fail_with(EBADF);
  if (is_value_fd(fd)) {
    // The file of a removed pin still rewinds; its reads fail.
    if (!stale_value_fd(fd)) value_pos = 0;
    return 0;
  }
  if (fd == kFlashFileFd && whence == SEEK_SET && offset == 0) {
    flash_pos = 0;
    return 0;
  }
  return fail_with(ESPIPE);
}

// Reads at an offset: value files of odd generations refuse them as a
// descriptor that cannot seek does, so that the library's fallback to lseek
// and read is played too.
ssize_t fake_pread(int fd, void *buf, size_t count, off_t offset) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (!open_fds.count(fd)) return fail_with(EBADF);
  if (!is_value_fd(fd) || (fd - kValueFd0) % 2 == 1) return fail_with(ESPIPE);
  if (stale_value_fd(fd)) return fail_with(ENODEV);
  if (offset > 0 || count == 0) return 0;
  static_cast<uint8_t *>(buf)[0] = '1';
  return 1;
}

// The IRQ line: one input byte per wait. Below 0xF0 an edge; 0xF0-0xF3 no
// edge within the time-out; 0xF4 an interrupted wait; 0xF5 a failed wait;
// 0xF6 an invalid descriptor; 0xF7 the pin is unexported under the library
// (its value file then answers ENODEV); 0xF8-0xFF an edge.
int fake_poll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (!timeout) {
    fprintf(stderr, "wait for the IRQ line without a time limit\n");
    abort();
  }
  const int64_t limit = static_cast<int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_nsec / 1000;
  if (limit < 0 || limit > kLongestWaitUs) {
    fprintf(stderr, "wait for the IRQ line of %lld us\n", static_cast<long long>(limit));
    abort();
  }
  if (nfds != 1 || !is_value_fd(fds[0].fd) || !open_fds.count(fds[0].fd)) {
    fds[0].revents = POLLNVAL;
    return 1;
  }
  uint8_t byte;
  if (!take(&byte)) byte = 0xF0;
  switch (byte) {
    case 0xF0: case 0xF1: case 0xF2: case 0xF3:
      now_us += limit;
      return 0;
    case 0xF4:
      now_us += 100;
      return fail_with(EINTR);
    case 0xF5:
      return fail_with(EIO);
    case 0xF6:
      fds[0].revents = POLLNVAL;
      return 1;
    case 0xF7:
      exported = false;
      ++value_generation;
      fds[0].revents = POLLPRI | POLLERR;
      return 1;
    default:
      now_us += 500;
      fds[0].revents = POLLPRI | POLLERR;
      return 1;
  }
}

int fake_fcntl_lock(int fd, int cmd, struct flock *record) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  return fake_record_lock(fd, cmd, record, (flags & kLockBusy) != 0);
}

int fake_ioctl(int, unsigned long, void *) { return fail_with(ENOTTY); }

int fake_stat(const char *path, struct stat *st) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  const std::string p = path;
  memset(st, 0, sizeof *st);
  if (p.rfind("/sys/class/gpio/pioA", 0) == 0 && p.find('/', 20) == std::string::npos) {
    if (!exported) return fail_with(ENOENT);
    st->st_mode = S_IFDIR | 0755;
    return 0;
  }
  return fail_with(ENOENT);
}


int fake_gettimeofday(struct timeval *tv) {
  tv->tv_sec = (flags & kYear1970) ? 3600 : 1800000000;
  tv->tv_usec = 0;
  return 0;
}

const pic24_platform fake_platform = {
    fake_open,        fake_close,      fake_read,           fake_write,     fake_lseek,
    fake_pread,       fake_poll,       fake_fcntl_lock,     fake_ioctl,     fake_stat,
    fake_clock_gettime, fake_sleep_us, fake_gettimeofday,   fake_settimeofday,
};

// A small flash data file: one page, two rows, the end-of-data record.
std::string small_flash_file() {
  std::string data;
  auto record = [&data](uint32_t address, uint8_t type) {
    data += static_cast<char>(address & 0xFF);
    data += static_cast<char>((address >> 8) & 0xFF);
    data += static_cast<char>((address >> 16) & 0xFF);
    data += static_cast<char>(type);
  };
  record(0x000000, 0x80);
  for (uint32_t row = 0; row < 2; ++row) {
    record(row * 128, 0x40);
    for (int word = 0; word < 64; ++word) data += std::string("\x11\x22\x33\x00", 4);
  }
  record(0, 0x10);
  return data;
}

// --- The operations ------------------------------------------------------------

// Time each operation may take on the fake clock: its attempts times the
// worst of one attempt (every frame waiting its longest and then the recovery
// sequence, whose frame is sent up to five times when it does not go out
// whole), with room for the pauses between the steps.
constexpr int64_t kFrameWorstUs = kLongestWaitUs + 5 * 2 * kLongestSleepUs;
constexpr int64_t kSimpleLimitUs = 5 * (4 * kFrameWorstUs + 200000);
// Flashing the small file: 6 units, the row data in three frames each.
constexpr int64_t kFlashFileLimitUs = 5 * (12 * kFrameWorstUs + 400000) + 2 * kSimpleLimitUs;
// The supervised open: the handshake's steps, up to 41 firmware update
// attempts over a built-in image (at most 551 frames each), the queries.
constexpr int64_t kSupervisedLimitUs = 20 * kSimpleLimitUs + 41 * (560 * kFrameWorstUs + 400000);

uint32_t untouched32 = 0xA5A5A5A5u;

struct Outcome {
  pic24_status status;
  int64_t limit_us;
};

void expect(bool condition, const char *what, int op, pic24_status status) {
  if (condition) return;
  fprintf(stderr, "operation %d, status %d: %s (text '%s')\n", op, status, what, pic24_last_error());
  abort();
}

Outcome run_operation(int op, bool blocking) {
  auto pick = [blocking](auto waiting, auto trying) { return blocking ? waiting : trying; };
  switch (op) {
    case 0: {
      unsigned mode = 77;
      const pic24_status s = pick(pic24_get_run_mode, pic24_try_get_run_mode)(&mode);
      expect(s == PIC24_OK ? (mode == 1 || mode == 2) : mode == 77, "run mode written wrongly", op, s);
      return {s, kSimpleLimitUs};
    }
    case 1: return {pick(pic24_enter_program_mode, pic24_try_enter_program_mode)(), kSimpleLimitUs};
    case 2: return {pick(pic24_reset, pic24_try_reset)(), kSimpleLimitUs};
    case 3: return {pick(pic24_keep_alive, pic24_try_keep_alive)(), kSimpleLimitUs};
    case 4: {
      uint32_t value = untouched32;
      const pic24_status s = pick(pic24_get_version, pic24_try_get_version)(&value);
      expect(s == PIC24_OK || value == untouched32, "version written on failure", op, s);
      return {s, kSimpleLimitUs};
    }
    case 5: {
      uint32_t value = untouched32;
      const pic24_status s = pick(pic24_get_uptime, pic24_try_get_uptime)(&value);
      expect(s == PIC24_OK || value == untouched32, "uptime written on failure", op, s);
      return {s, kSimpleLimitUs};
    }
    case 6: {
      int32_t value = 0x5A5A5A5A;
      const pic24_status s = pick(pic24_get_reset_info, pic24_try_get_reset_info)(&value);
      expect(s == PIC24_OK || value == 0x5A5A5A5A, "reset information written on failure", op, s);
      return {s, kSimpleLimitUs};
    }
    case 7: {
      uint8_t value = 0xA5;
      const pic24_status s = pick(pic24_get_variant_byte, pic24_try_get_variant_byte)(&value);
      expect(s == PIC24_OK || value == 0xA5, "variant byte written on failure", op, s);
      return {s, kSimpleLimitUs};
    }
    case 8: {
      int source = 77;
      const pic24_status s = pick(pic24_get_rtc_clock_source, pic24_try_get_rtc_clock_source)(&source);
      expect(s == PIC24_OK ? (source == 0 || source == 1) : source == 77, "clock source written wrongly", op, s);
      return {s, kSimpleLimitUs};
    }
    case 9: return {pick(pic24_set_rtc_clock_source, pic24_try_set_rtc_clock_source)(PIC24_RTC_LPRC), kSimpleLimitUs};
    case 10: {
      struct tm tm;
      memset(&tm, 0x5A, sizeof tm);
      const pic24_status s = pick(pic24_get_rtc_date_time, pic24_try_get_rtc_date_time)(&tm);
      // Any bytes are normalised (month 13 is January of the next year).
      if (s == PIC24_OK)
        expect(tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour >= 0 &&
                   tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_sec >= 0 && tm.tm_sec <= 60 &&
                   tm.tm_wday >= 0 && tm.tm_wday < 7,
               "date and time not normalised", op, s);
      return {s, kSimpleLimitUs};
    }
    case 11: {
      struct tm tm{};
      tm.tm_year = 124;
      tm.tm_mon = 1;
      tm.tm_mday = 29;
      tm.tm_hour = 23;
      tm.tm_min = 59;
      tm.tm_sec = 58;
      return {pick(pic24_set_rtc_date_time, pic24_try_set_rtc_date_time)(&tm), kSimpleLimitUs};
    }
    case 12: return {pick(pic24_set_rtc_date_time, pic24_try_set_rtc_date_time)(nullptr), kSimpleLimitUs};
    case 13: return {pick(pic24_flash_file, pic24_try_flash_file)("/fuzz/flash", 0), kFlashFileLimitUs};
    case 14: return {pick(pic24_flash_file_and_start, pic24_try_flash_file_and_start)("/fuzz/flash", 0),
                     kFlashFileLimitUs};
    case 15: {
      const led_color color{1, 2, 3};
      return {pick(pic24_set_leds, pic24_try_set_leds)(1, PIC24_LED_COLOR, &color), kSimpleLimitUs};
    }
    case 16: {
      const uint16_t durations[3] = {5, 6, 7};
      const led_color colors[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
      const led_sequence sequence{0x1234, 5, 3, durations, colors, 0};
      return {pick(pic24_set_leds, pic24_try_set_leds)(1, PIC24_LED_SEQUENCE, &sequence), kSimpleLimitUs};
    }
    case 17: return {pick(pic24_set_led_level, pic24_try_set_led_level)(1, 50), kSimpleLimitUs};
    case 18: {
      const uint8_t durations[2] = {10, 20};
      const uint32_t kinds[2] = {1, 2};
      const buzzer_sequence sequence{2, durations, kinds, 9};
      return {pick(pic24_set_buzzer, pic24_try_set_buzzer)(&sequence), kSimpleLimitUs};
    }
    case 19: {
      uint8_t data[300];
      for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
      return {pick(pic24_uart_write, pic24_try_uart_write)(data, sizeof data), kSimpleLimitUs + 5 * 3 * kFrameWorstUs};
    }
    case 20: {
      uint8_t buffer[301];
      memset(buffer, 0xA5, sizeof buffer);
      uint32_t length = 300;
      const pic24_status s = pick(pic24_uart_read, pic24_try_uart_read)(buffer, &length);
      expect(s == PIC24_OK ? length <= 300 : length == 300, "received length out of range or changed", op, s);
      expect(buffer[300] == 0xA5, "written past the given capacity", op, s);
      if (s != PIC24_OK)
        for (uint8_t byte : buffer) expect(byte == 0xA5, "buffer written by a failed receive", op, s);
      return {s, kSimpleLimitUs};
    }
    case 21: {
      int32_t word = 0x5A5A5A5A;
      const pic24_status s = pick(pic24_get_word_0a, pic24_try_get_word_0a)(&word);
      expect(s == PIC24_OK || word == 0x5A5A5A5A, "word written on failure", op, s);
      return {s, kSimpleLimitUs};
    }
    case 22: {
      uint8_t flag = 0xA5;
      const pic24_status s = pick(pic24_query_flag_12, pic24_try_query_flag_12)(7, &flag);
      expect(s == PIC24_OK ? flag <= 1 : flag == 0xA5, "flag written wrongly", op, s);
      return {s, kSimpleLimitUs};
    }
    case 23: return {pick(pic24_set_pair_13, pic24_try_set_pair_13)(3, 4), kSimpleLimitUs};
    case 24: return {pick(pic24_command_16, pic24_try_command_16)(), kSimpleLimitUs};
    case 25: return {pick(pic24_set_percent_22, pic24_try_set_percent_22)(40), kSimpleLimitUs};
    default: return {PIC24_OK, 0};
  }
}
constexpr int kDeviceOperations = 26;
constexpr int kSupervisedOpen = kDeviceOperations;  // the open itself is the operation
constexpr int kOperations = kDeviceOperations + 1;

void check_text(int op, pic24_status status) {
  const char *text = pic24_last_error();
  expect(memchr(text, 0, 1024) != nullptr, "error text not terminated", op, status);
  if (status != PIC24_OK && status != PIC24_ERR_BUSY) expect(text[0] != 0, "failure without a text", op, status);
}

bool trace = false;  // FUZZ_DEVICE_TRACE set: one line per input on stderr

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  trace = getenv("FUZZ_DEVICE_TRACE") != nullptr;
  flash_file = small_flash_file();
  longest_sleep_us = kLongestSleepUs;
  reset_watcher_interval_ms.store(3600 * 1000);  // the watcher waits; close ends it
  start_reach_check();
  pic24_platform_install(&fake_platform);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 2) return 0;
  const int op = input[0] % kOperations;
  {
    begin_input(input, size);
    std::lock_guard<std::mutex> lock(fake_mutex);
    exported = (flags & kPreexported) != 0;
    line_lost = false;
    ++value_generation;
  }

  pic24_status status;
  int64_t limit_us;
  if (op == kSupervisedOpen) {
    status = pic24_open_supervised((flags & kAllowFlash) ? 1 : 0);
    limit_us = kSupervisedLimitUs;
  } else {
    // The open itself reads no device input.
    status = pic24_open();
    expect(status == PIC24_OK, "open of the fake device failed", op, status);
    const Outcome outcome = run_operation(op, (flags & kBlocking) != 0);
    status = outcome.status;
    limit_us = outcome.limit_us;
  }
  expect(status <= 0 && status >= PIC24_ERR_SYSTEM, "status outside the library's codes", op, status);
  check_text(op, status);
  if (op != kSupervisedOpen && !(flags & kLockBusy))
    expect(status != PIC24_ERR_BUSY, "busy without another user", op, status);
  if (trace)
    fprintf(stderr, "operation %d flags %02x: %s (%s) after %lld us\n", op, flags, pic24_status_name(status),
            pic24_last_error(), static_cast<long long>(now_us));
  expect_within(op, limit_us);
  pic24_close();
  expect_all_closed(op);
  if (reach_check) note_reach(op);
  return 0;
}
