// Figures of the device life cycle on the simulated board: flashing the
// standard built-in image (frames, system calls, heap allocations and the
// library's CPU time per flash) and the stack high-water mark of the reset
// watcher thread.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board/board.h"
#include "counting_seam.h"
#include "firmware_images.h"
#include "lifecycle.h"
#include "process/client.h"
#include "process/server.h"
#include "test_support.h"

namespace {

// Each iteration flashes the standard image under lock_device(true). The board's transcript is
// cleared first, so the host-to-device frames counted afterwards belong to this flash alone.
void BM_FlashStandardImage(benchmark::State &state) {
  test_support::TempDir dir("pic24-bench");
  sim::Board board;
  sim::Server server(board, dir.path());
  sim::install_client(dir.path(), 0.0);
  counting_seam::install();
  if (pic24_open() != PIC24_OK) {
    state.SkipWithError(pic24_last_error());
  } else {
    double frames = 0;
    counting_seam::Counts total;
    long long cpu_total = 0;
    for (auto _ : state) {
      board.clear_transcript();
      counting_seam::start();
      const long long cpu_start = counting_seam::thread_cpu_ns();
      pic24_status status = lock_device(true);
      // unlock_device runs only when the lock was taken. The source is closed whether or not its
      // open succeeded.
      if (status == PIC24_OK) {
        flash_source source = pic24::flash_source_empty(pic24_flash_error);
        status = pic24::flash_source_open_memory(&source, firmware_image_standard.data, firmware_image_standard.size, 0);
        if (status == PIC24_OK) status = flash_program(&source);
        pic24::flash_source_close(&source);
        unlock_device();
      }
      // The CPU window and the counting window both span the lock, the flash and the unlock.
      cpu_total += counting_seam::thread_cpu_ns() - cpu_start;
      const counting_seam::Counts counts = counting_seam::stop();
      total.calls += counts.calls;
      total.allocations += counts.allocations;
      total.seam_cpu_ns += counts.seam_cpu_ns;
      // The error is reported after this iteration's counts are already added.
      if (status != PIC24_OK) state.SkipWithError(pic24_last_error());
      frames += static_cast<double>(test_support::frames(board, sim::Direction::HostToDevice).size());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["frames_sent/flash"] = frames / n;
    state.counters["syscalls/flash"] = static_cast<double>(total.calls) / n;
    state.counters["heap_allocs/flash"] = static_cast<double>(total.allocations) / n;
    // Nanoseconds are divided by 1000 to give microseconds. For example, 9000000 ns of thread time
    // less 6000000 ns in the seam over 3 flashes gives 1000 µs per flash.
    state.counters["lib_cpu_us/flash"] = static_cast<double>(cpu_total - total.seam_cpu_ns) / n / 1000.0;
    pic24_close();
  }
  counting_seam::uninstall();
  sim::uninstall_client();
}
BENCHMARK(BM_FlashStandardImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Deepest point of the calling thread's stack that was ever written: its
// pages start zeroed, so the lowest non-zero byte marks the high-water mark.
std::atomic<long> watcher_stack_used{-1};
std::atomic<long> watcher_stack_size{0};
// Runs as the reset callback on the watcher thread. The base from pthread_attr_getstack is the
// stack's lowest address, and the stack grows down from the top. The scan therefore runs upward to
// the first non-zero byte. For example, with a size of 65536 and the first non-zero byte at 61440,
// 4096 bytes are used. If pthread_getattr_np fails, nothing is stored and watcher_stack_used stays
// -1.
void measure_stack(int32_t) {
  pthread_attr_t attr;
  void *base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  const auto *bytes = static_cast<const volatile unsigned char *>(base);
  size_t lowest = 0;
  while (lowest < size && bytes[lowest] == 0) ++lowest;
  watcher_stack_used = static_cast<long>(size - lowest);
  watcher_stack_size = static_cast<long>(size);
}

void BM_WatcherStackHighWater(benchmark::State &state) {
  test_support::TempDir dir("pic24-bench");
  sim::Board board;
  sim::Server server(board, dir.path());
  sim::install_client(dir.path(), 0.0);
  // A 5 ms interval makes the watcher poll quickly, so the restart is seen within the wait below.
  reset_watcher_interval_ms = 5;
  for (auto _ : state) {
    watcher_stack_used = -1;
    // One refusal (error text, reset information query), then a restart.
    board.reply_status(0x09, 0x82, 1);
    // The third scripted uptime is smaller than the second.
    board.script_pic24_uptime({1000, 2000, 100});
    // The callback is set again before every open, ahead of pic24_open_supervised.
    pic24_set_reset_callback(measure_stack);
    if (pic24_open_supervised(0) != PIC24_OK) {
      state.SkipWithError(pic24_last_error());
      break;
    }
    // Polls every millisecond, for about 2000 ms at most, until the callback has stored a value.
    for (int i = 0; i < 2000 && watcher_stack_used < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pic24_close();
  }
  // The counters come from the last iteration. The used value stays -1 if the callback never ran.
  state.counters["stack_used_bytes"] = static_cast<double>(watcher_stack_used.load());
  state.counters["stack_size_bytes"] = static_cast<double>(watcher_stack_size.load());
  sim::uninstall_client();
}
BENCHMARK(BM_WatcherStackHighWater)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
