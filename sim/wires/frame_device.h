// The device side of a frame link: what a firmware model sees of its carrier.
// A carrier (SPI with an IRQ line now, I2C later) hands each frame the host
// wrote to receive() and delivers the replies to the host in its own way, at
// the pace of the device (see the carrier's timing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

using Frame = std::vector<uint8_t>;

// A change of the device's state that takes effect some time after the frame
// that caused it (a restart, a switch of program): until then the device
// behaves as before. Times are device microseconds, scaled by the carrier.
struct DeferredEffect {
  long after_us;
  std::function<void()> effect;
};

struct FrameOutcome {
  std::vector<Frame> replies;           // frames for the host, in order, CRC included
  bool resync = false;                  // the device dropped its receive and transmit state
  std::vector<DeferredEffect> later;    // run by the carrier when their time has come
};

class FrameDevice {
 public:
  virtual ~FrameDevice() = default;
  virtual FrameOutcome receive(const uint8_t *frame, size_t n) = 0;
};

}  // namespace sim
