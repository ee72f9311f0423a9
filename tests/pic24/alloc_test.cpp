// The transaction path allocates nothing on the heap: every operation, its
// retries, recovery frames and error texts, counted on the calling thread
// outside the simulated board.
#include <gtest/gtest.h>

#include "counting_seam.h"
#include "sim_fixture.h"

class NoHeapTest : public OpenBoardTest {
 protected:
  void SetUp() override {
    OpenBoardTest::SetUp();
    counting_seam::install();
  }
  void TearDown() override {
    counting_seam::uninstall();
    OpenBoardTest::TearDown();
  }

  // Runs the operation with counting on; returns its counts.
  template <class Operation>
  counting_seam::Counts count(Operation operation) {
    counting_seam::start();
    operation();
    return counting_seam::stop();
  }
};

TEST_F(NoHeapTest, OperationsAllocateNothing) {
  unsigned mode = 0;
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    std::function<pic24_status()> operation;
    pic24_status status;
    bool talks = true;  // reaches the device
  };
  const Case cases[] = {
      {"keep-alive", nullptr, [] { return pic24_keep_alive(); }, PIC24_OK},
      {"try keep-alive", nullptr, [] { return pic24_try_keep_alive(); }, PIC24_OK},
      {"run mode", nullptr, [&] { return pic24_get_run_mode(&mode); }, PIC24_OK},
      {"program mode", nullptr, [] { return pic24_enter_program_mode(); }, PIC24_OK},
      {"reset", nullptr, [] { return pic24_reset(); }, PIC24_OK},
      {"five CRC failures and recoveries", [](sim::Board &b) { b.corrupt_reply_crc(5); },
       [] { return pic24_keep_alive(); }, PIC24_ERR_COMM},
      {"device error text", [](sim::Board &b) { b.reply_status(CMD_KEEP_ALIVE, 0x83, 1); },
       [] { return pic24_keep_alive(); }, PIC24_ERR_INVALID_ARG},
      {"argument error", nullptr, [] { return pic24_get_run_mode(nullptr); }, PIC24_ERR_INVALID_ARG, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare(board());
    pic24_status status = PIC24_OK;
    const counting_seam::Counts counts = count([&] { status = c.operation(); });
    EXPECT_EQ(status, c.status) << pic24_last_error();
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.calls > 0, c.talks);
  }
}

TEST_F(NoHeapTest, KeepAliveIsTenSystemCalls) {
  const counting_seam::Counts counts = count([] { EXPECT_EQ(pic24_keep_alive(), PIC24_OK); });
  // fcntl lock, lseek and read of the value file (re-arming it before the
  // request), write, clock_gettime, poll, lseek and read of the value file,
  // read of the reply, fcntl unlock.
  EXPECT_EQ(counts.calls, 10);
}
