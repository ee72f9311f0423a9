// Figures that matter on the board: CRC-16 throughput, and per keep-alive
// transaction the host time, the system calls the library makes (each call
// through the platform seam is one system call on the board), the library's
// own CPU time and its heap allocations. The board is simulated in-process
// and answers at once.
#include <benchmark/benchmark.h>

#include <vector>

#include "board/board.h"
#include "counting_seam.h"
#include "link.h"
#include "process/client.h"
#include "process/server.h"
#include "test_support.h"

namespace {

void BM_Crc16(benchmark::State &state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (auto _ : state) benchmark::DoNotOptimize(pic24_crc16(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(3)->Arg(128)->Arg(4096);

void BM_KeepAliveTransaction(benchmark::State &state) {
  test_support::TempDir dir("pic24-bench");
  sim::Board board;  // answers at once
  sim::Server server(board, dir.path());
  sim::install_client(dir.path(), 0.0);
  counting_seam::install();
  if (pic24_open() != PIC24_OK) {
    state.SkipWithError(pic24_last_error());
  } else {
    counting_seam::start();
    const long long cpu_start = counting_seam::thread_cpu_ns();
    for (auto _ : state)
      if (pic24_keep_alive() != PIC24_OK) state.SkipWithError(pic24_last_error());
    const long long cpu_total = counting_seam::thread_cpu_ns() - cpu_start;
    const counting_seam::Counts counts = counting_seam::stop();
    const double n = static_cast<double>(state.iterations());
    state.counters["syscalls/txn"] = static_cast<double>(counts.calls) / n;
    state.counters["heap_allocs/txn"] = static_cast<double>(counts.allocations) / n;
    // CPU of the library itself: the thread's time less the time in the board.
    state.counters["lib_cpu_ns/txn"] = static_cast<double>(cpu_total - counts.seam_cpu_ns) / n;
    pic24_close();
  }
  counting_seam::uninstall();
  sim::uninstall_client();
}
BENCHMARK(BM_KeepAliveTransaction)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
