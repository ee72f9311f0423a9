// The six exit checks and their common body.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "othread_test_support.h"
#include "periodic_signal.h"

using namespace othread_test;
using Messages = std::vector<std::string>;

namespace {

// Pipe owns a close-on-exec pipe whose two ends the tests close separately to produce data,
// hang-up or error states. Each end is reset to -1 after closing, so the destructor never closes
// the same number twice, even after close_read or close_write was already called.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe2(fd, O_CLOEXEC)); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void close_write() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
};

}  // namespace

// The first check runs before any stop request, so it must return 0. The loop then checks every 1
// ms until othread_stop changes the result to -1, and nothing may be printed on the way.
TEST(othread_check, ReturnsZeroUntilStopThenMinusOne) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Event first_done;
  std::atomic<int> first{99}, last{99};
  std::function<void()> body = [&] {
    first = othread_check();
    first_done.set();
    int r;
    while ((r = othread_check()) == 0) usleep(1000);
    last = r;
  };
  StderrCapture capture;
  // body is passed by address, so it must stay in scope until othread_stop below has ended and
  // reaped the thread.
  ASSERT_EQ(0, othread_start(&info, "checker", call_body, &body));
  // Waiting here ensures the first check ran before the stop request; otherwise first could
  // already read -1.
  ASSERT_TRUE(first_done.wait());
  othread_stop(&info, 1000);
  EXPECT_EQ(0, first);
  EXPECT_EQ(-1, last);
  EXPECT_EQ("", capture.finish());
}

// Both read forms return 1 for readiness. One case is plain data, and the other is a hang-up with
// no data, caused by closing the only write end.
TEST(othread_check, ReadReturnsOneForDataAndForWriterHangUp) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Pipe data, hangup;
  Event waiting;
  std::atomic<int> on_data{99}, on_hangup{99};
  std::function<void()> body = [&] {
    waiting.set();
    on_data = othread_check_read(data.fd[0]);
    on_hangup = othread_check_read_wait(hangup.fd[0], 5000);
  };
  StderrCapture capture;
  ASSERT_EQ(0, othread_start(&info, "reader", call_body, &body));
  ASSERT_TRUE(waiting.wait());
  // The 20 ms pause lets the thread block inside othread_check_read before data arrives, so the
  // test covers a wake-up rather than a descriptor that was already ready.
  usleep(20000);
  ASSERT_EQ(1, write(data.fd[1], "x", 1));
  hangup.close_write();  // no data, only the hang-up
  // The body ends by itself after its two checks. wait_dead waits for that end, and is_alive
  // returning 0 then reaps the record.
  ASSERT_TRUE(wait_dead(info));
  EXPECT_EQ(0, othread_is_alive(&info));
  EXPECT_EQ(1, on_data);
  EXPECT_EQ(1, on_hangup);
  EXPECT_EQ("", capture.finish());
}

// Readiness and hang-up reported together fit neither accepted case, so the wait form returns -2
// and logs one line naming the thread.
TEST(othread_check, ReadWithDataAndHangUpTogetherIsUnexpected) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Pipe pipe;
  ASSERT_EQ(1, write(pipe.fd[1], "x", 1));
  pipe.close_write();  // POLLIN | POLLHUP
  std::atomic<int> result{99};
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "both", [&] { result = othread_check_read_wait(pipe.fd[0], 1000); }));
  EXPECT_EQ(-2, result);
  EXPECT_EQ(Messages{"(*E) - othread_check_read_wait('both'): unexpected result from poll()\n"},
            messages(capture.finish()));
}

// The open pipe's empty buffer makes both write forms return 1 at once. A pipe with no reader
// reports writable together with an error, which the wait form answers with -2 and one message.
TEST(othread_check, WriteReadyAndWriteToClosedReader) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Pipe open_pipe, broken;
  broken.close_read();  // POLLOUT | POLLERR
  std::vector<int> got;
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "writer", [&] {
    got.push_back(othread_check_write(open_pipe.fd[1]));
    got.push_back(othread_check_write_wait(open_pipe.fd[1], 100));
    got.push_back(othread_check_write_wait(broken.fd[1], 100));
  }));
  EXPECT_EQ((std::vector<int>{1, 1, -2}), got);
  EXPECT_EQ(Messages{"(*E) - othread_check_write_wait('writer'): unexpected result from poll()\n"},
            messages(capture.finish()));
}

// With no stop and nothing to read, both wait forms return 0 once their 50 ms time-out passes. The
// 1000 ms upper bound catches a wait that runs far past its time-out.
TEST(othread_check, WaitFormsTimeOut) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Pipe pipe;
  std::vector<int> got;
  std::vector<double> took;
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "timer", [&] {
    for (int which = 0; which < 2; ++which) {
      const double start = now_ms();
      got.push_back(which == 0 ? othread_check_wait(50) : othread_check_read_wait(pipe.fd[0], 50));
      took.push_back(now_ms() - start);
    }
  }));
  EXPECT_EQ((std::vector<int>{0, 0}), got);
  for (double ms : took) {
    EXPECT_GE(ms, 45.0);
    EXPECT_LT(ms, 1000.0);
  }
  EXPECT_EQ("", capture.finish());
}

// A signal every 5 ms restarts the wait, which still ends at its time-out.
TEST(othread_check, WaitKeepsItsDeadlineUnderPeriodicSignals) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Pipe pipe;
  std::vector<int> got;
  std::vector<double> took;
  std::vector<long> signals;  // taken during each wait
  StderrCapture capture;
  // run_in_thread runs the body in a library thread on the given record, because the checks only
  // work inside one.
  ASSERT_TRUE(run_in_thread(info, "signalled", [&] {
    test_support::PeriodicSignal signal(std::chrono::milliseconds(5), std::chrono::milliseconds(3000));
    for (int which = 0; which < 2; ++which) {
      // received() is read before and after each wait, so signals counts only those taken during
      // that wait.
      const long before = signal.received();
      const double start = now_ms();
      got.push_back(which == 0 ? othread_check_wait(300) : othread_check_read_wait(pipe.fd[0], 300));
      took.push_back(now_ms() - start);
      signals.push_back(signal.received() - before);
    }
  }));
  EXPECT_EQ((std::vector<int>{0, 0}), got);
  // However few a busy machine lets through, each wait was interrupted.
  for (long n : signals) EXPECT_GT(n, 0);
  for (double ms : took) {
    // A wait that restarted with its full 300 ms after every 5 ms signal would never end. Ending
    // between 295 and 1500 ms shows that only the remaining time is carried into each restart.
    EXPECT_GE(ms, 295.0);
    EXPECT_LT(ms, 1500.0);
  }
  EXPECT_EQ("", capture.finish());
}

// A negative descriptor makes the non-waiting forms fail at once with -1 and a message. The wait
// forms return 0 after their full 50 ms, like a plain wait, and print nothing.
TEST(othread_check, NegativeDescriptor) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  std::vector<int> got;
  std::vector<double> took;
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "negative", [&] {
    got.push_back(othread_check_read(-1));
    got.push_back(othread_check_write(-1));
    for (int which = 0; which < 2; ++which) {
      const double start = now_ms();
      got.push_back(which == 0 ? othread_check_read_wait(-1, 50) : othread_check_write_wait(-1, 50));
      took.push_back(now_ms() - start);
    }
  }));
  EXPECT_EQ((std::vector<int>{-1, -1, 0, 0}), got);
  for (double ms : took) EXPECT_GE(ms, 45.0);
  EXPECT_EQ((Messages{
                "(*E) - othread_check_read('negative'): invald negative file descriptor\n",
                "(*E) - othread_check_write('negative'): invald negative file descriptor\n",
            }),
            messages(capture.finish()));
}

// The byte is never read, so the descriptor stays readable and every check returns 1 until the
// stop. The final -1 shows that the exit request wins when both are ready at once.
TEST(othread_check, ExitRequestTakesPrecedenceOverReadyDescriptor) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Pipe pipe;
  ASSERT_EQ(1, write(pipe.fd[1], "x", 1));  // stays unread: always ready
  Event ready_seen;
  std::atomic<int> last{99};
  std::function<void()> body = [&] {
    int r;
    while ((r = othread_check_read_wait(pipe.fd[0], 1000)) == 1) {
      ready_seen.set();
      usleep(1000);
    }
    last = r;
  };
  ASSERT_EQ(0, othread_start(&info, "precedence", call_body, &body));
  ASSERT_TRUE(ready_seen.wait());
  othread_stop(&info, 1000);
  EXPECT_EQ(-1, last);
}

// Three forms block without a usable time-out: a read with none, a wait of -1 and a read wait of
// -5. Each must return -1 within 1000 ms of othread_stop, although stop allows 2000 ms, so none of
// them needed cancellation. One static record serves all three rounds because stop leaves it idle.
TEST(othread_check, BlockingChecksReturnAtOnceOnStop) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Pipe pipe;
  for (int which = 0; which < 3; ++which) {
    Event entering;
    std::atomic<int> result{99};
    std::function<void()> body = [&] {
      entering.set();
      switch (which) {
        case 0: result = othread_check_read(pipe.fd[0]); break;
        case 1: result = othread_check_wait(-1); break;
        default: result = othread_check_read_wait(pipe.fd[0], -5); break;
      }
    };
    ASSERT_EQ(0, othread_start(&info, "blocked", call_body, &body));
    ASSERT_TRUE(entering.wait());
    // The 20 ms sleep lets the thread reach its blocking poll before the stop request.
    usleep(20000);
    const double start = now_ms();
    othread_stop(&info, 2000);
    EXPECT_LT(now_ms() - start, 1000.0);
    EXPECT_EQ(-1, result) << which;
  }
}

// Outside a library thread every check returns -2. Each logs its own name with no thread name in
// quotes, since there is none.
TEST(othread_check, FromMainThreadIsAnError) {
  StderrCapture capture;
  EXPECT_EQ(-2, othread_check());
  EXPECT_EQ(-2, othread_check_wait(10));
  EXPECT_EQ(-2, othread_check_read(0));
  EXPECT_EQ(-2, othread_check_read_wait(0, 10));
  EXPECT_EQ(-2, othread_check_write(1));
  EXPECT_EQ(-2, othread_check_write_wait(1, 10));
  EXPECT_EQ((Messages{
                "(*E) - othread_check(): not called from within thread\n",
                "(*E) - othread_check_wait(): not called from within thread\n",
                "(*E) - othread_check_read(): not called from within thread\n",
                "(*E) - othread_check_read_wait(): not called from within thread\n",
                "(*E) - othread_check_write(): not called from within thread\n",
                "(*E) - othread_check_write_wait(): not called from within thread\n",
            }),
            messages(capture.finish()));
}

TEST(othread_check, PollFailureIsReported) {
  static othread_info info = OTHREAD_INFO_INITIALIZER;
  Pipe pipe;
  std::atomic<int> result{99};
  // tzset runs before the limit is lowered, so the time zone for the message's local-time stamp is
  // already loaded.
  tzset();
  StderrCapture capture;
  ASSERT_TRUE(run_in_thread(info, "pollfail", [&] {
    // poll() refuses more entries than RLIMIT_NOFILE allows.
    struct rlimit saved, tight;
    getrlimit(RLIMIT_NOFILE, &saved);
    tight = saved;
    // The check polls two entries, the exit pipe and the given descriptor, so a limit of 1 makes
    // poll fail with EINVAL.
    tight.rlim_cur = 1;
    setrlimit(RLIMIT_NOFILE, &tight);
    result = othread_check_read_wait(pipe.fd[0], 10);
    // The limit is restored inside the thread before it ends, so later tests run with the saved
    // limit.
    setrlimit(RLIMIT_NOFILE, &saved);
  }));
  EXPECT_EQ(-2, result);
  EXPECT_EQ(Messages{"(*E) - othread_check_read_wait('pollfail'): poll() failed (" + std::string(strerror(EINVAL)) +
                     ")\n"},
            messages(capture.finish()));
}
