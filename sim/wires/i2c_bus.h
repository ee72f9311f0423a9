// The I2C carrier: the bus behind /dev/i2c-0 with the slaves attached to it.
// One I2C_RDWR ioctl is one bus transaction of up to 42 messages joined by
// repeated starts. A slave takes each written message as one frame and keeps
// the replies to its latest frame in a transmit queue; each read message
// clocks out the head reply (padded with idle bytes, the rest of a longer
// reply dropped when the master ends the read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "wires/frame_device.h"

namespace sim {

constexpr uint16_t kI2cMsgRead = 0x0001;  // I2C_M_RD

struct I2cMessage {
  uint16_t addr;
  uint16_t flags;
  uint16_t len;
  std::vector<uint8_t> bytes;  // written bytes, or the bytes read (len of them)
};

// Faults of the bus; each counts down the occurrences it still affects.
struct I2cFaults {
  int fail_transfers = 0;  // whole transfers that fail with fail_errno, reaching no slave,
  int fail_errno = 0;
  int fail_skip = 0;       // after this many transfers that go through
  int corrupt_crc = 0;     // replies read with a wrong CRC (their last byte read inverted)
  int delay_transfers = 0; // transfers that take delay_us longer (the bus is held meanwhile)
  long delay_us = 0;
  // Observation: transfers failed by fail_transfers that carried a written
  // message (a request the host counted as sent, which no slave saw).
  unsigned failed_writes = 0;
};

class I2cBus {
 public:
  static constexpr uint8_t kIdleByte = 0xFF;    // what the master reads past a reply
  static constexpr size_t kMaxMessages = 42;    // I2C_RDWR_IOCTL_MAX_MSGS
  static constexpr size_t kMaxMessageLen = 8192;

  // record sees every message as the bus carried it (to_device true for writes).
  explicit I2cBus(std::function<void(bool to_device, const uint8_t *, size_t)> record);

  void attach(uint16_t address, FrameDevice &device);

  // Runs one I2C_RDWR transfer as the kernel does: the number of messages, or
  // -errno (EINVAL for a malformed transfer, ENXIO when no slave answers its
  // address; the messages before the failing one have taken place).
  int transfer(std::vector<I2cMessage> &messages);

  I2cFaults faults;

 private:
  struct Slave {
    FrameDevice *device;
    std::deque<Frame> transmit;
  };

  std::function<void(bool, const uint8_t *, size_t)> record_;
  std::map<uint16_t, Slave> slaves_;
};

}  // namespace sim
