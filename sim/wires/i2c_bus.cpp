/*
 * Runs I2C_RDWR transfers against the attached frame devices. A transfer is checked first; then
 * bus faults may delay it or fail it whole, and then its messages run in order. A written message
 * becomes one frame, and its replies replace the slave's transmit queue. A read message pops the
 * head reply into the message's bytes.
 */
#include "wires/i2c_bus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace sim {

I2cBus::I2cBus(std::function<void(bool, const uint8_t *, size_t)> record) : record_(std::move(record)) {}

// Attaching to an address already in use replaces the device and empties its transmit queue.
void I2cBus::attach(uint16_t address, FrameDevice &device) { slaves_[address] = Slave{&device, {}}; }

int I2cBus::transfer(std::vector<I2cMessage> &messages) {
  if (messages.empty() || messages.size() > kMaxMessages) return -EINVAL;
  for (const I2cMessage &m : messages)
    if (m.len > kMaxMessageLen) return -EINVAL;
  if (faults.delay_transfers > 0) {
    --faults.delay_transfers;
    std::this_thread::sleep_for(std::chrono::microseconds(faults.delay_us));
  }
  // fail_skip drops by one on every transfer while failures are pending. With fail_skip 2, the
  // first two transfers go through and the third fails.
  if (faults.fail_transfers > 0 && faults.fail_skip-- <= 0) {
    --faults.fail_transfers;
    if (std::any_of(messages.begin(), messages.end(), [](const I2cMessage &m) { return !(m.flags & kI2cMsgRead); }))
      ++faults.failed_writes;
    return -faults.fail_errno;
  }
  for (I2cMessage &m : messages) {
    const auto it = slaves_.find(m.addr);
    if (it == slaves_.end()) return -ENXIO;  // nobody acknowledges the address
    Slave &slave = it->second;
    if (!(m.flags & kI2cMsgRead)) {
      record_(true, m.bytes.data(), m.bytes.size());
      if (m.bytes.empty()) continue;  // an address-only write reaches no frame handler
      FrameOutcome outcome = slave.device->receive(m.bytes.data(), m.bytes.size());
      // The queue is cleared after receive(), so unread replies to the previous frame are lost
      // even when the new frame gets none.
      slave.transmit.clear();  // a new frame replaces whatever was not read
      for (Frame &reply : outcome.replies) slave.transmit.push_back(std::move(reply));
      continue;
    }
    m.bytes.assign(m.len, kIdleByte);
    if (!slave.transmit.empty()) {
      // The head reply leaves the queue whole. With len 4 and a 6-byte reply, 4 bytes are read and
      // 2 are dropped; the inverted byte is the last one read.
      const Frame head = std::move(slave.transmit.front());
      slave.transmit.pop_front();
      const size_t n = std::min<size_t>(m.len, head.size());
      std::copy_n(head.begin(), n, m.bytes.begin());
      if (n > 0 && faults.corrupt_crc > 0) {
        --faults.corrupt_crc;
        m.bytes[n - 1] ^= 0xFF;
      }
    }
    record_(false, m.bytes.data(), m.bytes.size());
  }
  return static_cast<int>(messages.size());
}

}  // namespace sim
