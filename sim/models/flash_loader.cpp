/*
 * Collects one flashing run frame by frame. take checks each 4-byte record's type and its extent
 * against limit_, and stores it as a unit. A row record also opens an empty unit that the
 * following data frames fill to kRowDataBytes. An end record calls finish, which concatenates all
 * units into the image and reads the version and variant from the address-0 row.
 */
#include "models/flash_loader.h"

#include "flash_data.h"
#include "frame.h"

namespace sim {
namespace {

constexpr uint8_t kProgramTooLong = 0x87;
constexpr uint8_t kProgramInvalid = 0x88;

}  // namespace

void FlashLoader::start() {
  units_.clear();
  row_data_due_ = 0;
  run_frames_ = 0;
  complete_ = false;
}

void FlashLoader::fail_frame(size_t frame, uint8_t byte, int runs) {
  fault_frame_ = frame;
  fault_byte_ = byte;
  fault_runs_ = runs;
}

uint8_t FlashLoader::take(const uint8_t *payload, size_t size) {
  // Frames are counted only while a fault is armed, because of the short-circuit. start resets the
  // count for each run.
  if (fault_runs_ > 0 && run_frames_++ == fault_frame_) {
    --fault_runs_;
    return fault_byte_;
  }
  if (row_data_due_ > 0) {
    // Data frames may not run past the row's data, but smaller ones accumulate; for example, 126,
    // 126 and 4 bytes fill 256.
    if (size > row_data_due_) return kProgramInvalid;
    units_.back().insert(units_.back().end(), payload, payload + size);
    row_data_due_ -= size;
    return pic24::kAck;
  }
  if (size != pic24::kRecordBytes) return kProgramInvalid;
  const uint8_t type = pic24::record_type(payload);
  const uint32_t address = pic24::record_address(payload);
  if (type != pic24::kPageRecord && type != pic24::kRowRecord && type != pic24::kEndRecord) return kProgramInvalid;
  const uint32_t extent = type == pic24::kPageRecord ? pic24::kPageUnits : pic24::kRowUnits;
  // End records skip the limit check. Pages reserve kPageUnits and rows kRowUnits from their
  // address.
  if (type != pic24::kEndRecord && address + extent > limit_) return kProgramTooLong;
  units_.emplace_back(payload, payload + size);
  if (type == pic24::kRowRecord) {
    row_data_due_ = pic24::kRowDataBytes;
    units_.emplace_back();
  }
  if (type == pic24::kEndRecord) finish();
  return pic24::kAck;
}

void FlashLoader::finish() {
  complete_ = true;
  ++complete_runs_;
  image_.clear();
  version_ = kVersionUnknown;
  variant_byte_.reset();
  for (size_t i = 0; i < units_.size(); ++i) {
    const std::vector<uint8_t> &unit = units_[i];
    image_.insert(image_.end(), unit.begin(), unit.end());
    if (unit.size() == pic24::kRecordBytes && pic24::record_type(unit.data()) == pic24::kRowRecord &&
        pic24::record_address(unit.data()) == 0 && i + 1 < units_.size() &&
        units_[i + 1].size() == pic24::kRowDataBytes) {
      const uint8_t *words = units_[i + 1].data();
      // The low 16 bits of the first little-endian word give the low half and those of the second
      // give the high half, so 0x0800 and 0 give 0x00000800. A later address-0 row overrides an
      // earlier one.
      version_ = (pic24::get_le32(words) & 0xFFFF) | (pic24::get_le32(words + 4) & 0xFFFF) << 16;
      variant_byte_ = words[8];
    }
  }
}

}  // namespace sim
