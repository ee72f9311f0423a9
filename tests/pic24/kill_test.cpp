// Processes killed in the middle of their work: a program killed with
// SIGKILL inside a transaction or a flashing run leaves the cross-process lock
// to the kernel, which releases it, and the next user's operation finds the
// device usable; a program killed while its open had exported the IRQ pin
// leaves the pin exported, and the next open uses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "flash_data_builder.h"
#include "lifecycle_fixture.h"

namespace {

using flashtest::Bytes;

const Bytes kImage = flashtest::join({flashtest::page_with_rows(0, 2), flashtest::end_record()});

class KillTest : public LifecycleTest {
 protected:
  void TearDown() override {
    board().set_frame_listener(nullptr);
    LifecycleTest::TearDown();
  }

  std::string image_file() {
    const std::string path = files_.path() + "/image.bin";
    FILE *file = fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(fwrite(kImage.data(), 1, kImage.size(), file), kImage.size());
    fclose(file);
    return path;
  }

  // Runs `work` in a child process that opens the device first, and kills
  // the child with SIGKILL as soon as it has written host-to-device frame
  // number `kill_at` of its work (0 is the first), before it reads a reply.
  void kill_during(size_t kill_at, const std::function<void()> &work) {
    static std::atomic<pid_t> victim{0};
    static std::atomic<long> frames_left{-1};
    frames_left = static_cast<long>(kill_at);
    victim = 0;
    board().set_frame_listener([](const sim::FrameRecord &record) {
      if (record.direction != sim::Direction::HostToDevice || victim.load() == 0) return;
      if (frames_left.fetch_sub(1) == 0) kill(victim.load(), SIGKILL);
    });
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      if (pic24_open() != PIC24_OK || read(go[0], &byte, 1) != 1) _exit(2);
      work();
      _exit(0);  // not reached when the kill comes in time
    }
    victim = child;
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ::close(go[0]);
    ::close(go[1]);
    board().set_frame_listener(nullptr);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "the child ended on its own";
  }

  test_support::TempDir files_{"pic24-kill"};
};

struct KillCase {
  const char *name;
  const char *what;
  size_t kill_at;   // host-to-device frame of the child's work
  bool flashing;    // the child flashes the image (else it sends keep-alives)
};

// Frames of a flashing run from the loader: 06, 02, then page record, row
// record, three row data frames, row record, three row data frames, end record.
const KillCase kKillCases[] = {
    {"InKeepAlive", "keep-alive request written, reply unread", 0, false},
    {"AfterStartOfFlashing", "start of flashing written", 1, true},
    {"InFirstRowData", "first frame of a row's data written", 4, true},
    {"InSecondRowData", "middle frame of the second row's data written", 8, true},
    {"AfterEndOfData", "end-of-data record written", 10, true},
};

class KilledInTheMiddle : public KillTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledInTheMiddle, NextUserGetsTheLockAndAWorkingLink) {
  const KillCase &c = GetParam();
  SCOPED_TRACE(c.what);
  const std::string path = image_file();
  board().clear_transcript();
  kill_during(c.kill_at, [&] {
    if (c.flashing) pic24_flash_file(path.c_str(), 0);
    else
      for (;;) pic24_keep_alive();
  });
  // The child died holding the lock and the pin it exported.
  EXPECT_TRUE(board().pin_exported(16));

  ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
  if (c.flashing) {
    EXPECT_EQ(pic24_try_flash_file(path.c_str(), 0), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(board().pic24_flashed_image(), kImage) << "the next run sent the whole image";
    EXPECT_EQ(pic24_enter_program_mode(), PIC24_OK) << pic24_last_error();
  } else {
    EXPECT_EQ(pic24_try_keep_alive(), PIC24_OK) << pic24_last_error();
  }
  EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(link_stats.nonrecoverable_errors.load(), 0u);
  EXPECT_EQ(pic24_close(), PIC24_OK);
  EXPECT_TRUE(board().pin_exported(16)) << "found exported, so left exported";
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledInTheMiddle, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase> &info) { return std::string(info.param.name); });

// A program killed between operations, with the pin exported by its open:
// the next open finds the pin, configures it and works; its close leaves the
// pin exported as it found it, and an open after that works as well.
TEST_F(KillTest, PinExportedByAKilledProgramServesTheNextOpen) {
  kill_during(0, [] {
    for (;;) pic24_keep_alive();
  });
  ASSERT_TRUE(board().pin_exported(16));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(board().pin_attribute(16, "direction"), "in");
    EXPECT_EQ(board().pin_attribute(16, "edge"), "both");
    unsigned mode = 0;
    EXPECT_EQ(pic24_get_run_mode(&mode), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(pic24_close(), PIC24_OK);
    EXPECT_TRUE(board().pin_exported(16));
  }
}

}  // namespace
