// A metering worker that cannot be started: this program's thread-local data
// does not fit in the worker's stack, so every thread creation is refused.
// Each tick is reported to the energy-update callback as a failed one, on the
// event loop's thread, with the cause in the error text.
#include <event2/event.h>
#include <pthread.h>

#include "metering_fixture.h"
#include "program_tls.h"
#include "reset_watch.h"

#if defined(__SANITIZE_THREAD__)
#define METER_START_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define METER_START_UNDER_TSAN 1
#endif
#endif

constexpr size_t kProgramTlsBytes = pic24::kWatcherStackSize + 64 * 1024;
[[gnu::used]] thread_local char meter_program_tls[kProgramTlsBytes];

namespace {

struct Reports {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int> failures{0};
  static inline std::atomic<int> off_caller_thread{0};
  static inline pthread_t caller{};
  static inline std::string text;  // the error text at the last call
  static void callback(int failed) {
    ++calls;
    failures += failed;
    if (!pthread_equal(pthread_self(), caller)) ++off_caller_thread;
    text = pic24_last_error();
  }
};

}  // namespace

class MeterStartTest : public metering_test::StandardBoardTest {};

TEST_F(MeterStartTest, WorkerThatCannotStartIsReportedToTheCallback) {
#ifdef METER_START_UNDER_TSAN
  GTEST_SKIP() << "the thread sanitizer's runtime enlarges every new thread's stack to hold the thread-local storage";
#endif
  ASSERT_GE(program_tls::executable_tls_bytes(), kProgramTlsBytes);
  meter_program_tls[0] = 1;
  Reports::caller = pthread_self();
  event_base *base = event_base_new();
  ASSERT_NE(base, nullptr);
  ASSERT_EQ(pic24_set_grid_frequency(base, 0, 230, 50, Reports::callback, nullptr), PIC24_OK);
  for (int tick = 1; tick <= 2; ++tick) {  // the next tick tries again
    metering_timer_callback(-1, 0, nullptr);
    EXPECT_EQ(Reports::calls, tick);
    EXPECT_EQ(Reports::failures, tick);
    EXPECT_EQ(Reports::text, "pthread_create() failed (Invalid argument)");
    EXPECT_EQ(metering_workers_running(), 0);
  }
  EXPECT_EQ(Reports::off_caller_thread, 0) << "reported on the event loop's thread";
  EXPECT_TRUE(board().transcript().empty()) << "no measurement";
  pic24_stop_metering();
  event_base_free(base);
}
