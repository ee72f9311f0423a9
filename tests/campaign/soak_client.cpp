// Load of the soak run: a supervised open with the reset watcher, then, on a
// libevent loop until SIGINT or SIGTERM, a query or a keep-alive every
// 100 ms, and as asked:
//   --meter L1,L2,L3   the energy meter on the loop (230 V, 50 Hz, crosstalk
//                      check); the board's phase currents are L1, L2, L3 mV
//                      peak. Every tick must bring a new measurement (the
//                      board adds noise, so two fits never agree to the bit)
//                      whose currents lie within 2 % of the board's.
//   --uart             a thread that sends self-describing blocks through the
//                      UART relay to a loopback peer, one after the other
//                      as fast as the PIC24 takes them, and one that fetches
//                      the echo every 20 ms and checks that it brings every
//                      byte back, in order, once.
//   --phase STATE      the mains phase check every 5 s, expecting STATE.
// Each failure is one line on standard error. SIGUSR1 prints the counters
// ("counters ..."); at the end they follow once more, then the energies and
// the link statistics.
//   LD_PRELOAD=libpic24_sim_preload.so PIC24_SIM_DIR=DIR pic24_soak_client [OPTIONS]
#include <event2/event.h>
#include <event2/thread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pic24/pic24.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopping{false};
std::atomic<unsigned long> operations{0}, failures{0};
std::atomic<int> restarts{0};

// Failure lines from all threads, whole.
std::mutex report_mutex;
void report_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));
void report_failure(const char *format, ...) {
  const std::lock_guard<std::mutex> lock(report_mutex);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(stderr);
}

void on_reset(int32_t reset_info) {
  ++restarts;
  printf("restart reported, reset information %d\n", static_cast<int>(reset_info));
  fflush(stdout);
}

// --- Queries --------------------------------------------------------------------

void query(unsigned long i) {
  pic24_status status;
  uint32_t value = 0;
  struct tm tm {};
  switch (i % 4) {
    case 0: status = pic24_keep_alive(); break;
    case 1: status = pic24_get_uptime(&value); break;
    case 2: status = pic24_get_rtc_date_time(&tm); break;
    default: status = pic24_get_version(&value); break;
  }
  ++operations;
  if (status != PIC24_OK) {
    ++failures;
    report_failure("operation %lu failed: %s", i, pic24_last_error());
  }
}

// --- Meter ----------------------------------------------------------------------

constexpr double kRmsAmperesPerMillivolt = 0.021215324968093235;
constexpr double kVoltage = 230;
constexpr double kTolerance = 0.02;

struct Meter {
  bool on = false;
  double expected_mv[3] = {};
  Clock::time_point started;
  std::atomic<unsigned long> ticks{0}, tick_failures{0};
  std::mutex mu;               // guards what follows
  double last_currents[3] = {};
  Clock::time_point last_tick;
} meter;

// Runs in the meter's worker thread after each integration.
void on_energy_update(int failed) {
  const unsigned long tick = ++meter.ticks;
  double currents[3];
  bool bad = failed != 0;
  if (failed) report_failure("meter tick %lu: the meter's lock failed", tick);
  if (pic24_get_currents(currents) != PIC24_OK) {
    report_failure("meter tick %lu: pic24_get_currents failed: %s", tick, pic24_last_error());
    ++meter.tick_failures;
    return;
  }
  const std::lock_guard<std::mutex> lock(meter.mu);
  for (int k = 0; k < 3; ++k) {
    const double expected = meter.expected_mv[k] * kRmsAmperesPerMillivolt;
    if (std::fabs(currents[k] - expected) > kTolerance * expected) {
      report_failure("meter tick %lu: L%d reads %.4f A, the board has %.4f A", tick, k + 1, currents[k], expected);
      bad = true;
    }
  }
  if (tick > 1 && std::memcmp(currents, meter.last_currents, sizeof currents) == 0) {
    report_failure("meter tick %lu: no new measurement (currents as at the tick before): %s", tick,
                   pic24_last_error());
    bad = true;
  }
  std::memcpy(meter.last_currents, currents, sizeof currents);
  meter.last_tick = Clock::now();
  if (bad) ++meter.tick_failures;
}

bool parse_currents(const char *text, double out[3]) {
  char rest = 0;
  return sscanf(text, "%lf,%lf,%lf%c", &out[0], &out[1], &out[2], &rest) == 3 && out[0] > 0 && out[1] > 0 &&
         out[2] > 0;
}

// --- UART echo load ---------------------------------------------------------------

// A block: 0xA5, its number (32 bits), its length (16 bits, header included),
// then length - 7 bytes that follow from the number.
constexpr uint8_t kMagic = 0xA5;
constexpr size_t kHeader = 7;
constexpr unsigned kMaxBlock = 644;

uint8_t block_byte(uint32_t number, size_t i) { return static_cast<uint8_t>(number * 31u + i * 7u + (i >> 8)); }
size_t block_length(uint32_t number) { return kHeader + 1 + (number * 197u) % (kMaxBlock - kHeader); }

std::vector<uint8_t> make_block(uint32_t number) {
  std::vector<uint8_t> block(block_length(number));
  block[0] = kMagic;
  for (int b = 0; b < 4; ++b) block[1 + b] = static_cast<uint8_t>(number >> (8 * b));
  block[5] = static_cast<uint8_t>(block.size());
  block[6] = static_cast<uint8_t>(block.size() >> 8);
  for (size_t i = kHeader; i < block.size(); ++i) block[i] = block_byte(number, i);
  return block;
}

struct Uart {
  bool on = false;
  std::atomic<unsigned long> blocks{0}, bytes{0}, doubled{0}, mismatches{0}, failures{0}, busy{0};
} uart;

// Takes the echoed stream apart into blocks and checks each against what was
// sent: the next block, the last one again (a send repeated after a lost
// acknowledge), or a later one when the blocks between failed to send. The
// sender and the receiver share it under its lock. The sender announces each
// block before it sends it (its echo may be back before the send returns)
// and records a failed send before it sends the next block, so a block that
// comes back finds the outcomes of all blocks before it.
class EchoChecker {
 public:
  void sending() {
    const std::lock_guard<std::mutex> lock(mu_);
    sent_ok_.push_back(true);
  }
  void failed() {
    const std::lock_guard<std::mutex> lock(mu_);
    sent_ok_.back() = false;
  }

  void feed(const uint8_t *data, size_t n) {
    const std::lock_guard<std::mutex> lock(mu_);
    stream_.insert(stream_.end(), data, data + n);
    for (;;) {
      size_t skipped = 0;
      while (skipped < stream_.size() && stream_[skipped] != kMagic) ++skipped;
      if (skipped) drop(skipped, "bytes outside any block");
      if (stream_.size() < kHeader) return;
      const uint32_t number = stream_[1] | stream_[2] << 8 | stream_[3] << 16 | static_cast<uint32_t>(stream_[4]) << 24;
      const size_t length = stream_[5] | stream_[6] << 8;
      if (number >= sent_ok_.size() || length != block_length(number)) {
        drop(1, "a header of no block sent");
        continue;
      }
      if (stream_.size() < length) return;
      const std::vector<uint8_t> expected = make_block(number);
      if (!std::equal(expected.begin(), expected.end(), stream_.begin())) {
        drop(1, "the bytes of a block changed");
        continue;
      }
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(length));
      accept(number, length);
    }
  }

  // At the end: every block sent must have come back, and nothing more.
  void finish() {
    const std::lock_guard<std::mutex> lock(mu_);
    uint32_t last_ok = 0;
    for (uint32_t n = 0; n < sent_ok_.size(); ++n)
      if (sent_ok_[n]) last_ok = n + 1;
    if (next_ < last_ok) {
      ++uart.mismatches;
      report_failure("uart: blocks %u to %u did not come back", next_, last_ok - 1);
    }
    if (!stream_.empty()) drop(stream_.size(), "a part of a block at the end");
  }

 private:
  void drop(size_t n, const char *why) {
    ++uart.mismatches;
    report_failure("uart: %s, %zu bytes dropped (expecting block %u)", why, n, next_);
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void accept(uint32_t number, size_t length) {
    if (next_ > 0 && number == next_ - 1) {
      ++uart.doubled;
      printf("uart: block %u came back twice\n", number);
      fflush(stdout);
      return;
    }
    bool skipped_ok = number >= next_;
    for (uint32_t n = next_; n < number && skipped_ok; ++n) skipped_ok = !sent_ok_[n];
    if (!skipped_ok) {
      ++uart.mismatches;
      report_failure("uart: block %u came back where block %u was due", number, next_);
      if (number < next_) return;
    }
    next_ = number + 1;
    ++uart.blocks;
    uart.bytes += length;
  }

  std::mutex mu_;  // guards what follows
  std::vector<uint8_t> stream_;
  std::vector<bool> sent_ok_;
  uint32_t next_ = 0;
};

EchoChecker echo;

void sleep_ms(long ms) {
  const timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

// Sends block after block; while the PIC24 still transmits the previous one
// it refuses (not retried by the library): try again 5 ms later.
void uart_sender() {
  for (uint32_t number = 0; !stopping; ++number) {
    const std::vector<uint8_t> block = make_block(number);
    echo.sending();
    pic24_status status;
    while ((status = pic24_uart_write(block.data(), static_cast<unsigned>(block.size()))) == PIC24_ERR_UART_BUSY &&
           !stopping) {
      ++uart.busy;
      sleep_ms(5);
    }
    if (status != PIC24_OK && status != PIC24_ERR_UART_BUSY) {
      ++uart.failures;
      report_failure("uart: send of block %u failed: %s", number, pic24_last_error());
    }
    if (status != PIC24_OK) echo.failed();
  }
}

// Fetches what the PIC24 received every 20 ms and checks it; once the sender
// has stopped, until nothing more comes.
void uart_receiver(const std::atomic<bool> &sender_done) {
  std::vector<uint8_t> buffer(4096);
  unsigned quiet = 0;
  while (!sender_done || quiet < 10) {
    uint32_t length = static_cast<uint32_t>(buffer.size());
    if (pic24_uart_read(buffer.data(), &length) != PIC24_OK) {
      ++uart.failures;
      report_failure("uart: receive failed: %s", pic24_last_error());
      length = 0;
    }
    echo.feed(buffer.data(), length);
    quiet = length == 0 && sender_done ? quiet + 1 : 0;
    sleep_ms(20);
  }
  echo.finish();
}

void uart_load() {
  std::atomic<bool> sender_done{false};
  std::thread receiver(uart_receiver, std::cref(sender_done));
  uart_sender();
  sender_done = true;
  receiver.join();
}

// --- Phase check ---------------------------------------------------------------------

struct Phase {
  bool on = false;
  int32_t expected = 0;
  std::atomic<unsigned long> checks{0}, failures{0};
} phase;

void phase_check() {
  int32_t state = -1;
  const pic24_status status = pic24_get_phase_state(&state);
  ++phase.checks;
  if (status != PIC24_OK) {
    ++phase.failures;
    report_failure("phase check failed: %s", pic24_last_error());
  } else if (state != phase.expected) {
    ++phase.failures;
    report_failure("phase check: state %d (%s), expected %d", state, pic24_phase_state_text(state), phase.expected);
  }
}

// --- Loop -----------------------------------------------------------------------------

void print_counters() {
  std::string line = "counters operations " + std::to_string(operations) + " failures " + std::to_string(failures) +
                     " restarts " + std::to_string(restarts);
  if (meter.on)
    line += " meter_ticks " + std::to_string(meter.ticks) + " meter_failures " + std::to_string(meter.tick_failures);
  if (uart.on)
    line += " uart_blocks " + std::to_string(uart.blocks) + " uart_bytes " + std::to_string(uart.bytes) +
            " uart_doubled " + std::to_string(uart.doubled) + " uart_mismatches " + std::to_string(uart.mismatches) +
            " uart_failures " + std::to_string(uart.failures) + " uart_busy " + std::to_string(uart.busy);
  if (phase.on) line += " phase_checks " + std::to_string(phase.checks) + " phase_failures " + std::to_string(phase.failures);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

void on_query_timer(evutil_socket_t, short, void *) {
  static unsigned long i = 0;
  query(i++);
}
void on_phase_timer(evutil_socket_t, short, void *) { phase_check(); }
void on_stop_signal(evutil_socket_t, short, void *base) { event_base_loopbreak(static_cast<event_base *>(base)); }
void on_counters_signal(evutil_socket_t, short, void *) { print_counters(); }

int usage() {
  fprintf(stderr, "usage: pic24_soak_client [--meter L1,L2,L3] [--uart] [--phase STATE]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--meter") == 0 && i + 1 < argc) {
      if (!parse_currents(argv[++i], meter.expected_mv)) return usage();
      meter.on = true;
    } else if (std::strcmp(argv[i], "--uart") == 0) {
      uart.on = true;
    } else if (std::strcmp(argv[i], "--phase") == 0 && i + 1 < argc) {
      phase.expected = std::atoi(argv[++i]);
      phase.on = true;
    } else {
      return usage();
    }
  }
  if (evthread_use_pthreads() != 0) {
    fprintf(stderr, "no thread support in libevent\n");
    return 1;
  }
  event_base *base = event_base_new();
  if (!base) {
    fprintf(stderr, "event_base_new failed\n");
    return 1;
  }
  event *stop_int = evsignal_new(base, SIGINT, on_stop_signal, base);
  event *stop_term = evsignal_new(base, SIGTERM, on_stop_signal, base);
  event *counters = evsignal_new(base, SIGUSR1, on_counters_signal, nullptr);
  event *queries = event_new(base, -1, EV_PERSIST, on_query_timer, nullptr);
  event *phases = event_new(base, -1, EV_PERSIST, on_phase_timer, nullptr);
  const timeval query_period = {0, 100000}, phase_period = {5, 0};
  if (!stop_int || !stop_term || !counters || !queries || !phases || event_add(stop_int, nullptr) != 0 ||
      event_add(stop_term, nullptr) != 0 || event_add(counters, nullptr) != 0) {
    fprintf(stderr, "libevent setup failed\n");
    return 1;
  }

  pic24_set_reset_callback(on_reset);
  if (pic24_open_supervised(1) != PIC24_OK) {
    fprintf(stderr, "pic24_open_supervised failed: %s\n", pic24_last_error());
    return 1;
  }
  printf("open: firmware %s\n", pic24_version_text());
  fflush(stdout);
  if (meter.on) {
    meter.started = Clock::now();
    if (pic24_set_grid_frequency(base, 1, static_cast<uint32_t>(kVoltage), 50, on_energy_update, nullptr) != PIC24_OK) {
      fprintf(stderr, "pic24_set_grid_frequency failed: %s\n", pic24_last_error());
      return 1;
    }
  }
  event_add(queries, &query_period);
  if (phase.on) event_add(phases, &phase_period);
  std::thread uart_thread;
  if (uart.on) uart_thread = std::thread(uart_load);

  const int loop = event_base_dispatch(base);
  stopping = true;
  if (uart_thread.joinable()) uart_thread.join();
  if (loop < 0) report_failure("event loop failed");

  print_counters();
  int status = failures == 0 && loop >= 0 ? 0 : 1;
  if (meter.on) {
    pic24_stop_metering();
    double energies[3] = {};
    if (pic24_get_energies(energies) != PIC24_OK) {
      report_failure("pic24_get_energies failed: %s", pic24_last_error());
      status = 1;
    }
    Clock::time_point last_tick;
    {
      const std::lock_guard<std::mutex> lock(meter.mu);
      last_tick = meter.last_tick;
    }
    // Energy of the board's currents from the configuration to the last tick.
    const double hours = std::chrono::duration<double>(last_tick - meter.started).count() / 3600;
    double expected[3];
    for (int k = 0; k < 3; ++k) expected[k] = meter.expected_mv[k] * kRmsAmperesPerMillivolt * kVoltage * hours / 1000;
    printf("meter: energies L1 %.6f, L2 %.6f, L3 %.6f kWh; the board's currents give %.6f, %.6f, %.6f kWh over %.0f s\n",
           energies[0], energies[1], energies[2], expected[0], expected[1], expected[2], hours * 3600);
    for (int k = 0; k < 3; ++k)
      if (std::fabs(energies[k] - expected[k]) > kTolerance * expected[k]) {
        report_failure("meter: energy of L%d off by more than 2 %%", k + 1);
        status = 1;
      }
    if (meter.tick_failures != 0) status = 1;
  }
  if (uart.on && (uart.failures != 0 || uart.mismatches != 0)) status = 1;
  if (phase.on && phase.failures != 0) status = 1;
  printf("link: %s\n", pic24_statistics_text());
  pic24_close();
  event_free(queries);
  event_free(phases);
  event_free(counters);
  event_free(stop_term);
  event_free(stop_int);
  event_base_free(base);
  return status;
}
