// A microcontroller's flash loader, as both simulated PIC24s have it: the
// units of one flashing run in data order (4-byte records, each row record
// followed by its 256 data bytes in frames of at most 126), the image of the
// last complete run and the program identity it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class FlashLoader {
 public:
  static constexpr uint32_t kVersionUnknown = 0xFFFFFFFF;

  // Data that would reach `limit` or beyond is refused (program too long).
  explicit FlashLoader(uint32_t limit) : limit_(limit) {}

  // A new run: the loader erases the program before it writes the new one.
  void start();
  // One frame's payload of the run; the status byte to answer it with.
  uint8_t take(const uint8_t *payload, size_t size);
  // The run has seen an end-of-data record (records may follow it; each end
  // completes the run again).
  bool complete() const { return complete_; }
  // The units of the run in progress (or of the last one): records, and the
  // data of each row after its record.
  const std::vector<std::vector<uint8_t>> &units() const { return units_; }
  // The flash data of the last complete run, as the host sent it.
  const std::vector<uint8_t> &image() const { return image_; }
  unsigned complete_runs() const { return complete_runs_; }
  // The version the image carries in the first words of the row at address
  // 0 (version word low half, high half), kVersionUnknown without that row.
  uint32_t version() const { return version_; }
  // The variant byte that row carries after the version (word 2, low byte).
  std::optional<uint8_t> variant_byte() const { return variant_byte_; }
  // Frame number `frame` of the next `runs` runs is answered with `byte`
  // instead of being taken.
  void fail_frame(size_t frame, uint8_t byte, int runs);

 private:
  void finish();

  uint32_t limit_;
  std::vector<std::vector<uint8_t>> units_;
  size_t row_data_due_ = 0;
  size_t run_frames_ = 0;
  bool complete_ = false;
  std::vector<uint8_t> image_;
  unsigned complete_runs_ = 0;
  uint32_t version_ = kVersionUnknown;
  std::optional<uint8_t> variant_byte_;
  size_t fault_frame_ = 0;
  uint8_t fault_byte_ = 0;
  int fault_runs_ = 0;
};

}  // namespace sim
