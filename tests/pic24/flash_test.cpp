// Flashing: the transfer on the wire, retries from the first record, the
// source closed on every path, and the firmware update of the supervised open.
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "firmware_images.h"
#include "flash_data_builder.h"
#include "flash_file_seam.h"
#include "lifecycle_fixture.h"
#include "other_process_holds.h"

using namespace flashtest;

namespace {

class FlashTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    board().clear_transcript();
  }

  // Writes the data to a file of this test; returns its path.
  std::string file(const Bytes &data) {
    const std::string path = files_.path() + "/image" + std::to_string(++files_made_) + ".bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    return path;
  }

  // The frames the host wrote after the first CMD_START_FLASH, as hex.
  std::vector<std::string> flash_frames() {
    const std::vector<std::string> all = sent();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == sealed("02")) return std::vector<std::string>(all.begin() + static_cast<long>(i), all.end());
    return {};
  }

  test_support::TempDir files_{"pic24-flash"};
  int files_made_ = 0;
};

// A page with two rows and an end-of-data record.
const Bytes kSmallImage = join({page_with_rows(0, 2), end_record()});

std::vector<std::string> frames_of(const Bytes &data) {
  // Records as 6-byte frames, row data as frames of 126, 126 and 4 data bytes.
  std::vector<std::string> frames;
  for (size_t at = 0; at < data.size();) {
    const bool row = data[at + 3] == 0x40;
    auto frame = [&](size_t from, size_t n) {
      Bytes bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + n));
      bytes.resize(n + 2);
      pic24::frame_seal(bytes.data(), bytes.size());
      frames.push_back(test_support::hex(bytes));
    };
    frame(at, 4);
    at += 4;
    if (row) {
      frame(at, 126);
      frame(at + 126, 126);
      frame(at + 252, 4);
      at += 256;
    }
  }
  return frames;
}

}  // namespace

TEST_F(FlashTest, TransferOnTheWire) {
  const std::string path = file(kSmallImage);
  ASSERT_EQ(pic24_flash_file(path.c_str(), 0), PIC24_OK) << pic24_last_error();
  // The board starts in its loader: a run-mode query, no reset.
  const std::vector<std::string> all = sent();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], sealed("06"));
  std::vector<std::string> expected{sealed("02")};
  for (const std::string &frame : frames_of(kSmallImage)) expected.push_back(frame);
  EXPECT_EQ(flash_frames(), expected);
  EXPECT_EQ(board().pic24_flashed_image(), kSmallImage);
  EXPECT_EQ(board().pic24_run_mode(), 1u) << "the device stays in its loader";
  ASSERT_FALSE(sleeps_.empty());
  EXPECT_EQ(sleeps_.back(), 10000) << "the pause after the last unit";
}

TEST_F(FlashTest, StatusTimeoutsByUnitType) {
  EXPECT_EQ(flash_unit_timeout_us(0x80), 50000);
  EXPECT_EQ(flash_unit_timeout_us(0x40), 10000);
  EXPECT_EQ(flash_unit_timeout_us(0x10), 130000);
  EXPECT_EQ(flash_unit_timeout_us(0x00), 50000);
  EXPECT_EQ(flash_unit_timeout_us(0xFF), 50000);
}

TEST_F(FlashTest, DeviceInProgramModeIsResetFirstAndStartedAfterwards) {
  ASSERT_EQ(pic24_enter_program_mode(), PIC24_OK);
  board().clear_transcript();
  const std::string path = file(kSmallImage);
  ASSERT_EQ(pic24_flash_file_and_start(path.c_str(), 0), PIC24_OK) << pic24_last_error();
  const std::vector<std::string> all = sent();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
            (std::vector<std::string>{sealed("06"), sealed("00"), sealed("06"), sealed("02")}));
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{sealed("01"), sealed("06")}));
  EXPECT_EQ(board().pic24_run_mode(), 2u);
}

TEST_F(FlashTest, LinkFailureInTheMiddleIsRetriedFromTheFirstRecord) {
  const std::string path = file(kSmallImage);
  board().fail_pic24_flash_frame(5, 0x80, 1);  // the second row's record
  ASSERT_EQ(pic24_flash_file(path.c_str(), 0), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(count_sent(CMD_START_FLASH), 2u);
  const std::vector<std::string> frames = flash_frames();
  const std::vector<std::string> units = frames_of(kSmallImage);
  // First run: START_FLASH and six units, the sixth refused; then the run-mode
  // query and the whole data again.
  ASSERT_EQ(frames.size(), 1 + 6 + 2 + units.size());
  EXPECT_EQ(frames[7], sealed("06"));
  EXPECT_EQ(frames[8], sealed("02"));
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 9, frames.end()), units);
  EXPECT_EQ(board().pic24_flashed_image(), kSmallImage);
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 0u);
}

TEST_F(FlashTest, SourceClosedOnEveryPath) {
  const std::string good = file(kSmallImage);
  const std::string bad = file(join({row(0), end_record()}));
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    std::string path;
    pic24_status status;
    const char *text;
  };
  const Case cases[] = {
      {"flashed", nullptr, good, PIC24_OK, nullptr},
      {"check fails", nullptr, bad, PIC24_ERR_FLASH_DATA, "Invalid flash data"},
      {"the file cannot be opened", [&](sim::Board &b) { b.fail(sim::Call::Open, good, EACCES, 1); }, good,
       PIC24_ERR_FLASH_FILE, nullptr},
      {"the loader refuses the data", [](sim::Board &b) { b.fail_pic24_flash_frame(2, 0x88, 1); }, good,
       PIC24_ERR_PROGRAM_INVALID, "PIC24 reports errors in program to flash"},
      {"five link failures", [](sim::Board &b) { b.fail_pic24_flash_frame(2, 0x80, 5); }, good, PIC24_ERR_COMM,
       "PIC24 reports communication error"},
  };
  // The board's client opens its lock file with the first lock.
  ASSERT_EQ(pic24_keep_alive(), PIC24_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare(board());
    const uint32_t nonrecoverable = stat(link_stats.nonrecoverable_errors);
    const int before = test_support::open_descriptors();
    EXPECT_EQ(pic24_flash_file(c.path.c_str(), 0), c.status);
    if (c.text) {
      EXPECT_STREQ(pic24_last_error(), c.text);
    }
    EXPECT_EQ(test_support::open_descriptors(), before);
    EXPECT_EQ(stat(link_stats.nonrecoverable_errors) - nonrecoverable, c.status == PIC24_ERR_COMM ? 1u : 0u);
  }
}

// The file is read once, at the check: a file written over afterwards (as cp
// does) puts none of its unchecked records on the wire, in the first attempt
// or in the retry after a link failure.
TEST_F(FlashTest, FileChangedAfterTheCheckIsNotSent) {
  const std::string path = file(kSmallImage);
  const Bytes unchecked = join({page(0xA000), row(0xA000), end_record()});  // above the loader
  ASSERT_EQ(pic24_keep_alive(), PIC24_OK);
  board().clear_transcript();
  {
    flash_seam::Installed seam(path);
    seam->rewrite = unchecked;
    board().fail_pic24_flash_frame(2, 0x80, 1);  // the first attempt fails half-way
    EXPECT_EQ(pic24_flash_file(path.c_str(), 0), PIC24_OK) << pic24_last_error();
    EXPECT_TRUE(seam->rewritten) << "the file was written over after the check";
    EXPECT_EQ(seam->opens, 1);
  }
  EXPECT_EQ(count_sent(CMD_START_FLASH), 2u);
  EXPECT_EQ(board().pic24_flashed_image(), kSmallImage);
  for (const std::string &frame : sent()) {
    EXPECT_NE(frame, sealed("00 A0 00 80")) << "unchecked page record";
  }
}

namespace {

void *flash_and_stop(void *path) {
  pic24_flash_file(static_cast<const char *>(path), 0);
  pthread_testcancel();
  return nullptr;
}

}  // namespace

// A thread cancelled while it reads the flash file, or while it waits for
// another process to let go of the device, ends at the first cancellation
// point after the operation, with the file's descriptor closed and no lock
// held.
TEST_F(FlashTest, CancelledFlashLeavesNoDescriptorOrLock) {
  const std::string path = file(kSmallImage);
  ASSERT_EQ(pic24_keep_alive(), PIC24_OK);  // the board's client opens its lock file with the first lock
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "waiting for another process" : "reading the file");
    const unsigned runs = board().pic24_flash_runs();
    // Counted before the other process starts: its own description of the
    // device is a connection to the board served in this process.
    const int before = test_support::open_descriptors();
    std::unique_ptr<test_support::OtherProcessHolds> other;
    if (other_process) {
      other = std::make_unique<test_support::OtherProcessHolds>([] { return lock_device(true) == PIC24_OK; },
                                                                unlock_device);
      ASSERT_TRUE(other->holding());
    }
    void *result = nullptr;
    {
      flash_seam::Installed seam(path);
      seam->hold_read = !other_process;
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, flash_and_stop, const_cast<char *>(path.c_str())), 0);
      ASSERT_TRUE(flash_seam::wait_for(other_process ? seam->lock_waited : seam->read_entered));
      ASSERT_EQ(pthread_cancel(thread), 0);
      seam->released = true;
      if (other) {
        EXPECT_TRUE(other->release());
      }
      ASSERT_EQ(pthread_join(thread, &result), 0);
    }
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(board().pic24_flash_runs() - runs, 1u) << "the operation ran to its end";
    other.reset();
    EXPECT_TRUE(test_support::descriptors_return_to(before)) << "descriptor left open";
    EXPECT_EQ(pic24_try_keep_alive(), PIC24_OK) << "no lock left held";
  }
}

TEST_F(FlashTest, CheckRunsBeforeAnyLockAndTraffic) {
  pic24_close();
  board().clear_transcript();
  const std::string too_long = file(join({page(40960 - 0x300), end_record()}));
  EXPECT_EQ(pic24_try_flash_file(too_long.c_str(), 0), PIC24_ERR_PROGRAM_TOO_LONG);
  EXPECT_STREQ(pic24_last_error(), "Can't flash, program would overwrite firmware loader");
  EXPECT_EQ(pic24_flash_file("/nonexistent/image.bin", 0), PIC24_ERR_FLASH_FILE);
  EXPECT_STREQ(pic24_last_error(), "Can't open file to flash '/nonexistent/image.bin' for reading");
  // A good file on a closed device fails at the lock.
  EXPECT_EQ(pic24_flash_file(too_long.c_str(), 1), PIC24_ERR_FILE_LOCK);
  EXPECT_TRUE(sent().empty());

  // Waived, the data goes out; the loader itself refuses to overwrite itself.
  ASSERT_EQ(pic24_open(), PIC24_OK);
  EXPECT_EQ(pic24_flash_file(too_long.c_str(), 1), PIC24_ERR_PROGRAM_TOO_LONG);
  EXPECT_STREQ(pic24_last_error(), "PIC24 reports program to flash too long");
  EXPECT_EQ(count_sent(CMD_START_FLASH), 1u);
}

TEST_F(FlashTest, EndOfDataInTheMiddleIsSentWithTheRest) {
  const Bytes data = join({page(0), end_record(), page_with_rows(0x400, 1), end_record()});
  ASSERT_EQ(pic24_flash_file(file(data).c_str(), 0), PIC24_OK) << pic24_last_error();
  const std::vector<std::string> all = sent();
  EXPECT_EQ(std::count(all.begin(), all.end(), sealed("00 00 00 10")), 2) << "both end-of-data records";
  EXPECT_EQ(board().pic24_flashed_image(), data);
}

TEST_F(FlashTest, FirmwareUpdateRules) {
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    int qrv;
    bool flashes;
  };
  const Case cases[] = {
      {"same version", [](sim::Board &b) { b.set_pic24_firmware_version(0x00030704); }, 0, false},
      {"newer version", [](sim::Board &b) { b.set_pic24_firmware_version(0x00030705); }, 0, true},
      {"older QRV version", [](sim::Board &b) { b.set_pic24_firmware_version(0x00000900); }, 1, true},
      {"version query fails",
       [](sim::Board &b) {
         b.set_pic24_firmware_version(0x00030704);
         b.reply_status(CMD_GET_VERSION, 0x83, 1);
       },
       0, true},
      {"no program", [](sim::Board &b) { b.set_pic24_has_program(false); }, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(board());
    const unsigned runs = board().pic24_flash_runs();
    std::atomic<uint32_t> version{0xFFFFFFFF};
    ASSERT_EQ(lock_device(true), PIC24_OK);
    const pic24_status status = firmware_update_if_needed(c.qrv, &version);
    unlock_device();
    ASSERT_EQ(status, PIC24_OK) << pic24_last_error();
    EXPECT_EQ(board().pic24_flash_runs() - runs, c.flashes ? 1u : 0u);
    const FirmwareImage &image = c.qrv ? firmware_image_qrv : firmware_image_standard;
    if (c.flashes) {
      EXPECT_EQ(version.load(), image.version);
      EXPECT_EQ(board().pic24_flashed_image(), Bytes(image.data, image.data + image.size));
      EXPECT_EQ(board().pic24_firmware_version(), image.version) << "the device runs the flashed image";
    } else {
      EXPECT_EQ(version.load(), 0xFFFFFFFFu) << "not written";
    }
  }
}

TEST_F(FlashTest, FirmwareUpdateFailureTexts) {
  board().fail_pic24_flash_frame(0, 0x87, 1);
  board().set_pic24_firmware_version(0x00030705);
  std::atomic<uint32_t> version{0};
  ASSERT_EQ(lock_device(true), PIC24_OK);
  EXPECT_EQ(firmware_update_if_needed(0, &version), PIC24_ERR_PROGRAM_TOO_LONG);
  unlock_device();
  EXPECT_STREQ(pic24_last_error(), "failed to flash PIC24 firmware - PIC24 reports program to flash too long");
  EXPECT_EQ(version.load(), 0x00030704u) << "stored also when programming failed";

  board().reply_status(CMD_RUN_PROGRAM, 0x83, 1);
  ASSERT_EQ(lock_device(true), PIC24_OK);
  EXPECT_EQ(firmware_update_if_needed(0, &version), PIC24_ERR_INVALID_ARG);
  unlock_device();
  EXPECT_STREQ(pic24_last_error(), "PIC24 can't be switched to run mode - PIC24 reports invalid argument");
}
