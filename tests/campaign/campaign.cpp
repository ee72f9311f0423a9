// Fault campaign: a seeded random mix of PIC24 operations, from several
// threads in two processes, against the simulated board while the board
// injects random faults. Every operation is checked as it returns, the link
// counters and the flashing runs at the end, and descriptors, threads and
// resident memory between the end of the warm-up and the end of the run.
//
//   pic24_campaign [--seed N] [--operations N] [--threads N]
//
// --operations counts the operations of both processes together. A violation
// prints its seed and the command that reruns it, and the exit status is 1.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "campaign.h"
#include "firmware_images.h"
#include "frame.h"
#include "kx_pic24/kx_pic24.h"
#include "lifecycle.h"
#include "link.h"
#include "pic24/pic24.h"
#include "platform.h"
#include "process/client.h"
#include "process/server.h"
#include "record_lock.h"
#include "test_support.h"

namespace campaign {

Options options;
Shared *shared = nullptr;
int process_index = 0;
sim::Board *board = nullptr;
std::string image_path;
std::shared_mutex pic24_text_mu;

std::string pic24_text() {
  std::shared_lock<std::shared_mutex> lock(pic24_text_mu);
  return pic24_last_error();
}

void violation(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "campaign: violation in process %d: %s\n", process_index, text);
  fprintf(stderr, "campaign: seed %" PRIu64 "; rerun: pic24_campaign --seed %" PRIu64 " --operations %" PRIu64
                  " --threads %d\n",
          options.seed, options.seed, options.operations, options.threads);
  shared->violations.fetch_add(1);
}

std::vector<uint8_t> image() {
  std::vector<uint8_t> data;
  auto put = [&data](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) data.push_back(b);
  };
  auto record = [&put](uint32_t address, uint8_t type) {
    put({static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address >> 16), type});
  };
  record(0x0400, 0x80);
  for (uint32_t row = 0; row < 3; ++row) {
    record(0x0400 + row * 128, 0x40);
    for (uint32_t word = 0; word < 64; ++word) put({static_cast<uint8_t>(word), static_cast<uint8_t>(row), 0x5A, 0x00});
  }
  record(0, 0x10);
  return data;
}

std::vector<uint8_t> sealed(std::vector<uint8_t> payload) {
  payload.resize(payload.size() + 2);
  pic24::frame_seal(payload.data(), payload.size());
  return payload;
}

bool starts_with_any(const std::string &text, const char *const *list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (text.rfind(list[i], 0) == 0) return true;
  return false;
}

void count_lock_failure(int library, const char *operation, const std::string &text, bool alone) {
  const bool lock_text = text.rfind("fcntl(", 0) == 0;
  LockCause cause = kLockOther;
  if (!lock_text && !alone) cause = kLockOverwritten;
  else if (text.find("(Input/output error)") != std::string::npos) cause = kLockInjected;
  else if (text.find("(Resource deadlock avoided)") != std::string::npos) cause = kLockDeadlock;
  else if (text.find("(Interrupted system call)") != std::string::npos) cause = kLockInterrupted;
  shared->lock_failures[library][cause].fetch_add(1);
  if (cause != kLockInjected && cause != kLockOverwritten)
    violation("%s: a lock failure the campaign did not inject: '%s'", operation, text.c_str());
}

void lock_failure_report() {
  static const char *const names[kLockCauses] = {"injected (EIO)", "deadlock (EDEADLK)", "interrupted (EINTR)",
                                                 "other", "text overwritten by another thread"};
  for (int library = 0; library < 2; ++library) {
    std::string line;
    for (int c = 0; c < kLockCauses; ++c)
      line += std::string(c ? ", " : "") + names[c] + " " + std::to_string(shared->lock_failures[library][c].load());
    fprintf(stderr, "campaign: %s lock failures: %s\n", library == 0 ? "PIC24" : "KX_PIC24", line.c_str());
  }
}

// The restart rule, written out from its statement: the device has restarted
// when the new uptime is not greater than the last one, unless the 32-bit
// counter wrapped between the two polls (new - last modulo 2^32 from 1 to 2101).
bool restarted(uint32_t last, uint32_t now) {
  const uint32_t step = now - last;
  return now <= last && !(step >= 1 && step <= 2101);
}

// The calls the watcher should have made, from the answers on the wire:
// attempts grouped into queries (five failed attempts, a refusal or a value
// end one), then the watcher's rule applied to them.
std::vector<int32_t> expected_callbacks(const std::vector<Attempt> &attempts, bool *last_at_end) {
  struct Query {
    uint8_t opcode;
    Attempt::Outcome outcome;
    uint32_t value;
  };
  std::vector<Query> queries;
  int failed = 0;
  for (const Attempt &a : attempts) {
    if (a.outcome == Attempt::Comm && ++failed < 5) continue;
    queries.push_back({a.opcode, a.outcome, a.value});
    failed = 0;
  }
  std::vector<int32_t> calls;
  int32_t reset_info = -1;
  int refusals = 0;
  bool have_last = false;
  uint32_t last = 0;
  *last_at_end = false;
  for (size_t i = 0; i < queries.size(); ++i) {
    const Query &q = queries[i];
    if (q.opcode != 0x09) continue;  // reset information is taken where it is asked for
    *last_at_end = false;
    const size_t before = calls.size();
    if (q.outcome == Attempt::Value) {
      if (have_last && restarted(last, q.value)) calls.push_back(reset_info);
      have_last = true;
      last = q.value;
      refusals = 0;
    } else if (q.outcome != Attempt::Refused) {
      refusals = 0;
    } else if (refusals == 0) {
      const bool asked = i + 1 < queries.size() && queries[i + 1].opcode == 0x0E;
      reset_info = asked && queries[i + 1].outcome == Attempt::Value
                       ? static_cast<int32_t>(queries[i + 1].value)
                       : -1;
      if (!asked) violation("no reset information asked for after the first refusal");
      refusals = 1;
    } else if (++refusals == 6) {
      calls.push_back(reset_info);
      refusals = 0;
    }
    *last_at_end = calls.size() > before;
  }
  return calls;
}

bool callbacks_match(const std::vector<int32_t> &seen, const std::vector<int32_t> &expected, bool last_at_end) {
  if (seen == expected) return true;
  return last_at_end && seen.size() + 1 == expected.size() && std::equal(seen.begin(), seen.end(), expected.begin());
}

}  // namespace campaign

namespace {

using namespace campaign;

uint64_t uart_doubled = 0;  // UART blocks the device received twice
pid_t child_pid = 0;        // in the parent: the second process
bool child_reaped = false;
int child_status = 0;

// --- What the board saw (the board's frame listener, in the parent) -----------

struct WireCount {
  std::mutex mu;
  uint64_t tx_frames = 0, tx_bytes = 0, rx_bytes = 0;
  std::vector<uint8_t> rx_pending;  // device bytes read since the last complete frame
  // 0: no run; 1: CMD_START_FLASH written; 2: and acknowledged, the loader
  // waits for the first record.
  int flash_state = 0;
  uint64_t flash_runs = 0;
  std::vector<uint8_t> start_flash, first_record, ack;
  // The first records of the built-in images, which the supervised open
  // flashes into a device left without a program.
  std::vector<uint8_t> builtin_records[2];
  // The reset watcher's phase: the outcome of every attempt of an uptime
  // (0x09) or reset information (0x0E) query, as the board answered it.
  bool watching = false;
  std::vector<Attempt> attempts;
  int attempt_opcode = -1;  // the query whose attempt is under way
  bool attempt_acknowledged = false;
};
WireCount wire;

bool is_prefix(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &of) {
  return !bytes.empty() && bytes.size() <= of.size() && std::equal(bytes.begin(), bytes.end(), of.begin());
}

// Counts frames as the host library should: every write is a frame attempt,
// a write that went whole and carries a correct CRC-16 is a complete frame,
// and a frame read is the bytes of one read the link delivered whole, after
// those of the reads it cut short before it (the host reads on until it has
// what it asked for), counted when their CRC-16 is correct.
// Also checks that every flashing run the loader acknowledged sends as its
// first unit the first record of the data (or a part of it, when the write
// was cut short).
void on_frame(const sim::FrameRecord &record) {
  if (record.link == "i2c") return kx_on_frame(record);
  if (record.link != "spi") return;
  std::lock_guard<std::mutex> lock(wire.mu);
  if (record.direction == sim::Direction::HostToDevice) {
    ++wire.tx_frames;
    // A write cut short is no frame sent, even when its bytes happen to
    // carry a correct CRC-16 of their own.
    const bool whole = !record.cut_short && pic24_crc16_ok(record.bytes.data(), record.bytes.size());
    if (whole) wire.tx_bytes += record.bytes.size();
    wire.rx_pending.clear();
    // A request frame (3 bytes, or less when cut short) means the host gave
    // the run up before its first record (a failure on its side, such as the
    // re-arming of the IRQ line); it starts a new run with CMD_START_FLASH.
    if (wire.flash_state == 2 && record.bytes.size() > 3 && !is_prefix(record.bytes, wire.first_record) &&
        !is_prefix(record.bytes, wire.builtin_records[0]) && !is_prefix(record.bytes, wire.builtin_records[1]))
      violation("an acknowledged flashing run went on with %s instead of the first record",
                test_support::hex(record.bytes).c_str());
    wire.flash_state = record.bytes == wire.start_flash ? 1 : 0;
    if (wire.flash_state == 1) ++wire.flash_runs;
    if (wire.watching && record.bytes.size() == 3 && whole && record.bytes[0] != 0xFF) {
      // A new request: the attempt under way failed unless it had its answer.
      if (wire.attempt_opcode >= 0)
        wire.attempts.push_back({static_cast<uint8_t>(wire.attempt_opcode), Attempt::Comm, 0});
      const uint8_t opcode = record.bytes[0];
      wire.attempt_opcode = opcode == 0x09 || opcode == 0x0E ? opcode : -1;
      wire.attempt_acknowledged = false;
    }
    return;
  }
  wire.rx_pending.insert(wire.rx_pending.end(), record.bytes.begin(), record.bytes.end());
  // A read the link cut short is completed by the host's next read; a read
  // delivered whole ends the frame the host asked for, which it counts when
  // its CRC-16 is correct.
  if (record.cut_short) return;
  const size_t n = wire.rx_pending.size();
  if (pic24_crc16_ok(wire.rx_pending.data(), n)) {
    wire.rx_bytes += wire.rx_pending.size();
    if (wire.flash_state == 1 && wire.rx_pending == wire.ack) wire.flash_state = 2;
    if (wire.watching && wire.attempt_opcode >= 0) {
      const uint8_t opcode = static_cast<uint8_t>(wire.attempt_opcode);
      if (n == 3 && wire.rx_pending[0] == 0x9E) {
        wire.attempt_acknowledged = true;
      } else if (n == 3 && wire.rx_pending[0] == 0x82) {
        wire.attempts.push_back({opcode, Attempt::Refused, 0});
        wire.attempt_opcode = -1;
      } else if (n == 6 && wire.attempt_acknowledged) {
        const uint8_t *v = wire.rx_pending.data();
        wire.attempts.push_back({opcode, Attempt::Value,
                                 v[0] | static_cast<uint32_t>(v[1]) << 8 | static_cast<uint32_t>(v[2]) << 16 |
                                     static_cast<uint32_t>(v[3]) << 24});
        wire.attempt_opcode = -1;
      }
    }
  }
  wire.rx_pending.clear();
}

// --- UART ------------------------------------------------------------------------------

// The device's UART input is the stream of bytes position % 251.
uint8_t uart_byte(uint64_t position) { return static_cast<uint8_t>(position % 251); }

void push_uart_input(uint64_t n) {
  pthread_mutex_lock(&shared->uart_mu);
  const uint64_t from = shared->uart_pushed;
  board->update_pic24_functions([from, n](sim::Pic24Functions &f) {
    for (uint64_t i = 0; i < n; ++i) f.uart_input.push_back(uart_byte(from + i));
  });
  shared->uart_pushed += n;
  pthread_mutex_unlock(&shared->uart_mu);
}

// A block sent: 0xA5, the process, a 16-bit sequence number, a 16-bit length
// and that many bytes (sequence + i); the device's output must be made of
// whole blocks.
constexpr size_t kBlockHeader = 6;
pic24_status uart_write_block(bool blocking, std::mt19937_64 &rng) {
  const uint32_t sequence = shared->uart_sequence[process_index].fetch_add(1) & 0xFFFF;
  const size_t length = 1 + rng() % 200;
  std::vector<uint8_t> block{0xA5, static_cast<uint8_t>(process_index), static_cast<uint8_t>(sequence >> 8),
                             static_cast<uint8_t>(sequence), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)};
  for (size_t i = 0; i < length; ++i) block.push_back(static_cast<uint8_t>(sequence + i));
  const pic24_status status = blocking ? pic24_uart_write(block.data(), static_cast<unsigned>(block.size()))
                                       : pic24_try_uart_write(block.data(), static_cast<unsigned>(block.size()));
  if (status == PIC24_OK) shared->uart_sent_ok[process_index][sequence] = 1;
  return status;
}

// Receives are ordered by a mutex of both processes, so that the bytes of
// all callers, in the order of their calls, must be the device's stream.
// Under that mutex only the non-blocking form runs: a process whose release
// of the device lock failed keeps the lock until its next operation, which
// could be a receive waiting here while the receive holding the mutex waits
// for that lock.
pic24_status uart_read_chunk(bool, std::mt19937_64 &rng) {
  const bool blocking = false;
  std::vector<uint8_t> buffer(1 + rng() % 600, 0xEE);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  pthread_mutex_lock(&shared->uart_mu);
  const pic24_status status =
      blocking ? pic24_uart_read(buffer.data(), &length) : pic24_try_uart_read(buffer.data(), &length);
  if (status == PIC24_OK) {
    if (length > buffer.size()) violation("uart_read delivered %u bytes into a buffer of %zu", length, buffer.size());
    for (uint32_t i = 0; i < length && i < buffer.size(); ++i)
      if (buffer[i] != uart_byte(shared->uart_received + i)) {
        violation("uart_read: byte %" PRIu64 " of the stream is %u, the device had %u", shared->uart_received + i,
                  buffer[i], uart_byte(shared->uart_received + i));
        break;
      }
    shared->uart_received += length;
    if (shared->uart_received > shared->uart_pushed)
      violation("the callers received %" PRIu64 " UART bytes of %" PRIu64, shared->uart_received,
                shared->uart_pushed);
  } else if (length != buffer.size()) {
    violation("a failed uart_read changed the length to %u", length);
  }
  pthread_mutex_unlock(&shared->uart_mu);
  return status;
}

// At the end, with the other process gone: the rest of the input is read,
// and the device's output must consist of whole blocks, each sent once,
// with every block reported sent among them. Returns the blocks seen twice.
uint64_t check_uart_at_end(std::mt19937_64 &rng) {
  for (int i = 0; i < 10000 && !board->pic24_functions().uart_input.empty(); ++i) uart_read_chunk(false, rng);
  if (!board->pic24_functions().uart_input.empty() || shared->uart_received != shared->uart_pushed)
    violation("UART: %" PRIu64 " bytes put in, %" PRIu64 " received", shared->uart_pushed, shared->uart_received);
  const std::vector<uint8_t> out = board->pic24_functions().uart_output;
  std::vector<std::vector<uint8_t>> seen(kProcesses, std::vector<uint8_t>(65536, 0));
  uint64_t doubled = 0;
  for (size_t at = 0; at < out.size();) {
    if (out.size() - at < kBlockHeader || out[at] != 0xA5 || out[at + 1] >= kProcesses) {
      violation("UART output has no whole block at byte %zu", at);
      return doubled;
    }
    const unsigned proc = out[at + 1], sequence = out[at + 2] << 8 | out[at + 3];
    const size_t length = static_cast<size_t>(out[at + 4] << 8 | out[at + 5]);
    bool whole = out.size() - at - kBlockHeader >= length;
    for (size_t i = 0; whole && i < length; ++i) whole = out[at + kBlockHeader + i] == static_cast<uint8_t>(sequence + i);
    if (!whole) {
      violation("UART block %u of process %u is not whole", sequence, proc);
      return doubled;
    }
    if (seen[proc][sequence]++) ++doubled;
    at += kBlockHeader + length;
  }
  for (int proc = 0; proc < kProcesses; ++proc)
    for (unsigned sequence = 0; sequence < 65536; ++sequence)
      if (shared->uart_sent_ok[proc][sequence] && !seen[static_cast<size_t>(proc)][sequence])
        violation("UART block %u of process %d was reported sent but did not arrive", sequence, proc);
  return doubled;
}

// --- Faults -----------------------------------------------------------------------

constexpr uint8_t kOpcodes[] = {0x00, 0x01, 0x02, 0x06, 0x07, 0x08, 0x09, 0x0E, 0x0F, 0x10, 0x11, 0x20, 0x21};
constexpr uint8_t kFaultStatus[] = {0x80, 0x81, 0x82, 0x84, 0x85};

constexpr int kFaultKindCount = 17;
const char *const kFaultNames[kFaultKindCount] = {
    "reply CRC",          "withheld IRQ edge", "slow reply",       "error status",      "run-mode byte",
    "short write",        "short read",        "EINTR",            "GPIO read failure", "F_WRLCK failure",
    "F_UNLCK failure",    "refused flash frame", "device restart", "SPI read failure",  "poll GPIO failure",
    "uptime refusal",     "UART input"};

void inject_fault(std::mt19937_64 &rng) {
  auto pick = [&rng](uint64_t n) { return static_cast<int>(rng() % n); };
  // Mostly one or two occurrences, which the retries cure; now and then
  // more than an operation's five attempts.
  const int count = pick(8) == 0 ? 6 : 1 + pick(2);
  const int kind = pick(kFaultKindCount);
  shared->faults.fetch_add(1);
  shared->fault_kinds[kind].fetch_add(1);
  switch (kind) {
    case 16:
      if (!pic24_variant_qrv.load()) push_uart_input(static_cast<uint64_t>(1 + pick(700)));
      break;
    case 0: board->corrupt_reply_crc(count); break;
    case 1: board->withhold_irq(count); break;
    // 2 ms at the campaign's scale: beyond the status time-out, and ready
    // within the pause of the recovery sequence that follows, whose frame
    // drops it. (A reply later than that pause would pass for the reply to
    // the next request, of whichever thread or process: a device that slow is
    // beyond what the recovery sequence is made for.)
    case 2: board->slow_replies(100000, count); break;
    case 3: board->reply_status(kOpcodes[pick(sizeof kOpcodes)], kFaultStatus[pick(sizeof kFaultStatus)], count); break;
    case 4: board->reply_run_mode(static_cast<uint8_t>(pick(2) ? 0 : 3), count); break;
    // A request frame cut short is followed by the recovery sequence, so the
    // device does not take the next frame for the rest of its message; a
    // recovery frame cut short is sent again (five times in all). Two at a
    // time at the most, so that the recovery gets through.
    case 5: board->short_write(std::min(count, 2)); break;
    case 6: board->short_read(count); break;
    case 7: {
      const sim::Call calls[] = {sim::Call::Read, sim::Call::Write, sim::Call::Select, sim::Call::Fcntl,
                                 sim::Call::Lseek};
      board->interrupt(calls[pick(5)], count);
      break;
    }
    case 8: board->fail(sim::Call::Read, "/sys/class/gpio", EIO, 1); break;
    case 9: board->fail(sim::Call::Fcntl, "/dev/spidev0.2 F_WRLCK", EIO, 1); break;
    case 10: board->fail(sim::Call::Fcntl, "/dev/spidev0.2 F_UNLCK", EIO, 1); break;
    case 11: board->fail_pic24_flash_frame(static_cast<size_t>(pick(12)), pick(2) ? 0x88 : 0x80, 1); break;
    case 12: board->restart_pic24(pick(1000)); break;
    case 13: board->fail(sim::Call::Read, "/dev/spidev0.2", EIO, 1); break;
    case 14: board->fail(sim::Call::Select, "/sys/class/gpio", EIO, 1); break;
    case 15: board->script_pic24_uptime_status({0x82}); break;
  }
}

// Withdraws the faults of the campaign that are still pending and can be
// withdrawn (injected system-call failures stay until they are used up).
void clear_faults() {
  board->corrupt_reply_crc(0);
  board->withhold_irq(0);
  board->slow_replies(0, 0);
  for (uint8_t opcode : kOpcodes) board->reply_status(opcode, 0x9E, 0);
  board->reply_run_mode(2, 0);
  board->short_write(0);
  board->short_read(0);
  board->fail_pic24_flash_frame(0, 0x80, 0);
  board->script_pic24_uptime_status({});
}

// --- Operations ---------------------------------------------------------------------

enum Family { kRunMode, kKeepAlive, kQuery, kRtc, kFlash, kDevice, kMeter, kUart };

struct Operation {
  const char *name;
  Family family;
  std::vector<pic24_status> may_return;  // besides those of every operation
  int weight;
};

const Operation kOperations[] = {
    {"get_run_mode", kRunMode, {}, 6},
    {"enter_program_mode", kRunMode, {PIC24_ERR_MODE_SWITCH, PIC24_ERR_NO_PROGRAM}, 6},
    {"reset", kRunMode, {PIC24_ERR_MODE_SWITCH}, 2},
    {"keep_alive", kKeepAlive, {}, 10},
    {"get_version", kQuery, {}, 4},
    {"get_uptime", kQuery, {}, 4},
    {"get_reset_info", kQuery, {}, 3},
    {"get_variant_byte", kQuery, {}, 3},
    {"get_rtc_clock_source", kRtc, {}, 3},
    {"set_rtc_clock_source", kRtc, {}, 2},
    {"get_rtc_date_time", kRtc, {PIC24_ERR_DATE_TIME}, 3},
    {"set_rtc_date_time", kRtc, {}, 2},
    {"flash_file", kFlash, {PIC24_ERR_MODE_SWITCH, PIC24_ERR_PROGRAM_INVALID, PIC24_ERR_FLASH_EOF}, 1},
    {"flash_file_and_start",
     kFlash,
     {PIC24_ERR_MODE_SWITCH, PIC24_ERR_PROGRAM_INVALID, PIC24_ERR_FLASH_EOF, PIC24_ERR_NO_PROGRAM},
     1},
    // Device functions; those the board variant lacks are unsupported.
    {"set_leds", kDevice, {PIC24_ERR_INVALID_ARG}, 2},
    {"set_led_level", kDevice, {PIC24_ERR_INVALID_ARG}, 2},
    {"set_buzzer", kDevice, {PIC24_ERR_INVALID_ARG}, 2},
    {"query_flag_12", kDevice, {PIC24_ERR_INVALID_ARG}, 1},
    {"set_byte_14", kDevice, {PIC24_ERR_INVALID_ARG}, 1},
    {"get_word_0a", kDevice, {PIC24_ERR_INVALID_ARG}, 1},
    {"set_percent_22", kDevice, {PIC24_ERR_INVALID_ARG}, 1},
    // Metering: sampling on the standard board, the phase check on the QRV
    // board, the meter's getters on both (unsupported on QRV).
    {"get_sampled_powers", kMeter, {}, 2},
    {"get_raw_current_samples", kMeter, {}, 1},
    {"start_current_measurement", kMeter, {}, 1},
    {"get_currents_energies", kMeter, {}, 2},
    {"get_phase_state", kMeter, {}, 2},
    {"uart_write", kUart, {PIC24_ERR_INVALID_ARG, PIC24_ERR_UART_BUSY}, 4},
    {"uart_read", kUart, {PIC24_ERR_INVALID_ARG}, 4},
};
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];
constexpr size_t kUartReadIndex = kOperationCount - 1;

// Texts a failure may leave, as the fixed part of their formats.
const char *const kLinkTexts[] = {
    "select() on GPIO file timed out", "select() on GPIO file failed (", "lseek() on GPIO file failed (",
    "read() from GPIO file", "write() to SPI file failed (", "Could only write ", "read() from SPI file",
    "CRC-16 checksum on received data incorrect", "PIC24 reports communication error", "PIC24 reports CRC16 error",
    "PIC24 reports invalid command", "PIC24 reports garbled data", "Communication with PIC24 failed",
    "fcntl(SETLKW, F_WRLCK) failed (", "fcntl(SETLK, F_WRLCK) failed (", "fcntl(SETLK, F_UNLCK) failed ("};
const char *const kRunModeTexts[] = {"Invalid reply from PIC24 to request for its run mode", "PIC24 failed to reset",
                                     "failed to switch to program mode",
                                     "PIC24 reports no program to start available"};
const char *const kRtcTexts[] = {"Invalid date/time returned by PIC24", "PIC24 reports invalid argument"};
const char *const kDeviceTexts[] = {"PIC24 reports invalid argument", "unsupported function",
                                    "PIC24 is busy transmitting data via UART"};
const char *const kMeterTexts[] = {"unsupported function"};
const char *const kFlashTexts[] = {"PIC24 reports errors in program to flash", "Can't rewind flash data file: "};
// Texts of link failures (PIC24_ERR_COMM), which the operation retries: one
// of its attempts may have left it although a later attempt succeeded.
const char *const kRetriedTexts[] = {
    "select() on GPIO file timed out", "select() on GPIO file failed (", "lseek() on GPIO file failed (",
    "read() from GPIO file", "write() to SPI file failed (", "Could only write ", "read() from SPI file",
    "CRC-16 checksum on received data incorrect", "PIC24 reports communication error", "PIC24 reports CRC16 error",
    "PIC24 reports garbled data", "Communication with PIC24 failed",
    "Invalid reply from PIC24 to request for its run mode", "fcntl(SETLK, F_UNLCK) failed ("};

#define ANY_OF(list) CAMPAIGN_ANY_OF(text, list)

bool text_of_family(const std::string &text, Family family) {
  if (ANY_OF(kLinkTexts)) return true;
  switch (family) {
    case kRunMode: return ANY_OF(kRunModeTexts);
    case kRtc: return ANY_OF(kRtcTexts);
    case kFlash: return ANY_OF(kRunModeTexts) || ANY_OF(kFlashTexts);
    case kDevice:
    case kUart: return ANY_OF(kDeviceTexts);
    case kMeter: return ANY_OF(kMeterTexts);
    default: return false;
  }
}

pic24_status run(size_t index, bool blocking, std::mt19937_64 &rng) {
  auto pick = [blocking](auto waiting, auto trying) { return blocking ? waiting : trying; };
  switch (index) {
    case 0: {
      unsigned mode = 0;
      const pic24_status s = pick(pic24_get_run_mode, pic24_try_get_run_mode)(&mode);
      if (s == PIC24_OK && mode != PIC24_MODE_LOADER && mode != PIC24_MODE_PROGRAM) violation("run mode %u", mode);
      return s;
    }
    case 1: return pick(pic24_enter_program_mode, pic24_try_enter_program_mode)();
    case 2: return pick(pic24_reset, pic24_try_reset)();
    case 3: return pick(pic24_keep_alive, pic24_try_keep_alive)();
    case 4: {
      uint32_t v;
      return pick(pic24_get_version, pic24_try_get_version)(&v);
    }
    case 5: {
      uint32_t v;
      return pick(pic24_get_uptime, pic24_try_get_uptime)(&v);
    }
    case 6: {
      int32_t v;
      return pick(pic24_get_reset_info, pic24_try_get_reset_info)(&v);
    }
    case 7: {
      uint8_t v;
      return pick(pic24_get_variant_byte, pic24_try_get_variant_byte)(&v);
    }
    case 8: {
      int source = -1;
      const pic24_status s = pick(pic24_get_rtc_clock_source, pic24_try_get_rtc_clock_source)(&source);
      if (s == PIC24_OK && source != 0 && source != 1) violation("clock source %d", source);
      return s;
    }
    case 9: return pick(pic24_set_rtc_clock_source, pic24_try_set_rtc_clock_source)(static_cast<unsigned>(rng() % 2));
    case 10: {
      struct tm tm {};
      return pick(pic24_get_rtc_date_time, pic24_try_get_rtc_date_time)(&tm);
    }
    case 11: {
      struct tm tm {};
      tm.tm_year = 100 + static_cast<int>(rng() % 99);
      tm.tm_mon = static_cast<int>(rng() % 12);
      tm.tm_mday = 1 + static_cast<int>(rng() % 28);
      tm.tm_hour = static_cast<int>(rng() % 24);
      return pick(pic24_set_rtc_date_time, pic24_try_set_rtc_date_time)(&tm);
    }
    case 12: return pick(pic24_flash_file, pic24_try_flash_file)(image_path.c_str(), 0);
    case 13: return pick(pic24_flash_file_and_start, pic24_try_flash_file_and_start)(image_path.c_str(), 0);
    case 14: {
      const led_color color{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
      return pick(pic24_set_leds, pic24_try_set_leds)(1, PIC24_LED_COLOR, &color);
    }
    case 15: return pick(pic24_set_led_level, pic24_try_set_led_level)(1, static_cast<unsigned>(rng() % 101));
    case 16: {
      const uint8_t durations[3] = {10, 20, 30};
      const uint32_t kinds[3] = {1, 0, 2};
      const buzzer_sequence sequence{static_cast<uint8_t>(1 + rng() % 3), durations, kinds, 0};
      return pick(pic24_set_buzzer, pic24_try_set_buzzer)(&sequence);
    }
    case 17: {
      uint8_t flag = 0;
      return pick(pic24_query_flag_12, pic24_try_query_flag_12)(static_cast<int>(rng() % 256), &flag);
    }
    case 18: return pick(pic24_set_byte_14, pic24_try_set_byte_14)(static_cast<int>(rng() % 256));
    case 19: {
      int32_t word = 0;
      return pick(pic24_get_word_0a, pic24_try_get_word_0a)(&word);
    }
    case 20: return pick(pic24_set_percent_22, pic24_try_set_percent_22)(static_cast<unsigned>(rng() % 101));
    case 21: {
      double powers[3];
      const pic24_status s = pick(pic24_get_sampled_powers, pic24_try_get_sampled_powers)(powers);
      if (s == PIC24_OK) check_sampled_powers(powers);
      return s;
    }
    case 22: {
      int32_t samples[PIC24_SAMPLE_SET_SIZE];
      return pick(pic24_get_raw_current_samples, pic24_try_get_raw_current_samples)(samples);
    }
    case 23: return pick(pic24_start_current_measurement, pic24_try_start_current_measurement)();
    case 24: {
      double values[3];
      const pic24_status s = rng() % 2 ? pick(pic24_get_currents, pic24_try_get_currents)(values)
                                       : pick(pic24_get_energies, pic24_try_get_energies)(values);
      for (int k = 0; k < 3 && s == PIC24_OK; ++k)
        if (!std::isfinite(values[k]) || values[k] < 0) violation("a meter getter gave %g for phase %d", values[k], k);
      return s;
    }
    case 25: {
      int32_t state = -1;
      const pic24_status s = pick(pic24_get_phase_state, pic24_try_get_phase_state)(&state);
      if (s == PIC24_OK) phase_check(state);
      return s;
    }
    case 26: return uart_write_block(blocking, rng);
    default: return uart_read_chunk(blocking, rng);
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

// One operation with its checks; false when the campaign's operations are used up.
bool step(std::mt19937_64 &rng) {
  if (shared->next_op.fetch_add(1) >= options.operations) return false;
  if (rng() % 4 == 0) {  // a quarter of the operations go to the KX_PIC24
    kx_step(rng, process_index == 0 && rng() % 3 == 0);
    return true;
  }
  const size_t index = choose(rng);
  const Operation &op = kOperations[index];
  // Receives from the UART run in the non-blocking form (see uart_read_chunk).
  const bool blocking = rng() % 4 != 0 && index != kUartReadIndex;
  const bool fault = process_index == 0 && rng() % 3 == 0;

  const uint64_t order = shared->started.fetch_add(1);
  const bool nobody_else = shared->in_flight.fetch_add(1) == 0;
  const std::string before = pic24_text();
  const unsigned flash_runs_before = board ? board->pic24_flash_runs() : 0;
  if (fault) inject_fault(rng);
  const pic24_status status = run(index, blocking, rng);
  const std::string text = pic24_text();
  // Alone: no operation of either process ran at any time during this one.
  const bool alone = nobody_else && shared->started.load() == order + 1;
  const unsigned mode = alone && board && op.family == kFlash ? board->pic24_run_mode() : 0;
  const unsigned flash_runs_after = alone && board ? board->pic24_flash_runs() : 0;
  shared->in_flight.fetch_sub(1);

  bool known = status == PIC24_OK || status == PIC24_ERR_COMM || status == PIC24_ERR_UNSUPPORTED ||
               status == PIC24_ERR_FILE_LOCK || (!blocking && status == PIC24_ERR_BUSY);
  for (pic24_status s : op.may_return) known = known || status == s;
  if (!known) violation("%s returned %s (%s)", op.name, pic24_status_name(status), text.c_str());
  if (status != PIC24_OK) shared->failures.fetch_add(1);
  if (status == PIC24_ERR_FILE_LOCK) count_lock_failure(0, op.name, text, alone);
  if (status <= 0 && status > -25) shared->by_status[-status].fetch_add(1);
  if (alone) {
    if (status == PIC24_ERR_BUSY && text != before)
      violation("%s: busy changed the text to '%s'", op.name, text.c_str());
    else if (status == PIC24_OK && text != before && !ANY_OF(kRetriedTexts))
      violation("%s: success changed the text from '%s' to '%s'", op.name, before.c_str(), text.c_str());
    else if (status != PIC24_OK && status != PIC24_ERR_BUSY && !text_of_family(text, op.family))
      violation("%s: %s with a text of another family: '%s'", op.name, pic24_status_name(status), text.c_str());
  } else if (status != PIC24_OK && status != PIC24_ERR_BUSY && text.empty()) {
    violation("%s: %s without a text", op.name, pic24_status_name(status));
  }
  if (op.family == kFlash && status == PIC24_OK) shared->flash_ok.fetch_add(1);
  if (alone && op.family == kFlash && board) {
    if (status == PIC24_OK) {
      if (board->pic24_flashed_image() != image()) violation("%s succeeded; the device holds another image", op.name);
      if (mode != (index == 12 ? PIC24_MODE_LOADER : PIC24_MODE_PROGRAM))
        violation("%s succeeded; the device runs mode %u", op.name, mode);
    } else if (index == 12 && flash_runs_after != flash_runs_before && mode != PIC24_MODE_LOADER) {
      violation("%s failed after flashing began; the device runs mode %u", op.name, mode);
    }
  }
  // The listener counts; neither the transcript nor the board's record of
  // accepted requests need grow.
  if (board && order % 256 == 0) {
    board->clear_transcript();
    board->update_pic24_functions([](sim::Pic24Functions &f) { f.accepted.clear(); });
  }
  return true;
}

// --- The reset watcher ---------------------------------------------------------------

std::mutex callbacks_mu;
std::vector<int32_t> callbacks;  // reset information of every call, in order

void on_reset(int32_t reset_info) {
  std::lock_guard<std::mutex> lock(callbacks_mu);
  callbacks.push_back(reset_info);
}

// A supervised open with the watcher polling every 5 ms while the board
// restarts, answers scripted uptimes (steps, repeats, wraps), refuses series
// of queries and loses or garbles replies; the callbacks must be exactly
// those the rule gives for the answers on the wire.
void watcher_phase(std::mt19937_64 &rng, int steps) {
  auto pick = [&rng](uint64_t n) { return static_cast<int>(rng() % n); };
  reset_watcher_interval_ms.store(5);
  {
    std::lock_guard<std::mutex> lock(wire.mu);
    wire.watching = true;
    wire.attempts.clear();
    wire.attempt_opcode = -1;
  }
  // The first phase may have left the device without a program (a flashing
  // run broken off); the supervised open would flash the built-in image, and
  // the watcher phase is to start from the campaign's program.
  board->set_pic24_has_program(true);
  clear_faults();
  // A system-call failure left over from the first phase may fail an open.
  pic24_status opened = PIC24_ERR_FAILED;
  for (int attempt = 0; attempt < 5 && opened != PIC24_OK; ++attempt) {
    pic24_set_reset_callback(on_reset);  // a failed open, which closes, removes it
    opened = pic24_open_supervised(1);
  }
  if (opened != PIC24_OK) {
    violation("supervised open failed: %s (%s)", pic24_status_name(opened), pic24_last_error());
    return;
  }
  uint32_t base = 1000;
  for (int i = 0; i < steps; ++i) {
    shared->faults.fetch_add(1);
    switch (pick(7)) {
      case 0: board->restart_pic24(pick(100)); break;
      case 1: {  // rising, then one repeat or drop or wrap
        std::vector<uint32_t> values;
        for (int k = 0; k < 4; ++k) values.push_back(base += 50 + static_cast<uint32_t>(pick(3000)));
        const uint32_t odd[] = {base, base - 1, base - 2500, 0xFFFFFFFFu - static_cast<uint32_t>(pick(2000))};
        values.push_back(odd[pick(4)]);
        if (values.back() > 0xFFFF0000u) values.push_back(static_cast<uint32_t>(pick(3000)));  // across the wrap
        base = values.back();
        board->script_pic24_uptime(values);
        break;
      }
      case 2: {  // a series of refusals, sometimes broken by a link error
        std::vector<uint8_t> statuses(static_cast<size_t>(1 + pick(8)), 0x82);
        if (pick(3) == 0) statuses[static_cast<size_t>(pick(statuses.size()))] = 0x80;
        board->set_pic24_reset_info(pick(1000));
        board->script_pic24_uptime_status(statuses);
        break;
      }
      case 3: board->withhold_irq(1 + pick(6)); break;
      case 4: board->corrupt_reply_crc(1 + pick(6)); break;
      default: break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + pick(20)));
  }
  pic24_close();
  std::vector<Attempt> attempts;
  {
    std::lock_guard<std::mutex> lock(wire.mu);
    wire.watching = false;
    if (wire.attempt_opcode >= 0)
      wire.attempts.push_back({static_cast<uint8_t>(wire.attempt_opcode), Attempt::Comm, 0});
    attempts = wire.attempts;
  }
  bool last_at_end = false;
  const std::vector<int32_t> expected = expected_callbacks(attempts, &last_at_end);
  std::lock_guard<std::mutex> lock(callbacks_mu);
  if (!callbacks_match(callbacks, expected, last_at_end)) {
    std::string got, want;
    for (int32_t v : callbacks) got += " " + std::to_string(v);
    for (int32_t v : expected) want += " " + std::to_string(v);
    violation("reset callbacks [%s ] where the rule gives [%s ]", got.c_str(), want.c_str());
  }
  fprintf(stderr, "campaign: watcher: %zu query attempts, %zu callbacks\n", attempts.size(), callbacks.size());
}

// --- Resources ----------------------------------------------------------------------

struct Resources {
  int descriptors;
  int threads;
  long rss_kb;
};

int entries(const char *dir_path) {
  int n = 0;
  if (DIR *dir = opendir(dir_path)) {
    while (const dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

Resources resources() {
  long rss = 0;
  if (FILE *status = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, status))
      if (sscanf(line, "VmRSS: %ld kB", &rss) == 1) break;
    fclose(status);
  }
  return {entries("/proc/self/fd") - 1, entries("/proc/self/task"), rss};  // less the directory's own descriptor
}

// The board's server, in the parent, closes its side of a connection the
// other process dropped a moment later: the smallest of a few readings
// 10 ms apart (a leak stays in all of them).
Resources settled_resources() {
  Resources least = resources();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Resources now = resources();
    if (now.descriptors < least.descriptors || (now.descriptors == least.descriptors && now.threads < least.threads))
      least = now;
  }
  return least;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
constexpr long kRssSlackKb = 4096;

// Waits until both processes have arrived at barrier number `round` (1, 2, ...):
// the parent's descriptors include the board's connections to the child, so
// both measure at the same points.
//
// An operation whose release of the cross-process lock failed (one of the
// injected faults) returns with the lock still held; the process's next
// operation releases it. A process that waits here has no next operation,
// so it releases the locks of both libraries first, or the other process
// would wait for them.
void barrier(int round) {
  if (spi_fd.load() >= 0)
    while (pic24::device_record_lock(spi_fd.load(), pic24::LockCommand::Release) != 0) {
    }
  kx_release_bus_lock();
  shared->arrived.fetch_add(1);
  while (shared->arrived.load() < kProcesses * round) {
    if (process_index == 0 && !child_reaped && waitpid(child_pid, &child_status, WNOHANG) == child_pid) {
      child_reaped = true;
      violation("the second process ended early (wait status %d)", child_status);
    }
    if (child_reaped) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// --- One process's part ------------------------------------------------------------------

void run_process() {
  // Both processes open at once: both may find the pin unexported, and one
  // of the exports then finds it exported by the other.
  const pic24_status opened = pic24_open();
  const pic24_status kx_opened = kx_pic24_open();
  barrier(1);
  if (opened != PIC24_OK || kx_opened != PIC24_OK) {
    violation("open failed: %s; KX: %s", pic24_last_error(), kx_pic24_last_error());
    shared->arrived.fetch_add(100);  // no barrier waits for this process
    return;
  }
  std::mt19937_64 warm_rng(options.seed * 1000003u + static_cast<uint64_t>(process_index) * 101u);
  // Warm-up: each process's first operations from one thread, then the baseline.
  const uint64_t warm_up = std::min<uint64_t>(500, options.operations / 10);
  for (uint64_t i = 0; i < warm_up && step(warm_rng); ++i) {
  }
  // A thread started and joined before the baseline: the sanitizers start
  // their own helper thread with the first one.
  std::thread([] {}).join();
  barrier(2);
  const Resources start = settled_resources();
  barrier(3);
  std::mt19937_64 meter_rng(options.seed * 1000003u + 4242u);
  if (process_index == 0) meter_start(meter_rng);
  std::vector<std::thread> workers;
  for (int t = 0; t < options.threads; ++t)
    workers.emplace_back([t] {
      std::mt19937_64 rng(options.seed * 1000003u + static_cast<uint64_t>(process_index) * 101u +
                          static_cast<uint64_t>(t) + 1);
      while (step(rng)) {
      }
    });
  for (std::thread &worker : workers) worker.join();
  if (process_index == 0) meter_stop_and_check();
  barrier(4);
  const Resources end = settled_resources();
  barrier(5);
  if (end.descriptors != start.descriptors) violation("descriptors %d -> %d", start.descriptors, end.descriptors);
  if (end.threads != start.threads) violation("threads %d -> %d", start.threads, end.threads);
  if (!kSanitized && end.rss_kb > start.rss_kb + kRssSlackKb)
    violation("resident memory %ld kB -> %ld kB", start.rss_kb, end.rss_kb);
  fprintf(stderr, "campaign: process %d: descriptors %d -> %d, threads %d -> %d, RSS %ld kB -> %ld kB\n",
          process_index, start.descriptors, end.descriptors, start.threads, end.threads, start.rss_kb, end.rss_kb);
  if (process_index == 0 && !pic24_variant_qrv.load()) {
    std::mt19937_64 rng(options.seed);
    uart_doubled = check_uart_at_end(rng);
  }
  Counters &mine = shared->counters[process_index];
  mine.tx_frames = link_stats.tx_frames.load();
  mine.tx_bytes = link_stats.tx_bytes.load();
  mine.rx_bytes = link_stats.rx_bytes.load();
  kx_store_counters();
  pic24_close();
  kx_pic24_close();
}

bool parse(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const uint64_t value = strtoull(argv[++i], nullptr, 0);
    if (arg == "--seed") options.seed = value;
    else if (arg == "--operations") options.operations = value;
    else if (arg == "--threads" && value >= 1 && value <= 64) options.threads = static_cast<int>(value);
    else return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (!parse(argc, argv)) {
    fprintf(stderr, "usage: %s [--seed N] [--operations N] [--threads N]\n", argv[0]);
    return 2;
  }
  void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 2;
  shared = new (memory) Shared;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&shared->uart_mu, &attributes);
  pthread_mutexattr_destroy(&attributes);
  kx_init_shared();

  test_support::TempDir dir("pic24-campaign");
  image_path = dir.path() + "/image.bin";
  {
    const std::vector<uint8_t> data = image();
    FILE *file = fopen(image_path.c_str(), "wb");
    if (!file || fwrite(data.data(), 1, data.size(), file) != data.size()) return 2;
    fclose(file);
  }
  wire.start_flash = sealed({0x02});
  wire.first_record = sealed({image()[0], image()[1], image()[2], image()[3]});
  wire.builtin_records[0] = sealed(std::vector<uint8_t>(firmware_image_standard.data, firmware_image_standard.data + 4));
  wire.builtin_records[1] = sealed(std::vector<uint8_t>(firmware_image_qrv.data, firmware_image_qrv.data + 4));
  wire.ack = sealed({0x9E});

  // The second process is forked before any thread exists (the server's
  // included) and joins the board once it is served.
  const std::string board_dir = dir.path() + "/board";
  child_pid = fork();
  if (child_pid < 0) return 2;
  if (child_pid == 0) {
    process_index = 1;
    while (!shared->board_served.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim::install_client(board_dir, kTimeScale);
    run_process();
    _exit(0);
  }
  sim::BoardConfig config;
  // Odd seeds run a QRV board (buzzer), even ones a standard board (UART relay).
  config.variant = options.seed % 2 ? "QRV" : "STD";
  config.time_scale = kTimeScale;
  sim::Board the_board(config);
  the_board.set_frame_listener(on_frame);
  sim::Server server(the_board, board_dir);
  board = &the_board;
  {
    std::mt19937_64 rng(options.seed * 1000003u + 99u);
    metering_configure(rng);
  }
  sim::install_client(board_dir, kTimeScale);
  shared->board_served = true;
  const timespec begin = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
  }();
  run_process();
  if (!child_reaped) {
    if (waitpid(child_pid, &child_status, 0) != child_pid || !WIFEXITED(child_status) ||
        WEXITSTATUS(child_status) != 0)
      violation("the second process ended abnormally (wait status %d)", child_status);
  }
  timespec finish{};
  clock_gettime(CLOCK_MONOTONIC, &finish);

  uint64_t tx_frames = 0, tx_bytes = 0, rx_bytes = 0;
  for (const Counters &c : shared->counters) {
    tx_frames += c.tx_frames;
    tx_bytes += c.tx_bytes;
    rx_bytes += c.rx_bytes;
  }
  {
    std::lock_guard<std::mutex> lock(wire.mu);
    if (tx_frames != wire.tx_frames || tx_bytes != wire.tx_bytes || rx_bytes != wire.rx_bytes)
      violation("link counters (frames written %" PRIu64 ", bytes written %" PRIu64 ", bytes read %" PRIu64
                ") differ from the board's (%" PRIu64 ", %" PRIu64 ", %" PRIu64 ")",
                tx_frames, tx_bytes, rx_bytes, wire.tx_frames, wire.tx_bytes, wire.rx_bytes);
    fprintf(stderr,
            "campaign: seed %" PRIu64 ": %" PRIu64 " operations (%" PRIu64 " failed, %" PRIu64
            " flashing runs succeeded, %" PRIu64 " started) in %.1f s, %" PRIu64 " faults injected, %" PRIu64
            " frames written\n",
            options.seed, std::min(shared->next_op.load(), options.operations), shared->failures.load(),
            shared->flash_ok.load(), wire.flash_runs,
            static_cast<double>(finish.tv_sec - begin.tv_sec) + (finish.tv_nsec - begin.tv_nsec) / 1e9,
            shared->faults.load(), wire.tx_frames);
  }
  kx_check_counters();
  {
    std::mt19937_64 watch_rng(options.seed * 1000003u + 7777u);
    const int steps = static_cast<int>(std::min<uint64_t>(2000, 50 + options.operations / 50));
    watcher_phase(watch_rng, steps);
    kx_watcher_phase(watch_rng, steps);
  }
  std::string statuses;
  for (int s = 0; s < 25; ++s)
    if (const uint64_t n = shared->by_status[s].load())
      statuses += std::string(statuses.empty() ? "" : ", ") + pic24_status_name(-s) + " " + std::to_string(n);
  fprintf(stderr, "campaign: statuses: %s\n", statuses.c_str());
  std::string faults;
  for (int k = 0; k < kFaultKindCount; ++k)
    faults += std::string(k ? ", " : "") + kFaultNames[k] + " " + std::to_string(shared->fault_kinds[k].load());
  fprintf(stderr, "campaign: PIC24 faults: %s\n", faults.c_str());
  kx_report();
  lock_failure_report();
  meter_report();
  if (!pic24_variant_qrv.load())
    fprintf(stderr, "campaign: UART: %" PRIu64 " bytes received in order, %u + %u blocks sent, %" PRIu64
                    " received twice\n",
            shared->uart_received, shared->uart_sequence[0].load(), shared->uart_sequence[1].load(), uart_doubled);
  the_board.set_frame_listener(nullptr);
  fprintf(stderr, "campaign: seed %" PRIu64 ": %" PRIu64 " violations\n", options.seed, shared->violations.load());
  sim::uninstall_client();
  return shared->violations.load() == 0 ? 0 : 1;
}
