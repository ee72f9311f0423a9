// The supervised open and the reset watcher: the restart rule, refusals of
// the uptime query, the callback under the watcher's lock, and close.
#include <chrono>
#include <mutex>
#include <thread>

#include "firmware_images.h"
#include "lifecycle_fixture.h"
#include "othread/othread.h"
#include "slow_callback.h"

using namespace std::chrono_literals;

namespace {

// What the callbacks saw; written on the watcher thread.
std::mutex seen_mutex;
std::vector<int32_t> seen;
std::atomic<int> seen_locked{0};
std::atomic<int> calls_a{0}, calls_b{0};

void record(int32_t info) {
  // The watcher holds its own lock while it calls: a try-lock finds it busy.
  if (othread_trylock() == EBUSY) ++seen_locked;
  std::lock_guard<std::mutex> lock(seen_mutex);
  seen.push_back(info);
}
void callback_a(int32_t) { ++calls_a; }
void callback_b(int32_t) { ++calls_b; }

std::vector<int32_t> seen_calls() {
  std::lock_guard<std::mutex> lock(seen_mutex);
  return seen;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

class WatcherTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    reset_watcher_interval_ms = 2;
    last_uptime = 0;
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.clear();
    seen_locked = 0;
  }
  void TearDown() override {
    LifecycleTest::TearDown();
    reset_watcher_interval_ms = 2000;
  }

  // Opens supervised with the record callback; the board answers the uptime
  // queries with `values` first.
  void open_watched(const std::vector<uint32_t> &values) {
    board().script_pic24_uptime(values);
    ASSERT_EQ(pic24_set_reset_callback(record), 0);
    ASSERT_EQ(pic24_open_supervised(1), PIC24_OK) << pic24_last_error();
  }
  bool uptime_queries_reach(size_t n) {
    return eventually([&] { return count_sent(CMD_GET_UPTIME) >= n; });
  }
};

}  // namespace

TEST(RestartRule, Table) {
  struct Case {
    uint32_t last;
    uint32_t now;
    bool restart;
  };
  const Case cases[] = {
      {0, 100, false},          {100, 1000, false},          {1000, 2000, false},
      {2000, 300, true},        {500, 500, true},            {0, 0, true},
      {4294966000u, 700, false},  // 2^32 - 1296 then 700: a step of 1996 across the wrap
      {4294966000u, 1000, true},  // a step of 2296 is too far for a wrap
      {0xFFFFFFFFu, 2100, false}, {0xFFFFFFFFu, 2101, true},
  };
  for (const Case &c : cases) EXPECT_EQ(uptime_means_restart(c.last, c.now), c.restart) << c.last << " then " << c.now;
}

TEST_F(WatcherTest, RestartsSeenThroughTheUptime) {
  struct Case {
    const char *what;
    std::vector<uint32_t> values;
    size_t callbacks;
  };
  const Case cases[] = {
      {"rising", {100, 1000, 2000}, 0},
      {"falling", {2000, 300}, 1},
      {"wrapped", {4294966000u, 700}, 0},
      {"too far for a wrap", {4294966000u, 1000}, 1},
      {"the same value twice", {500, 500}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    last_uptime = 0;
    board().clear_transcript();
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.clear();
      seen_locked = 0;
    }
    open_watched(c.values);
    // Two more polls after the script: the counter runs on from its last value.
    ASSERT_TRUE(uptime_queries_reach(c.values.size() + 2));
    pic24_close();
    EXPECT_EQ(seen_calls(), std::vector<int32_t>(c.callbacks, -1));
    EXPECT_EQ(seen_locked.load(), static_cast<int>(c.callbacks)) << "called under the watcher's lock";
  }
}

TEST_F(WatcherTest, SixRefusalsCallTheCallbackOnce) {
  board().set_pic24_reset_info(0x1234);
  board().reply_status(CMD_GET_UPTIME, 0x82, 7);
  open_watched({});
  ASSERT_TRUE(uptime_queries_reach(8));
  pic24_close();
  EXPECT_EQ(seen_calls(), (std::vector<int32_t>{0x1234}));
  EXPECT_EQ(count_sent(CMD_GET_RESET_INFO), 2u) << "after the first and the seventh refusal";
  EXPECT_STREQ(pic24_last_error(), "failed to obtain time since last restart");
}

TEST_F(WatcherTest, OtherFailureBetweenRefusalsStartsTheSeriesAgain) {
  // Five refusals, an invalid-argument reply, five refusals: no series of six.
  std::vector<uint8_t> statuses(5, 0x82);
  statuses.push_back(0x83);
  statuses.insert(statuses.end(), 5, 0x82);
  board().script_pic24_uptime_status(statuses);
  open_watched({});
  ASSERT_TRUE(uptime_queries_reach(statuses.size() + 1));
  pic24_close();
  EXPECT_TRUE(seen_calls().empty());
  EXPECT_EQ(count_sent(CMD_GET_RESET_INFO), 2u) << "each series starts with a query";
}

TEST_F(WatcherTest, RestartAfterRefusalsPassesTheirResetInfo) {
  board().set_pic24_reset_info(7);
  board().reply_status(CMD_GET_UPTIME, 0x82, 1);
  open_watched({3000, 100});
  ASSERT_TRUE(uptime_queries_reach(4));
  pic24_close();
  EXPECT_EQ(seen_calls(), (std::vector<int32_t>{7}));
}

TEST_F(WatcherTest, CallbackReplacedWhileTheWatcherCalls) {
  // Every poll after the first sees the same uptime: a restart each time.
  board().script_pic24_uptime(std::vector<uint32_t>(400, 5));
  calls_a = calls_b = 0;
  ASSERT_EQ(pic24_open_supervised(0), PIC24_OK) << pic24_last_error();
  // Bounded by time, not by a count of replacements: on a slow or
  // instrumented host the watcher polls fewer times per replacement.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int replaced = 0;
  while (calls_a + calls_b < 100 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(pic24_set_reset_callback(replaced++ % 2 ? callback_a : callback_b), 0);
    std::this_thread::yield();
  }
  EXPECT_GE(calls_a + calls_b, 100);
  EXPECT_GT(calls_a.load(), 0);
  EXPECT_GT(calls_b.load(), 0);
  pic24_close();
}

TEST_F(WatcherTest, CloseStopsTheWatcherWithinTheGraceAndClearsTheCallback) {
  reset_watcher_interval_ms = 2000;
  open_watched({});
  const auto start = std::chrono::steady_clock::now();
  pic24_close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // Reopened without a new callback: a restart calls nothing.
  reset_watcher_interval_ms = 2;
  board().script_pic24_uptime({100, 50});
  ASSERT_EQ(pic24_open_supervised(0), PIC24_OK);
  ASSERT_TRUE(uptime_queries_reach(3));
  pic24_close();
  EXPECT_TRUE(seen_calls().empty());
}

TEST_F(WatcherTest, SecondSupervisedOpenStartsNoSecondWatcher) {
  open_watched({});
  board().clear_transcript();
  EXPECT_EQ(pic24_open_supervised(1), PIC24_OK);
  EXPECT_EQ(count_sent(CMD_RESET), 0u);
}

TEST_F(WatcherTest, SupervisedOpenFlashesWhenTheVariantByteDoesNotFit) {
  board().set_variant("STD");
  board().set_pic24_variant_byte(1);
  board().set_pic24_firmware_version(0x00030700);
  ASSERT_EQ(pic24_open_supervised(1), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pic24_flash_runs(), 1u);
  EXPECT_EQ(board().pic24_flashed_image(),
            std::vector<uint8_t>(firmware_image_standard.data, firmware_image_standard.data + firmware_image_standard.size));
  EXPECT_EQ(board().pic24_run_mode(), 2u);
  EXPECT_EQ(board().pic24_variant_byte(), 0) << "the flashed image fits the board";
  EXPECT_STREQ(pic24_version_text(), "V3.7.4 (Loader: V1.2.3)");
}

// A flashing run cut off (power loss, a killed flasher) leaves the loader
// without a program but with the variant byte of the last one, which fits the
// board: the open must still bring the board's built-in image.
TEST_F(WatcherTest, SupervisedOpenFlashesADeviceLeftWithoutAProgram) {
  struct Case {
    const char *variant;
    uint8_t fitting_byte;
    const FirmwareImage &image;
    const char *version;
  };
  const Case cases[] = {{"STD", 0, firmware_image_standard, "V3.7.4 (Loader: V1.2.3)"},
                        {"QRV", 1, firmware_image_qrv, "V1.0.0 (Loader: V1.2.3)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    board().set_variant(c.variant);
    board().set_pic24_variant_byte(c.fitting_byte);
    board().set_pic24_has_program(false);
    const unsigned runs = board().pic24_flash_runs();
    ASSERT_EQ(pic24_open_supervised(1), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(board().pic24_flash_runs() - runs, 1u);
    EXPECT_EQ(board().pic24_flashed_image(), std::vector<uint8_t>(c.image.data, c.image.data + c.image.size));
    EXPECT_TRUE(board().pic24_has_program());
    EXPECT_EQ(board().pic24_run_mode(), 2u);
    EXPECT_STREQ(pic24_version_text(), c.version);
    pic24_close();
  }
}

TEST_F(WatcherTest, SupervisedOpenOutcomes) {
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    int allow_flash;
    pic24_status status;
    const char *text;
    bool flashed;
  };
  const Case cases[] = {
      {"fitting variant byte: nothing checked", [](sim::Board &b) { b.set_pic24_firmware_version(0x00000001); }, 1,
       PIC24_OK, nullptr, false},
      {"no firmware, flashing not allowed",
       [](sim::Board &b) {
         b.set_pic24_has_program(false);
         b.set_pic24_variant_byte(0);
       },
       0, PIC24_ERR_NO_PROGRAM, "PIC24 has no firmware, but we're not supposed to flash it", false},
      {"no firmware, fitting byte, flashing not allowed", [](sim::Board &b) { b.set_pic24_has_program(false); }, 0,
       PIC24_ERR_NO_PROGRAM, "PIC24 has no firmware, but we're not supposed to flash it", false},
      {"no firmware, fitting byte, flashing allowed", [](sim::Board &b) { b.set_pic24_has_program(false); }, 1,
       PIC24_OK, nullptr, true},
      {"no firmware, flashing allowed",
       [](sim::Board &b) {
         b.set_pic24_has_program(false);
         b.set_pic24_variant_byte(0);
       },
       1, PIC24_OK, nullptr, true},
      {"flashing fails",
       [](sim::Board &b) {
         b.set_pic24_variant_byte(0);
         b.set_pic24_firmware_version(0x00000900);
         b.fail_pic24_flash_frame(0, 0x88, 1);
       },
       1, PIC24_ERR_PROGRAM_INVALID,
       "failed to check firmware version or to reflash it (failed to flash PIC24 firmware - PIC24 reports errors in "
       "program to flash)",
       false},
      {"variant byte query fails", [](sim::Board &b) { b.reply_status(CMD_GET_VARIANT_BYTE, 0x82, 1); }, 1,
       PIC24_ERR_UNSUPPORTED, "PIC24 reports invalid command", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    board().set_pic24_has_program(true);
    board().set_pic24_variant_byte(1);  // fits the QRV board
    c.prepare(board());
    const unsigned runs = board().pic24_flash_runs();
    EXPECT_EQ(pic24_open_supervised(c.allow_flash), c.status);
    if (c.text) {
      EXPECT_STREQ(pic24_last_error(), c.text);
    }
    EXPECT_EQ(pic24_is_open(), c.status == PIC24_OK);
    EXPECT_EQ(board().pic24_flash_runs() - runs, c.flashed ? 1u : 0u);
    if (c.status == PIC24_OK) {
      EXPECT_EQ(board().pic24_run_mode(), 2u);
    }
    pic24_close();
  }
}

// The uptime seen before a close belongs to the device's earlier session:
// a reopen compares only readings of its own.
TEST_F(WatcherTest, ReopenComparesOnlyReadingsOfItsOwn) {
  open_watched({5000, 6000});
  ASSERT_TRUE(uptime_queries_reach(3));
  pic24_close();
  ASSERT_TRUE(seen_calls().empty());
  // The device restarts in between (the reopen's handshake resets it anyway).
  board().clear_transcript();
  open_watched({100, 200});
  ASSERT_TRUE(uptime_queries_reach(3));
  pic24_close();
  EXPECT_TRUE(seen_calls().empty()) << "the reopen compared with the last session's uptime";
}

// A callback that takes longer than close's grace runs to its end: close
// waits for it, and no callback begins once close has begun.
TEST_F(WatcherTest, CloseWaitsForACallbackThatHasBegun) {
  slow_callback::begun = slow_callback::finished = 0;
  board().script_pic24_uptime({2000, 300});
  ASSERT_EQ(pic24_set_reset_callback(slow_callback::callback), 0);
  ASSERT_EQ(pic24_open_supervised(1), PIC24_OK) << pic24_last_error();
  ASSERT_TRUE(eventually([] { return slow_callback::begun.load() == 1; }));
  pic24_close();
  EXPECT_EQ(slow_callback::finished.load(), 1) << "close returned while the callback ran";
  EXPECT_TRUE(slow_callback::program_lock_free()) << "the callback was cut off holding the program's lock";
  EXPECT_FALSE(reset_watcher_alive());
  EXPECT_EQ(slow_callback::begun.load(), 1);
}

// A callback that closes the device (which the header advises against) does
// not wait for itself; its watcher ends once it has returned, and the next
// open starts a watcher of its own.
TEST_F(WatcherTest, CallbackThatClosesTheDeviceEndsItsWatcher) {
  slow_callback::begun = slow_callback::finished = 0;
  board().script_pic24_uptime({2000, 300});
  ASSERT_EQ(pic24_set_reset_callback(slow_callback::closing_callback<pic24_close>), 0);
  ASSERT_EQ(pic24_open_supervised(1), PIC24_OK) << pic24_last_error();
  ASSERT_TRUE(eventually([] { return slow_callback::finished.load() == 1; }));
  EXPECT_EQ(pic24_is_open(), 0);
  EXPECT_TRUE(eventually([] { return !reset_watcher_alive(); })) << "the watcher polls on after its callback closed";
  ASSERT_EQ(pic24_open_supervised(1), PIC24_OK) << pic24_last_error();
  EXPECT_TRUE(reset_watcher_alive());
  pic24_close();
  EXPECT_FALSE(reset_watcher_alive());
  EXPECT_EQ(slow_callback::begun.load(), 1);
}
