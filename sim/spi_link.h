// The SPI carrier of a frame device: every write is one frame to the device;
// the device's replies wait in a queue that the host clocks out with reads,
// and the device toggles its IRQ line once for each reply that becomes ready
// (the next one after the host has read the previous one completely).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "frame_device.h"

namespace sim {

// Faults of the carrier; each counts down the occurrences it still affects.
struct LinkFaults {
  int corrupt_crc = 0;   // replies queued with a wrong CRC
  int corrupt_crc_after = 0;  // replies let through before corrupt_crc applies
  int withhold_irq = 0;  // ready replies that raise no edge
  int withhold_irq_after = 0;  // ready replies signalled before withhold_irq applies
  int short_write = 0;   // host writes that transfer one byte less
  int short_write_after = 0;  // host writes transferred whole before short_write applies
  int short_read = 0;    // host reads that deliver one byte less
};

class SpiLink {
 public:
  static constexpr uint8_t kIdleByte = 0xFF;  // what an idle slave clocks out

  // irq_edge toggles the IRQ line; record sees each transfer as the host saw it
  // (to_device true for writes).
  SpiLink(FrameDevice &device, std::function<void()> irq_edge,
          std::function<void(bool to_device, const uint8_t *, size_t)> record);

  // One transfer out; returns the bytes transferred. A transfer cut short
  // never reaches the device: it drops incomplete frames unanswered.
  size_t host_write(const uint8_t *bytes, size_t n);
  // One transfer in of up to n bytes; returns the bytes delivered. A read
  // never spans two replies: the rest of a reply longer than the read follows
  // with the next read, a read longer than the reply is padded with idle bytes.
  size_t host_read(uint8_t *out, size_t n);

  size_t queued() const { return queue_.size(); }
  LinkFaults faults;

 private:
  void signal_head();

  FrameDevice &device_;
  std::function<void()> irq_edge_;
  std::function<void(bool, const uint8_t *, size_t)> record_;
  std::deque<Frame> queue_;
  size_t head_read_ = 0;       // bytes of the head reply already read
  bool head_signalled_ = false;
};

}  // namespace sim
