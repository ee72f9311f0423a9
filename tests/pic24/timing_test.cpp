// The link against a device at its real pace: replies take their latency,
// run-mode switches take effect part-way through the host's pauses, a reply
// can come after its time-out, and the IRQ line's edges stay pending on every
// value descriptor that did not wait for them. Each test here fails when a
// protocol pause is cut short or dropped.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>

#include "periodic_signal.h"
#include "sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class TimedBoardTest : public OpenBoardTest {
 protected:
  double time_scale() override { return 1.0; }
};

// The 100 ms after a start and the 50 ms after a reset last their time under
// a signal every millisecond; the device has switched when the host asks.
TEST_F(TimedBoardTest, ModePausesHoldUnderPeriodicSignals) {
  test_support::PeriodicSignal signal(pthread_self(), std::chrono::microseconds(1000));
  auto start = Clock::now();
  ASSERT_EQ(pic24_enter_program_mode(), PIC24_OK) << pic24_last_error();
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  EXPECT_EQ(board().pic24_run_mode(), PIC24_MODE_PROGRAM);
  start = Clock::now();
  ASSERT_EQ(pic24_reset(), PIC24_OK) << pic24_last_error();
  EXPECT_GE(Clock::now() - start, milliseconds(50));
  EXPECT_EQ(board().pic24_run_mode(), PIC24_MODE_LOADER);
  EXPECT_EQ(sent(), (std::vector<std::string>{"01 BC 79", "06 3C 68", "00 3C 7C", "06 3C 68"}));
  EXPECT_GT(signal.sent(), 50);
}

// A reply 100 ms late: the wait times out, the recovery waits out the
// device's work (its reply arrives and is dropped by the recovery frame) and
// settles, and the retry is not fooled by the late reply's edge.
TEST_F(TimedBoardTest, LateReplyCostsOneRecoveryAndLeavesNoStaleEdge) {
  reset_link_stats();
  board().slow_replies(100000, 1);
  ASSERT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D", "FF 3E 7E", "07 BC 6D"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"9E BF 3B"}));
  EXPECT_EQ(stat(link_stats.timeouts), 1u);
  EXPECT_EQ(stat(link_stats.crc_errors), 0u);
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 0u);
}

// Another user's exchange raises edges that this process's value descriptor
// keeps pending; its next request must still wait for its own reply.
TEST_F(TimedBoardTest, OtherUsersTrafficLeavesNoStaleEdge) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  EXPECT_EQ(exchange(simtest::kKeepAlive), std::vector<std::string>{simtest::kAck});
  reset_link_stats();
  board().clear_transcript();
  board().slow_replies(3000, 1);  // the device takes its time, within the 5 ms
  ASSERT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"9E BF 3B"}));
  EXPECT_EQ(stat(link_stats.crc_errors), 0u);
}

}  // namespace
