// I2C access through i2c-dev: every transfer is one I2C_RDWR ioctl, so the
// kernel runs it as one bus transaction; the descriptor is never bound to an
// address and never read or written.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>

#include "kx_link.h"
#include "platform.h"
#include "record_lock.h"

namespace kx {

std::atomic<int> kx_i2c_fd{-1};

namespace {

// The fork generation (record_lock.h) in which kx_i2c_fd was opened.
std::atomic<unsigned> kx_i2c_fd_generation{0};

bool valid_address(unsigned address) { return address >= kFirstAddress && address <= kLastAddress; }

int rdwr(int fd, i2c_msg *messages, unsigned count) {
  i2c_rdwr_ioctl_data transfer{messages, count};
  return pic24::platform().ioctl(fd, I2C_RDWR, &transfer);
}

// Checks of the plain transfers, in their order; 0 when the transfer may go out.
int check_plain(unsigned address, const void *bytes, const char *null_text) {
  if (!bytes) return fail(-1, "%s", null_text);
  if (!valid_address(address)) return fail(-1, "invalid I2C address 0x%02x", address);
  if (kx_i2c_fd.load(std::memory_order_relaxed) < 0) return fail(-1, "i2c bus not open");
  return 0;
}

}  // namespace

int kx_i2c_open() {
  if (kx_i2c_fd.load(std::memory_order_relaxed) >= 0) return 0;
  kx_i2c_fd_generation.store(pic24::fork_generation(), std::memory_order_relaxed);
  const int fd = pic24::platform().open(kI2cPath, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return fail(-1, "open(%s) failed (%s)", kI2cPath, sys_error());
  kx_i2c_fd.store(fd, std::memory_order_relaxed);
  return 0;
}

int kx_i2c_own_description() {
  const int inherited = kx_i2c_fd.load(std::memory_order_relaxed);
  const unsigned generation = pic24::fork_generation();
  if (inherited < 0 || kx_i2c_fd_generation.load(std::memory_order_relaxed) == generation) return 0;
  const int fd = pic24::platform().open(kI2cPath, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return fail(-1, "open(%s) failed (%s)", kI2cPath, sys_error());
  kx_i2c_fd.store(fd, std::memory_order_relaxed);
  kx_i2c_fd_generation.store(generation, std::memory_order_relaxed);
  pic24::platform().close(inherited);
  return 0;
}

int kx_i2c_close() {
  const int fd = kx_i2c_fd.exchange(-1, std::memory_order_relaxed);
  if (fd < 0) return 0;
  if (pic24::platform().close(fd) != 0) kx_set_error("close(%s) failed (%s)", kI2cPath, sys_error());
  return 0;
}

int kx_i2c_write(unsigned address, const uint8_t *data, uint16_t length) {
  if (length == 0) return 0;
  if (check_plain(address, data, "invalid NULL data pointer") != 0) return -1;
  i2c_msg message{static_cast<uint16_t>(address), 0, length, const_cast<uint8_t *>(data)};
  if (rdwr(kx_i2c_fd.load(std::memory_order_relaxed), &message, 1) == -1)
    return fail(-1, "write of of %u bytes tp I2C device 0x%02x failed (%s)", unsigned{length}, address, sys_error());
  return 0;
}

int kx_i2c_read(unsigned address, uint8_t *buffer, uint16_t length) {
  if (length == 0) return 0;
  if (check_plain(address, buffer, "invalid NULL data buffer") != 0) return -1;
  i2c_msg message{static_cast<uint16_t>(address), I2C_M_RD, length, buffer};
  if (rdwr(kx_i2c_fd.load(std::memory_order_relaxed), &message, 1) == -1)
    return fail(-1, "read of of %u bytes from I2C device 0x%02x failed (%s)", unsigned{length}, address, sys_error());
  return 0;
}

int kx_i2c_write_read(unsigned address, const uint8_t *wdata, uint16_t wlength, uint8_t *rbuffer,
                      uint16_t rlength) {
  if (wlength == 0 || !wdata || rlength == 0 || !rbuffer) return fail(-1, "invalid arguments");
  if (!valid_address(address)) return fail(-1, "invalid I2C address 0x%x", address);
  // No check of the bus state: on a closed bus the ioctl fails with EBADF.
  i2c_msg messages[2] = {
      {static_cast<uint16_t>(address), 0, wlength, const_cast<uint8_t *>(wdata)},
      {static_cast<uint16_t>(address), I2C_M_RD, rlength, rbuffer},
  };
  if (rdwr(kx_i2c_fd.load(std::memory_order_relaxed), messages, 2) == -1)
    return fail(-1, "could not write %d bytes and then read %d bytes (%s)", int{wlength}, int{rlength}, sys_error());
  return 0;
}

}  // namespace kx
