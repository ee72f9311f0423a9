/*
 * A firmware model that answers host frames. receive checks a frame's length and CRC. It then
 * hands the frame to a pending next-message handler, a scripted status override or the opcode
 * table, in that order. Handlers add acknowledge, status and data frames to Replies, whose frames
 * receive returns as the outcome. restart puts the device back in loader mode, resets the uptime
 * base and drops any pending handler.
 */
#include "kx_model.h"

#include "frame.h"

namespace sim {
namespace {

constexpr size_t kMaxHostFrame = 128;

// Status bytes the firmware sends besides the acknowledge.
constexpr uint8_t kCommError = 0x80;
constexpr uint8_t kCrcError = 0x81;
constexpr uint8_t kInvalidCommand = 0x82;
constexpr uint8_t kNoProgram = 0x86;

struct RequestRow {
  uint8_t opcode;
  KxModel::Handler handler;
};

}  // namespace

KxModel::KxModel(const KxModelConfig &config) : config_(config) {}

const std::array<KxModel::Handler, 256> &KxModel::handlers() {
  static const RequestRow kRequests[] = {
      {0x00, &KxModel::on_reset},         {0x01, &KxModel::on_run_program},
      {0x06, &KxModel::on_get_run_mode},  {0x07, &KxModel::on_keep_alive},
      {0x08, &KxModel::on_get_version},   {0x09, &KxModel::on_get_uptime},
      {0x0E, &KxModel::on_get_reset_info},
  };
  // Built once, on first use. Opcodes missing from kRequests stay null, and receive answers them
  // with kInvalidCommand.
  static const std::array<Handler, 256> table = [] {
    std::array<Handler, 256> t{};
    for (const auto &row : kRequests) t[row.opcode] = row.handler;
    return t;
  }();
  return table;
}

void KxModel::override_status(uint8_t opcode, uint8_t status_byte, int count, int skip) {
  status_overrides_[opcode] = {status_byte, count, skip};
}

void KxModel::override_run_mode(uint8_t mode_byte, int count) { run_mode_override_ = {mode_byte, count}; }

void KxModel::restart(int32_t reset_info) {
  mode_ = kModeLoader;
  restarted_ = std::chrono::steady_clock::now();
  reset_info_ = reset_info;
  // A half-finished exchange must not continue after the device restarts.
  next_message_ = nullptr;
}

FrameOutcome KxModel::receive(const uint8_t *frame, size_t n) {
  Replies replies;
  // Over-long frames get kCommError before any CRC check. Short or corrupt frames get kCrcError,
  // and ack_all_ then bypasses all handling.
  if (n > kMaxHostFrame) {
    replies.status(kCommError);
  } else if (n < pic24::kStatusFrameBytes || !pic24_crc16_ok(frame, n)) {
    replies.status(kCrcError);
  } else if (ack_all_) {
    replies.ack();
  } else {
    // The message size leaves out the trailing CRC bytes.
    const Message message{frame, n - pic24::kCrcBytes};
    if (Handler handler = next_message_) {
      // Cleared before the call, so the handler may set a new one for the frame after.
      next_message_ = nullptr;
      (this->*handler)(message, replies);
    } else if (auto it = status_overrides_.find(frame[0]); it != status_overrides_.end() && it->second.skip-- <= 0) {
      replies.status(it->second.byte);
      if (--it->second.count <= 0) status_overrides_.erase(it);
    } else if (Handler request = handlers()[frame[0]]) {
      (this->*request)(message, replies);
    } else {
      replies.status(kInvalidCommand);
    }
  }
  FrameOutcome outcome;
  outcome.replies = replies.take();
  return outcome;
}

void KxModel::on_reset(const Message &, Replies &out) {
  out.ack();
  restart(kSoftwareReset);
}

void KxModel::on_run_program(const Message &, Replies &out) {
  if (!config_.has_program) return out.status(kNoProgram);
  mode_ = kModeProgram;
  out.ack();
}

void KxModel::on_get_run_mode(const Message &, Replies &out) {
  uint8_t mode = static_cast<uint8_t>(mode_);
  // A scripted mode replaces the real one for the next count queries, without changing mode_.
  if (run_mode_override_.count > 0) {
    --run_mode_override_.count;
    mode = run_mode_override_.byte;
  }
  out.ack();
  out.data({mode});
}

void KxModel::on_keep_alive(const Message &, Replies &out) { out.ack(); }

void KxModel::reply_word(uint32_t word, Replies &out) {
  Frame bytes(4);
  pic24::put_le32(bytes.data(), word);
  out.ack();
  out.data(std::move(bytes));
}

void KxModel::on_get_version(const Message &, Replies &out) {
  reply_word(mode_ == kModeProgram ? config_.firmware_version : config_.loader_version, out);
}

void KxModel::on_get_uptime(const Message &, Replies &out) {
  // Milliseconds since the last restart, truncated to 32 bits.
  const auto since = std::chrono::steady_clock::now() - restarted_;
  reply_word(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()), out);
}

void KxModel::on_get_reset_info(const Message &, Replies &out) { reply_word(static_cast<uint32_t>(reset_info_), out); }

}  // namespace sim
