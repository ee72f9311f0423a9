// The metering worker's stack: in a program with 48 KiB of thread-local data
// of its own, an energy-update callback that writes a 2 KiB message to
// standard error runs on the worker without harm, with room to spare.
#include <event2/event.h>

#include "metering_fixture.h"
#include "program_tls.h"
#include "watcher_callback.h"

// With the 10 KiB of the callback's own, 48 KiB of the program's.
constexpr size_t kMoreTlsBytes = 38 * 1024;
[[gnu::used]] thread_local char meter_program_tls[kMoreTlsBytes];

class MeterStackTest : public metering_test::StandardBoardTest {};

TEST_F(MeterStackTest, WorkerStackHoldsProgramTlsAndAWritingCallback) {
  ASSERT_GE(program_tls::executable_tls_bytes(), watcher_callback::kProgramTlsBytes + kMoreTlsBytes);
  meter_program_tls[0] = 1;
  watcher_callback::calls = 0;
  event_base *base = event_base_new();
  ASSERT_NE(base, nullptr);
  ASSERT_EQ(pic24_set_grid_frequency(base, 0, 230, 50, watcher_callback::callback, nullptr), PIC24_OK);
  {
    watcher_callback::QuietStderr quiet;
    metering_timer_callback(-1, 0, nullptr);
    EXPECT_TRUE(metering_test::workers_done());
  }
  pic24_stop_metering();
  event_base_free(base);
  ASSERT_EQ(watcher_callback::calls, 1) << pic24_last_error();
  EXPECT_EQ(watcher_callback::written, static_cast<int>(watcher_callback::kMessageBytes));
#ifndef PIC24_SANITIZED_BUILD
  // Half of the stack stays unused: the room documented for callbacks.
  RecordProperty("worker_stack_bytes", static_cast<int>(watcher_callback::stack_size));
  RecordProperty("deepest_use_bytes", static_cast<int>(watcher_callback::deepest_use));
  EXPECT_GT(watcher_callback::deepest_use, watcher_callback::kProgramTlsBytes + kMoreTlsBytes);
  EXPECT_LT(watcher_callback::deepest_use, watcher_callback::stack_size / 2)
      << "of " << watcher_callback::stack_size;
#endif
}
