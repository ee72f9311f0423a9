// A reset callback as a program writes one: it formats a 2 KiB message and
// writes it to standard error (unbuffered, so stdio formats through a buffer
// on the stack), in a program that has 10 KiB of thread-local data of its own
// (every thread's static TLS comes out of its stack). It also measures how
// deep the watcher's stack was used, from the stack's top (TLS and thread
// descriptor included) to the deepest byte the callback's work touched.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace watcher_callback {

constexpr size_t kMessageBytes = 2048;
constexpr size_t kProgramTlsBytes = 10 * 1024;

inline thread_local char program_tls[kProgramTlsBytes];

inline std::atomic<int> calls{0};
inline std::atomic<int> written{0};         // what the last fprintf returned
inline std::atomic<size_t> stack_size{0};   // the watcher's usable stack
inline std::atomic<size_t> deepest_use{0};  // bytes from the top, 0 when not measured

constexpr unsigned char kPaint = 0xA5;

__attribute__((noinline)) inline void write_message(int32_t info) {
  char message[kMessageBytes];
  const int prefix = snprintf(message, sizeof message, "device restarted (reset information %d): ", static_cast<int>(info));
  memset(message + prefix, '.', sizeof message - 1 - static_cast<size_t>(prefix));  // 2047 characters
  message[sizeof message - 1] = '\0';
  program_tls[info & 0xFF] = message[0];
  written = fprintf(stderr, "%s\n", message);
}

inline void callback(int32_t info) {
  pthread_attr_t attributes;
  void *low = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
  }
#ifndef PIC24_SANITIZED_BUILD
  // Paint the unused stack below this frame, do the work, find the deepest
  // byte it changed.
  unsigned char *const bottom = static_cast<unsigned char *>(low);
  unsigned char *const below = static_cast<unsigned char *>(__builtin_frame_address(0)) - 2048;
  if (size != 0 && below > bottom) {
    for (volatile unsigned char *p = bottom; p < below; ++p) *p = kPaint;
    write_message(info);
    const unsigned char *p = bottom;
    while (p < below && *p == kPaint) ++p;
    deepest_use = static_cast<size_t>(bottom + size - p);
  } else {
    write_message(info);
  }
#else
  write_message(info);
#endif
  stack_size = size;
  ++calls;
}

// Standard error goes to /dev/null while it lives.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  int saved_;
};

}  // namespace watcher_callback
