// The client seam as a platform: real descriptors, blocking poll with
// signals, sleeps, the system time, threads and fork.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board_fixture.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using test_support::open_descriptors;

// A handler that does nothing. With it installed, SIGUSR1 no longer ends the process but still
// interrupts a blocking wait, since sa_flags stays zero and SA_RESTART is not set.
void ignore_signal(int) {}

class sim_client : public SimBoard {
 protected:
  // Every test starts with the link open. ASSERT_NO_FATAL_FAILURE carries a fatal failure out of
  // open_link, so the test body never runs on a half-opened link.
  void SetUp() override {
    SimBoard::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_link());
  }
};

TEST_F(sim_client, SelectBlocksUntilAnEdgeFromAnotherDescriptor) {
  std::thread writer([&] {
    // The delay lets the main thread enter its wait first, so the wait can only end through this
    // descriptor's frame. The 25 ms floor below leaves some scheduling slack against the 30 ms.
    std::this_thread::sleep_for(milliseconds(30));
    const int spi = os().open("/dev/spidev0.2", O_RDWR | O_CLOEXEC, 0);
    const Bytes frame = from_hex(kKeepAlive);
    EXPECT_EQ(os().write(spi, frame.data(), frame.size()), 3);
    os().close(spi);
  });
  const auto start = Clock::now();
  // wait_edge takes microseconds, so 2000000 is a two-second ceiling. A result of 1 means the edge
  // came, and it must come well under the 1 s bound checked below.
  EXPECT_EQ(wait_edge(2000000), 1);
  const auto waited = Clock::now() - start;
  writer.join();
  EXPECT_GE(waited, milliseconds(25));
  EXPECT_LT(waited, milliseconds(1000));
  // The edge is cleared before the reply is clocked out through the fixture's own spi_, not
  // through the writer's descriptor, which is already closed.
  rearm();
  Bytes reply(3);
  ASSERT_EQ(os().read(spi_, reply.data(), 3), 3);
  EXPECT_EQ(hex(reply), kAck) << "replies are the device's, whichever descriptor asked";
}

TEST_F(sim_client, SelectTimesOutAndReturnsEintrOnASignal) {
  auto start = Clock::now();
  // With no traffic, a 50000 us wait returns 0, and only after the full 50 ms.
  EXPECT_EQ(wait_edge(50000), 0);
  EXPECT_GE(Clock::now() - start, milliseconds(50));

  struct sigaction action {};
  action.sa_handler = ignore_signal;
  struct sigaction previous {};
  // The previous action is kept so that it can be restored once the signal has been sent, leaving
  // later tests as they were.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // pthread_kill aims the signal at this thread, so it lands in this thread's wait and not in the
  // signaller.
  const pthread_t waiter = pthread_self();
  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    pthread_kill(waiter, SIGUSR1);
  });
  start = Clock::now();
  // The interrupted wait gives -1, and errno is checked at once, before later calls can change it.
  EXPECT_EQ(wait_edge(2000000), -1);
  EXPECT_EQ(errno, EINTR);
  const auto waited = Clock::now() - start;
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_LT(waited, milliseconds(1000));
  // The wait is armed again by the next poll.
  send(from_hex(kKeepAlive));
  EXPECT_EQ(receive(3), kAck);
}

TEST_F(sim_client, PollMixesBoardAndRealDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  // The pipe already holds a byte, so it is readable. value_ asks for the edge events that a sysfs
  // value file reports as POLLPRI with POLLERR.
  pollfd entries[2] = {{pipe_fds[0], POLLIN, 0}, {value_, POLLPRI | POLLERR, 0}};
  // A 100 ms limit, given as 0 s and 100000000 ns.
  const timespec limit{0, 100000000};
  // Before any frame only the pipe is ready, so poll counts one entry.
  EXPECT_EQ(os().poll(entries, 2, &limit), 1);
  EXPECT_EQ(entries[0].revents, POLLIN);
  EXPECT_EQ(entries[1].revents, 0);

  send(from_hex(kKeepAlive));
  entries[0].revents = entries[1].revents = 0;
  // The keep-alive's reply raises an edge, so both entries are now ready and poll counts two.
  EXPECT_EQ(os().poll(entries, 2, &limit), 2);
  EXPECT_EQ(entries[0].revents, POLLIN);
  EXPECT_EQ(entries[1].revents, POLLPRI | POLLERR);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(sim_client, DescriptorsAreRealOnes) {
  const int before = open_descriptors();
  const int kept = os().open("/dev/spidev0.2", O_RDWR, 0);
  const int closing = os().open("/dev/spidev0.2", O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(kept, 0);
  ASSERT_GE(closing, 0);
  // fcntl works on the returned numbers, which shows they are host descriptors and that O_CLOEXEC
  // reached only the second one.
  EXPECT_EQ(fcntl(kept, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(closing, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Each file is a connection and a description of its lock file (one per
  // open of a device node, as the kernel makes one description per open); the
  // server's end is in this process too.
  EXPECT_EQ(open_descriptors(), before + 6);
  // Zero-initialised l_start and l_len cover the whole file. F_SETLKW would block while another
  // holder had the lock, and here it succeeds.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(os().fcntl_lock(closing, F_SETLKW, &lock), 0) << strerror(errno);
  lock.l_type = F_UNLCK;
  ASSERT_EQ(os().fcntl_lock(closing, F_SETLK, &lock), 0);
  EXPECT_EQ(os().close(kept), 0);
  EXPECT_EQ(os().close(closing), 0);
  EXPECT_EQ(open_descriptors(), before) << "both ends of the connections and the lock file are closed";
  char byte;
  // kept is already closed, so the read fails with EBADF.
  EXPECT_EQ(os().read(kept, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(sim_client, SleepsAreScaledAndTheClockIsNeverSet) {
  auto start = Clock::now();
  // The fixture's default scale is 0, under which even a two-second sleep returns at once.
  EXPECT_EQ(os().sleep_us(2000000), 0);
  EXPECT_LT(Clock::now() - start, milliseconds(1000)) << "scale 0 skips sleeps";
  // At scale 0.01 the one-second sleep below lasts about 10 ms, hence the 10 ms floor and the 900
  // ms ceiling.
  sim::install_client(dir_, 0.01);
  start = Clock::now();
  EXPECT_EQ(os().sleep_us(1000000), 0);
  const auto slept = Clock::now() - start;
  EXPECT_GE(slept, milliseconds(10));
  EXPECT_LT(slept, milliseconds(900)) << "scaled, not the whole second";

  timeval requested{1234567890, 5};
  // The board records the request and reports success without setting the host clock. Its state
  // text pads the microseconds to six digits, so 5 shows as .000005.
  EXPECT_EQ(os().settimeofday(&requested), 0);
  const auto calls = board().settimeofday_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tv_sec, 1234567890);
  EXPECT_EQ(calls[0].tv_usec, 5);
  timeval now{};
  ASSERT_EQ(os().gettimeofday(&now), 0);
  EXPECT_GT(now.tv_sec, 1600000000) << "the host clock stays";
  EXPECT_NE(board().state_text().find("settimeofday 1234567890.000005\n"), std::string::npos);
}

TEST_F(sim_client, ThreadsShareTheSeam) {
  // Three threads open, read, close and stat through the seam while the main thread runs 50
  // exchanges, each of which must still return exactly one ack. done stops their loops.
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t)
    others.emplace_back([&] {
      while (!done) {
        const int fd = os().open("/dev/ovra_variant", O_RDONLY | O_CLOEXEC, 0);
        char text[3];
        EXPECT_EQ(os().read(fd, text, 3), 3);
        EXPECT_EQ(os().close(fd), 0);
        struct stat st;
        EXPECT_EQ(os().stat("/sys/class/gpio/pioA16", &st), 0);
      }
    });
  for (int i = 0; i < 50; ++i) ASSERT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck});
  done = true;
  for (auto &thread : others) thread.join();
}

TEST_F(sim_client, ForkedChildKeepsUsingTheInheritedDescriptors) {
  // The child uses the descriptors it inherited and leaves through _exit, reporting 0 only if both
  // replies match. The parent then checks that the link still answers.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As the daemon's grandchild: the descriptors of the parent, no new open.
    const std::vector<std::string> replies = exchange(kGetRunMode, {3, 3});
    _exit(replies == std::vector<std::string>{kAck, "01 BC 79"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck}) << "the child's exit left the connection open";
}

// The board's state shows what the UART sent, only the end of a long output.
TEST_F(sim_client, StateShowsTheEndOfALongUartOutput) {
  // Two bytes are short enough to be shown whole.
  board().update_pic24_functions([](sim::Pic24Functions &f) { f.uart_output.assign({'h', 'i'}); });
  EXPECT_NE(board().state_text().find("UART sent 2 bytes: \"hi\"; 0 received bytes wait for the host\n"),
            std::string::npos);
  // 1000 bytes ending in 'z': only the last 64 are shown, which are 63 'a' and then the 'z'.
  board().update_pic24_functions([](sim::Pic24Functions &f) {
    f.uart_output.assign(1000, 'a');
    f.uart_output.back() = 'z';
  });
  const std::string expected = "UART sent 1000 bytes, the last 64: \"" + std::string(63, 'a') + "z\";";
  EXPECT_NE(board().state_text().find(expected), std::string::npos) << board().state_text();
}


}  // namespace
}  // namespace simtest
