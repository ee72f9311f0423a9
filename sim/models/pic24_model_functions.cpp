// The firmware's device functions: LED sets, buzzer, UART relay and the
// simple commands. Each request is a row of a table: the board variants that
// have it and its step function, which the model calls once for the request
// and once for each message that follows it (reassembled from its frames of
// at most 126 payload bytes). A step refuses with a status byte, acknowledges
// and waits for another message, or accepts the request; acknowledges may be
// followed by a data frame.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "frame.h"
#include "models/pic24_model.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kInvalidCommand = 0x82;
constexpr uint8_t kInvalidArgument = 0x83;
constexpr uint8_t kGarbled = 0x84;
constexpr uint8_t kUartBusy = 0x89;
constexpr size_t kFramePayload = 126;

constexpr unsigned kLedSets = 3;            // device indexes 0 to 2; QRV boards have index 0 only
constexpr uint8_t kSingleColourIndex = 2;   // LED set 4: synchronization LED 0 to 3
constexpr uint8_t kMaxSyncLed = 3;
constexpr unsigned kMaxSteps = 128;
constexpr unsigned kMaxLevel = 100;
constexpr unsigned kLedMask = 7;
constexpr unsigned kMaxBuzzerKind = 3;
constexpr unsigned kMaxTransmit = 644;
constexpr size_t kMaxReceive = 0xFFFF;

struct Step {
  enum Kind { Refuse, Await, Accept } kind;
  uint8_t status = 0;          // Refuse: the status byte
  size_t awaited = 0;          // Await: payload size of the next message
  std::optional<Bytes> reply;  // Await, Accept: data frame after the acknowledge
};
Step refuse(uint8_t status) { return {Step::Refuse, status, 0, {}}; }
Step await(size_t bytes, std::optional<Bytes> reply = {}) { return {Step::Await, 0, bytes, std::move(reply)}; }
Step accept(std::optional<Bytes> reply = {}) { return {Step::Accept, 0, 0, std::move(reply)}; }

uint16_t le16(const Bytes &m, size_t at = 0) { return pic24::get_le16(m.data() + at); }

std::string hex(const uint8_t *bytes, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    char digits[4];
    snprintf(digits, sizeof digits, "%s%02X", i ? " " : "", bytes[i]);
    text += digits;
  }
  return text;
}

// Bytes as text, '.' for what does not print.
std::string printable(const Bytes &bytes) {
  std::string text;
  for (uint8_t b : bytes) text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
  return text;
}

bool led_index_ok(const Pic24Functions &s, uint8_t index) { return s.qrv ? index == 0 : index < kLedSets; }
bool sync_led_ok(uint8_t index, uint8_t sync_led) { return index != kSingleColourIndex || sync_led <= kMaxSyncLed; }

// --- LEDs ----------------------------------------------------------------------

Step led_color(Pic24Functions &s) {
  if (s.messages.empty()) return await(4);
  const Bytes &m = s.messages[0];  // index, three colour bytes
  if (!led_index_ok(s, m[0])) return refuse(kInvalidArgument);
  s.leds[m[0]] = "colour " + hex(&m[1], 3);
  return accept();
}

Step led_sequence(Pic24Functions &s) {
  if (s.messages.empty()) return await(2);
  const Bytes &m = s.messages[0];  // index, count
  if (s.messages.size() == 1) {
    if (!led_index_ok(s, m[0]) || m[1] == 0 || m[1] > kMaxSteps) return refuse(kInvalidArgument);
    return await(4 + 5u * m[1]);
  }
  const Bytes &steps = s.messages[1];  // word, byte, sync LED, durations, colours
  if (!sync_led_ok(m[0], steps[3])) return refuse(kInvalidArgument);
  s.leds[m[0]] = "sequence of " + std::to_string(m[1]) + " steps, first colour " + hex(&steps[4 + 2u * m[1]], 3);
  return accept();
}

Step led_two_color(Pic24Functions &s) {
  if (s.messages.empty()) return await(13);
  const Bytes &m = s.messages[0];  // index, word, byte, sync LED, word, colour a, colour b
  if (!led_index_ok(s, m[0]) || !sync_led_ok(m[0], m[4])) return refuse(kInvalidArgument);
  s.leds[m[0]] = "two colours " + hex(&m[7], 3) + " / " + hex(&m[10], 3);
  return accept();
}

Step led_level(Pic24Functions &s) {
  if (s.messages.empty()) return await(2);
  const Bytes &m = s.messages[0];  // mask, level
  const bool mask_ok = m[0] != 0 && m[0] <= kLedMask && (!s.qrv || m[0] == 1);
  if (!mask_ok || m[1] > kMaxLevel) return refuse(kInvalidArgument);
  s.led_level_mask = m[0];
  s.led_level = m[1];
  return accept();
}

// --- Buzzer --------------------------------------------------------------------

Step buzzer(Pic24Functions &s) {
  if (s.messages.empty()) return await(2);
  const Bytes &m = s.messages[0];  // count, 0
  if (s.messages.size() == 1) {
    if (m[0] > kMaxSteps || m[1] != 0) return refuse(kInvalidArgument);
    if (m[0] > 0) return await(2u * m[0] + 1);
    s.buzzer = "silent";
    return accept();
  }
  const Bytes &steps = s.messages[1];  // durations, kinds, trailing byte
  const auto durations = steps.begin(), kinds = steps.begin() + m[0];
  if (std::count(durations, kinds, 0) > 0 || std::any_of(kinds, kinds + m[0], [](uint8_t k) { return k > kMaxBuzzerKind; }))
    return refuse(kInvalidArgument);
  s.buzzer = "sequence of " + std::to_string(m[0]) + " steps";
  return accept();
}

// --- UART relay ------------------------------------------------------------------

Step uart_send(Pic24Functions &s) {
  const auto now = Pic24Functions::Clock::now();
  if (s.messages.empty()) return now < s.uart_busy_until ? refuse(kUartBusy) : await(2);
  const unsigned length = le16(s.messages[0]);
  if (s.messages.size() == 1) return length == 0 || length > kMaxTransmit ? refuse(kInvalidArgument) : await(length);
  const Bytes &data = s.messages[1];
  s.uart_output.insert(s.uart_output.end(), data.begin(), data.end());
  s.uart_busy_until = now + s.uart_byte_time * static_cast<int>(length);
  if (s.uart_echo) {
    for (size_t i = 0; i < data.size(); ++i)
      s.uart_echo_pending.emplace_back(now + s.uart_byte_time * static_cast<int>(i + 1), data[i]);
  }
  return accept();
}

// The bytes delivered stay until the host acknowledges them (on_host_ack).
Step uart_receive(Pic24Functions &s) {
  release_uart_echo(s, Pic24Functions::Clock::now());
  const size_t available = std::min(s.uart_input.size(), kMaxReceive);
  Bytes count(2);
  pic24::put_le16(count.data(), static_cast<uint16_t>(available));
  if (s.messages.empty()) return available == 0 ? accept(count) : await(2, count);
  const size_t n = le16(s.messages[0]);
  if (n == 0 || n > available) return refuse(kInvalidArgument);
  s.uart_delivered = n;
  return accept(Bytes(s.uart_input.begin(), s.uart_input.begin() + static_cast<std::ptrdiff_t>(n)));
}

// --- Simple commands ---------------------------------------------------------------

Step word(Pic24Functions &s) {
  Bytes value(4);
  pic24::put_le32(value.data(), s.words[s.opcode]);
  return accept(value);
}

Step flag(Pic24Functions &s) {
  if (s.messages.empty()) return await(2);
  const Bytes &m = s.messages[0];  // a, 0
  if (m[1] != 0) return refuse(kInvalidArgument);
  return accept(Bytes{s.flags[m[0]]});
}

// A command with a two-byte parameter message (a, b): a at most max_a, b at
// most max_b.
template <unsigned max_a, unsigned max_b>
Step setting(Pic24Functions &s) {
  if (s.messages.empty()) return await(2);
  const Bytes &m = s.messages[0];
  if (m[0] > max_a || m[1] > max_b) return refuse(kInvalidArgument);
  s.settings[s.opcode] = m;
  return accept();
}

Step command_16(Pic24Functions &s) {
  ++s.commands_16;
  return accept();
}

Step command_17(Pic24Functions &s) {
  ++s.commands_17;
  return accept();
}

enum class Variant { Any, NotOnQrv, QrvOnly };

struct FunctionRow {
  uint8_t opcode;
  Variant variant;
  Step (*step)(Pic24Functions &);
};

constexpr FunctionRow kFunctions[] = {
    {0x03, Variant::Any, led_color},
    {0x04, Variant::Any, led_sequence},
    {0x05, Variant::Any, led_two_color},
    {0x0A, Variant::NotOnQrv, word},
    {0x0B, Variant::NotOnQrv, word},
    {0x12, Variant::Any, flag},
    {0x13, Variant::Any, setting<0xFF, 0xFF>},
    {0x14, Variant::Any, setting<0xFF, 0>},
    {0x15, Variant::Any, setting<0xFF, 0>},
    {0x16, Variant::NotOnQrv, command_16},
    {0x17, Variant::NotOnQrv, command_17},
    {0x18, Variant::NotOnQrv, uart_send},
    {0x19, Variant::NotOnQrv, uart_receive},
    {0x22, Variant::QrvOnly, setting<kMaxLevel, 0>},
    {0x23, Variant::QrvOnly, setting<kMaxLevel, 0>},
    {0x26, Variant::QrvOnly, buzzer},
    {0x27, Variant::Any, led_level},
};

const FunctionRow &function_row(uint8_t opcode) {
  return *std::find_if(std::begin(kFunctions), std::end(kFunctions),
                       [opcode](const FunctionRow &row) { return row.opcode == opcode; });
}

bool present(Variant variant, bool qrv) {
  return variant == Variant::Any || (variant == Variant::NotOnQrv) != qrv;
}

}  // namespace

void release_uart_echo(Pic24Functions &s, Pic24Functions::Clock::time_point now) {
  while (!s.uart_echo_pending.empty() && s.uart_echo_pending.front().first <= now) {
    s.uart_input.push_back(s.uart_echo_pending.front().second);
    s.uart_echo_pending.pop_front();
  }
}

void Pic24Model::add_function_handlers(std::array<Handler, 256> &table) {
  for (const FunctionRow &row : kFunctions) table[row.opcode] = &Pic24Model::on_function_request;
  table[pic24::kAck] = &Pic24Model::on_host_ack;
}

void Pic24Model::on_function_request(const Message &m, Replies &out) {
  Pic24Functions &s = functions_;
  s.uart_delivered = 0;  // delivered bytes not acknowledged stay for the next receive
  s.awaited = 0;
  if (!present(function_row(m.payload[0]).variant, s.qrv)) return out.status(kInvalidCommand);
  if (m.size != 1) return out.status(kGarbled);
  s.opcode = m.payload[0];
  s.messages.clear();
  advance_function(out);
}

void Pic24Model::on_function_message(const Message &m, Replies &out) {
  Pic24Functions &s = functions_;
  const size_t expected = std::min(s.awaited - s.partial.size(), kFramePayload);
  if (m.size != expected) {
    s.awaited = 0;
    if (!s.partial.empty()) return out.status(kGarbled);
    // Not the message awaited: the host has started over with a new request.
    if (Handler request = handlers()[m.payload[0]]) return (this->*request)(m, out);
    return out.status(kInvalidCommand);
  }
  s.partial.insert(s.partial.end(), m.payload, m.payload + m.size);
  if (s.partial.size() < s.awaited) {
    next_message_ = &Pic24Model::on_function_message;
    return out.ack();
  }
  s.messages.push_back(std::move(s.partial));
  s.partial.clear();
  advance_function(out);
}

void Pic24Model::advance_function(Replies &out) {
  Pic24Functions &s = functions_;
  Step step = function_row(s.opcode).step(s);
  s.awaited = 0;
  switch (step.kind) {
    case Step::Refuse: return out.status(step.status);
    case Step::Await:
      s.awaited = step.awaited;
      s.partial.clear();
      next_message_ = &Pic24Model::on_function_message;
      break;
    case Step::Accept: s.accepted.push_back({s.opcode, s.messages}); break;
  }
  out.ack();
  if (step.reply) out.data(std::move(*step.reply));
}

// The host's acknowledge of a UART data frame: the bytes delivered go. It has
// no reply.
void Pic24Model::on_host_ack(const Message &m, Replies &) {
  Pic24Functions &s = functions_;
  if (m.size != 1 || s.uart_delivered == 0) return;
  s.uart_input.erase(s.uart_input.begin(), s.uart_input.begin() + static_cast<std::ptrdiff_t>(s.uart_delivered));
  s.uart_delivered = 0;
}

std::string Pic24Model::functions_text() const {
  const Pic24Functions &s = functions_;
  std::string text;
  for (unsigned i = 0; i < kLedSets; ++i)
    if (!s.leds[i].empty()) text += "LED set index " + std::to_string(i) + ": " + s.leds[i] + "\n";
  if (s.led_level_mask != 0)
    text += "LED level " + std::to_string(s.led_level) + " on mask " + std::to_string(s.led_level_mask) + "\n";
  if (!s.buzzer.empty()) text += "buzzer: " + s.buzzer + "\n";
  if (!s.uart_output.empty() || !s.uart_input.empty()) {
    // A long run sends megabytes: only its end is shown.
    constexpr size_t kShownOutput = 64;
    const bool cut = s.uart_output.size() > kShownOutput;
    const Bytes shown(s.uart_output.end() - static_cast<std::ptrdiff_t>(cut ? kShownOutput : s.uart_output.size()),
                      s.uart_output.end());
    text += "UART sent " + std::to_string(s.uart_output.size()) + " bytes" + (cut ? ", the last 64" : "") +
            ": \"" + printable(shown) + "\"; " + std::to_string(s.uart_input.size()) +
            " received bytes wait for the host\n";
  }
  return text;
}

}  // namespace sim
