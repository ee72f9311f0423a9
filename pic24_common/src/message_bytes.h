// Messages of the device requests: a payload assembled in order on its
// sender's stack, with two spare bytes at the end for the CRC that the
// library's send writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame.h"

namespace pic24 {

// At most N payload bytes. Sender is the library's message type, which
// derives from this and adds send().
template <size_t N, class Sender>
class MessageBytes {
 public:
  Sender &put(uint8_t byte) {
    bytes_[size_++] = byte;
    return self();
  }
  Sender &put_le16(uint16_t value) {
    pic24::put_le16(bytes_ + size_, value);
    size_ += 2;
    return self();
  }
  Sender &put(const uint8_t *data, size_t n) {
    memcpy(bytes_ + size_, data, n);
    size_ += n;
    return self();
  }
  size_t size() const { return size_; }

 protected:
  // The payload and the two spare bytes, as the frame transport takes them.
  uint8_t *frame() { return bytes_; }
  size_t frame_size() const { return size_ + kCrcBytes; }

 private:
  Sender &self() { return static_cast<Sender &>(*this); }

  uint8_t bytes_[N + kCrcBytes];
  size_t size_ = 0;
};

}  // namespace pic24
