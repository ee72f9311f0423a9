/*
 * Extends the firmware model with parameter messages spread over several frames and with flashing.
 * After the length and CRC checks, receive routes each frame in one of three ways. During a
 * flashing run it goes to the FlashLoader, whose status byte is the reply. While a message is
 * expected it goes to collect. Otherwise it goes through the overrides and the opcode table. A
 * request that takes parameters calls expect, which acknowledges it and arms collect with a size
 * and the MessageHandler to run once all bytes are in. That handler may call expect again, as LED
 * sequences and buzzer steps do. Accepted settings stay in buzzer_ and led_levels_.
 */
#include "models/kx_model.h"

#include "frame.h"

namespace sim {
namespace {

constexpr size_t kMaxHostFrame = 128;

// Status bytes the firmware sends besides the acknowledge.
constexpr uint8_t kCommError = 0x80;
constexpr uint8_t kCrcError = 0x81;
constexpr uint8_t kInvalidCommand = 0x82;
constexpr uint8_t kInvalidArgument = 0x83;
constexpr uint8_t kNoProgram = 0x86;

// The payload of a full 128-byte host frame once its CRC is removed.
constexpr size_t kPayloadPerFrame = kMaxHostFrame - pic24::kCrcBytes;
constexpr unsigned kMaxSteps = 128;
constexpr unsigned kMaxLevel = 100;

// LED positions: one bit each of a 4-bit mask.
bool led_position(unsigned value) { return value == 1 || value == 2 || value == 4 || value == 8; }
// Sync 0 means no sync LED. Otherwise it must be one position other than the LED itself.
bool sync_led_ok(unsigned sync, unsigned led) { return sync == 0 || (led_position(sync) && sync != led); }
// Maps 1, 2, 4 and 8 to indices 0 to 3; any other value also maps to 3.
unsigned position_index(unsigned position) { return position == 1 ? 0 : position == 2 ? 1 : position == 4 ? 2 : 3; }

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
      {0x0E, &KxModel::on_get_reset_info}, {0x03, &KxModel::on_led_color},
      {0x04, &KxModel::on_led_sequence},  {0x05, &KxModel::on_led_two_color},
      {0x26, &KxModel::on_buzzer},        {0x27, &KxModel::on_led_level},
      {0x02, &KxModel::on_start_flash},
  };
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
  restarted_ = BoardClock::now();
  reset_info_ = reset_info;
  // A restart also abandons a message being collected and any flashing run.
  collect_done_ = nullptr;
  flashing_ = false;
}

FrameOutcome KxModel::receive(const uint8_t *frame, size_t n) {
  Replies replies;
  if (n > kMaxHostFrame) {
    replies.status(kCommError);
  } else if (n < pic24::kStatusFrameBytes || !pic24_crc16_ok(frame, n)) {
    replies.status(kCrcError);
  } else if (ack_all_) {
    replies.ack();
  } else {
    const Message message{frame, n - pic24::kCrcBytes};
    // Only multi-byte frames continue a flashing run, so the next single-byte request ends it.
    if (message.size == 1) flashing_ = false;  // a request ends a flashing run, complete or not
    if (flashing_ && message.size != 1) {
      const unsigned runs = loader_.complete_runs();
      replies.status(loader_.take(message.payload, message.size));
      // A change in the count of complete runs means an end record arrived, so the model now has a
      // program carrying the image's version. on_start_flash clears has_program, so a run that
      // never completes leaves none.
      if (loader_.complete_runs() != runs) {
        config_.has_program = true;
        config_.firmware_version = loader_.version();
      }
    } else if (collect_done_ && collect(message, replies)) {
      // part of the message that follows a request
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

uint8_t KxModel::led_level(unsigned position) const { return led_levels_[position_index(position)]; }

void KxModel::expect(size_t payload, MessageHandler done, Replies &out) {
  expected_ = payload;
  collected_.clear();
  collect_done_ = done;
  out.ack();
}

// Every frame of a message but the last carries a full frame's payload; a
// frame that does not fit is a new request, and the message is dropped.
bool KxModel::collect(const Message &message, Replies &out) {
  // Example: a 130-byte message is taken as a 126-byte frame, which is acknowledged, then a 4-byte
  // frame, which runs the handler. A 10-byte frame while 130 remain is neither, so the message is
  // dropped and the frame is dispatched as a request.
  const size_t remaining = expected_ - collected_.size();
  const bool last = message.size == remaining;
  if (!last && !(message.size == kPayloadPerFrame && remaining > kPayloadPerFrame)) {
    collect_done_ = nullptr;
    return false;
  }
  collected_.insert(collected_.end(), message.payload, message.payload + message.size);
  if (!last) {
    out.ack();
    return true;
  }
  // Copied and cleared before the call, so the handler can arm the next message with expect.
  const MessageHandler done = collect_done_;
  collect_done_ = nullptr;
  (this->*done)(collected_, out);
  return true;
}

void KxModel::on_start_flash(const Message &, Replies &out) {
  // Flashing is accepted only in loader mode, and starting it erases the program.
  if (mode_ != kModeLoader) return out.status(kInvalidCommand);
  config_.has_program = false;
  loader_.start();
  flashing_ = true;
  out.ack();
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
  // Scripted values come before the clock, one per query, until the script runs out.
  if (!uptime_script_.empty()) {
    const uint32_t value = uptime_script_.front();
    uptime_script_.pop_front();
    return reply_word(value, out);
  }
  // With BoardClock, uptime in simulated time moves only when a wait advances the clock.
  const auto since = BoardClock::now() - restarted_;
  reply_word(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()), out);
}

void KxModel::on_get_reset_info(const Message &, Replies &out) { reply_word(static_cast<uint32_t>(reset_info_), out); }

// --- LEDs and buzzer ---------------------------------------------------------------

void KxModel::on_led_color(const Message &, Replies &out) { expect(4, &KxModel::led_color_params, out); }
void KxModel::on_led_sequence(const Message &, Replies &out) { expect(2, &KxModel::led_sequence_params, out); }
void KxModel::on_led_two_color(const Message &, Replies &out) { expect(13, &KxModel::led_two_color_params, out); }
void KxModel::on_led_level(const Message &, Replies &out) { expect(2, &KxModel::led_level_params, out); }
void KxModel::on_buzzer(const Message &, Replies &out) { expect(2, &KxModel::buzzer_params, out); }

void KxModel::led_color_params(const std::vector<uint8_t> &p, Replies &out) {
  out.status(led_position(p[0]) ? pic24::kAck : kInvalidArgument);
}

void KxModel::led_sequence_params(const std::vector<uint8_t> &p, Replies &out) {
  if (!led_position(p[0]) || p[1] == 0 || p[1] > kMaxSteps) return out.status(kInvalidArgument);
  pending_led_ = p[0];
  pending_count_ = p[1];
  // The steps message is 4 bytes plus 5 per step, so 3 steps need 19. Its byte 3 is the sync LED,
  // checked against pending_led_.
  expect(4 + 5 * size_t{p[1]}, &KxModel::led_sequence_steps, out);
}

void KxModel::led_sequence_steps(const std::vector<uint8_t> &p, Replies &out) {
  out.status(sync_led_ok(p[3], pending_led_) ? pic24::kAck : kInvalidArgument);
}

void KxModel::led_two_color_params(const std::vector<uint8_t> &p, Replies &out) {
  out.status(led_position(p[0]) && sync_led_ok(p[4], p[0]) ? pic24::kAck : kInvalidArgument);
}

void KxModel::led_level_params(const std::vector<uint8_t> &p, Replies &out) {
  const unsigned mask = p[0], level = p[1];
  // Each set bit in the mask sets that LED; for example, mask 0x05 sets positions 1 and 4, at
  // indices 0 and 2.
  if (mask == 0 || mask > 0x0F || level > kMaxLevel) return out.status(kInvalidArgument);
  for (unsigned position : {1u, 2u, 4u, 8u})
    if (mask & position) led_levels_[position_index(position)] = static_cast<uint8_t>(level);
  out.ack();
}

void KxModel::buzzer_params(const std::vector<uint8_t> &p, Replies &out) {
  if (p[0] > kMaxSteps || p[1] != 0) return out.status(kInvalidArgument);
  // Zero steps clears the buzzer at once, without a second message.
  if (p[0] == 0) {
    buzzer_ = Buzzer{};
    return out.ack();
  }
  pending_count_ = p[0];
  // Durations, then kinds, then one trailing byte, so 3 steps need 7 bytes.
  expect(2 * size_t{p[0]} + 1, &KxModel::buzzer_steps, out);
}

void KxModel::buzzer_steps(const std::vector<uint8_t> &p, Replies &out) {
  const size_t count = pending_count_;
  Buzzer next;
  next.units.assign(p.begin(), p.begin() + static_cast<long>(count));
  next.kinds.assign(p.begin() + static_cast<long>(count), p.begin() + static_cast<long>(2 * count));
  next.param_byte = p[2 * count];
  // A zero duration or a kind above 3 rejects the whole sequence and keeps the previous buzzer.
  for (size_t i = 0; i < count; ++i)
    if (next.units[i] == 0 || next.kinds[i] > 3) return out.status(kInvalidArgument);
  buzzer_ = std::move(next);
  out.ack();
}

}  // namespace sim
