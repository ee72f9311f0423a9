/*
 * Turns each host frame into reply frames and deferred state changes. receive() first checks for
 * the recovery frame, then length and CRC, then passes the message either to the parameter handler
 * a previous request left in next_message_ or to dispatch(), which looks the opcode up in a table
 * built once from this file's rows, the life-cycle requests and the function handlers. Handlers
 * write status and data frames into Replies and schedule run-mode changes through later().
 */
#include "models/pic24_model.h"

#include <cstring>

#include "frame.h"

namespace sim {
namespace {

constexpr size_t kMaxHostFrame = 128;
// Only an exact three-byte match counts; it drops any awaited parameter message and gets no reply
// frame.
constexpr uint8_t kRecoveryFrame[] = {pic24::kResyncByte, 0x3E, 0x7E};

// Status bytes the firmware sends besides the acknowledge.
constexpr uint8_t kCommError = 0x80;
constexpr uint8_t kCrcError = 0x81;
constexpr uint8_t kInvalidCommand = 0x82;
constexpr uint8_t kNoProgram = 0x86;

struct RequestRow {
  uint8_t opcode;
  Pic24Model::Handler handler;
};

}  // namespace

void Pic24Model::Replies::ack() { status(pic24::kAck); }

// The payload grows by the CRC bytes and frame_seal fills them, so a one-byte status leaves as 1 +
// kCrcBytes bytes.
void Pic24Model::Replies::data(Frame payload) {
  payload.resize(payload.size() + pic24::kCrcBytes);
  pic24::frame_seal(payload.data(), payload.size());
  frames_.push_back(std::move(payload));
}

Pic24Model::Pic24Model(const Pic24ModelConfig &config) : config_(config) {}

const std::array<Pic24Model::Handler, 256> &Pic24Model::handlers() {
  static const RequestRow kRequests[] = {
      {0x00, &Pic24Model::on_reset},        {0x01, &Pic24Model::on_run_program},
      {0x06, &Pic24Model::on_get_run_mode}, {0x07, &Pic24Model::on_keep_alive},
      {0x08, &Pic24Model::on_get_version},
      {0x0C, &Pic24Model::on_start_measurement}, {0x0D, &Pic24Model::on_get_current_samples},
      {0x24, &Pic24Model::on_capture_mains},     {0x25, &Pic24Model::on_get_mains_capture},
  };
  // Built once on first use. Later sources overwrite earlier ones for the same opcode, and
  // add_function_handlers also takes the kAck slot for the host's acknowledge.
  static const std::array<Handler, 256> table = [] {
    std::array<Handler, 256> t{};
    for (const auto &row : kRequests) t[row.opcode] = row.handler;
    for (const auto &[opcode, handler] : lifecycle_requests()) t[opcode] = handler;
    add_function_handlers(t);
    return t;
  }();
  return table;
}

void Pic24Model::override_status(uint8_t opcode, uint8_t status_byte, int count) {
  // Replaces any override already set for this opcode; dispatch counts it down.
  status_overrides_[opcode] = {status_byte, count};
}

void Pic24Model::override_run_mode(uint8_t mode_byte, int count) { run_mode_override_ = {mode_byte, count}; }

FrameOutcome Pic24Model::receive(const uint8_t *frame, size_t n) {
  FrameOutcome outcome;
  if (n == sizeof kRecoveryFrame && std::memcmp(frame, kRecoveryFrame, n) == 0) {
    next_message_ = nullptr;
    outcome.resync = true;
    return outcome;
  }
  Replies replies;
  // Order of checks: too long is a comm error, too short or a bad CRC is a CRC error, and ack_all
  // acknowledges any good frame with no effect.
  if (n > kMaxHostFrame) {
    replies.status(kCommError);
  } else if (n < pic24::kStatusFrameBytes || !pic24_crc16_ok(frame, n)) {
    replies.status(kCrcError);
  } else if (ack_all_) {
    replies.ack();
  } else {
    const Message message{frame, n - pic24::kCrcBytes};
    // Cleared before the call, so the handler can set it again to await one more message.
    if (Handler handler = next_message_) {
      next_message_ = nullptr;
      (this->*handler)(message, replies);
    } else {
      dispatch(message, replies);
    }
  }
  outcome.replies = replies.take();
  outcome.later = replies.take_later();
  return outcome;
}

void Pic24Model::dispatch(const Message &message, Replies &replies) {
  const uint8_t opcode = message.payload[0];
  if (auto it = status_overrides_.find(opcode); it != status_overrides_.end()) {
    replies.status(it->second.byte);
    // A count of 2 gives two bare status replies; a count of 0 or less still gives one.
    if (--it->second.count <= 0) status_overrides_.erase(it);
  } else if (Handler request = handlers()[opcode]) {
    (this->*request)(message, replies);
  } else {
    replies.status(kInvalidCommand);
  }
}

// The device restarts into its loader some time after the acknowledge.
void Pic24Model::on_reset(const Message &, Replies &out) {
  out.ack();
  // Until the deferred effect runs, get-run-mode still reports the old mode.
  out.later(config_.reset_time_us, [this] { mode_ = kModeLoader; });
}

// The loader hands over to the program some time after the acknowledge.
void Pic24Model::on_run_program(const Message &, Replies &out) {
  if (!config_.has_program) return out.status(kNoProgram);
  out.ack();
  out.later(config_.start_time_us, [this] {
    // A start while the program already runs keeps the uptime counter going.
    if (mode_ != kModeProgram) lifecycle_.restart_uptime();  // the program starts afresh
    mode_ = kModeProgram;
  });
}

void Pic24Model::on_get_run_mode(const Message &, Replies &out) {
  uint8_t mode = static_cast<uint8_t>(mode_);
  if (run_mode_override_.count > 0) {
    --run_mode_override_.count;
    mode = run_mode_override_.byte;
  }
  out.ack();
  out.data({mode});
}

void Pic24Model::on_keep_alive(const Message &, Replies &out) { out.ack(); }

void Pic24Model::on_get_version(const Message &, Replies &out) {
  Frame word(4);
  // The loader version is reported in any mode other than program mode.
  pic24::put_le32(word.data(), mode_ == kModeProgram ? config_.firmware_version : config_.loader_version);
  out.ack();
  out.data(std::move(word));
}

}  // namespace sim
