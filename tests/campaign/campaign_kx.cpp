// The campaign's KX_PIC24 family: run mode, program mode, reset, keep-alive,
// the queries, LEDs, LED level, buzzer and flashing, from the worker threads
// of both processes, while the parent injects the I2C bus's and the KX
// firmware's faults. Checked like the PIC24 operations: status of the
// family's set, text of its family (in the KX library's own error text), a
// success with no overlap leaves the text alone; flashing completeness; at
// the end the KX link counters of both processes against the board's count
// of I2C traffic.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <thread>

#include "campaign.h"
#include "firmware_images.h"
#include "frame.h"
#include "kx_link.h"
#include "kx_pic24/kx_pic24.h"
#include "record_lock.h"

namespace campaign {
namespace {

// --- What the board saw on I2C (the board's frame listener, in the parent) ------

struct KxWire {
  std::mutex mu;
  uint64_t tx_frames = 0, tx_bytes = 0, rx_frames = 0, rx_bytes = 0, crc_errors = 0;
  // 0: no run; 1: CMD_START_FLASH written; 2: and acknowledged, the loader
  // waits for the first record.
  int flash_state = 0;
  uint64_t flash_starts = 0;  // acknowledged CMD_START_FLASH frames
  // first_record: the campaign's image; builtin_record: the library's
  // built-in image, which the supervised open of the watcher phase flashes.
  std::vector<uint8_t> start_flash, first_record, builtin_record, ack;
  // The reset watcher's phase: every attempt of an uptime or reset
  // information query and how the board answered it.
  bool watching = false;
  std::vector<Attempt> attempts;
  int attempt_opcode = -1;  // the query whose attempt is under way
  bool attempt_acknowledged = false;
};
KxWire wire;

// Follows the watcher's queries: a request and its status reply travel in
// one transfer, the data reply in the next.
void watch_locked(const sim::FrameRecord &record) {
  const std::vector<uint8_t> &bytes = record.bytes;
  const bool whole = pic24_crc16_ok(bytes.data(), bytes.size());
  if (record.direction == sim::Direction::HostToDevice) {
    if (bytes.size() != 3 || !whole) return;
    if (wire.attempt_opcode >= 0)
      wire.attempts.push_back({static_cast<uint8_t>(wire.attempt_opcode), Attempt::Comm, 0});
    wire.attempt_opcode = bytes[0] == 0x09 || bytes[0] == 0x0E ? bytes[0] : -1;
    wire.attempt_acknowledged = false;
    return;
  }
  if (wire.attempt_opcode < 0) return;
  const uint8_t opcode = static_cast<uint8_t>(wire.attempt_opcode);
  if (bytes.size() == 3 && !wire.attempt_acknowledged) {
    if (whole && bytes[0] == 0x9E) return void(wire.attempt_acknowledged = true);
    wire.attempts.push_back({opcode, whole && bytes[0] == 0x82 ? Attempt::Refused : Attempt::Comm, 0});
  } else if (bytes.size() == 6 && wire.attempt_acknowledged) {
    const uint32_t value = bytes[0] | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
                           static_cast<uint32_t>(bytes[3]) << 24;
    wire.attempts.push_back({opcode, whole ? Attempt::Value : Attempt::Comm, value});
  } else {
    return;
  }
  wire.attempt_opcode = -1;
}

}  // namespace

// Every written message is a request frame the host counted (with its
// bytes: it was carried whole); every read message a reply it counted, whose
// bytes count when their CRC-16 is right and whose CRC error counts when not.
// Every acknowledged CMD_START_FLASH must be followed by the first record of
// the data, or by a request (the host gave the run up and starts again).
void kx_on_frame(const sim::FrameRecord &record) {
  std::lock_guard<std::mutex> lock(wire.mu);
  if (wire.watching) watch_locked(record);
  const std::vector<uint8_t> &bytes = record.bytes;
  if (record.direction == sim::Direction::HostToDevice) {
    ++wire.tx_frames;
    wire.tx_bytes += bytes.size();
    if (wire.flash_state == 2 && bytes.size() != 3 && bytes != wire.first_record && bytes != wire.builtin_record)
      violation("an acknowledged KX flashing run went on with %zu bytes instead of the first record", bytes.size());
    wire.flash_state = bytes == wire.start_flash ? 1 : 0;
    return;
  }
  ++wire.rx_frames;
  if (pic24_crc16_ok(bytes.data(), bytes.size())) wire.rx_bytes += bytes.size();
  else ++wire.crc_errors;
  if (wire.flash_state == 1 && bytes == wire.ack) {
    wire.flash_state = 2;
    ++wire.flash_starts;
  } else if (wire.flash_state == 1) {
    wire.flash_state = 0;
  }
}

namespace {

uint64_t flash_starts() {
  std::lock_guard<std::mutex> lock(wire.mu);
  return wire.flash_starts;
}

// --- Faults -------------------------------------------------------------------------------

constexpr uint8_t kOpcodes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0E, 0x26, 0x27};
constexpr uint8_t kLedOpcodes[] = {0x03, 0x04, 0x05, 0x26, 0x27};
constexpr uint8_t kFaultStatus[] = {0x80, 0x81, 0x82, 0x84, 0x85, 0x89};
// Errors of a whole transfer: the adapter's, an interrupted ioctl, a bus
// time-out, an address or data byte not acknowledged.
constexpr int kBusErrors[] = {EIO, EINTR, ETIMEDOUT, ENXIO, EREMOTEIO};
constexpr int kFaultKindCount = 12;
const char *const kFaultNames[kFaultKindCount] = {
    "reply CRC",           "failed transfer",      "failed later transfer", "refusal of a request",
    "no program refusal",  "invalid argument refusal", "run-mode byte",     "refused flash frame",
    "device restart",      "slow transfer",        "bus error at a flash frame", "failed bus lock"};

void inject_fault(std::mt19937_64 &rng) {
  auto pick = [&rng](uint64_t n) { return static_cast<int>(rng() % n); };
  // Mostly one or two occurrences, which the retries cure; now and then
  // more than an operation's five attempts.
  const int count = pick(8) == 0 ? 6 : 1 + pick(2);
  const int kind = pick(kFaultKindCount);
  shared->faults.fetch_add(1);
  shared->kx_fault_kinds[kind].fetch_add(1);
  const int err = kBusErrors[pick(sizeof kBusErrors / sizeof kBusErrors[0])];
  switch (kind) {
    case 0: board->kx_corrupt_reply_crc(count); break;
    case 1: board->i2c_fail_transfers(err, count); break;
    case 2: board->i2c_fail_transfers(err, count, 1 + pick(4)); break;  // inside a longer exchange
    case 3:
      board->kx_reply_status(kOpcodes[pick(sizeof kOpcodes)], kFaultStatus[pick(sizeof kFaultStatus)], count);
      break;
    case 4: board->kx_reply_status(0x01, 0x86, 1); break;
    case 5: board->kx_reply_status(kLedOpcodes[pick(sizeof kLedOpcodes)], 0x83, 1); break;
    case 6: {
      const uint8_t modes[] = {0, 3, 1, 2};
      board->kx_reply_run_mode(modes[pick(4)], count);
      break;
    }
    case 7: {
      const uint8_t bytes[] = {0x88, 0x87, 0x80};
      board->kx_fail_flash_frame(static_cast<size_t>(pick(12)), bytes[pick(3)], 1);
      break;
    }
    case 8:
      shared->kx_restarts.fetch_add(1);
      board->kx_restart(pick(1000));
      break;
    case 9: board->i2c_delay_transfers(1000 + pick(20000), count); break;
    case 10: board->i2c_fail_transfers(err, 1, 2 + pick(12)); break;  // a later frame of a flashing run
    case 11: board->fail(sim::Call::Fcntl, "/dev/i2c-0 F_WRLCK", EIO, 1); break;
  }
}

// --- Operations ---------------------------------------------------------------------------

enum Family { kRunMode, kQuery, kDevice, kFlash };

struct Operation {
  const char *name;
  Family family;
  std::vector<pic24_status> may_return;  // besides those of every operation
  int weight;
};

const Operation kOperations[] = {
    {"kx_get_run_mode", kRunMode, {}, 6},
    {"kx_enter_program_mode", kRunMode, {PIC24_ERR_MODE_SWITCH, PIC24_ERR_NO_PROGRAM}, 5},
    {"kx_reset", kRunMode, {PIC24_ERR_MODE_SWITCH}, 2},
    {"kx_keep_alive", kQuery, {}, 8},
    {"kx_get_version", kQuery, {}, 3},
    {"kx_get_uptime", kQuery, {}, 3},
    {"kx_get_reset_info", kQuery, {}, 2},
    {"kx_set_leds", kDevice, {PIC24_ERR_INVALID_ARG}, 3},
    {"kx_set_led_level", kDevice, {PIC24_ERR_INVALID_ARG}, 2},
    {"kx_set_buzzer", kDevice, {PIC24_ERR_INVALID_ARG}, 2},
    // A failed rewind of the file (FLASH_EOF) comes from the PIC24 family's
    // injected EINTR of lseek, which the platform seam applies to every lseek.
    {"kx_flash_file",
     kFlash,
     {PIC24_ERR_MODE_SWITCH, PIC24_ERR_PROGRAM_INVALID, PIC24_ERR_PROGRAM_TOO_LONG, PIC24_ERR_FLASH_EOF},
     1},
    {"kx_flash_file_and_start",
     kFlash,
     {PIC24_ERR_MODE_SWITCH, PIC24_ERR_PROGRAM_INVALID, PIC24_ERR_PROGRAM_TOO_LONG, PIC24_ERR_FLASH_EOF,
      PIC24_ERR_NO_PROGRAM},
     1},
};
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];
constexpr size_t kFlashFile = 10;

// Texts a failure may leave, as the fixed part of their formats.
const char *const kLinkTexts[] = {
    "write of of ", "read of of ", "could not write ", "CRC-16 checksum on received data incorrect",
    "KX_PIC24 reports communication error", "KX_PIC24 reports CRC16 error", "KX_PIC24 reports invalid command",
    "KX_PIC24 reports garbled data", "Communication with KX_PIC24 failed",
    "fcntl(SETLKW, F_WRLCK) failed (", "fcntl(SETLK, F_WRLCK) failed ("};
const char *const kRunModeTexts[] = {"Invalid reply from KX_PIC24 to request for its run mode",
                                     "KX_PIC24 failed to reset", "failed to switch to program mode",
                                     "KX_PIC24 reports no program to start available"};
const char *const kDeviceTexts[] = {"KX_PIC24 reports invalid argument"};
const char *const kFlashTexts[] = {"KX_PIC24 reports errors in program to flash",
                                   "KX_PIC24 reports program to flash too long", "Can't rewind flash data file: "};
// Texts of the failures the operations retry (PIC24_ERR_COMM): one attempt
// may have left it although a later one succeeded.
const char *const kRetriedTexts[] = {
    "read of of ", "could not write ", "CRC-16 checksum on received data incorrect",
    "KX_PIC24 reports communication error", "KX_PIC24 reports CRC16 error", "KX_PIC24 reports garbled data",
    "Communication with KX_PIC24 failed", "Invalid reply from KX_PIC24 to request for its run mode"};

bool text_of_family(const std::string &text, Family family) {
  if (CAMPAIGN_ANY_OF(text, kLinkTexts)) return true;
  switch (family) {
    case kRunMode: return CAMPAIGN_ANY_OF(text, kRunModeTexts);
    case kDevice: return CAMPAIGN_ANY_OF(text, kDeviceTexts);
    case kFlash: return CAMPAIGN_ANY_OF(text, kRunModeTexts) || CAMPAIGN_ANY_OF(text, kFlashTexts);
    default: return false;
  }
}

constexpr int kPositions[] = {1, 2, 4, 8};

pic24_status set_leds(bool blocking, std::mt19937_64 &rng) {
  const int led = kPositions[rng() % 4];
  int sync = kPositions[rng() % 4];
  if (sync == led) sync = 0;
  auto color = [&rng] {
    return led_color{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
  };
  const auto call = blocking ? kx_pic24_set_leds : kx_pic24_try_set_leds;
  switch (rng() % 3) {
    case 0: {
      const led_color c = color();
      return call(led, PIC24_LED_COLOR, &c);
    }
    case 1: {
      // Up to 40 steps: the sequence message may take two frames.
      const uint8_t count = static_cast<uint8_t>(1 + rng() % 40);
      std::vector<uint16_t> durations(count);
      std::vector<led_color> colors(count);
      for (size_t i = 0; i < count; ++i) {
        durations[i] = static_cast<uint16_t>(rng());
        colors[i] = color();
      }
      const led_sequence sequence{static_cast<uint16_t>(rng()), static_cast<uint8_t>(rng()), count,
                                  durations.data(), colors.data(), static_cast<uint8_t>(sync)};
      return call(led, PIC24_LED_SEQUENCE, &sequence);
    }
    default: {
      const led_pattern pattern{static_cast<uint16_t>(rng()), static_cast<uint8_t>(rng()),
                                static_cast<uint16_t>(rng()), color(), color(), static_cast<uint8_t>(sync)};
      return call(led, PIC24_LED_TWO_COLOR, &pattern);
    }
  }
}

pic24_status set_buzzer(bool blocking, std::mt19937_64 &rng) {
  // Up to 80 steps: the sequence message may take two frames.
  const uint8_t count = static_cast<uint8_t>(rng() % 81);
  std::vector<uint16_t> durations(count);
  std::vector<uint32_t> kinds(count);
  for (size_t i = 0; i < count; ++i) {
    durations[i] = static_cast<uint16_t>(13 + rng() % (6387 - 13 + 1));
    kinds[i] = static_cast<uint32_t>(rng() % 4);
  }
  const kx_buzzer_sequence sequence{count, durations.data(), kinds.data(), static_cast<uint8_t>(rng())};
  return (blocking ? kx_pic24_set_buzzer : kx_pic24_try_set_buzzer)(rng() % 8 == 0 ? nullptr : &sequence);
}

pic24_status run(size_t index, bool blocking, std::mt19937_64 &rng) {
  auto pick = [blocking](auto waiting, auto trying) { return blocking ? waiting : trying; };
  switch (index) {
    case 0: {
      int mode = 0;
      const pic24_status s = pick(kx_pic24_get_run_mode, kx_pic24_try_get_run_mode)(&mode);
      if (s == PIC24_OK && mode != PIC24_MODE_LOADER && mode != PIC24_MODE_PROGRAM) violation("KX run mode %d", mode);
      return s;
    }
    case 1: return pick(kx_pic24_enter_program_mode, kx_pic24_try_enter_program_mode)();
    case 2: return pick(kx_pic24_reset, kx_pic24_try_reset)();
    case 3: return pick(kx_pic24_keep_alive, kx_pic24_try_keep_alive)();
    case 4: {
      uint32_t v;
      return pick(kx_pic24_get_version, kx_pic24_try_get_version)(&v);
    }
    case 5: {
      uint32_t v;
      return pick(kx_pic24_get_uptime, kx_pic24_try_get_uptime)(&v);
    }
    case 6: {
      int32_t v;
      return pick(kx_pic24_get_reset_info, kx_pic24_try_get_reset_info)(&v);
    }
    case 7: return set_leds(blocking, rng);
    case 8: {
      const uint8_t mask = static_cast<uint8_t>(1 + rng() % 15);
      return pick(kx_pic24_set_led_level, kx_pic24_try_set_led_level)(mask, static_cast<unsigned>(rng() % 101));
    }
    case 9: return set_buzzer(blocking, rng);
    case 10: return pick(kx_pic24_flash_file, kx_pic24_try_flash_file)(image_path.c_str(), 0);
    default: return pick(kx_pic24_flash_file_and_start, kx_pic24_try_flash_file_and_start)(image_path.c_str(), 0);
  }
}

size_t choose(std::mt19937_64 &rng) {
  static const int total = [] {
    int sum = 0;
    for (const Operation &op : kOperations) sum += op.weight;
    return sum;
  }();
  int at = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (size_t i = 0; i < kOperationCount; ++i)
    if ((at -= kOperations[i].weight) < 0) return i;
  return 0;
}

}  // namespace

void kx_init_shared() {
  wire.start_flash = sealed({0x02});
  const std::vector<uint8_t> data = image();
  wire.first_record = sealed({data[0], data[1], data[2], data[3]});
  wire.builtin_record = sealed(std::vector<uint8_t>(kx_firmware_image.data, kx_firmware_image.data + 4));
  wire.ack = sealed({0x9E});
}

void kx_step(std::mt19937_64 &rng, bool fault) {
  shared->kx_operations.fetch_add(1);
  const size_t index = choose(rng);
  const Operation &op = kOperations[index];
  const bool blocking = rng() % 4 != 0;

  const uint64_t order = shared->kx_started.fetch_add(1);
  const bool nobody_else = shared->kx_in_flight.fetch_add(1) == 0;
  const std::string before = kx_pic24_last_error();
  const uint64_t starts_before = board ? flash_starts() : 0;
  const uint64_t restarts_before = shared->kx_restarts.load();
  if (fault) inject_fault(rng);
  const pic24_status status = run(index, blocking, rng);
  const std::string text = kx_pic24_last_error();
  // A device that restarts in the middle of a request has forgotten it and
  // takes the rest of its message as a new request: an LED parameter
  // message that begins with 2 reads as CMD_START_FLASH, and the loader then
  // refuses the next frame as flash data. Any status of the library may come
  // of that; it must still be one of the library's, with a text.
  const bool restarted = shared->kx_restarts.load() != restarts_before;
  // Alone: no other KX operation ran at any time during this one.
  const bool alone = nobody_else && shared->kx_started.load() == order + 1;
  const bool flash_checked = alone && board && op.family == kFlash;
  const unsigned mode = flash_checked ? board->kx_run_mode() : 0;
  const std::vector<uint8_t> flashed = flash_checked ? board->kx_flashed_image() : std::vector<uint8_t>();
  const bool flashing_began = flash_checked && flash_starts() != starts_before;
  shared->kx_in_flight.fetch_sub(1);

  bool known = status == PIC24_OK || status == PIC24_ERR_COMM || status == PIC24_ERR_UNSUPPORTED ||
               status == PIC24_ERR_FILE_LOCK || (!blocking && status == PIC24_ERR_BUSY) ||
               (restarted && status != PIC24_ERR_BUSY && status < 0 && status >= PIC24_ERR_SYSTEM);
  for (pic24_status s : op.may_return) known = known || status == s;
  if (!known) violation("%s returned %s (%s)", op.name, pic24_status_name(status), text.c_str());
  if (status != PIC24_OK) shared->kx_failures.fetch_add(1);
  if (status == PIC24_ERR_COMM) shared->kx_comm[process_index].fetch_add(1);
  if (status == PIC24_ERR_FILE_LOCK) count_lock_failure(1, op.name, text, alone);
  if (status <= 0 && status > -kStatusSlots) shared->kx_by_status[-status].fetch_add(1);
  if (alone) {
    if (status == PIC24_ERR_BUSY && text != before)
      violation("%s: busy changed the text to '%s'", op.name, text.c_str());
    else if (status == PIC24_OK && text != before && !CAMPAIGN_ANY_OF(text, kRetriedTexts))
      violation("%s: success changed the text from '%s' to '%s'", op.name, before.c_str(), text.c_str());
    else if (status != PIC24_OK && status != PIC24_ERR_BUSY && !restarted && !text_of_family(text, op.family))
      violation("%s: %s with a text of another family: '%s'", op.name, pic24_status_name(status), text.c_str());
    else if (status != PIC24_OK && status != PIC24_ERR_BUSY && text.empty())
      violation("%s: %s without a text", op.name, pic24_status_name(status));
  } else if (status != PIC24_OK && status != PIC24_ERR_BUSY && text.empty()) {
    violation("%s: %s without a text", op.name, pic24_status_name(status));
  }
  if (op.family == kFlash && status == PIC24_OK) shared->kx_flash_ok.fetch_add(1);
  if (flash_checked) {
    if (status == PIC24_OK) {
      if (flashed != image()) violation("%s succeeded; the KX_PIC24 holds another image", op.name);
      if (mode != (index == kFlashFile ? PIC24_MODE_LOADER : PIC24_MODE_PROGRAM))
        violation("%s succeeded; the KX_PIC24 runs mode %u", op.name, mode);
    } else if (index == kFlashFile && flashing_began && mode != PIC24_MODE_LOADER) {
      violation("%s failed after flashing began; the KX_PIC24 runs mode %u", op.name, mode);
    }
  }
}

void kx_release_bus_lock() {
  if (const int fd = kx::kx_i2c_fd.load(); fd >= 0)
    while (pic24::device_record_lock(fd, pic24::LockCommand::Release) != 0) {
    }
}

void kx_clear_faults() {
  board->kx_corrupt_reply_crc(0);
  board->i2c_fail_transfers(0, 0);
  for (uint8_t opcode : kOpcodes) board->kx_reply_status(opcode, 0x9E, 0);
  board->kx_reply_run_mode(2, 0);
  board->kx_fail_flash_frame(0, 0x80, 0);
  board->i2c_delay_transfers(0, 0);
}

void kx_store_counters() {
  Counters &mine = shared->kx_counters[process_index];
  mine.tx_frames = kx::kx_link_stats.tx_frames.load();
  mine.tx_bytes = kx::kx_link_stats.tx_bytes.load();
  mine.rx_frames = kx::kx_link_stats.rx_frames.load();
  mine.rx_bytes = kx::kx_link_stats.rx_bytes.load();
  mine.crc_errors = kx::kx_link_stats.crc_errors.load();
  shared->kx_nonrecoverable[process_index] = kx::kx_link_stats.nonrecoverable_errors.load();
}

// Both processes' KX link counters, summed, against the board's count: a
// request frame the host counted either crossed the bus or was in a transfer
// the bus failed before any slave saw it.
void kx_check_counters() {
  uint64_t tx_frames = 0, tx_bytes = 0, rx_frames = 0, rx_bytes = 0, crc_errors = 0;
  for (const Counters &c : shared->kx_counters) {
    tx_frames += c.tx_frames;
    tx_bytes += c.tx_bytes;
    rx_frames += c.rx_frames;
    rx_bytes += c.rx_bytes;
    crc_errors += c.crc_errors;
  }
  // Every operation that returned PIC24_ERR_COMM had all its attempts fail:
  // one non-recoverable error each, and no other.
  for (int p = 0; p < kProcesses; ++p)
    if (shared->kx_nonrecoverable[p].load() != shared->kx_comm[p].load())
      violation("process %d: %" PRIu64 " KX non-recoverable errors counted, %" PRIu64 " operations failed so", p,
                shared->kx_nonrecoverable[p].load(), shared->kx_comm[p].load());
  const uint64_t failed = board->i2c_failed_writes();
  std::lock_guard<std::mutex> lock(wire.mu);
  if (tx_frames != wire.tx_frames + failed || tx_bytes != wire.tx_bytes || rx_frames != wire.rx_frames ||
      rx_bytes != wire.rx_bytes || crc_errors != wire.crc_errors)
    violation("KX link counters (frames written %" PRIu64 ", bytes written %" PRIu64 ", replies %" PRIu64
              ", bytes read %" PRIu64 ", CRC errors %" PRIu64 ") differ from the board's (%" PRIu64 " + %" PRIu64
              " failed transfers, %" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64 ")",
              tx_frames, tx_bytes, rx_frames, rx_bytes, crc_errors, wire.tx_frames, failed, wire.tx_bytes,
              wire.rx_frames, wire.rx_bytes, wire.crc_errors);
}

void kx_report() {
  std::string statuses, faults;
  for (int s = 0; s < kStatusSlots; ++s)
    if (const uint64_t n = shared->kx_by_status[s].load())
      statuses += std::string(statuses.empty() ? "" : ", ") + pic24_status_name(-s) + " " + std::to_string(n);
  for (int k = 0; k < kFaultKindCount; ++k)
    faults += std::string(k ? ", " : "") + kFaultNames[k] + " " + std::to_string(shared->kx_fault_kinds[k].load());
  const unsigned complete_runs = board->kx_flash_runs(), failed_transfers = board->i2c_failed_writes();
  std::lock_guard<std::mutex> lock(wire.mu);  // after the board's: the listener takes it under the board's lock
  fprintf(stderr,
          "campaign: KX: %" PRIu64 " operations (%" PRIu64 " failed), %" PRIu64 " flashing runs succeeded, %" PRIu64
          " acknowledged starts, %u complete on the device; %" PRIu64 " frames written, %" PRIu64 " replies read, %" PRIu64
          " CRC errors, %u transfers failed\n",
          shared->kx_operations.load(), shared->kx_failures.load(), shared->kx_flash_ok.load(), wire.flash_starts,
          complete_runs, wire.tx_frames, wire.rx_frames, wire.crc_errors, failed_transfers);
  fprintf(stderr, "campaign: KX statuses: %s\n", statuses.c_str());
  fprintf(stderr, "campaign: KX faults: %s\n", faults.c_str());
}

namespace {

std::mutex callbacks_mu;
std::vector<int32_t> callbacks;  // reset information of every call, in order

void on_reset(int32_t reset_info) {
  std::lock_guard<std::mutex> lock(callbacks_mu);
  callbacks.push_back(reset_info);
}

}  // namespace

// A supervised open with the watcher polling every 5 ms while the KX_PIC24
// restarts, answers scripted uptimes (steps, repeats, wraps), refuses series
// of queries and garbles replies; the callbacks must be exactly those the
// rule gives for the answers on the wire. Only faults that show on the wire:
// a transfer the bus fails reaches no listener.
void kx_watcher_phase(std::mt19937_64 &rng, int steps) {
  auto pick = [&rng](uint64_t n) { return static_cast<int>(rng() % n); };
  kx::kx_reset_watcher_interval_ms.store(5);
  kx_clear_faults();
  board->set_kx_has_program(true);
  {
    std::lock_guard<std::mutex> lock(wire.mu);
    wire.watching = true;
    wire.attempts.clear();
    wire.attempt_opcode = -1;
  }
  pic24_status opened = PIC24_ERR_FAILED;
  for (int attempt = 0; attempt < 5 && opened != PIC24_OK; ++attempt) {
    kx_pic24_set_reset_callback(on_reset);  // a failed open, which closes, removes it
    opened = kx_pic24_open_supervised(1);
  }
  if (opened != PIC24_OK) {
    violation("KX supervised open failed: %s (%s)", pic24_status_name(opened), kx_pic24_last_error());
    kx_pic24_close();
    return;
  }
  uint32_t base = 1000;
  for (int i = 0; i < steps; ++i) {
    shared->faults.fetch_add(1);
    switch (pick(7)) {
      case 0: board->kx_restart(pick(1000)); break;
      case 1: {  // rising, then one repeat or drop or wrap
        std::vector<uint32_t> values;
        for (int k = 0; k < 4; ++k) values.push_back(base += 50 + static_cast<uint32_t>(pick(3000)));
        const uint32_t odd[] = {base, base - 1, base - 2500, 0xFFFFFFFFu - static_cast<uint32_t>(pick(2000))};
        values.push_back(odd[pick(4)]);
        if (values.back() > 0xFFFF0000u) values.push_back(static_cast<uint32_t>(pick(3000)));  // across the wrap
        base = values.back();
        board->kx_script_uptime(values);
        break;
      }
      case 2: board->kx_reply_status(0x09, 0x82, 1 + pick(8)); break;  // a series of refusals
      case 3: board->kx_reply_status(0x09, kFaultStatus[pick(sizeof kFaultStatus)], 1 + pick(6)); break;
      case 4: board->kx_corrupt_reply_crc(1 + pick(6)); break;
      default: break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + pick(20)));
  }
  kx_pic24_close();
  std::vector<Attempt> attempts;
  {
    std::lock_guard<std::mutex> lock(wire.mu);
    wire.watching = false;
    if (wire.attempt_opcode >= 0)
      wire.attempts.push_back({static_cast<uint8_t>(wire.attempt_opcode), Attempt::Comm, 0});
    attempts = wire.attempts;
  }
  kx_clear_faults();
  bool last_at_end = false;
  const std::vector<int32_t> expected = expected_callbacks(attempts, &last_at_end);
  std::lock_guard<std::mutex> lock(callbacks_mu);
  if (!callbacks_match(callbacks, expected, last_at_end)) {
    std::string got, want;
    for (int32_t v : callbacks) got += " " + std::to_string(v);
    for (int32_t v : expected) want += " " + std::to_string(v);
    violation("KX reset callbacks [%s ] where the rule gives [%s ]", got.c_str(), want.c_str());
  }
  fprintf(stderr, "campaign: KX watcher: %zu query attempts, %zu callbacks\n", attempts.size(), callbacks.size());
}

}  // namespace campaign
