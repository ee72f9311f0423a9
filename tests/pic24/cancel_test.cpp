// A thread cancelled inside a supervised open, at chosen times of the board's
// clock (during the start-up handshake, the variant query, the firmware
// update): no lock stays held, no descriptor or watcher thread is left
// behind, and the process opens the device again as if nothing had happened.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cancel_seam.h"
#include "lifecycle.h"
#include "other_process_holds.h"
#include "sim_fixture.h"

using namespace std::chrono_literals;

namespace {

class CancelOpenTest : public SimBoardTest {
 protected:
  bool simulated_time() override { return true; }
  double time_scale() override { return 1.0; }

  // A board whose firmware the open replaces (standard board, variant byte
  // of the other variant), or one it only starts.
  void prepare(bool flashing) {
    board().set_variant(flashing ? "STD" : "QRV");
    board().set_pic24_variant_byte(1);
    board().set_pic24_firmware_version(flashing ? 0x00030700 : 0x00010000);
  }
};

struct Opener {
  int allow_flash = 0;
  pic24_status status = PIC24_ERR_FAILED;
  bool returned = false;            // the open returned to its caller
  bool requested_at_return = false;  // the cancellation was asked for before that
};

void *open_supervised(void *arg) {
  auto *opener = static_cast<Opener *>(arg);
  cancel_seam::target = true;
  opener->status = pic24_open_supervised(opener->allow_flash);
  opener->returned = true;
  opener->requested_at_return = cancel_seam::state().requested.load();
  pthread_testcancel();
  return nullptr;
}

using cancel_seam::eventually;
using cancel_seam::require;

}  // namespace

TEST_F(CancelOpenTest, CancelledOpenLeavesNothingHeldOrOpen) {
  // On the board's clock the handshake resets the device (0 to 50 ms),
  // starts the program (51 to 152 ms) and reads its version; the variant
  // byte follows at 153 ms. The firmware update then starts the program again
  // (153 to 254 ms), resets the device into its loader (255 to 306 ms) and
  // flashes the image (306 to 592 ms); the program starts at 592 ms, the
  // watcher at 693 ms.
  struct Moment {
    bool flashing;
    int ms;  // after the open began
  };
  const Moment moments[] = {{false, 0},  {false, 30},  {false, 100}, {false, 153}, {true, 30},  {true, 100},
                            {true, 200}, {true, 300},  {true, 450},  {true, 600},  {true, 692}};
  for (const Moment &m : moments) {
    SCOPED_TRACE((m.flashing ? "flashing, cancelled at " : "cancelled at ") + std::to_string(m.ms) + " ms");
    prepare(m.flashing);
    const int before = test_support::open_descriptors();
    Opener opener;
    opener.allow_flash = m.flashing;
    void *result = nullptr;
    {
      cancel_seam::Installed seam(now() + std::chrono::milliseconds(m.ms));
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, open_supervised, &opener), 0);
      ASSERT_EQ(pthread_join(thread, &result), 0);
    }
    EXPECT_EQ(result, PTHREAD_CANCELED);
    ASSERT_TRUE(!opener.returned || opener.requested_at_return) << "the moment lies after the open";
    EXPECT_FALSE(opener.returned) << "the cancellation did not act inside the open";

    EXPECT_EQ(pic24_is_open(), 0) << "the cancelled open left the device open";
    EXPECT_FALSE(reset_watcher_alive()) << "the cancelled open left its watcher running";
    EXPECT_EQ(test_support::open_descriptors(), before) << "descriptor left open";
    const pic24_status tried = pic24_try_keep_alive();
    EXPECT_NE(tried, PIC24_ERR_BUSY) << "device lock left held";
    require(tried != PIC24_ERR_BUSY, "the cancelled open left the device mutex held");
    {
      test_support::OtherProcessHolds other([] { return pic24_open() == PIC24_OK && lock_device(false) == PIC24_OK; },
                                            unlock_device);
      EXPECT_TRUE(other.holding()) << "another process cannot take the device";
    }
    EXPECT_EQ(pic24_close(), PIC24_OK);
    // The board's server drops the other process's connections on its own time.
    EXPECT_TRUE(eventually([before] { return test_support::open_descriptors() == before; }));

    // The process opens again as usual.
    prepare(m.flashing);
    EXPECT_EQ(pic24_open_supervised(m.flashing), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error();
    EXPECT_TRUE(reset_watcher_alive());
    EXPECT_EQ(pic24_close(), PIC24_OK);
    EXPECT_EQ(test_support::open_descriptors(), before);
  }
}
