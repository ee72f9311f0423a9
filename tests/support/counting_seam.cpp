/*
 * Wraps every entry of the platform table in force with a Scope that counts the call and the
 * thread CPU time spent in it, and replaces malloc, calloc and realloc to count heap allocations
 * made outside any wrapped call. All counts are per thread: start() zeroes the calling thread's
 * counts and switches counting on, stop() switches it off and returns them. install() must run
 * before any call through the table, since every lambda forwards to inner.
 */
#include "counting_seam.h"

#include <cstdlib>
#include <ctime>

// The libc entry points let the replacements below reach the real allocator without calling
// themselves.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

thread_local bool counting = false;
// True while a forwarded call runs, so allocations made on the board's side of the seam are not
// counted.
thread_local bool in_seam = false;
thread_local counting_seam::Counts counts;

const pic24_platform *inner = nullptr;

void note_allocation() {
  if (counting && !in_seam) ++counts.allocations;
}

// One call into the inner seam, counted.
struct Scope {
  // Taken in the member initializer, before the constructor body, so the measured CPU time spans
  // the whole forwarded call.
  long long start = counting ? counting_seam::thread_cpu_ns() : 0;
  Scope() {
    if (counting) ++counts.calls;
    in_seam = true;
  }
  ~Scope() {
    in_seam = false;
    if (counting) counts.seam_cpu_ns += counting_seam::thread_cpu_ns() - start;
  }
};

pic24_platform make_table() {
  pic24_platform t{};
  t.open = [](const char *p, int f, mode_t m) { Scope s; return inner->open(p, f, m); };
  t.close = [](int fd) { Scope s; return inner->close(fd); };
  t.read = [](int fd, void *b, size_t n) { Scope s; return inner->read(fd, b, n); };
  t.write = [](int fd, const void *b, size_t n) { Scope s; return inner->write(fd, b, n); };
  t.lseek = [](int fd, off_t o, int w) { Scope s; return inner->lseek(fd, o, w); };
  t.pread = [](int fd, void *b, size_t n, off_t o) { Scope s; return inner->pread(fd, b, n, o); };
  t.poll = [](pollfd *f, nfds_t n, const timespec *ts) { Scope s; return inner->poll(f, n, ts); };
  t.fcntl_lock = [](int fd, int c, struct flock *l) { Scope s; return inner->fcntl_lock(fd, c, l); };
  t.ioctl = [](int fd, unsigned long r, void *a) { Scope s; return inner->ioctl(fd, r, a); };
  t.stat = [](const char *p, struct stat *st) { Scope s; return inner->stat(p, st); };
  t.clock_gettime = [](clockid_t c, timespec *ts) { Scope s; return inner->clock_gettime(c, ts); };
  t.sleep_us = [](long us) { Scope s; return inner->sleep_us(us); };
  t.gettimeofday = [](timeval *tv) { Scope s; return inner->gettimeofday(tv); };
  t.settimeofday = [](const timeval *tv) { Scope s; return inner->settimeofday(tv); };
  return t;
}

// Built once at static initialization; install() saves the table in force in inner, which
// uninstall() puts back.
const pic24_platform table = make_table();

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

namespace counting_seam {

void install() {
  inner = &pic24::platform();
  pic24_platform_install(&table);
}

void uninstall() { pic24_platform_install(inner); }

void start() {
  counts = Counts{};
  counting = true;
}

Counts stop() {
  counting = false;
  return counts;
}

long long thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // For example, 2 s and 500 ns give 2000000500.
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace counting_seam
