// The simulated PIC24's life-cycle requests: version identity of a flashed
// image, variant byte, uptime, reset information, the RTC and the flash loader.
#include <cstring>

#include "flash_data.h"
#include "frame.h"
#include "pic24_model.h"

namespace sim {
namespace {

constexpr uint8_t kInvalidCommand = 0x82;
constexpr uint8_t kInvalidArgument = 0x83;
// kProgramTooLong rejects units that would reach kLoaderStart, and kProgramInvalid rejects
// malformed units.
constexpr uint8_t kProgramTooLong = 0x87;
constexpr uint8_t kProgramInvalid = 0x88;
// Reported as the firmware version when no identity row is found.
constexpr uint32_t kVersionUnknown = 0xFFFFFFFF;

Frame le32(uint32_t value) {
  Frame bytes(4);
  pic24::put_le32(bytes.data(), value);
  return bytes;
}

// The identity the built-in images carry in the first words of the row at
// address 0: version word low half, high half, variant byte.
struct Identity {
  uint32_t version = kVersionUnknown;
  std::optional<uint8_t> variant_byte;
};

Identity identity_of(const std::vector<std::vector<uint8_t>> &units) {
  Identity identity;
  // The loop walks record/data pairs, and the bound i+1 keeps the data unit in range. When several
  // rows at address 0 match, the last one wins.
  for (size_t i = 0; i + 1 < units.size(); ++i) {
    const std::vector<uint8_t> &record = units[i];
    if (record.size() != pic24::kRecordBytes || pic24::record_type(record.data()) != pic24::kRowRecord ||
        pic24::record_address(record.data()) != 0 || units[i + 1].size() != pic24::kRowDataBytes)
      continue;
    const uint8_t *words = units[i + 1].data();
    // The version is built from the low halves of the first two 32-bit words. For example,
    // 0x00001234 and 0x00000002 give 0x00021234. The variant byte is byte 8.
    identity.version = (pic24::get_le32(words) & 0xFFFF) | (pic24::get_le32(words + 4) & 0xFFFF) << 16;
    identity.variant_byte = words[8];
  }
  return identity;
}

}  // namespace

const std::vector<std::pair<uint8_t, Pic24Model::Handler>> &Pic24Model::lifecycle_requests() {
  static const std::vector<std::pair<uint8_t, Handler>> rows = {
      {0x02, &Pic24Model::on_start_flash},     {0x09, &Pic24Model::on_get_uptime},
      {0x0E, &Pic24Model::on_get_reset_info},  {0x0F, &Pic24Model::on_get_variant_byte},
      {0x10, &Pic24Model::on_get_rtc_time},    {0x11, &Pic24Model::on_set_rtc_time},
      {0x20, &Pic24Model::on_set_rtc_source},  {0x21, &Pic24Model::on_get_rtc_source},
  };
  return rows;
}

void Pic24Model::restart_program(int32_t reset_info) {
  lifecycle_.reset_info = reset_info;
  lifecycle_.restart_uptime();
}

void Pic24Model::on_get_uptime(const Message &, Replies &out) {
  // The loader has no uptime to tell.
  if (mode_ != kModeProgram) return out.status(kInvalidCommand);
  Pic24Lifecycle &life = lifecycle_;
  if (!life.uptime_status_script.empty()) {
    const uint8_t status = life.uptime_status_script.front();
    life.uptime_status_script.pop_front();
    if (status != pic24::kAck) return out.status(status);
  }
  uint32_t uptime;
  if (!life.uptime_script.empty()) {
    uptime = life.uptime_script.front();
    life.uptime_script.pop_front();
    life.restart_uptime(uptime);
  } else {
    uptime = life.uptime_now();
    // A scheduled restart moves the uptime to the time elapsed past the restart point, after
    // restart_program has set the reset info.
    if (life.restart_at_uptime && uptime >= *life.restart_at_uptime) {
      const uint32_t since_restart = uptime - *life.restart_at_uptime;
      life.restart_at_uptime.reset();
      restart_program(life.restart_reset_info);
      life.restart_uptime(since_restart);
      uptime = since_restart;
    }
  }
  out.ack();
  out.data(le32(uptime));
}

void Pic24Model::on_get_reset_info(const Message &, Replies &out) {
  out.ack();
  out.data(le32(static_cast<uint32_t>(lifecycle_.reset_info)));
}

void Pic24Model::on_get_variant_byte(const Message &, Replies &out) {
  out.ack();
  out.data({config_.variant_byte});
}

void Pic24Model::on_get_rtc_time(const Message &, Replies &out) {
  out.ack();
  // The reply is a copy of the whole RTC buffer.
  out.data(Frame(lifecycle_.rtc.begin(), lifecycle_.rtc.end()));
}

void Pic24Model::on_set_rtc_time(const Message &, Replies &out) {
  out.ack();
  next_message_ = &Pic24Model::on_rtc_time_parameters;
}

void Pic24Model::on_rtc_time_parameters(const Message &message, Replies &out) {
  if (message.size != lifecycle_.rtc.size()) return out.status(kInvalidArgument);
  std::memcpy(lifecycle_.rtc.data(), message.payload, message.size);
  out.ack();
}

void Pic24Model::on_set_rtc_source(const Message &, Replies &out) {
  out.ack();
  next_message_ = &Pic24Model::on_rtc_source_parameters;
}

void Pic24Model::on_rtc_source_parameters(const Message &message, Replies &out) {
  if (message.size != 2 || message.payload[0] > 1) return out.status(kInvalidArgument);
  lifecycle_.rtc_source = lifecycle_.crystal_missing ? 1 : message.payload[0];
  out.ack();
}

void Pic24Model::on_get_rtc_source(const Message &, Replies &out) {
  out.ack();
  out.data({lifecycle_.rtc_source, 0});
}

void Pic24Model::on_start_flash(const Message &, Replies &out) {
  // Accepted only in loader mode.
  if (mode_ != kModeLoader) return out.status(kInvalidCommand);
  // The loader erases the program before it writes the new one.
  config_.has_program = false;
  // Clears the units collected, the data still due and the frame count, so each run starts from
  // empty.
  lifecycle_.units.clear();
  lifecycle_.row_data_due = 0;
  lifecycle_.run_frames = 0;
  out.ack();
  next_message_ = &Pic24Model::on_flash_unit;
}

// Units come in data order: records of 4 bytes, each row record followed by
// its 256 data bytes in frames of at most 126. A plain request ends the run.
void Pic24Model::on_flash_unit(const Message &message, Replies &out) {
  Pic24Lifecycle &life = lifecycle_;
  if (message.size == 1) {  // a request: the run is over, complete or not
    // Dropping the data still due lets the next run start with a record, even if this run stopped
    // in the middle of a row.
    life.row_data_due = 0;
    return dispatch(message, out);
  }
  next_message_ = &Pic24Model::on_flash_unit;
  // run_frames is counted only while faults remain. The frame whose index from 0 equals
  // fault_frame gets fault_byte, is not stored, and uses up one faulty run.
  if (life.fault_runs > 0 && life.run_frames++ == life.fault_frame) {
    --life.fault_runs;
    return out.status(life.fault_byte);
  }
  // Data frames fill the empty unit appended after the row record, for example 256 bytes as 126 +
  // 126 + 4. A frame longer than the remaining count is rejected.
  if (life.row_data_due > 0) {
    if (message.size > life.row_data_due) return out.status(kProgramInvalid);
    std::vector<uint8_t> &block = life.units.back();
    block.insert(block.end(), message.payload, message.payload + message.size);
    life.row_data_due -= message.size;
    return out.ack();
  }
  // Any unit that is not data must be exactly one record.
  if (message.size != pic24::kRecordBytes) return out.status(kProgramInvalid);
  const uint8_t type = pic24::record_type(message.payload);
  const uint32_t address = pic24::record_address(message.payload);
  const uint32_t extent = type == pic24::kPageRecord ? pic24::kPageUnits : pic24::kRowUnits;
  if (type != pic24::kPageRecord && type != pic24::kRowRecord && type != pic24::kEndRecord)
    return out.status(kProgramInvalid);
  // End records skip the bound check. A page or row must end at or before kLoaderStart.
  if (type != pic24::kEndRecord && address + extent > pic24::kLoaderStart) return out.status(kProgramTooLong);
  life.units.emplace_back(message.payload, message.payload + message.size);
  // A row record is followed by an empty unit that takes the next kRowDataBytes of data.
  if (type == pic24::kRowRecord) {
    life.row_data_due = pic24::kRowDataBytes;
    life.units.emplace_back();
  }
  // The end record finishes the run before its ack. Units sent after it still come to this
  // handler.
  if (type == pic24::kEndRecord) finish_flash_run();
  out.ack();
}

void Pic24Model::finish_flash_run() {
  Pic24Lifecycle &life = lifecycle_;
  life.flashed_image.clear();
  // The image is every unit, records and row data alike, joined in arrival order.
  for (const auto &unit : life.units) life.flashed_image.insert(life.flashed_image.end(), unit.begin(), unit.end());
  ++life.complete_runs;
  config_.has_program = true;
  const Identity identity = identity_of(life.units);
  config_.firmware_version = identity.version;
  // The variant byte changes only when the image carries an identity row.
  if (identity.variant_byte) config_.variant_byte = *identity.variant_byte;
}

}  // namespace sim
