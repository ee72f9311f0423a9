// The transaction path allocates nothing on the heap: every operation, its
// retries, recovery frames and error texts, counted on the calling thread
// outside the simulated board. Flashing a file makes one allocation, the
// block its contents are read into before any lock is taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "counting_seam.h"
#include "lifecycle.h"
#include "sim_fixture.h"

template <bool kQrv>
class NoHeapOn : public OpenBoardTest {
 protected:
  sim::BoardConfig config() override {
    sim::BoardConfig c;
    c.variant = kQrv ? "QRV" : "STD";
    return c;
  }
  void SetUp() override {
    OpenBoardTest::SetUp();
    counting_seam::install();
  }
  void TearDown() override {
    counting_seam::uninstall();
    OpenBoardTest::TearDown();
  }

  // Runs the operation with counting on; returns its counts.
  template <class Operation>
  counting_seam::Counts count(Operation operation) {
    counting_seam::start();
    operation();
    return counting_seam::stop();
  }
};

using NoHeapTest = NoHeapOn<true>;
using NoHeapStandardTest = NoHeapOn<false>;

TEST_F(NoHeapTest, OperationsAllocateNothing) {
  unsigned mode = 0;
  struct tm date_time{};
  date_time.tm_year = 124;
  date_time.tm_mday = 1;
  int source = 0;
  uint32_t word = 0;
  uint8_t byte = 0;
  int32_t info = 0;
  // A flash data file of one page, one row and the end-of-data record, and
  // one whose row comes before any page.
  test_support::TempDir dir("pic24-alloc");
  const std::string image_path = dir.path() + "/image.bin", bad_path = dir.path() + "/bad.bin";
  for (const auto &[path, first] : {std::pair{image_path, 0x80}, std::pair{bad_path, 0x40}}) {
    std::vector<uint8_t> data = {0, 0, 0, static_cast<uint8_t>(first), 0, 0, 0, 0x40};
    data.resize(data.size() + 256);
    data.insert(data.end(), {0, 0, 0, 0x10});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // mktime() of the C library allocates on every call while TZ is unset (it
  // reads /etc/localtime again each time); with TZ set it loads the zone
  // once per process. That is the C library's heap, not this library's.
  setenv("TZ", "UTC", 1);
  struct tm warm_up = date_time;
  mktime(&warm_up);
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    std::function<pic24_status()> operation;
    pic24_status status;
    bool talks = true;    // reaches the device
    long allocations = 0;
  };
  const Case cases[] = {
      {"keep-alive", nullptr, [] { return pic24_keep_alive(); }, PIC24_OK},
      {"try keep-alive", nullptr, [] { return pic24_try_keep_alive(); }, PIC24_OK},
      {"run mode", nullptr, [&] { return pic24_get_run_mode(&mode); }, PIC24_OK},
      {"program mode", nullptr, [] { return pic24_enter_program_mode(); }, PIC24_OK},
      {"reset", nullptr, [] { return pic24_reset(); }, PIC24_OK},
      {"five CRC failures and recoveries", [](sim::Board &b) { b.corrupt_reply_crc(5); },
       [] { return pic24_keep_alive(); }, PIC24_ERR_COMM},
      {"device error text", [](sim::Board &b) { b.reply_status(CMD_KEEP_ALIVE, 0x83, 1); },
       [] { return pic24_keep_alive(); }, PIC24_ERR_INVALID_ARG},
      {"argument error", nullptr, [] { return pic24_get_run_mode(nullptr); }, PIC24_ERR_INVALID_ARG, false},
      {"RTC read", nullptr, [&] { return pic24_get_rtc_date_time(&date_time); }, PIC24_OK},
      {"RTC set", nullptr, [&] { return pic24_set_rtc_date_time(&date_time); }, PIC24_OK},
      {"RTC set to the system time", nullptr, [] { return pic24_set_rtc_date_time(nullptr); }, PIC24_OK},
      {"RTC clock source", nullptr, [&] { return pic24_get_rtc_clock_source(&source); }, PIC24_OK},
      {"RTC clock source set", nullptr, [] { return pic24_set_rtc_clock_source(1); }, PIC24_OK},
      {"version", nullptr, [&] { return pic24_get_version(&word); }, PIC24_OK},
      {"variant byte", nullptr, [&] { return pic24_get_variant_byte(&byte); }, PIC24_OK},
      {"reset info", nullptr, [&] { return pic24_get_reset_info(&info); }, PIC24_OK},
      {"uptime refused by the loader", nullptr, [&] { return pic24_get_uptime(&word); }, PIC24_ERR_UNSUPPORTED},
      // The file's contents are read into one block; the transfer allocates nothing.
      {"flash a file", nullptr, [&] { return pic24_flash_file(image_path.c_str(), 0); }, PIC24_OK, true, 1},
      // Reads the file through the seam, sends nothing.
      {"flash file that fails its check", nullptr, [&] { return pic24_flash_file(bad_path.c_str(), 0); },
       PIC24_ERR_FLASH_DATA, true, 1},
      {"firmware update with the built-in image", nullptr,
       [&] {
         std::atomic<uint32_t> version{0};
         pic24_status status = lock_device(true);
         if (status == PIC24_OK) {
           status = firmware_update_if_needed(1, &version);
           unlock_device();
         }
         return status;
       },
       PIC24_OK},
      {"program start and uptime", nullptr,
       [&] {
         const pic24_status status = pic24_enter_program_mode();
         return status == PIC24_OK ? pic24_get_uptime(&word) : status;
       },
       PIC24_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare(board());
    pic24_status status = PIC24_OK;
    const counting_seam::Counts counts = count([&] { status = c.operation(); });
    EXPECT_EQ(status, c.status) << pic24_last_error();
    EXPECT_EQ(counts.allocations, c.allocations);
    EXPECT_EQ(counts.calls > 0, c.talks);
  }
}

TEST_F(NoHeapTest, KeepAliveIsTenSystemCalls) {
  const counting_seam::Counts counts = count([] { EXPECT_EQ(pic24_keep_alive(), PIC24_OK); });
  // fcntl lock, lseek and read of the value file (re-arming it before the
  // request), write, clock_gettime, poll, lseek and read of the value file,
  // read of the reply, fcntl unlock.
  EXPECT_EQ(counts.calls, 10);
}

namespace {

// Caller data of the device functions, prepared outside the counted calls.
uint16_t durations[128];
led_color colors[128];
uint8_t uart_data[4096];
uint8_t buzzer_durations[128];
uint32_t buzzer_kinds[128];

struct FunctionCase {
  const char *what;
  std::function<void(sim::Board &)> prepare;
  std::function<pic24_status()> operation;
  pic24_status status;
};

void feed_uart(sim::Board &board, size_t n) {
  board.update_pic24_functions([n](sim::Pic24Functions &f) {
    f.uart_input.assign(uart_data, uart_data + n);
    f.uart_byte_time = {};
  });
}

}  // namespace

TEST_F(NoHeapStandardTest, DeviceFunctionsAllocateNothing) {
  std::fill(std::begin(durations), std::end(durations), 100);
  const led_sequence sequence{1, 2, 128, durations, colors, 0};
  const led_color color{1, 2, 3};
  int32_t word = 0;
  uint8_t flag = 0;
  uint8_t buffer[4096];
  uint32_t length = 0;
  const FunctionCase cases[] = {
      {"LED sequence of 128 steps", nullptr, [&] { return pic24_set_leds(4, PIC24_LED_SEQUENCE, &sequence); },
       PIC24_OK},
      {"LED colour", nullptr, [&] { return pic24_try_set_leds(2, PIC24_LED_COLOR, &color); }, PIC24_OK},
      {"LED level", nullptr, [] { return pic24_set_led_level(7, 50); }, PIC24_OK},
      {"UART transmit of 644 bytes", [](sim::Board &b) { feed_uart(b, 0); },
       [] { return pic24_uart_write(uart_data, 644); }, PIC24_OK},
      {"UART receive of 4094 bytes", [&](sim::Board &b) { feed_uart(b, 4096), length = 4096; },
       [&] { return pic24_uart_read(buffer, &length); }, PIC24_OK},
      {"UART receive whose data frame is retried",
       [&](sim::Board &b) { feed_uart(b, 300), length = 4096, b.corrupt_reply_crc(1, 3); },
       [&] { return pic24_uart_read(buffer, &length); }, PIC24_OK},
      {"busy UART", [](sim::Board &b) { b.reply_status(CMD_UART_SEND, 0x89, 1); },
       [] { return pic24_uart_write(uart_data, 10); }, PIC24_ERR_UART_BUSY},
      {"word", nullptr, [&] { return pic24_get_word_0a(&word); }, PIC24_OK},
      {"flag", nullptr, [&] { return pic24_query_flag_12(1, &flag); }, PIC24_OK},
      {"pair", nullptr, [] { return pic24_set_pair_13(1, 2); }, PIC24_OK},
      {"command", nullptr, [] { return pic24_command_16(); }, PIC24_OK},
  };
  for (const FunctionCase &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare(board());
    pic24_status status = PIC24_OK;
    const counting_seam::Counts counts = count([&] { status = c.operation(); });
    EXPECT_EQ(status, c.status) << pic24_last_error();
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_GT(counts.calls, 0);
  }
  EXPECT_EQ(length, 300u) << "the last receive delivered";
}

TEST_F(NoHeapTest, BuzzerAndPercentAllocateNothing) {
  std::fill(std::begin(buzzer_durations), std::end(buzzer_durations), 10);
  const buzzer_sequence sequence{128, buzzer_durations, buzzer_kinds, 1};
  for (const auto &operation : {std::function<pic24_status()>([&] { return pic24_set_buzzer(&sequence); }),
                                std::function<pic24_status()>([] { return pic24_set_percent_22(50); })}) {
    pic24_status status = PIC24_ERR_FAILED;
    const counting_seam::Counts counts = count([&] { status = operation(); });
    EXPECT_EQ(status, PIC24_OK) << pic24_last_error();
    EXPECT_EQ(counts.allocations, 0);
  }
}
