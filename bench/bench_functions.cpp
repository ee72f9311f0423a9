// Per operation of the device functions on the simulated board (answering at
// once): host time, the system calls the library makes (calls through the
// platform seam), its own CPU time less the time in the board, and its heap
// allocations. A 128-step LED sequence, a 644-byte UART transmit and a
// 4096-byte UART receive (spidev buffer of 8192 bytes, so that one receive
// carries it).
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "board/board.h"
#include "counting_seam.h"
#include "link.h"
#include "process/client.h"
#include "process/server.h"
#include "test_support.h"

namespace {

// Sets up a board, its server and the client in a temporary directory, then installs the counting
// seam. Teardown runs in reverse order: the seam and the client are uninstalled before the server
// and board go out of scope. pic24_close runs only after a successful open.
void run_operation(benchmark::State &state, const sim::BoardConfig &config,
                   const std::function<void(sim::Board &)> &prepare, const std::function<pic24_status()> &operation) {
  test_support::TempDir dir("pic24-bench");
  sim::Board board(config);
  sim::Server server(board, dir.path());
  sim::install_client(dir.path(), 0.0);
  counting_seam::install();
  // Value-initialises the board's uart_byte_time before the open, for every operation run here.
  board.update_pic24_functions([](sim::Pic24Functions &f) { f.uart_byte_time = {}; });
  if (pic24_open() != PIC24_OK) {
    state.SkipWithError(pic24_last_error());
  } else {
    // These totals cover only the window between start and stop of each iteration, so prepare's
    // work is counted neither in time nor in calls.
    long long calls = 0, allocations = 0, library_cpu_ns = 0;
    for (auto _ : state) {
      if (prepare) {
        state.PauseTiming();
        prepare(board);
        state.ResumeTiming();
      }
      counting_seam::start();
      const long long cpu_start = counting_seam::thread_cpu_ns();
      // A failure marks the benchmark as errored, but the counts of that iteration are still
      // added.
      if (operation() != PIC24_OK) state.SkipWithError(pic24_last_error());
      const long long cpu = counting_seam::thread_cpu_ns() - cpu_start;
      const counting_seam::Counts counts = counting_seam::stop();
      calls += counts.calls;
      allocations += counts.allocations;
      // Library CPU is the thread's time less the time spent in the seam. For example, 50000 ns of
      // thread time with 30000 ns in the seam adds 20000 ns.
      library_cpu_ns += cpu - counts.seam_cpu_ns;
    }
    // Counters are per-operation means. For example, 2000 seam calls over 1000 iterations gives
    // syscalls/op = 2.
    const double n = static_cast<double>(state.iterations());
    state.counters["syscalls/op"] = static_cast<double>(calls) / n;
    state.counters["heap_allocs/op"] = static_cast<double>(allocations) / n;
    state.counters["lib_cpu_ns/op"] = static_cast<double>(library_cpu_ns) / n;
    pic24_close();
  }
  counting_seam::uninstall();
  sim::uninstall_client();
}

sim::BoardConfig standard_board() {
  sim::BoardConfig config;
  config.variant = "STD";
  config.spidev_bufsiz = 8192;
  return config;
}

void BM_LedSequence128(benchmark::State &state) {
  // The arrays are static, so the sequence's pointers stay valid for every iteration. Durations
  // run from 100 to 227, and the first colour component runs from 0 to 127.
  static uint16_t durations[128];
  static led_color colors[128];
  for (unsigned i = 0; i < 128; ++i) {
    durations[i] = static_cast<uint16_t>(100 + i);
    colors[i] = {static_cast<uint8_t>(i), 0x40, 0x80};
  }
  const led_sequence sequence{1, 2, 128, durations, colors, 0};
  run_operation(state, standard_board(), nullptr, [&] { return pic24_set_leds(2, PIC24_LED_SEQUENCE, &sequence); });
}
BENCHMARK(BM_LedSequence128)->UseRealTime();

void BM_UartWrite644(benchmark::State &state) {
  // Static storage, so the 644 bytes sent are all zero.
  static uint8_t data[644];
  run_operation(state, standard_board(), nullptr, [] { return pic24_uart_write(data, sizeof data); });
}
BENCHMARK(BM_UartWrite644)->UseRealTime();

void BM_UartRead4KiB(benchmark::State &state) {
  static uint8_t buffer[4096];
  // Static so that both lambdas share it. prepare resets it to the 4096-byte capacity before each
  // timed read, because pic24_uart_read replaces it with the number of bytes delivered.
  static uint32_t length;
  const std::vector<uint8_t> input(4096, 0x5A);
  run_operation(
      state, standard_board(),
      [&](sim::Board &board) {
        // Refills the board's UART input with 4096 bytes of 0x5A outside timing, so every
        // iteration reads the same input.
        board.update_pic24_functions([&](sim::Pic24Functions &f) { f.uart_input.assign(input.begin(), input.end()); });
        length = sizeof buffer;
      },
      [] {
        const pic24_status status = pic24_uart_read(buffer, &length);
        // A short read counts as a failure. For example, an OK status with 2048 bytes delivered
        // returns PIC24_ERR_COMM.
        return status == PIC24_OK && length != sizeof buffer ? PIC24_ERR_COMM : status;
      });
}
BENCHMARK(BM_UartRead4KiB)->UseRealTime();

}  // namespace
