// The link against a device at its real pace, on simulated time: replies
// take their latency, run-mode switches take effect part-way through the
// host's pauses, a reply can come after its time-out, and the IRQ line's edges
// stay pending on every value descriptor that did not wait for them. Each test
// here fails when a protocol pause is cut short or dropped. (That the pauses
// last their time under signals is the POSIX seam's part.)
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "sim_fixture.h"

namespace {

using std::chrono::milliseconds;

class TimedBoardTest : public OpenBoardTest {
 protected:
  double time_scale() override { return 1.0; }
  bool simulated_time() override { return true; }

  // When each frame the host sent went out, in microseconds of the board's clock.
  std::vector<long long> sent_times() {
    std::vector<long long> times;
    for (const sim::FrameRecord &record : board().transcript())
      if (record.direction == sim::Direction::HostToDevice) times.push_back(std::llround(record.time * 1e6));
    return times;
  }
};

// The 100 ms after a start and the 50 ms after a reset last their time; the
// device (60 and 20 ms) has switched when the host asks.
TEST_F(TimedBoardTest, ModePausesLastTheirTime) {
  ASSERT_EQ(pic24_enter_program_mode(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pic24_run_mode(), PIC24_MODE_PROGRAM);
  ASSERT_EQ(pic24_reset(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pic24_run_mode(), PIC24_MODE_LOADER);
  EXPECT_EQ(sent(), (std::vector<std::string>{"01 BC 79", "06 3C 68", "00 3C 7C", "06 3C 68"}));
  const std::vector<long long> times = sent_times();
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[1] - times[0], 100000) << "start to the run-mode query";
  EXPECT_GE(times[3] - times[2], 50000) << "reset to the run-mode query";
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
  const std::vector<long long> times = sent_times();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], 5000 + 210000) << "the reply wait, then the recovery pause";
  EXPECT_GE(times[2] - times[1], 5000) << "the retry once the device has settled";
}

// Another user's exchange raises edges that this process's value descriptor
// keeps pending; its next request must still wait for its own reply, which
// comes within the 5 ms reply wait.
TEST_F(TimedBoardTest, OtherUsersTrafficLeavesNoStaleEdge) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  EXPECT_EQ(exchange(simtest::kKeepAlive), std::vector<std::string>{simtest::kAck});
  reset_link_stats();
  board().clear_transcript();
  board().slow_replies(4000, 1);  // ready 4.5 ms after the request
  ASSERT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"9E BF 3B"}));
  EXPECT_EQ(stat(link_stats.crc_errors), 0u);
  EXPECT_EQ(stat(link_stats.timeouts), 0u);
}

}  // namespace
