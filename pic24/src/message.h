// Messages of the device requests: a payload assembled in order, with two
// spare bytes at the end for the CRC that pic24_send() writes.
#pragma once

#include <cstring>

#include "link.h"

// A message of at most N payload bytes, on the stack of its sender.
template <size_t N>
class Message {
 public:
  Message &put(uint8_t byte) {
    bytes_[size_++] = byte;
    return *this;
  }
  Message &put_le16(uint16_t value) {
    pic24::put_le16(bytes_ + size_, value);
    size_ += 2;
    return *this;
  }
  Message &put(const uint8_t *data, size_t n) {
    memcpy(bytes_ + size_, data, n);
    size_ += n;
    return *this;
  }
  size_t size() const { return size_; }
  // Sends the message (split into frames of at most 126 payload bytes), each
  // frame acknowledged within timeout_us.
  pic24_status send(long timeout_us) { return pic24_send(bytes_, size_ + pic24::kCrcBytes, timeout_us); }

 private:
  uint8_t bytes_[N + pic24::kCrcBytes];
  size_t size_ = 0;
};

// The checks before the locks of the operations that exist on one board
// variant only.
inline bool qrv_board() { return pic24_variant_qrv.load(std::memory_order_relaxed) == 1; }
