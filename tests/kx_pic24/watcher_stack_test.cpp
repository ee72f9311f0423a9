// The KX_PIC24 reset watcher's stack: a program with 10 KiB of thread-local
// data opens the device supervised, and a callback that writes a 2 KiB
// message to standard error runs on the watcher without harm, with room to
// spare.
#include <chrono>
#include <thread>

#include "kx_fixture.h"
#include "watcher_callback.h"

using namespace std::chrono_literals;

TEST_F(KxBoardTest, WatcherStackHoldsProgramTlsAndAWritingCallback) {
  watcher_callback::program_tls[0] = 1;  // the program's own data, in every thread
  watcher_callback::calls = 0;
  kx::kx_reset_watcher_interval_ms = 2;
  kx::kx_last_uptime = 0;
  board().kx_script_uptime({100, 50});  // the second poll sees a restart
  ASSERT_EQ(kx_pic24_set_reset_callback(watcher_callback::callback), 0);
  {
    watcher_callback::QuietStderr quiet;
    ASSERT_EQ(kx_pic24_open_supervised(0), PIC24_OK) << kx_pic24_last_error();
    for (auto end = std::chrono::steady_clock::now() + 30s;
         watcher_callback::calls == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    kx_pic24_close();
  }
  kx::kx_reset_watcher_interval_ms = 2000;
  ASSERT_GE(watcher_callback::calls, 1);
  EXPECT_EQ(watcher_callback::written, static_cast<int>(watcher_callback::kMessageBytes));
#ifndef PIC24_SANITIZED_BUILD
  RecordProperty("watcher_stack_bytes", static_cast<int>(watcher_callback::stack_size));
  RecordProperty("deepest_use_bytes", static_cast<int>(watcher_callback::deepest_use));
  EXPECT_GT(watcher_callback::deepest_use, watcher_callback::kProgramTlsBytes);
  EXPECT_LT(watcher_callback::deepest_use, watcher_callback::stack_size / 2)
      << "of " << watcher_callback::stack_size;
#endif
}
