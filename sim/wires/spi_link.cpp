/*
 * Models a frame device that answers at its own pace, driven by times the caller passes in.
 * host_write hands a frame to the device and stamps each reply with a ready time taken from
 * busy_until_. The frame's deferred effects go into pending_. host_read clocks out the head reply
 * only once it is ready. advance runs due effects and raises the head's edge; each transfer calls
 * it before and after its work. next_event tells the caller when to call advance again.
 */
#include "wires/spi_link.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

SpiLink::SpiLink(FrameDevice &device, std::function<void()> irq_edge,
                 std::function<void(bool, const uint8_t *, size_t, bool)> record, LinkTiming timing)
    : device_(device), irq_edge_(std::move(irq_edge)), record_(std::move(record)), timing_(timing) {}

// Microseconds times the scale, truncated to the clock's tick. For example, 500 with scale 2 gives
// 1 ms, and any value with scale 0 gives zero.
SpiLink::Clock::duration SpiLink::device_time(long us) const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::micro>(static_cast<double>(us) * timing_.scale));
}

size_t SpiLink::host_write(const uint8_t *bytes, size_t n, Clock::time_point now) {
  advance(now);
  if (n > 0 && faults.short_write > 0 && faults.short_write_after > 0) {
    --faults.short_write_after;
  } else if (n > 0 && faults.short_write > 0) {
    --faults.short_write;
    record_(true, bytes, n - 1, true);
    return n - 1;
  }
  record_(true, bytes, n, false);
  // A frame sent while settling is recorded and counted as transferred, but the device never sees
  // it.
  if (now < deaf_until_) return n;  // still settling after a recovery frame
  FrameOutcome outcome = device_.receive(bytes, n);
  if (outcome.resync) {
    // Replies made so far are dropped; those still being worked on follow.
    while (!queue_.empty() && queue_.front().ready <= now) queue_.pop_front();
    head_read_ = 0;
    head_signalled_ = false;
    deaf_until_ = now + device_time(timing_.resync_settle_us);
  }
  for (DeferredEffect &effect : outcome.later) pending_.push_back({now + device_time(effect.after_us), std::move(effect.effect)});
  if (!outcome.replies.empty()) {
    long latency = timing_.reply_latency_us;
    if (faults.slow_reply > 0) {
      --faults.slow_reply;
      latency += faults.slow_reply_us;
    }
    // Frames queue behind each other. With busy_until_ at 0.3 ms, now at 0.1 ms, a 500 µs latency
    // and scale 1, the replies are ready at 0.8 ms. An idle device counts from now instead.
    busy_until_ = std::max(busy_until_, now) + device_time(latency);
  }
  for (Frame &reply : outcome.replies) {
    if (faults.corrupt_crc > 0 && !reply.empty() && faults.corrupt_crc_after > 0) {
      --faults.corrupt_crc_after;
    } else if (faults.corrupt_crc > 0 && !reply.empty()) {
      --faults.corrupt_crc;
      reply.back() ^= 0xFF;
    }
    queue_.push_back({std::move(reply), busy_until_});
  }
  // This second advance lets a reply that is ready at once (scale 0) raise its edge within this
  // call.
  advance(now);
  return n;
}

size_t SpiLink::host_read(uint8_t *out, size_t n, Clock::time_point now) {
  advance(now);
  const bool cut_short = n > 1 && faults.short_read > 0;
  if (cut_short) {
    --faults.short_read;
    --n;
  }
  std::memset(out, kIdleByte, n);
  // A head that is not yet ready leaves the read all idle bytes and stays queued.
  if (!queue_.empty() && queue_.front().ready <= now) {
    const Frame &head = queue_.front().frame;
    // Reads take the head in pieces. A 10-byte reply read 4 bytes at a time comes out as 4, 4 and
    // 2, and then it is popped.
    const size_t take = std::min(n, head.size() - head_read_);
    std::memcpy(out, head.data() + head_read_, take);
    head_read_ += take;
    if (head_read_ == head.size()) {
      queue_.pop_front();
      head_read_ = 0;
      head_signalled_ = false;
    }
  }
  record_(false, out, n, cut_short);
  advance(now);
  return n;
}

void SpiLink::advance(Clock::time_point now) {
  // Effects in the order they come due; an effect may not add effects.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending &a, const Pending &b) { return a.due < b.due; });
  size_t done = 0;
  while (done < pending_.size() && pending_[done].due <= now) pending_[done++].effect();
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  signal_head(now);
}

std::optional<SpiLink::Clock::time_point> SpiLink::next_event() const {
  std::optional<Clock::time_point> next;
  for (const Pending &p : pending_)
    if (!next || p.due < *next) next = p.due;
  // A head that has already been signalled needs no further event; an empty queue with no effects
  // gives nullopt.
  if (!queue_.empty() && !head_signalled_ && (!next || queue_.front().ready < *next)) next = queue_.front().ready;
  return next;
}

void SpiLink::signal_head(Clock::time_point now) {
  // Each head reply is signalled at most once. A withheld edge still marks the head as signalled,
  // so the next edge comes only with the next reply.
  if (queue_.empty() || head_signalled_ || queue_.front().ready > now) return;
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
