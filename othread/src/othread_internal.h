// Library-internal parts of othread, shared by its sources and reachable by
// the tests through othread_static.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>

#include "othread/othread.h"

namespace othread {

// Thread-local state.
// The calling thread's own record; NULL in threads the library did not start.
extern thread_local othread_info *othread_current;
// Buffer of othread_strerror.
constexpr size_t kErrbufSize = 256;
extern thread_local char othread_errbuf[kErrbufSize];

// Identity of the last non-library thread that called othread_start_sz; 0
// until then. A relaxed atomic, so that concurrent starts are race-free.
extern std::atomic<pthread_t> othread_main_id;

// Writes "%02d:%02d:%02d.%03d " (local time of CLOCK_REALTIME) and then the
// formatted message to standard error, each with one write(). Keeps errno.
void othread_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// poll() again as long as it fails with EINTR; otherwise its result.
int poll_restart(struct pollfd *fds, nfds_t count, int timeout_ms);

// Start routine of every library thread and its clean-up handler. The handler
// takes the thread's handler_context (see lifecycle.cpp), not the record.
void *othread_main(void *record);
void othread_cancel_handler(void *context);

// Reaps a record: closes the read ends, releases and destroys lock, idle.
void clean_up(othread_info *info);

// Common body of the six checks.
int othread_check_common(int fd, short events, int timeout_ms, const char *name);

// othread_current is not NULL and its thread is the caller.
bool within_library_thread();

// running is written by the owner and read by the thread's lock functions;
// after a forced reap a thread that still runs may read it while the owner
// writes it: the library's accesses are atomic.
inline uint8_t load_running(const othread_info *info) {
  return __atomic_load_n(&info->running, __ATOMIC_RELAXED);
}
inline void store_running(othread_info *info, uint8_t value) {
  __atomic_store_n(&info->running, value, __ATOMIC_RELAXED);
}

}  // namespace othread
