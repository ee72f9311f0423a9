// Start-up handshake of the firmware-checking open: frame order, failures,
// and the clock take-over through the seam.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lifecycle_fixture.h"

namespace {

class HandshakeTest : public LifecycleTest {
 protected:
  pic24_status open_with_handshake() {
    int variant = 0;
    return pic24_open_link(&loader_version, &firmware_version, &variant);
  }
};

constexpr time_t kThreshold = 978285600;  // 2000-12-31 18:00:00 UTC

}  // namespace

TEST_F(HandshakeTest, FrameOrderAndVersions) {
  system_time_.tv_sec = 1700000000;  // not 1970: the RTC is not read
  ASSERT_EQ(open_with_handshake(), PIC24_OK) << pic24_last_error();
  const std::string reset = sealed("00"), mode = sealed("06"), version = sealed("08"), start = sealed("01");
  EXPECT_EQ(sent(), (std::vector<std::string>{reset, mode, version, start, mode, version}));
  EXPECT_EQ(loader_version.load(), 0x00010203u);
  EXPECT_EQ(firmware_version.load(), 0x00020001u);
  EXPECT_STREQ(pic24_version_text(), "V2.0.1 (Loader: V1.2.3)");
  EXPECT_EQ(board().pic24_run_mode(), 2u) << "no program is left in the loader";
  EXPECT_TRUE(board().settimeofday_calls().empty());
}

TEST_F(HandshakeTest, ClockTakenOverOnlyIn1970AboveTheThreshold) {
  struct Case {
    const char *what;
    time_t system;
    std::array<uint8_t, 7> rtc;
    bool asked;
    time_t set;  // 0: not set
  };
  const Case cases[] = {
      {"1970, device after the threshold", 86400, {24, 2, 29, 13, 5, 59, 4}, true, 1709211959},
      {"1970, device at the threshold", 3600, {0, 12, 31, 18, 0, 0, 0}, true, 0},
      {"1970, one second later", 3600, {0, 12, 31, 18, 0, 1, 0}, true, kThreshold + 1},
      {"1971", 31536000, {24, 2, 29, 13, 5, 59, 4}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    system_time_.tv_sec = c.system;
    board().set_pic24_rtc(c.rtc);
    const size_t calls_before = board().settimeofday_calls().size();
    board().clear_transcript();
    ASSERT_EQ(open_with_handshake(), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(count_sent(CMD_GET_RTC_TIME), c.asked ? 1u : 0u);
    const std::vector<timeval> calls = board().settimeofday_calls();
    ASSERT_EQ(calls.size(), calls_before + (c.set ? 1 : 0));
    if (c.set) {
      EXPECT_EQ(calls.back().tv_sec, c.set);
      EXPECT_EQ(calls.back().tv_usec, 0);
    }
    pic24_close();
  }
}

// The library writes the RTC in UTC, so the take-over reads it as UTC whatever
// the local time zone, and takes over only a reading whose fields are in range.
TEST_F(HandshakeTest, ClockTakenOverAsUtcFromAValidReadingOnly) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const char *what;
    std::array<uint8_t, 7> rtc;
    time_t set;  // 0: not set
  };
  const Case cases[] = {
      {"winter", {24, 2, 29, 13, 5, 59, 4}, 1709211959},
      {"summer", {24, 7, 1, 12, 0, 0, 1}, 1719835200},
      {"last second of 2099", {99, 12, 31, 23, 59, 59, 4}, 4102444799},
      {"year byte 255, month 14, day 0", {255, 14, 0, 0, 0, 0, 0}, 0},
      {"year byte 100", {100, 1, 1, 0, 0, 0, 0}, 0},
      {"month 0", {24, 0, 10, 0, 0, 0, 0}, 0},
      {"month 13", {24, 13, 1, 0, 0, 0, 0}, 0},
      {"day 0", {24, 3, 0, 0, 0, 0, 0}, 0},
      {"29 February 2023", {23, 2, 29, 0, 0, 0, 0}, 0},
      {"31 April", {24, 4, 31, 0, 0, 0, 0}, 0},
      {"hour 24", {24, 3, 1, 24, 0, 0, 0}, 0},
      {"minute 60", {24, 3, 1, 0, 60, 0, 0}, 0},
      {"second 60", {24, 3, 1, 0, 0, 60, 0}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    system_time_.tv_sec = 86400;
    board().set_pic24_rtc(c.rtc);
    const size_t calls_before = board().settimeofday_calls().size();
    ASSERT_EQ(open_with_handshake(), PIC24_OK) << pic24_last_error();
    const std::vector<timeval> calls = board().settimeofday_calls();
    ASSERT_EQ(calls.size(), calls_before + (c.set ? 1 : 0));
    if (c.set) {
      EXPECT_EQ(calls.back().tv_sec, c.set);
    }
    pic24_close();
  }
}

// Without the right to set the clock (a member of the device group, not
// root), settimeofday fails with EPERM: the open succeeds all the same, the
// clock is left alone and the error text says why.
TEST_F(HandshakeTest, ClockThatMayNotBeSetLeavesTheOpenSuccessful) {
  board().set_caller(sim::Caller::GroupMember);
  system_time_.tv_sec = 86400;
  board().set_pic24_rtc({24, 2, 29, 13, 5, 59, 4});
  ASSERT_EQ(open_with_handshake(), PIC24_OK) << pic24_last_error();
  EXPECT_TRUE(pic24_is_open());
  EXPECT_EQ(count_sent(CMD_GET_RTC_TIME), 1u);
  EXPECT_TRUE(board().settimeofday_calls().empty());
  EXPECT_STREQ(pic24_last_error(),
               "system clock not set from the PIC24 clock: settimeofday() failed (Operation not permitted)");
  EXPECT_EQ(board().pic24_run_mode(), 2u);
  pic24_close();
  // As root the same open sets the clock and leaves no text.
  board().set_caller(sim::Caller::Root);
  ASSERT_EQ(open_with_handshake(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().settimeofday_calls().size(), 1u);
  EXPECT_STREQ(pic24_last_error(), "");
}

TEST_F(HandshakeTest, FailedClockReadEndsTheOpen) {
  system_time_.tv_sec = 0;
  board().reply_status(CMD_GET_RTC_TIME, 0x83, 1);
  EXPECT_EQ(open_with_handshake(), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "failed to obtain PIC24 real clock time - PIC24 reports invalid argument");
  EXPECT_FALSE(pic24_is_open());
}

TEST_F(HandshakeTest, VersionQueryFailingFiveTimesClosesTheDevice) {
  board().reply_status(CMD_GET_VERSION, 0x80, 5);
  EXPECT_EQ(open_with_handshake(), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "failed to obtain PIC24 bootloader version - PIC24 reports communication error");
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 1u);
  EXPECT_EQ(count_sent(CMD_GET_VERSION), 5u);
  EXPECT_EQ(count_sent(CMD_RUN_PROGRAM), 0u);
  EXPECT_FALSE(pic24_is_open());
}

TEST_F(HandshakeTest, NoProgramLeavesTheDeviceOpenInTheLoader) {
  board().set_pic24_has_program(false);
  EXPECT_EQ(open_with_handshake(), PIC24_ERR_NO_PROGRAM);
  EXPECT_STREQ(pic24_last_error(), "PIC24 reports no program to start available");
  EXPECT_TRUE(pic24_is_open());
  EXPECT_EQ(board().pic24_run_mode(), 1u);
  unsigned mode = 0;
  EXPECT_EQ(pic24_get_run_mode(&mode), PIC24_OK);
}

TEST_F(HandshakeTest, PlainOpenHasNoHandshake) {
  ASSERT_EQ(pic24_open(), PIC24_OK);
  EXPECT_TRUE(sent().empty());
}

// The handshake resets and restarts the device: while another process holds
// the device, the open waits for it and sends nothing (another process's
// request would otherwise meet a device in its loader, and the two processes'
// frames would interleave on the wire).
TEST_F(HandshakeTest, WaitsWhileAnotherProcessHoldsTheDevice) {
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    const bool held = pic24_open() == PIC24_OK && lock_device(true) == PIC24_OK;
    if (write(locked[1], held ? "y" : "n", 1) != 1 || read(release[0], &byte, 1) != 1) _exit(2);
    if (held) unlock_device();
    _exit(held ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  std::atomic<pic24_status> status{PIC24_ERR_FAILED};
  std::atomic<bool> done{false};
  std::thread opener([&] {
    status = open_with_handshake();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the open went on while the other process held the device";
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(write(release[1], "x", 1), 1);
  opener.join();
  EXPECT_EQ(status.load(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent().size(), 6u) << "reset, mode, version, start, mode, version";
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}
