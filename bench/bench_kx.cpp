// Figures of the KX_PIC24 library on the board: per keep-alive and per
// 128-step buzzer sequence the host time, the system calls the library makes
// (each call through the platform seam is one system call on the board), the
// library's own CPU time and its heap allocations. The board is simulated
// in-process and answers at once.
#include <benchmark/benchmark.h>

#include <functional>

#include "board/board.h"
#include "counting_seam.h"
#include "firmware_images.h"
#include "kx_link.h"
#include "process/client.h"
#include "process/server.h"
#include "test_support.h"

namespace {

void run_counted(benchmark::State &state, const std::function<pic24_status()> &operation) {
  test_support::TempDir dir("kx-bench");
  sim::Board board;
  sim::Server server(board, dir.path());
  sim::install_client(dir.path(), 0.0);
  counting_seam::install();
  if (kx_pic24_open() != PIC24_OK) {
    state.SkipWithError(kx_pic24_last_error());
  } else {
    counting_seam::start();
    const long long cpu_start = counting_seam::thread_cpu_ns();
    for (auto _ : state)
      if (operation() != PIC24_OK) state.SkipWithError(kx_pic24_last_error());
    const long long cpu_total = counting_seam::thread_cpu_ns() - cpu_start;
    const counting_seam::Counts counts = counting_seam::stop();
    const double n = static_cast<double>(state.iterations());
    state.counters["syscalls/op"] = static_cast<double>(counts.calls) / n;
    state.counters["heap_allocs/op"] = static_cast<double>(counts.allocations) / n;
    // CPU of the library itself: the thread's time less the time in the board.
    state.counters["lib_cpu_ns/op"] = static_cast<double>(cpu_total - counts.seam_cpu_ns) / n;
    kx_pic24_close();
  }
  counting_seam::uninstall();
  sim::uninstall_client();
}

void BM_KxKeepAlive(benchmark::State &state) { run_counted(state, kx_pic24_keep_alive); }
BENCHMARK(BM_KxKeepAlive)->UseRealTime();

void BM_KxBuzzer128Steps(benchmark::State &state) {
  uint16_t durations[128];
  uint32_t kinds[128];
  for (unsigned i = 0; i < 128; ++i) {
    durations[i] = static_cast<uint16_t>(25 * (i + 1));
    kinds[i] = i % 4;
  }
  const kx_buzzer_sequence sequence = {128, durations, kinds, 0};
  run_counted(state, [&] { return kx_pic24_set_buzzer(&sequence); });
}
BENCHMARK(BM_KxBuzzer128Steps)->UseRealTime();

// Flashing the built-in image (loader mode, start, every unit, 10 ms pause
// scaled away) on a board that answers at once.
void BM_KxFlashBuiltInImage(benchmark::State &state) {
  uint32_t frames_before = 0;
  double frames = 0;
  run_counted(state, [&] {
    flash_source source = pic24::flash_source_empty(kx::kx_flash_error);
    pic24_status status = pic24::flash_source_open_memory(&source, kx_firmware_image.data, kx_firmware_image.size, 0);
    frames_before = kx::kx_link_stats.tx_frames.load();
    if (status == PIC24_OK) status = kx::kx_run_serialized(true, [&source] { return kx::kx_flash_program(&source); });
    frames = kx::kx_link_stats.tx_frames.load() - frames_before;
    pic24::flash_source_close(&source);
    return status;
  });
  state.counters["frames/flash"] = frames;
}
BENCHMARK(BM_KxFlashBuiltInImage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
