// Firmware, supervised open and reset watcher of the KX_PIC24: the built-in
// image against the device's version, flashing files, and restarts reported
// through the callback.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "firmware_images.h"
#include "flash_data_builder.h"
#include "flash_file_seam.h"
#include "kx_fixture.h"
#include "other_process_holds.h"
#include "othread/othread.h"
#include "reset_watch.h"
#include "slow_callback.h"

using namespace kx;
using namespace std::chrono_literals;

namespace {

// Arguments the reset callback was called with.
std::mutex calls_mutex;
std::vector<int32_t> calls;
void record_call(int32_t info) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  calls.push_back(info);
}
std::vector<int32_t> recorded() {
  std::lock_guard<std::mutex> lock(calls_mutex);
  return calls;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 3000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

int watcher_threads() { return kx_reset_watcher_alive() ? 1 : 0; }

}  // namespace

class KxSuperviseTest : public KxBoardTest {
 protected:
  void SetUp() override {
    KxBoardTest::SetUp();
    kx_reset_watcher_interval_ms = 2;
    std::lock_guard<std::mutex> lock(calls_mutex);
    calls.clear();
  }
  void TearDown() override {
    KxBoardTest::TearDown();
    kx_reset_watcher_interval_ms = 2000;
  }
  // Host-to-device frames that begin with the opcode and are `size` bytes long.
  size_t count_sent(uint8_t opcode, size_t size = 3) {
    size_t n = 0;
    for (const auto &record : board().transcript())
      if (record.direction == sim::Direction::HostToDevice && record.bytes.size() == size && record.bytes[0] == opcode)
        ++n;
    return n;
  }
  std::string write_file(const simtest::Bytes &bytes) {
    const std::string path = temp_.path() + "/firmware.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

class KxVersionTest : public KxSuperviseTest {
 protected:
  sim::BoardConfig config() override {
    sim::BoardConfig c;
    c.kx_firmware_version = version_;
    return c;
  }
  uint32_t version_ = 0x00000800;
};

TEST_F(KxVersionTest, BuiltInVersionIsNotFlashed) {
  ASSERT_EQ(kx_pic24_open_supervised(1), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(board().kx_flash_runs(), 0u);
  EXPECT_EQ(count_sent(CMD_START_FLASH), 0u);
  EXPECT_STREQ(kx_pic24_version(), "V0.8.0 (Loader: V0.1.2)");
  EXPECT_EQ(board().kx_run_mode(), 2u);
  EXPECT_TRUE(eventually([] { return watcher_threads() == 1; }));
  ASSERT_EQ(kx_pic24_open_supervised(1), PIC24_OK);
  EXPECT_EQ(watcher_threads(), 1) << "a second open starts no second watcher";
  kx_pic24_close();
  EXPECT_EQ(watcher_threads(), 0);
}

TEST_F(KxVersionTest, NewerAndOlderVersionsGetTheBuiltInImage) {
  for (uint32_t version : {0x00000801u, 0x00000709u}) {
    SCOPED_TRACE(version);
    TearDown();
    version_ = version;
    SetUp();
    ASSERT_EQ(kx_pic24_open_supervised(1), PIC24_OK) << kx_pic24_last_error();
    EXPECT_EQ(board().kx_flash_runs(), 1u);
    EXPECT_EQ(board().kx_flashed_image(),
              simtest::Bytes(kx_firmware_image.data, kx_firmware_image.data + kx_firmware_image.size))
        << "byte-identical on the board";
    EXPECT_EQ(kx_firmware_image.size, 28140u);
    EXPECT_EQ(kx_firmware_version.load(), 0x00000800u);
    EXPECT_EQ(board().kx_firmware_version(), 0x00000800u);
    EXPECT_EQ(board().kx_run_mode(), 2u) << "the program was started";
    EXPECT_TRUE(eventually([] { return watcher_threads() == 1; }));
    EXPECT_EQ(count_sent(CMD_START_FLASH), 1u);
  }
}

TEST_F(KxSuperviseTest, NoProgramWithoutFlashingIsRefusedAndCloses) {
  board().set_kx_has_program(false);
  EXPECT_EQ(kx_pic24_open_supervised(0), PIC24_ERR_NO_PROGRAM);
  EXPECT_STREQ(kx_pic24_last_error(), "KX_PIC24 has no firmware, but we're not supposed to flash it");
  EXPECT_FALSE(kx_is_open());
  EXPECT_EQ(watcher_threads(), 0);

  EXPECT_EQ(kx_pic24_open_supervised(1), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(board().kx_flash_runs(), 1u);
  EXPECT_EQ(board().kx_run_mode(), 2u);
}

TEST_F(KxSuperviseTest, WithoutFlashingTheVersionIsNotChecked) {
  board().clear_transcript();
  ASSERT_EQ(kx_pic24_open_supervised(0), PIC24_OK) << kx_pic24_last_error();
  // The handshake's two version queries and nothing more.
  EXPECT_EQ(count_sent(CMD_GET_VERSION), 2u);
  EXPECT_EQ(count_sent(CMD_START_FLASH), 0u);
  EXPECT_TRUE(eventually([] { return watcher_threads() == 1; }));
}

TEST_F(KxSuperviseTest, FailuresAfterTheHandshakeClose) {
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    pic24_status status;
    const char *text;
  };
  const Case cases[] = {
      {"flashing refused", [](sim::Board &b) { b.set_kx_has_program(false), b.kx_fail_flash_frame(3, 0x88, 1); },
       PIC24_ERR_PROGRAM_INVALID,
       "failed to check firmware version or to reflash it (failed to flash KX_PIC24 firmware - KX_PIC24 reports "
       "errors in program to flash)"},
      {"program start refused", [](sim::Board &b) { b.kx_reply_status(CMD_RUN_PROGRAM, 0x83, 1, 1); },
       PIC24_ERR_INVALID_ARG,
       "failed to check firmware version or to reflash it (KX_PIC24 can't be switched to run mode - KX_PIC24 "
       "reports invalid argument)"},
      {"run mode refused afterwards", [](sim::Board &b) { b.kx_reply_status(CMD_GET_RUN_MODE, 0x82, 1, 3); },
       PIC24_ERR_UNSUPPORTED, "failed to determine mode KX_PIC24 is running in after flashing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(board());
    EXPECT_EQ(kx_pic24_open_supervised(1), c.status);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
    EXPECT_FALSE(kx_is_open());
    EXPECT_EQ(watcher_threads(), 0);
    board().set_kx_has_program(true);
  }
}

// A failed handshake leaves the library closed, so that a second try runs
// the whole open again instead of returning at once with the device still in
// its loader and no watcher.
TEST_F(KxSuperviseTest, FailedHandshakeClosesAndARetryOpensAgain) {
  board().kx_reply_status(CMD_GET_VERSION, 0x80, 5);  // the loader version, five times
  EXPECT_EQ(kx_pic24_open_supervised(1), PIC24_ERR_COMM);
  EXPECT_FALSE(kx_is_open());
  EXPECT_EQ(watcher_threads(), 0);

  board().clear_transcript();
  ASSERT_EQ(kx_pic24_open_supervised(1), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(count_sent(CMD_RESET), 1u) << "the retry runs the handshake";
  EXPECT_EQ(board().kx_run_mode(), 2u);
  EXPECT_TRUE(eventually([] { return watcher_threads() == 1; }));
}

TEST_F(KxSuperviseTest, FlashFileChecksBeforeTheLockAndRestartsFromTheFirstRecord) {
  using namespace flashtest;
  const Bytes beyond = join({page_with_rows(0x0000, 2), page_with_rows(0xA000 - 0x300, 1), end_record()});
  const std::string path = write_file(beyond);
  ASSERT_EQ(kx_pic24_open(), PIC24_OK);
  board().clear_transcript();
  EXPECT_EQ(kx_pic24_flash_file(path.c_str(), 0), PIC24_ERR_PROGRAM_TOO_LONG);
  EXPECT_STREQ(kx_pic24_last_error(), "Can't flash, program would overwrite firmware loader");
  EXPECT_TRUE(board().transcript().empty()) << "refused before the lock";

  // The fifth frame of the first run is garbled: the second attempt sends the
  // data again from its first record.
  board().kx_fail_flash_frame(5, 0x84, 1);
  EXPECT_EQ(kx_pic24_flash_file(path.c_str(), 1), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(board().kx_flash_runs(), 1u);
  EXPECT_EQ(board().kx_flashed_image(), beyond);
  EXPECT_EQ(count_sent(CMD_START_FLASH), 2u);
  EXPECT_EQ(board().kx_run_mode(), 1u) << "the loader still runs";

  EXPECT_EQ(kx_pic24_try_flash_file_and_start(path.c_str(), 1), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(board().kx_run_mode(), 2u);
  EXPECT_EQ(kx_pic24_flash_file("/nonexistent/firmware.bin", 0), PIC24_ERR_FLASH_FILE);
  EXPECT_STREQ(kx_pic24_last_error(), "Can't open file to flash '/nonexistent/firmware.bin' for reading");
}

// The file is read once, at the check: a file written over afterwards (as cp
// does) puts none of its unchecked records on the wire, in the first attempt
// or in the retry after a link failure.
TEST_F(KxSuperviseTest, FlashFileChangedAfterTheCheckIsNotSent) {
  using namespace flashtest;
  const Bytes checked = join({page_with_rows(0x0000, 2), end_record()});
  const std::string path = write_file(checked);
  ASSERT_EQ(kx_pic24_open(), PIC24_OK);
  board().clear_transcript();
  {
    flash_seam::Installed seam(path);
    seam->rewrite = join({page(0xA000), row(0xA000), end_record()});  // above the loader
    board().kx_fail_flash_frame(5, 0x84, 1);  // the first attempt fails half-way
    EXPECT_EQ(kx_pic24_flash_file(path.c_str(), 0), PIC24_OK) << kx_pic24_last_error();
    EXPECT_TRUE(seam->rewritten) << "the file was written over after the check";
    EXPECT_EQ(seam->opens, 1);
  }
  EXPECT_EQ(count_sent(CMD_START_FLASH), 2u);
  EXPECT_EQ(board().kx_flashed_image(), checked);
  for (const std::string &frame : sent()) {
    EXPECT_EQ(frame.find("00 A0 00 80"), std::string::npos) << frame;
  }
}

namespace {
void *kx_flash_and_stop(void *path) {
  kx_pic24_flash_file(static_cast<const char *>(path), 0);
  pthread_testcancel();
  return nullptr;
}
}  // namespace

// A thread cancelled while it reads the flash file, or while it waits for
// another process to let go of the bus, ends at the first cancellation point
// after the operation, with the file's descriptor closed and no lock held.
TEST_F(KxSuperviseTest, FlashCancelledLeavesNoDescriptorOrLock) {
  using namespace flashtest;
  const std::string path = write_file(join({page_with_rows(0x0000, 2), end_record()}));
  ASSERT_EQ(kx_pic24_open(), PIC24_OK);
  ASSERT_EQ(kx_pic24_keep_alive(), PIC24_OK);  // the board's client opens its lock file with the first lock
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "waiting for another process" : "reading the file");
    const unsigned runs = board().kx_flash_runs();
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
      ASSERT_EQ(pthread_create(&thread, nullptr, kx_flash_and_stop, const_cast<char *>(path.c_str())), 0);
      ASSERT_TRUE(flash_seam::wait_for(other_process ? seam->lock_waited : seam->read_entered));
      ASSERT_EQ(pthread_cancel(thread), 0);
      seam->released = true;
      if (other) {
        EXPECT_TRUE(other->release());
      }
      ASSERT_EQ(pthread_join(thread, &result), 0);
    }
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(board().kx_flash_runs() - runs, 1u) << "the operation ran to its end";
    other.reset();
    EXPECT_TRUE(test_support::descriptors_return_to(before)) << "descriptor left open";
    EXPECT_EQ(kx_pic24_try_keep_alive(), PIC24_OK) << "no lock left held";
  }
}

// The start-up handshake resets and restarts the device: while another
// process holds the bus, the supervised open waits for it and sends nothing.
TEST_F(KxSuperviseTest, HandshakeWaitsWhileAnotherProcessHoldsTheBus) {
  test_support::OtherProcessHolds other([] { return kx_pic24_open() == PIC24_OK && lock_device(true) == PIC24_OK; },
                                        unlock_device);
  ASSERT_TRUE(other.holding());
  std::atomic<pic24_status> status{PIC24_ERR_FAILED};
  {
    flash_seam::Installed seam("");
    std::thread opener([&] { status = kx_pic24_open_supervised(0); });
    const bool waited = flash_seam::wait_for(seam->lock_waited);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(board().transcript().empty()) << "frames sent while another process held the bus";
    EXPECT_TRUE(other.release());
    opener.join();
  }
  EXPECT_EQ(status.load(), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(count_sent(CMD_RESET), 1u);
  EXPECT_EQ(board().kx_run_mode(), 2u);
}

TEST(KxUptime, RestartRule) {
  struct Case {
    uint32_t last, now;
    bool restart;
  };
  const Case cases[] = {{0, 100, false},          {100, 2100, false},       {2100, 4100, false},
                        {4100, 300, true},        {300, 300, true},         {0xFFFFFF00u, 0x100, false},
                        {0xFFFFFF00u, 0x735, false}, {0xFFFFFF00u, 0x736, true}};
  for (const Case &c : cases) EXPECT_EQ(pic24::uptime_means_restart(c.last, c.now), c.restart) << c.last << " " << c.now;
}

TEST_F(KxSuperviseTest, WatcherReportsRestartsAndRefusalSeries) {
  ASSERT_EQ(kx_pic24_open_supervised(0), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(kx_pic24_set_reset_callback(record_call), 0);
  // Wait for two polls, however late the watcher runs: the first is the
  // watcher's base, and by the second the watcher compares readings.
  const size_t polls = count_sent(CMD_GET_UPTIME);
  ASSERT_TRUE(eventually([&] { return count_sent(CMD_GET_UPTIME) >= polls + 2; }));
  { std::lock_guard<std::mutex> lock(calls_mutex); calls.clear(); }

  std::this_thread::sleep_for(30ms);
  board().kx_restart(0x1234);
  ASSERT_TRUE(eventually([] { return !recorded().empty(); }));
  EXPECT_EQ(recorded(), (std::vector<int32_t>{-1})) << "an uptime restart reports the last known reset information";

  // The loader refuses the uptime six times in a row: one call with the
  // reset information asked for at the first refusal.
  { std::lock_guard<std::mutex> lock(calls_mutex); calls.clear(); }
  board().kx_reply_status(CMD_GET_UPTIME, 0x82, 6);
  ASSERT_TRUE(eventually([] { return !recorded().empty(); }));
  EXPECT_EQ(recorded(), (std::vector<int32_t>{0x1234}));

  kx_pic24_close();
  EXPECT_EQ(watcher_threads(), 0);
  EXPECT_EQ(kx_pic24_set_reset_callback(record_call), 0) << "no watcher: stored without its lock";
}

// The uptime seen before a close belongs to the device's earlier session:
// a reopen compares only readings of its own.
TEST_F(KxSuperviseTest, ReopenComparesOnlyReadingsOfItsOwn) {
  // Rising readings, more than the watcher can take before the close; the
  // second session's are lower than the first's.
  for (const uint32_t first : {5000u, 100u}) {
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < 1000; ++i) values.push_back(first + 100 * i);
    board().clear_transcript();
    board().kx_script_uptime(values);
    ASSERT_EQ(kx_pic24_set_reset_callback(record_call), 0);
    ASSERT_EQ(kx_pic24_open_supervised(0), PIC24_OK) << kx_pic24_last_error();
    ASSERT_TRUE(eventually([this] { return count_sent(CMD_GET_UPTIME) >= 3; }));
    kx_pic24_close();
  }
  EXPECT_TRUE(recorded().empty()) << "the reopen compared with the last session's uptime";
}

// A callback that takes longer than close's grace runs to its end: close
// waits for it, and no callback begins once close has begun.
TEST_F(KxSuperviseTest, CloseWaitsForACallbackThatHasBegun) {
  slow_callback::begun = slow_callback::finished = 0;
  board().kx_script_uptime({2000, 300});
  ASSERT_EQ(kx_pic24_set_reset_callback(slow_callback::callback), 0);
  ASSERT_EQ(kx_pic24_open_supervised(0), PIC24_OK) << kx_pic24_last_error();
  ASSERT_TRUE(eventually([] { return slow_callback::begun.load() == 1; }));
  kx_pic24_close();
  EXPECT_EQ(slow_callback::finished.load(), 1) << "close returned while the callback ran";
  EXPECT_TRUE(slow_callback::program_lock_free()) << "the callback was cut off holding the program's lock";
  EXPECT_FALSE(kx_reset_watcher_alive());
  EXPECT_EQ(slow_callback::begun.load(), 1);
}

// A callback that closes the library (which the header advises against) does
// not wait for itself; its watcher ends once it has returned, and the next
// open starts a watcher of its own.
TEST_F(KxSuperviseTest, CallbackThatClosesTheLibraryEndsItsWatcher) {
  slow_callback::begun = slow_callback::finished = 0;
  board().kx_script_uptime({2000, 300});
  ASSERT_EQ(kx_pic24_set_reset_callback(slow_callback::closing_callback<kx_pic24_close>), 0);
  ASSERT_EQ(kx_pic24_open_supervised(0), PIC24_OK) << kx_pic24_last_error();
  ASSERT_TRUE(eventually([] { return slow_callback::finished.load() == 1; }));
  EXPECT_FALSE(kx_is_open());
  EXPECT_TRUE(eventually([] { return !kx_reset_watcher_alive(); })) << "the watcher polls on after its callback closed";
  ASSERT_EQ(kx_pic24_open_supervised(0), PIC24_OK) << kx_pic24_last_error();
  EXPECT_TRUE(kx_reset_watcher_alive());
  kx_pic24_close();
  EXPECT_FALSE(kx_reset_watcher_alive());
  EXPECT_EQ(slow_callback::begun.load(), 1);
}
