// Messages of the device requests: a payload assembled in order, with two
// spare bytes at the end for the CRC that pic24_send() writes.
#pragma once

#include "link.h"
#include "message_bytes.h"

// A message of at most N payload bytes, on the stack of its sender.
template <size_t N>
class Message : public pic24::MessageBytes<N, Message<N>> {
 public:
  // Sends the message (split into frames of at most 126 payload bytes), each
  // frame acknowledged within timeout_us.
  pic24_status send(long timeout_us) { return pic24_send(this->frame(), this->frame_size(), timeout_us); }
};

// The checks before the locks of the operations that exist on one board
// variant only.
inline bool qrv_board() { return pic24_variant_qrv.load(std::memory_order_relaxed) == 1; }
