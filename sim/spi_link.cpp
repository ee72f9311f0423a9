/*
 * Carries frames between a host and a FrameDevice with no notion of time. A write goes straight to
 * the device's receive() and its replies join the queue at once. Reads clock the head reply out
 * piece by piece. Both transfer methods end in signal_head(), which raises one IRQ edge for each
 * reply that reaches the head of the queue.
 */
#include "spi_link.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

SpiLink::SpiLink(FrameDevice &device, std::function<void()> irq_edge,
                 std::function<void(bool, const uint8_t *, size_t)> record)
    : device_(device), irq_edge_(std::move(irq_edge)), record_(std::move(record)) {}

size_t SpiLink::host_write(const uint8_t *bytes, size_t n) {
  // short_write_after counts down first, and only on non-empty writes while short_write is
  // pending; with after set to 1, the second such write is cut.
  if (n > 0 && faults.short_write > 0 && faults.short_write_after > 0) {
    --faults.short_write_after;
  } else if (n > 0 && faults.short_write > 0) {
    --faults.short_write;
    // The shortened write is recorded but never handed to the device, so no replies come of it.
    record_(true, bytes, n - 1);
    return n - 1;
  }
  record_(true, bytes, n);
  FrameOutcome outcome = device_.receive(bytes, n);
  if (outcome.resync) {
    // A resync drops every queued reply, including a head that was partly read.
    queue_.clear();
    head_read_ = 0;
    head_signalled_ = false;
  }
  for (Frame &reply : outcome.replies) {
    if (faults.corrupt_crc > 0 && !reply.empty() && faults.corrupt_crc_after > 0) {
      --faults.corrupt_crc_after;
    } else if (faults.corrupt_crc > 0 && !reply.empty()) {
      --faults.corrupt_crc;
      reply.back() ^= 0xFF;
    }
    queue_.push_back(std::move(reply));
  }
  signal_head();
  return n;
}

size_t SpiLink::host_read(uint8_t *out, size_t n) {
  if (n > 1 && faults.short_read > 0) {
    --faults.short_read;
    --n;
  }
  std::memset(out, kIdleByte, n);
  if (!queue_.empty()) {
    const Frame &head = queue_.front();
    const size_t take = std::min(n, head.size() - head_read_);
    std::memcpy(out, head.data() + head_read_, take);
    head_read_ += take;
    if (head_read_ == head.size()) {
      queue_.pop_front();
      head_read_ = 0;
      head_signalled_ = false;
    }
  }
  record_(false, out, n);
  // Once a head is read whole, this raises the edge for the next queued reply in the same call.
  signal_head();
  return n;
}

void SpiLink::signal_head() {
  if (queue_.empty() || head_signalled_) return;
  head_signalled_ = true;
  if (faults.withhold_irq > 0 && faults.withhold_irq_after > 0) {
    --faults.withhold_irq_after;
  } else if (faults.withhold_irq > 0) {
    --faults.withhold_irq;
    return;
  }
  irq_edge_();
}

}  // namespace sim
