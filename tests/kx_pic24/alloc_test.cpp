// System calls and heap allocations of the transaction path, counted on the
// calling thread outside the simulated board.
#include <gtest/gtest.h>

#include <functional>

#include "counting_seam.h"
#include "firmware_images.h"
#include "kx_fixture.h"

namespace {

pic24_status flash_built_in_image() {
  flash_source source = pic24::flash_source_empty(kx::kx_flash_error);
  pic24_status status = pic24::flash_source_open_memory(&source, kx_firmware_image.data, kx_firmware_image.size, 0);
  if (status == PIC24_OK) status = kx::kx_run_serialized(true, [&source] { return kx::kx_flash_program(&source); });
  pic24::flash_source_close(&source);
  return status;
}

}  // namespace

class KxCountTest : public KxOpenTest {
 protected:
  void SetUp() override {
    KxOpenTest::SetUp();
    counting_seam::install();
  }
  void TearDown() override {
    counting_seam::uninstall();
    KxOpenTest::TearDown();
  }
};

TEST_F(KxCountTest, OneIoctlPerExchangeAndNoHeap) {
  int mode = 0;
  uint32_t word = 0;
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    std::function<pic24_status()> operation;
    pic24_status status;
    long calls;  // through the seam
  };
  // Every operation that reaches the device takes and releases the fcntl lock
  // on the bus: two calls besides its transfers and pauses.
  constexpr long kLock = 2;
  const Case cases[] = {
      {"keep-alive", nullptr, [] { return kx_pic24_keep_alive(); }, PIC24_OK, kLock + 1},
      {"try keep-alive", nullptr, [] { return kx_pic24_try_keep_alive(); }, PIC24_OK, kLock + 1},
      {"run mode: request and data reply", nullptr, [&] { return kx_pic24_get_run_mode(&mode); }, PIC24_OK,
       kLock + 2},
      {"version", nullptr, [&] { return kx_pic24_get_version(&word); }, PIC24_OK, kLock + 2},
      {"program mode: request, pause, run mode", nullptr, [] { return kx_pic24_enter_program_mode(); }, PIC24_OK,
       kLock + 4},
      {"five failed transfers", [](sim::Board &b) { b.i2c_fail_transfers(EIO, 5); },
       [] { return kx_pic24_keep_alive(); }, PIC24_ERR_COMM, kLock + 5},
      {"five bad CRCs", [](sim::Board &b) { b.kx_corrupt_reply_crc(5); }, [] { return kx_pic24_keep_alive(); },
       PIC24_ERR_COMM, kLock + 5},
      {"device refusal text", [](sim::Board &b) { b.kx_reply_status(kx::CMD_KEEP_ALIVE, 0x83, 1); },
       [] { return kx_pic24_keep_alive(); }, PIC24_ERR_INVALID_ARG, kLock + 1},
      {"argument error", nullptr, [] { return kx_pic24_get_run_mode(nullptr); }, PIC24_ERR_INVALID_ARG, 0},
      // The program runs (started above): run mode (request, reply), reset
      // (request, pause, run-mode request and reply), start, the 447 units
      // (14 pages, 108 rows with 3 frames of data each, the end), the pause.
      {"flashing the built-in image", nullptr, flash_built_in_image, PIC24_OK, kLock + 2 + 4 + 1 + 447 + 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare(board());
    pic24_status status = PIC24_OK;
    counting_seam::start();
    status = c.operation();
    const counting_seam::Counts counts = counting_seam::stop();
    EXPECT_EQ(status, c.status) << kx_pic24_last_error();
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.calls, c.calls);
  }
}
