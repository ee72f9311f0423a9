// A microcontroller's flash loader: the units of one flashing run in data
// order (4-byte records, each row record followed by its 256 data bytes in
// frames of at most 126), the image of the last complete run and the program
// version it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class FlashLoader {
 public:
  static constexpr uint32_t kVersionUnknown = 0xFFFFFFFF;

  // A new run: the loader erases the program before it writes the new one.
  void start();
  // One frame's payload of the run; the status byte to answer it with.
  uint8_t take(const uint8_t *payload, size_t size);
  // The run has seen its end-of-data record.
  bool complete() const { return complete_; }
  // The flash data of the last complete run, as the host sent it.
  const std::vector<uint8_t> &image() const { return image_; }
  unsigned complete_runs() const { return complete_runs_; }
  // The version the image carries in the first words of the row at address
  // 0 (version word low half, high half), kVersionUnknown without that row.
  uint32_t version() const { return version_; }
  // Frame number `frame` of the next `runs` runs is answered with `byte`
  // instead of being taken.
  void fail_frame(size_t frame, uint8_t byte, int runs);

 private:
  void finish();

  std::vector<std::vector<uint8_t>> units_;
  size_t row_data_due_ = 0;
  size_t run_frames_ = 0;
  bool complete_ = false;
  std::vector<uint8_t> image_;
  unsigned complete_runs_ = 0;
  uint32_t version_ = kVersionUnknown;
  size_t fault_frame_ = 0;
  uint8_t fault_byte_ = 0;
  int fault_runs_ = 0;
};

}  // namespace sim
