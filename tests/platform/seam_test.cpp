// The POSIX platform table: sleeps and waits that signals do not cut short,
// and descriptors beyond the reach of select().
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>

#include "periodic_signal.h"
#include "platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const pic24_platform &posix() { return *pic24_platform_posix(); }

// A signal every millisecond: the protocol pauses still last their time.
TEST(PosixSeam, SleepLastsItsTimeUnderPeriodicSignals) {
  for (long usec : {5000L, 50000L, 100000L}) {
    SCOPED_TRACE(usec);
    test_support::PeriodicSignal signal(std::chrono::microseconds(1000));
    const auto start = Clock::now();
    EXPECT_EQ(posix().sleep_us(usec), 0);
    const auto slept = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    EXPECT_GE(slept, usec);
    EXPECT_LT(slept, usec + 500000);
    EXPECT_GT(signal.received(), 0);
  }
}

// poll() watches a descriptor that select() cannot.
TEST(PosixSeam, PollWatchesDescriptorsBeyondFdSetsize) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int high = fcntl(fds[0], F_DUPFD_CLOEXEC, FD_SETSIZE + 10);
  ASSERT_GE(high, FD_SETSIZE) << "descriptor limit too low for the test";
  pollfd entry{high, POLLIN, 0};
  const timespec none{0, 0};
  EXPECT_EQ(posix().poll(&entry, 1, &none), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  const timespec limit{1, 0};
  EXPECT_EQ(posix().poll(&entry, 1, &limit), 1);
  EXPECT_EQ(entry.revents, POLLIN);
  close(high);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
