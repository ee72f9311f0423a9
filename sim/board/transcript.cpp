// The transcript: every frame on the board's links, in both directions.
#include <cstdio>

#include "board/board_impl.h"

namespace sim {
namespace {
// Holds the board mutex for the scope of a public call.
using Guard = std::unique_lock<std::mutex>;
}  // namespace

// --- Impl ----------------------------------------------------------------------

void Board::Impl::record_locked(bool to_device, const uint8_t *bytes, size_t n, const char *link, bool cut_short) {
  // Empty frames are not recorded. Time is in seconds since start, as a double.
  if (n == 0) return;
  const std::chrono::duration<double> since = BoardClock::now() - start;
  transcript.push_back(FrameRecord{since.count(), to_device ? Direction::HostToDevice : Direction::DeviceToHost,
                                   link, std::vector<uint8_t>(bytes, bytes + n), cut_short});
  // The listener runs with the board mutex held and gets the stored record. Calling a locking
  // Board method from it would deadlock on the non-recursive mutex.
  if (frame_listener) frame_listener(transcript.back());
}

// --- Board ---------------------------------------------------------------------

std::vector<FrameRecord> Board::transcript() const {
  const Guard lock(impl_->mu);
  return impl_->transcript;
}

void Board::clear_transcript() {
  const Guard lock(impl_->mu);
  impl_->transcript.clear();
}

// Takes no lock and uses only the record. Output past 63 characters in the head is truncated. For
// example, time 1.5 on link "spi", host to device, bytes 01 AB, gives "1.500000 spi H>D 01 AB".
std::string Board::transcript_line(const FrameRecord &record) {
  char head[64];
  snprintf(head, sizeof head, "%.6f %s %s", record.time, record.link.c_str(),
           record.direction == Direction::HostToDevice ? "H>D" : "D>H");
  std::string line = head;
  for (uint8_t byte : record.bytes) {
    char hex[4];
    snprintf(hex, sizeof hex, " %02X", byte);
    line += hex;
  }
  return line + "\n";
}

std::string Board::transcript_text() const {
  const Guard lock(impl_->mu);
  std::string text;
  // Built under the lock, so the text matches one consistent transcript.
  for (const auto &record : impl_->transcript) text += transcript_line(record);
  return text;
}

void Board::set_frame_listener(std::function<void(const FrameRecord &)> listener) {
  const Guard lock(impl_->mu);
  impl_->frame_listener = std::move(listener);
}

}  // namespace sim
