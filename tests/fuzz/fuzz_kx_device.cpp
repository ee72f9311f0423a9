// libFuzzer target in which the input plays the KX_PIC24 on the I2C bus:
// every I2C_RDWR transfer takes an outcome from the input (done, or failed
// with EIO, EINTR, ETIMEDOUT or a NAK), and its read messages are filled with
// input bytes (0xFF once the input is used up, when every transfer fails).
// Sleeps and clocks run on a fake clock.
//
// Input: byte 0 chooses the operation, byte 1 the flags (bit 0: blocking
// form, bit 1: flashing allowed in the supervised open, bit 2: another
// process holds the bus's record lock, so a try form finds it busy), the
// rest is the device.
//
// Checked for every input: the status is one of the library's codes; a
// failure leaves a text; a result is written only on success; written
// messages stay within their buffers and the bus limits; the operation ends
// within the time its attempts allow; close leaves no descriptor open.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "kx_pic24/kx_pic24.h"
#include "fake_device.h"
#include "platform.h"

namespace {

using namespace fake_device;

enum Flags : uint8_t { kBlocking = 1, kAllowFlash = 2, kLockBusy = 4 };
enum Fd { kBusFd = 200, kFlashFileFd };

int fake_open(const char *path, int, mode_t) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  int fd;
  if (strcmp(path, "/dev/i2c-0") == 0) fd = kBusFd;
  else if (strcmp(path, "/fuzz/flash") == 0) fd = kFlashFileFd, flash_pos = 0;
  else return fail_with(ENOENT);
  return hand_out(fd, path);
}

int fake_close(int fd) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  return open_fds.erase(fd) ? 0 : fail_with(EBADF);
}

ssize_t fake_read(int fd, void *buf, size_t count) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (fd != kFlashFileFd || !open_fds.count(fd)) return fail_with(EBADF);
  return static_cast<ssize_t>(read_flash_file(buf, count));
}

ssize_t fake_write(int, const void *, size_t) { return fail_with(EBADF); }

off_t fake_lseek(int fd, off_t offset, int whence) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (fd != kFlashFileFd || offset != 0 || whence != SEEK_SET) return fail_with(ESPIPE);
  flash_pos = 0;
  return 0;
}

int fake_poll(struct pollfd *, nfds_t, const struct timespec *) { return fail_with(EINVAL); }
int fake_fcntl_lock(int fd, int cmd, struct flock *record) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  return fake_record_lock(fd, cmd, record, (flags & kLockBusy) != 0);
}
int fake_stat(const char *, struct stat *) { return fail_with(ENOENT); }

// One I2C_RDWR transfer: its outcome from one input byte (below 0xF0 done),
// then the bytes of its read messages.
int fake_ioctl(int fd, unsigned long request, void *arg) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  tick();
  if (fd != kBusFd || !open_fds.count(fd)) return fail_with(EBADF);
  if (request != I2C_RDWR) return fail_with(ENOTTY);
  const auto *transfer = static_cast<const i2c_rdwr_ioctl_data *>(arg);
  if (!transfer || transfer->nmsgs == 0 || transfer->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return fail_with(EINVAL);
  note_transfer();
  now_us += 200;
  uint8_t outcome;
  if (!take(&outcome)) return fail_with(EREMOTEIO);  // nothing answers: NAK
  switch (outcome) {
    case 0xF0: return fail_with(EIO);
    case 0xF1: return fail_with(EINTR);
    case 0xF2: return fail_with(ETIMEDOUT);
    case 0xF3: return fail_with(EREMOTEIO);
    default: break;
  }
  for (unsigned i = 0; i < transfer->nmsgs; ++i) {
    const i2c_msg &m = transfer->msgs[i];
    if (m.addr != 0x77 || m.len == 0 || m.len > 8192 || !m.buf) {
      fprintf(stderr, "I2C message to 0x%02x of %u bytes\n", m.addr, unsigned{m.len});
      abort();
    }
    uint8_t sum = 0;  // touches every byte, so that the sanitizer checks the buffer
    for (uint16_t k = 0; k < m.len; ++k) {
      if (m.flags & I2C_M_RD) {
        if (!take(&m.buf[k])) m.buf[k] = 0xFF;
      } else {
        sum = static_cast<uint8_t>(sum + m.buf[k]);
      }
    }
    (void)sum;
  }
  return static_cast<int>(transfer->nmsgs);
}


int fake_gettimeofday(struct timeval *tv) {
  tv->tv_sec = 1800000000;
  tv->tv_usec = 0;
  return 0;
}

// The KX_PIC24 library reads no file at an offset.
ssize_t fake_pread(int, void *, size_t, off_t) { return fail_with(ESPIPE); }

const pic24_platform fake_platform = {
    fake_open,   fake_close,      fake_read,  fake_write, fake_lseek,         fake_pread,    fake_poll,
    fake_fcntl_lock, fake_ioctl,  fake_stat,  fake_clock_gettime, fake_sleep_us, fake_gettimeofday, fake_settimeofday,
};

std::string small_flash_file() {
  std::string data;
  auto record = [&data](uint32_t address, uint8_t type) {
    data += static_cast<char>(address & 0xFF);
    data += static_cast<char>((address >> 8) & 0xFF);
    data += static_cast<char>((address >> 16) & 0xFF);
    data += static_cast<char>(type);
  };
  record(0, 0x80);
  record(0, 0x40);
  for (int word = 0; word < 64; ++word) data += std::string("\x11\x22\x33\x00", 4);
  record(0, 0x10);
  return data;
}

void expect(bool condition, const char *what, int op, pic24_status status) {
  if (condition) return;
  fprintf(stderr, "operation %d, status %d: %s (text '%s')\n", op, status, what, kx_pic24_last_error());
  abort();
}

// Device time an operation may take: generous multiples of its attempts'
// pauses; the fake clock advances only by the library's sleeps and 200 us a
// transfer, so a loop that does not end runs into the call limit instead.
constexpr int64_t kSimpleLimitUs = 60LL * 1000000;
constexpr int64_t kLongLimitUs = 3600LL * 1000000;

pic24_status run_operation(int op, bool blocking, int64_t *limit_us) {
  auto pick = [blocking](auto waiting, auto trying) { return blocking ? waiting : trying; };
  *limit_us = kSimpleLimitUs;
  switch (op) {
    case 0: {
      int mode = 77;
      const pic24_status s = pick(kx_pic24_get_run_mode, kx_pic24_try_get_run_mode)(&mode);
      expect(s == PIC24_OK ? (mode == 1 || mode == 2) : mode == 77, "run mode written wrongly", op, s);
      return s;
    }
    case 1: return pick(kx_pic24_enter_program_mode, kx_pic24_try_enter_program_mode)();
    case 2: return pick(kx_pic24_reset, kx_pic24_try_reset)();
    case 3: return pick(kx_pic24_keep_alive, kx_pic24_try_keep_alive)();
    case 4:
    case 5: {
      uint32_t value = 0xA5A5A5A5u;
      const pic24_status s = op == 4 ? pick(kx_pic24_get_version, kx_pic24_try_get_version)(&value)
                                     : pick(kx_pic24_get_uptime, kx_pic24_try_get_uptime)(&value);
      expect(s == PIC24_OK || value == 0xA5A5A5A5u, "result written on failure", op, s);
      return s;
    }
    case 6: {
      int32_t value = 0x5A5A5A5A;
      const pic24_status s = pick(kx_pic24_get_reset_info, kx_pic24_try_get_reset_info)(&value);
      expect(s == PIC24_OK || value == 0x5A5A5A5A, "reset information written on failure", op, s);
      return s;
    }
    case 7: {
      const led_color color{1, 2, 3};
      return pick(kx_pic24_set_leds, kx_pic24_try_set_leds)(1, PIC24_LED_COLOR, &color);
    }
    case 8: return pick(kx_pic24_set_led_level, kx_pic24_try_set_led_level)(3, 40);
    case 9: {
      const uint16_t durations[2] = {100, 250};
      const uint32_t kinds[2] = {1, 2};
      const kx_buzzer_sequence sequence{2, durations, kinds, 7};
      return pick(kx_pic24_set_buzzer, kx_pic24_try_set_buzzer)(&sequence);
    }
    case 10:
      *limit_us = kLongLimitUs;
      return pick(kx_pic24_flash_file_and_start, kx_pic24_try_flash_file_and_start)("/fuzz/flash", 0);
    default: return PIC24_OK;
  }
}
constexpr int kDeviceOperations = 11;
constexpr int kSupervisedOpen = kDeviceOperations;
constexpr int kOperations = kDeviceOperations + 1;

bool trace = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  trace = getenv("FUZZ_DEVICE_TRACE") != nullptr;
  flash_file = small_flash_file();
  start_reach_check();
  pic24_platform_install(&fake_platform);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 2) return 0;
  const int op = input[0] % kOperations;
  begin_input(input, size);
  pic24_status status;
  int64_t limit_us = kLongLimitUs;
  if (op == kSupervisedOpen) {
    status = kx_pic24_open_supervised((flags & kAllowFlash) ? 1 : 0);
  } else {
    status = kx_pic24_open();
    expect(status == PIC24_OK, "open of the fake bus failed", op, status);
    status = run_operation(op, (flags & kBlocking) != 0, &limit_us);
  }
  if (trace) fprintf(stderr, "operation %d: %s (%s)\n", op, pic24_status_name(status), kx_pic24_last_error());
  expect(status <= 0 && status >= PIC24_ERR_SYSTEM, "status outside the library's codes", op, status);
  const char *text = kx_pic24_last_error();
  expect(memchr(text, 0, 1024) != nullptr, "error text not terminated", op, status);
  if (status != PIC24_OK && status != PIC24_ERR_BUSY) expect(text[0] != 0, "failure without a text", op, status);
  if (op == kSupervisedOpen || !(flags & kLockBusy))
    expect(status != PIC24_ERR_BUSY, "busy without another user", op, status);
  expect_within(op, limit_us);
  kx_pic24_close();
  expect_all_closed(op);
  if (reach_check) note_reach(op);
  return 0;
}
