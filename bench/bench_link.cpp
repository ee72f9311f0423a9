// Figures that matter on the board: CRC-16 throughput, and per keep-alive
// transaction the host time, the system calls the library makes (each call
// through the platform seam is one system call on the board) and its heap
// allocations. The board is simulated in-process and answers at once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "link.h"
#include "platform.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

// Heap allocations made by the library itself on the calling thread; calls
// made inside the simulated board's seam do not count.
thread_local bool counting = false;
thread_local bool in_seam = false;
thread_local long allocations = 0;

void note_allocation() {
  if (counting && !in_seam) ++allocations;
}

}  // namespace

extern "C" void *malloc(size_t n) {
  note_allocation();
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
  note_allocation();
  return __libc_realloc(p, n);
}

namespace {

// A seam that counts the library's calls and forwards them to the board.
const pic24_platform *board_seam = nullptr;
long seam_calls = 0;

long long seam_cpu_ns = 0;

long long thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Counts a call into the board and the calling thread's CPU time spent there.
struct SeamScope {
  long long start = thread_cpu_ns();
  SeamScope() {
    ++seam_calls;
    in_seam = true;
  }
  ~SeamScope() {
    in_seam = false;
    seam_cpu_ns += thread_cpu_ns() - start;
  }
};


pic24_platform counting_seam() {
  pic24_platform table{};
  table.open = [](const char *p, int f, mode_t m) { SeamScope s; return board_seam->open(p, f, m); };
  table.close = [](int fd) { SeamScope s; return board_seam->close(fd); };
  table.read = [](int fd, void *b, size_t n) { SeamScope s; return board_seam->read(fd, b, n); };
  table.write = [](int fd, const void *b, size_t n) { SeamScope s; return board_seam->write(fd, b, n); };
  table.lseek = [](int fd, off_t o, int w) { SeamScope s; return board_seam->lseek(fd, o, w); };
  table.select = [](int n, fd_set *r, fd_set *w, fd_set *e, timeval *t) {
    SeamScope s;
    return board_seam->select(n, r, w, e, t);
  };
  table.fcntl_lock = [](int fd, int c, struct flock *l) { SeamScope s; return board_seam->fcntl_lock(fd, c, l); };
  table.ioctl = [](int fd, unsigned long r, void *a) { SeamScope s; return board_seam->ioctl(fd, r, a); };
  table.stat = [](const char *p, struct stat *st) { SeamScope s; return board_seam->stat(p, st); };
  table.clock_gettime = [](clockid_t c, timespec *t) { SeamScope s; return board_seam->clock_gettime(c, t); };
  table.sleep_us = [](long us) { SeamScope s; return board_seam->sleep_us(us); };
  table.gettimeofday = [](timeval *t) { SeamScope s; return board_seam->gettimeofday(t); };
  table.settimeofday = [](const timeval *t) { SeamScope s; return board_seam->settimeofday(t); };
  return table;
}

void BM_Crc16(benchmark::State &state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (auto _ : state) benchmark::DoNotOptimize(pic24_crc16(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(3)->Arg(128)->Arg(4096);

void BM_KeepAliveTransaction(benchmark::State &state) {
  char pattern[] = "/tmp/pic24-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    sim::Board board;
    sim::Server server(board, pattern);
    sim::install_client(pattern, 0.0);
    board_seam = &pic24::platform();
    static pic24_platform table = counting_seam();
    pic24_platform_install(&table);
    if (pic24_open() != PIC24_OK) {
      state.SkipWithError(pic24_last_error());
    } else {
      seam_calls = 0;
      seam_cpu_ns = 0;
      allocations = 0;
      counting = true;
      const long long cpu_start = thread_cpu_ns();
      for (auto _ : state)
        if (pic24_keep_alive() != PIC24_OK) state.SkipWithError(pic24_last_error());
      const long long cpu_total = thread_cpu_ns() - cpu_start;
      counting = false;
      const double n = static_cast<double>(state.iterations());
      state.counters["syscalls/txn"] = static_cast<double>(seam_calls) / n;
      // CPU of the library itself: the thread's time less the time in the board.
      state.counters["lib_cpu_ns/txn"] = static_cast<double>(cpu_total - seam_cpu_ns) / n;
      state.counters["heap_allocs/txn"] = static_cast<double>(allocations) / n;
      pic24_close();
    }
    sim::uninstall_client();
  }
  std::string command = std::string("rm -rf '") + pattern + "'";
  if (system(command.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_KeepAliveTransaction)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
