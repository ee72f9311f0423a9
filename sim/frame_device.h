// The device side of a frame link: what a firmware model sees of its carrier.
// A carrier (SPI with an IRQ line now, I2C later) hands each frame the host
// wrote to receive() and delivers the replies to the host in its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using Frame = std::vector<uint8_t>;

struct FrameOutcome {
  std::vector<Frame> replies;  // frames for the host, in order, CRC included
  bool resync = false;         // the device dropped its receive and transmit state
};

class FrameDevice {
 public:
  virtual ~FrameDevice() = default;
  virtual FrameOutcome receive(const uint8_t *frame, size_t n) = 0;
};

}  // namespace sim
