// Fault injection: the faults a test arms on the board's calls and links, and
// the board's check of a call against them.
#include <cerrno>

#include "board/board_impl.h"

namespace sim {
namespace {

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Holds the board mutex for the scope of a public call.
using Guard = std::unique_lock<std::mutex>;

}  // namespace

// --- Impl ----------------------------------------------------------------------

int Board::Impl::take_fault_locked(Call call, const std::string &path) {
  // The first fault in list order that matches the call and path prefix wins, and an empty prefix
  // matches every path. The count is decremented, and the entry is erased at zero or below, so a
  // count of 0 fires once. For example, fail(Call::Open, "/dev", EIO, 2) makes the next two opens
  // under /dev return -EIO.
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->call != call || !starts_with(path, it->prefix)) continue;
    const int err = it->err;
    if (--it->count <= 0) faults.erase(it);
    return -err;
  }
  return 0;
}

// The same check for callers that do not already hold the mutex.
int Board::Impl::check_fault(Call call, const std::string &path) {
  std::lock_guard<std::mutex> lock(mu);
  return take_fault_locked(call, path);
}

// --- Board ---------------------------------------------------------------------

void Board::corrupt_reply_crc(int count, int after) {
  // Both values are stored as given, overwriting any earlier arming; the SPI link consumes them.
  const Guard lock(impl_->mu);
  impl_->spi.faults.corrupt_crc = count;
  impl_->spi.faults.corrupt_crc_after = after;
}

void Board::withhold_irq(int count, int after) {
  const Guard lock(impl_->mu);
  impl_->spi.faults.withhold_irq = count;
  impl_->spi.faults.withhold_irq_after = after;
}

void Board::slow_replies(long extra_us, int count) {
  const Guard lock(impl_->mu);
  impl_->spi.faults.slow_reply = count;
  impl_->spi.faults.slow_reply_us = extra_us;
}

// Goes to the PIC24 model's replies, not to the SPI link faults.
void Board::reply_status(uint8_t opcode, uint8_t status_byte, int count) {
  const Guard lock(impl_->mu);
  impl_->pic24.override_status(opcode, status_byte, count);
}

void Board::reply_run_mode(uint8_t mode_byte, int count) {
  const Guard lock(impl_->mu);
  impl_->pic24.override_run_mode(mode_byte, count);
}

void Board::short_write(int count, int after) {
  const Guard lock(impl_->mu);
  impl_->spi.faults.short_write = count;
  impl_->spi.faults.short_write_after = after;
}

void Board::short_read(int count) {
  const Guard lock(impl_->mu);
  impl_->spi.faults.short_read = count;
}

void Board::interrupt(Call call, int count) {
  const Guard lock(impl_->mu);
  // An empty prefix matches every path for this call. Appended behind earlier faults, it fires
  // only after a matching earlier entry is used up.
  impl_->faults.push_back({call, "", EINTR, count});
}

void Board::fail(Call call, const std::string &path_prefix, int err, int count) {
  const Guard lock(impl_->mu);
  impl_->faults.push_back({call, path_prefix, err, count});
}

// Same bookkeeping as an export through the export file, except visible_at is set in the future.
// It skips the busy, already-exported and range checks. The generation bump still invalidates
// descriptors opened earlier.
void Board::export_pin_elsewhere(unsigned pin, std::chrono::microseconds directory_after) {
  const Guard lock(impl_->mu);
  Impl::Pin &p = impl_->pins[pin];
  p.exported = true;
  p.visible_at = BoardClock::now() + directory_after;
  p.granted_at = impl_->grant_time_locked();
  ++p.generation;
  p.direction = "in";
  p.edge = "none";
}

void Board::export_busy(bool busy) {
  const Guard lock(impl_->mu);
  impl_->export_busy = busy;
}

}  // namespace sim
