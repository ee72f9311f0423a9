// What the parts of the fault campaign share: the options, the state in
// memory shared by both processes, the board (in the parent), the image
// flashed, violations, and the entry points of the KX_PIC24 family
// (campaign_kx.cpp) and of the meter (campaign_meter.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "board/board.h"

namespace campaign {

struct Options {
  uint64_t seed = 1;
  uint64_t operations = 2000;
  int threads = 3;
};
extern Options options;

constexpr double kTimeScale = 0.02;  // device times and library pauses alike
constexpr int kProcesses = 2;
constexpr int kStatusSlots = 25;  // operations counted by -status
constexpr int kFaultKinds = 24;   // faults counted by kind, per library

// Link counters of one library in one process, taken at its close.
struct Counters {
  std::atomic<uint64_t> tx_frames{0}, tx_bytes{0}, rx_frames{0}, rx_bytes{0}, crc_errors{0};
};

// Causes of lock failures: the campaign injects EIO into the record-lock
// calls; the rest must not happen.
enum LockCause { kLockInjected, kLockDeadlock, kLockInterrupted, kLockOther, kLockOverwritten, kLockCauses };

// Lives in memory shared by both processes.
struct Shared {
  std::atomic<uint64_t> started{0};   // PIC24 operations started, both processes (meter ticks included)
  std::atomic<int> in_flight{0};      // PIC24 operations running, both processes
  std::atomic<uint64_t> next_op{0};   // operations handed out (both libraries)
  std::atomic<uint64_t> faults{0};    // faults injected
  std::atomic<uint64_t> fault_kinds[kFaultKinds] = {};     // PIC24 faults by kind
  std::atomic<uint64_t> kx_fault_kinds[kFaultKinds] = {};  // KX faults by kind
  std::atomic<uint64_t> violations{0};
  std::atomic<uint64_t> failures{0};  // operations that returned a failure
  std::atomic<uint64_t> flash_ok{0};
  std::atomic<int> arrived{0};  // at the barriers around the measured part
  std::atomic<bool> board_served{false};
  std::atomic<uint64_t> by_status[kStatusSlots] = {};  // PIC24 operations by -status
  // UART: bytes put into the device's input, bytes the callers received (in
  // the order of the receive calls, which the mutex gives), blocks sent.
  pthread_mutex_t uart_mu;
  uint64_t uart_pushed = 0;    // written by the parent only, under uart_mu
  uint64_t uart_received = 0;  // under uart_mu
  std::atomic<uint32_t> uart_sequence[kProcesses] = {};
  std::atomic<uint8_t> uart_sent_ok[kProcesses][65536] = {};
  Counters counters[kProcesses];  // PIC24 link counters at close

  // KX_PIC24 operations: the same bookkeeping, of their own.
  std::atomic<uint64_t> kx_operations{0};
  std::atomic<uint64_t> kx_started{0};
  std::atomic<int> kx_in_flight{0};
  std::atomic<uint64_t> kx_restarts{0};  // restarts of the KX_PIC24 injected by the worker threads
  std::atomic<uint64_t> kx_failures{0};
  std::atomic<uint64_t> kx_flash_ok{0};
  std::atomic<uint64_t> kx_by_status[kStatusSlots] = {};
  Counters kx_counters[kProcesses];
  // KX operations that returned PIC24_ERR_COMM (all attempts failed), and
  // the library's count of non-recoverable errors at close, per process.
  std::atomic<uint64_t> kx_comm[kProcesses] = {};
  std::atomic<uint64_t> kx_nonrecoverable[kProcesses] = {};
  // Lock failures (PIC24_ERR_FILE_LOCK) of each library (0 PIC24, 1
  // KX_PIC24) by the cause in their text; only kLockInjected is accepted.
  std::atomic<uint64_t> lock_failures[2][kLockCauses] = {};
  // The phase state the mains detectors are set to give (QRV board), -1 none.
  std::atomic<int> phase_expected{-1};
  std::atomic<uint64_t> phase_checks{0};  // successful phase checks
};

extern Shared *shared;

// A lock failure of library (0 PIC24, 1 KX_PIC24) with the text read after
// it: counted by its cause; a cause the campaign did not inject is a
// violation. Another thread's failure may have replaced the text meanwhile
// unless the operation ran alone: such a text is counted as overwritten.
void count_lock_failure(int library, const char *operation, const std::string &text, bool alone);
void lock_failure_report();
extern int process_index;   // 0 the parent (it holds the board), 1 the child
extern sim::Board *board;   // in the parent only
extern std::string image_path;

// The PIC24 library's error text is one buffer of the process; a failing
// metering worker writes it outside any device operation, which no reader
// can be ordered after. The campaign reads the text under this lock (shared)
// and holds it (exclusive) from a tick's measurement gate to its callback.
extern std::shared_mutex pic24_text_mu;
std::string pic24_text();

void violation(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The flash data both libraries flash: a page, three rows, the end record.
std::vector<uint8_t> image();
// The payload followed by its CRC-16.
std::vector<uint8_t> sealed(std::vector<uint8_t> payload);

bool starts_with_any(const std::string &text, const char *const *list, size_t n);
#define CAMPAIGN_ANY_OF(text, list) ::campaign::starts_with_any(text, list, sizeof list / sizeof list[0])

// --- Reset watchers ------------------------------------------------------------------

// One attempt of an uptime (0x09) or reset information (0x0E) query, as the
// board answered it on the wire.
struct Attempt {
  uint8_t opcode;
  enum Outcome { Comm, Refused, Value } outcome;
  uint32_t value;
};
// The callbacks (their reset information, in order) that the watchers'
// restart rule gives for these attempts of one watcher, whose first uptime
// reading is its base. *last_at_end tells whether the last call comes from the
// last uptime query: a close that began while it was answered leaves it out.
std::vector<int32_t> expected_callbacks(const std::vector<Attempt> &attempts, bool *last_at_end);
// The callbacks seen match the expected ones (the last one may be left out).
bool callbacks_match(const std::vector<int32_t> &seen, const std::vector<int32_t> &expected, bool last_at_end);

// --- KX_PIC24 family (campaign_kx.cpp) ---------------------------------------------

void kx_init_shared();
// One KX_PIC24 operation with its checks; fault: the parent injects a fault first.
void kx_step(std::mt19937_64 &rng, bool fault);
// The board's I2C frames (the board's listener, board locked).
void kx_on_frame(const sim::FrameRecord &record);
void kx_clear_faults();
// Releases this process's record lock on the bus (see barrier()).
void kx_release_bus_lock();
// At the end of the measured part: this process's link counters, then (in
// the parent, after both) the comparison with the board's count.
void kx_store_counters();
void kx_check_counters();
void kx_report();
// After the random part, in the parent: the KX reset watcher's phase.
void kx_watcher_phase(std::mt19937_64 &rng, int steps);

// --- The meter and the phase check (campaign_meter.cpp) ------------------------------

// In the parent, before the second process starts its work: the currents
// the converter sees and the mains detectors' setting (and the phase state
// it must give).
void metering_configure(std::mt19937_64 &rng);
// In the parent: a thread runs an event_base with the meter started on it
// (standard board) while the workers run; stopping checks its ticks.
void meter_start(std::mt19937_64 &rng);
void meter_stop_and_check();
// Results of the workers' metering operations.
void phase_check(int32_t state);
void check_sampled_powers(const double powers[3]);
void meter_report();

}  // namespace campaign
