// The simulated PIC24's life-cycle requests: variant byte, uptime, reset
// information, the RTC and the flash loader (sim/models/flash_loader.h).
#include <cstring>

#include "flash_data.h"
#include "frame.h"
#include "models/pic24_model.h"

namespace sim {
namespace {

// Status bytes sent instead of an ack: kInvalidCommand when the current mode refuses the request,
// kInvalidArgument when a parameter message has the wrong size or value.
constexpr uint8_t kInvalidCommand = 0x82;
constexpr uint8_t kInvalidArgument = 0x83;

// Builds the four-byte frame, filled by pic24::put_le32, that the uptime and reset-info replies
// carry.
Frame le32(uint32_t value) {
  Frame bytes(4);
  pic24::put_le32(bytes.data(), value);
  return bytes;
}

}  // namespace

// The table that maps request bytes to handlers is built once, as a function-local static, and
// returned by reference, so every caller shares the same table.
const std::vector<std::pair<uint8_t, Pic24Model::Handler>> &Pic24Model::lifecycle_requests() {
  static const std::vector<std::pair<uint8_t, Handler>> rows = {
      {0x02, &Pic24Model::on_start_flash},     {0x09, &Pic24Model::on_get_uptime},
      {0x0E, &Pic24Model::on_get_reset_info},  {0x0F, &Pic24Model::on_get_variant_byte},
      {0x10, &Pic24Model::on_get_rtc_time},    {0x11, &Pic24Model::on_set_rtc_time},
      {0x20, &Pic24Model::on_set_rtc_source},  {0x21, &Pic24Model::on_get_rtc_source},
  };
  return rows;
}

// Stores the reset info and restarts uptime counting. on_get_uptime may rebase the uptime again
// right after this call.
void Pic24Model::restart_program(int32_t reset_info) {
  lifecycle_.reset_info = reset_info;
  lifecycle_.restart_uptime();
}

void Pic24Model::on_get_uptime(const Message &, Replies &out) {
  // The loader has no uptime to tell.
  if (mode_ != kModeProgram) return out.status(kInvalidCommand);
  Pic24Lifecycle &life = lifecycle_;
  // A scripted status is used up on each uptime request before anything else. A status other than
  // kAck is the whole reply, and the uptime script is left as it is.
  if (!life.uptime_status_script.empty()) {
    const uint8_t status = life.uptime_status_script.front();
    life.uptime_status_script.pop_front();
    if (status != pic24::kAck) return out.status(status);
  }
  uint32_t uptime;
  // A scripted uptime takes precedence over the clock and also rebases the clock to that value, so
  // later reads without a script continue from it.
  if (!life.uptime_script.empty()) {
    uptime = life.uptime_script.front();
    life.uptime_script.pop_front();
    life.restart_uptime(uptime);
  } else {
    uptime = life.uptime_now();
    // The scheduled restart fires once, on the first read at or past restart_at_uptime. For
    // example, with a restart at 100 and a read at 130, the reset info becomes restart_reset_info
    // and the uptime restarts at 30, which is the value replied.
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
  out.data(Frame(lifecycle_.rtc.begin(), lifecycle_.rtc.end()));
}

void Pic24Model::on_set_rtc_time(const Message &, Replies &out) {
  out.ack();
  // Setting the RTC takes two steps: this ack, then the next message goes to
  // on_rtc_time_parameters.
  next_message_ = &Pic24Model::on_rtc_time_parameters;
}

void Pic24Model::on_rtc_time_parameters(const Message &message, Replies &out) {
  // The payload must be exactly the size of the RTC buffer and is copied raw.
  if (message.size != lifecycle_.rtc.size()) return out.status(kInvalidArgument);
  std::memcpy(lifecycle_.rtc.data(), message.payload, message.size);
  out.ack();
}

void Pic24Model::on_set_rtc_source(const Message &, Replies &out) {
  out.ack();
  next_message_ = &Pic24Model::on_rtc_source_parameters;
}

void Pic24Model::on_rtc_source_parameters(const Message &message, Replies &out) {
  // The parameters are two bytes, and the first must be 0 or 1. With crystal_missing set, source 1
  // is stored whatever was asked, and the request is still acked.
  if (message.size != 2 || message.payload[0] > 1) return out.status(kInvalidArgument);
  lifecycle_.rtc_source = lifecycle_.crystal_missing ? 1 : message.payload[0];
  out.ack();
}

void Pic24Model::on_get_rtc_source(const Message &, Replies &out) {
  out.ack();
  // The reply has the same two-byte shape as the parameters, with a zero second byte.
  out.data({lifecycle_.rtc_source, 0});
}

void Pic24Model::on_start_flash(const Message &, Replies &out) {
  // Accepted only in loader mode. Clearing has_program first means a run that never completes
  // leaves no program.
  if (mode_ != kModeLoader) return out.status(kInvalidCommand);
  // The loader erases the program before it writes the new one.
  config_.has_program = false;
  lifecycle_.loader.start();
  out.ack();
  next_message_ = &Pic24Model::on_flash_unit;
}

// Units come in data order: records of 4 bytes, each row record followed by
// its 256 data bytes in frames of at most 126. A plain request ends the run.
void Pic24Model::on_flash_unit(const Message &message, Replies &out) {
  FlashLoader &loader = lifecycle_.loader;
  // A one-byte message is a new request, not a unit, so it ends the run and is handled as usual.
  if (message.size == 1) return dispatch(message, out);  // a request: the run is over, complete or not
  next_message_ = &Pic24Model::on_flash_unit;
  // The run is detected as complete when the loader's count of complete runs changes across
  // take(). finish_flash_run then updates the configuration.
  const unsigned runs = loader.complete_runs();
  out.status(loader.take(message.payload, message.size));
  if (loader.complete_runs() != runs) finish_flash_run();
}

void Pic24Model::finish_flash_run() {
  const FlashLoader &loader = lifecycle_.loader;
  config_.has_program = true;
  config_.firmware_version = loader.version();
  // The variant byte is replaced only when the loader found one; otherwise the earlier value is
  // kept.
  if (loader.variant_byte()) config_.variant_byte = *loader.variant_byte();
}

}  // namespace sim
