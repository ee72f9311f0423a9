// The SPI carrier of a frame device: every write is one frame to the device;
// the device's replies wait in a queue that the host clocks out with reads,
// and the device toggles its IRQ line once for each reply that becomes ready
// (the next one after the host has read the previous one completely).
//
// The device works at its own pace: a frame's replies are ready a latency
// after the frame (the device handles one frame at a time, so after the
// replies of earlier frames too). A read before the head reply is ready
// clocks in idle bytes, as from a real SPI slave whose transmit buffer is
// empty, and leaves the reply queued. After a recovery frame the device drops
// the replies it has made and ignores frames for a settling time; replies it
// is still working on come out later. Deferred effects of frames run when
// their time has come. All device times are multiplied by a scale (0: the
// device answers at once and every effect is immediate).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "clock/board_clock.h"
#include "wires/frame_device.h"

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
  int slow_reply = 0;    // frames whose replies take slow_reply_us longer
  long slow_reply_us = 0;
};

struct LinkTiming {
  double scale = 1.0;            // multiplies every device time below
  long reply_latency_us = 500;   // from a frame to its replies being ready
  long resync_settle_us = 2000;  // after a recovery frame, frames are ignored
};

class SpiLink {
 public:
  using Clock = BoardClock;
  static constexpr uint8_t kIdleByte = 0xFF;  // what an idle slave clocks out

  // irq_edge toggles the IRQ line; record sees each transfer as the host saw it
  // (to_device true for writes).
  SpiLink(FrameDevice &device, std::function<void()> irq_edge,
          std::function<void(bool to_device, const uint8_t *, size_t, bool cut_short)> record,
          LinkTiming timing = {});

  // One transfer out; returns the bytes transferred. A transfer cut short
  // never reaches the device: it drops incomplete frames unanswered.
  size_t host_write(const uint8_t *bytes, size_t n, Clock::time_point now);
  // One transfer in of up to n bytes; returns the bytes delivered. A read
  // never spans two replies: the rest of a reply longer than the read follows
  // with the next read, a read longer than the reply is padded with idle bytes.
  size_t host_read(uint8_t *out, size_t n, Clock::time_point now);

  // Runs the deferred effects and raises the edges that have come due.
  void advance(Clock::time_point now);
  // When advance() next has something to do.
  std::optional<Clock::time_point> next_event() const;

  size_t queued() const { return queue_.size(); }
  LinkFaults faults;

 private:
  struct Reply {
    Frame frame;
    Clock::time_point ready;
  };
  struct Pending {
    Clock::time_point due;
    std::function<void()> effect;
  };
  Clock::duration device_time(long us) const;
  void signal_head(Clock::time_point now);

  FrameDevice &device_;
  std::function<void()> irq_edge_;
  std::function<void(bool, const uint8_t *, size_t, bool)> record_;
  const LinkTiming timing_;
  std::deque<Reply> queue_;
  std::vector<Pending> pending_;
  Clock::time_point busy_until_{};   // the device's replies so far are ready by then
  Clock::time_point deaf_until_{};   // settling after a recovery frame
  size_t head_read_ = 0;             // bytes of the head reply already read
  bool head_signalled_ = false;
};

}  // namespace sim
