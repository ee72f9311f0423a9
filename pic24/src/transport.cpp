// SPI frame transport: one write or read per frame, the IRQ line watched with
// poll() on the GPIO value file, status replies and the recovery frame.
#include <cerrno>
#include <cstring>

#include "link.h"
#include "platform.h"

using pic24::platform;

namespace {

constexpr long kResyncPauseUs = 210000;
constexpr long kResyncSettleUs = 5000;
// A recovery frame that does not go out whole recovers nothing: the device
// still waits for the rest of a message and takes the next frame as it. It is
// sent again, up to this many times in all.
constexpr int kResyncAttempts = 5;

int64_t elapsed_us(const timespec &from, const timespec &to) {
  return static_cast<int64_t>(to.tv_sec - from.tv_sec) * 1000000 + (to.tv_nsec - from.tv_nsec) / 1000;
}

// Waits for an edge on the IRQ line within timeout_us (see pic24_read_frame).
// A sysfs value file signals an edge as POLLPRI|POLLERR; poll() has no limit
// on the descriptor's number.
pic24_status wait_for_irq(int gpio_fd, long timeout_us) {
  const pic24_platform &os = platform();
  timespec start{};
  os.clock_gettime(CLOCK_MONOTONIC_RAW, &start);
  int64_t remaining = timeout_us;
  if (gpio_fd < 0) {  // poll() would skip it and wait for nothing
    errno = EBADF;
    return fail(PIC24_ERR_COMM, "select() on GPIO file failed (%s)", sys_error());
  }
  for (;;) {
    pollfd entry{gpio_fd, POLLPRI | POLLERR, 0};
    const timespec limit{static_cast<time_t>(remaining / 1000000), static_cast<long>(remaining % 1000000) * 1000};
    const int ready = os.poll(&entry, 1, remaining >= 0 ? &limit : nullptr);
    if (ready > 0 && (entry.revents & POLLNVAL)) {
      errno = EBADF;
      return fail(PIC24_ERR_COMM, "select() on GPIO file failed (%s)", sys_error());
    }
    if (ready > 0) return PIC24_OK;
    if (ready < 0 && errno != EINTR) return fail(PIC24_ERR_COMM, "select() on GPIO file failed (%s)", sys_error());
    if (timeout_us <= 0) continue;
    timespec now{};
    os.clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    const int64_t elapsed = elapsed_us(start, now);
    if (elapsed >= remaining) {
      count(link_stats.timeouts);
      return fail(PIC24_ERR_COMM, "select() on GPIO file timed out");
    }
    remaining -= elapsed;
    start = now;
  }
}

// A value file whose pin was unexported (by another process that closed the
// device) answers ENODEV for good: the line is opened afresh before the next
// attempt of the operation.
void check_irq_line_lost() {
  if (errno == ENODEV) note_irq_line_lost();
}

// Errors with which a descriptor refuses a read at an offset (one that cannot
// seek, a platform without the call), rather than failing the read itself.
constexpr int kPreadRefusals[] = {ESPIPE, ENOSYS, EINVAL, EOPNOTSUPP};

bool pread_refused(int err) {
  for (int refusal : kPreadRefusals)
    if (err == refusal) return true;
  return false;
}

pic24_status rearm_read_result(ssize_t got) {
  if (got == 0) return fail(PIC24_ERR_COMM, "read() from GPIO file reports end of file");
  if (got != 1) {
    check_irq_line_lost();
    return fail(PIC24_ERR_COMM, "read() from GPIO file failed (%s)", sys_error());
  }
  return PIC24_OK;
}

// Re-arms edge detection on the value file: a one-byte read from offset 0
// takes the file's event mark, in one pread(). A value file that refuses it
// is rewound and read instead from then on.
pic24_status rearm_irq(int gpio_fd) {
  const pic24_platform &os = platform();
  char value;
  ssize_t got;
  if (!gpio_rearm_by_seek.load(std::memory_order_relaxed)) {
    do got = os.pread(gpio_fd, &value, 1, 0);
    while (got < 0 && errno == EINTR);
    if (got >= 0 || !pread_refused(errno)) return rearm_read_result(got);
    gpio_rearm_by_seek.store(true, std::memory_order_relaxed);
  }
  if (os.lseek(gpio_fd, 0, SEEK_SET) < 0) {
    check_irq_line_lost();
    return fail(PIC24_ERR_COMM, "lseek() on GPIO file failed (%s)", sys_error());
  }
  do got = os.read(gpio_fd, &value, 1);
  while (got < 0 && errno == EINTR);
  return rearm_read_result(got);
}

// A frame of a request that did not go out whole may leave the device waiting
// for the rest of its message (the parameters after a request, the next part
// of a long one): the recovery sequence clears that, or the next frame,
// whoever sends it, would be taken as the missing bytes.
pic24_status abandon_request(pic24_status status) {
  pic24_resync();
  return status;
}

// Writes one frame; a request frame first re-arms the IRQ line, so that an
// edge left pending (by another process's traffic, or by a reply that came
// after its time-out) cannot pass for its reply.
pic24_status write_frame(uint8_t *frame, size_t n, bool request) {
  if (n > kMaxFrame) return fail(PIC24_ERR_PACKET_TOO_LONG, "Packet to transmit too long");
  if (n < pic24::kStatusFrameBytes) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  pic24::frame_seal(frame, n);
  const int fd = spi_fd.load(std::memory_order_relaxed);
  if (fd < 0) return fail(PIC24_ERR_NOT_OPEN, "PIC24 hasn't been opened");
  if (request) {
    if (pic24_status status = rearm_irq(gpio_value_fd.load(std::memory_order_relaxed)); status != PIC24_OK)
      return abandon_request(status);
  }
  count(link_stats.tx_frames);
  ssize_t written;
  do written = platform().write(fd, frame, n);
  while (written < 0 && errno == EINTR);
  if (written < 0 || static_cast<size_t>(written) != n) {
    const pic24_status status =
        written < 0 ? fail(PIC24_ERR_COMM, "write() to SPI file failed (%s)", sys_error())
                    : fail(PIC24_ERR_COMM, "Could only write %zd of %zu bytes to SPI file", written, n);
    return request ? abandon_request(status) : status;
  }
  count(link_stats.tx_bytes, static_cast<uint32_t>(n));
  return PIC24_OK;
}

}  // namespace

pic24_status pic24_write_frame(uint8_t *frame, size_t n) { return write_frame(frame, n, false); }

pic24_status pic24_read_frame(uint8_t *frame, size_t n, long timeout_us) {
  const int fd = spi_fd.load(std::memory_order_relaxed);
  if (fd < 0) return fail(PIC24_ERR_NOT_OPEN, "PIC24 hasn't been opened");
  count(link_stats.rx_frames);
  const int gpio_fd = gpio_value_fd.load(std::memory_order_relaxed);
  if (pic24_status status = wait_for_irq(gpio_fd, timeout_us); status != PIC24_OK) return status;
  if (pic24_status status = rearm_irq(gpio_fd); status != PIC24_OK) return status;
  for (size_t have = 0; have < n;) {
    const ssize_t got = platform().read(fd, frame + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(PIC24_ERR_COMM, "read() from SPI file failed (%s)", sys_error());
    if (got == 0) return fail(PIC24_ERR_COMM, "read() from SPI file reports end of file");
    have += static_cast<size_t>(got);
  }
  if (!pic24_crc16_ok(frame, n)) {
    count(link_stats.crc_errors);
    return fail(PIC24_ERR_COMM, "CRC-16 checksum on received data incorrect");
  }
  count(link_stats.rx_bytes, static_cast<uint32_t>(n));
  return PIC24_OK;
}

pic24_status pic24_read_status(long timeout_us) {
  uint8_t reply[pic24::kStatusFrameBytes] = {};
  if (pic24_status status = pic24_read_frame(reply, sizeof reply, timeout_us); status != PIC24_OK) {
    pic24_resync();
    return status;
  }
  const pic24::ReplyStatus &mapped = pic24::reply_status(reply[0]);
  if (mapped.text) pic24_set_error("%s", mapped.text);
  return mapped.status;
}

void pic24_resync() {
  const pic24_platform &os = platform();
  for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
    os.sleep_us(kResyncPauseUs);
    uint8_t frame[pic24::kStatusFrameBytes] = {pic24::kResyncByte, 0, 0};
    const pic24_status sent = pic24_write_frame(frame, sizeof frame);
    os.sleep_us(kResyncSettleUs);
    if (sent == PIC24_OK) return;
  }
}

pic24_status pic24_send(uint8_t *message, size_t n, long timeout_us) {
  constexpr size_t kPayloadPerFrame = kMaxFrame - pic24::kCrcBytes;
  while (n > kMaxFrame) {
    // The CRC of this frame overwrites two bytes of the next frame's payload;
    // they are put back on every path, so a retry sends the message unchanged.
    const uint8_t saved[2] = {message[kPayloadPerFrame], message[kPayloadPerFrame + 1]};
    pic24_status status = write_frame(message, kMaxFrame, true);
    if (status == PIC24_OK) status = pic24_read_status(timeout_us);
    message[kPayloadPerFrame] = saved[0];
    message[kPayloadPerFrame + 1] = saved[1];
    if (status != PIC24_OK) return status;
    message += kPayloadPerFrame;
    n -= kPayloadPerFrame;
  }
  if (pic24_status status = write_frame(message, n, true); status != PIC24_OK) return status;
  return pic24_read_status(timeout_us);
}
