// The simple firmware commands, and the board-variant rules of every device
// function, which refuse before any lock is taken.
#include <gtest/gtest.h>

#include <functional>

#include "functions_fixture.h"

namespace {

using Payloads = std::vector<std::string>;

// One wire-level case: a label for SCOPED_TRACE, the library call under test, and the payloads the
// simulated board must record in order (command byte first, then any argument frame).
struct CommandCase {
  const char *what;
  std::function<pic24_status()> call;
  Payloads payloads;
};

}  // namespace

TEST_F(StandardBoardTest, CommandsOnTheWire) {
  // Seeds the simulated device's answers, which the checks after the loop read back through the
  // output pointers.
  board().update_pic24_functions([](sim::Pic24Functions &f) {
    f.words[0x0A] = 0xFFFFFFFE;
    f.words[0x0B] = 0x12345678;
    f.flags[3] = 0x40;
  });
  int32_t word_0a = 0, word_0b = 0;
  // flag_4 starts at 7 so that the expected 0 proves the call wrote it; flags[4] is never set.
  uint8_t flag_3 = 0, flag_4 = 7;
  // The arguments show truncation to a byte: 0x104 is sent as "04", 0x1FF as "FF", 0x105 as "05",
  // and -1 as "FF". Each argument frame carries two bytes, the second being 0 unless the call has
  // a second argument.
  const CommandCase cases[] = {
      {"word 0A", [&] { return pic24_get_word_0a(&word_0a); }, {"0A"}},
      {"word 0B", [&] { return pic24_try_get_word_0b(&word_0b); }, {"0B"}},
      {"flag 12 of 3", [&] { return pic24_query_flag_12(3, &flag_3); }, {"12", "03 00"}},
      {"flag 12 of 0x104", [&] { return pic24_try_query_flag_12(0x104, &flag_4); }, {"12", "04 00"}},
      {"pair 13", [] { return pic24_set_pair_13(0x1FF, 2); }, {"13", "FF 02"}},
      {"byte 14", [] { return pic24_set_byte_14(0x105); }, {"14", "05 00"}},
      {"byte 15", [] { return pic24_try_set_byte_15(-1); }, {"15", "FF 00"}},
      {"command 16", [] { return pic24_command_16(); }, {"16"}},
      {"command 17", [] { return pic24_try_command_17(); }, {"17"}},
  };
  for (const CommandCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the transcript before each call makes payloads() hold only that call's frames.
    board().clear_transcript();
    EXPECT_EQ(c.call(), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(payloads(), c.payloads);
  }
  // 0xFFFFFFFE read as a signed 32-bit word gives -2. flag_3 is expected as 1 even though the
  // device holds 0x40.
  EXPECT_EQ(word_0a, -2);
  EXPECT_EQ(word_0b, 0x12345678);
  EXPECT_EQ(flag_3, 1);
  EXPECT_EQ(flag_4, 0);
  const sim::Pic24Functions device = board().pic24_functions();
  // Each of the nine calls is expected to be accepted exactly once by the device.
  EXPECT_EQ(device.accepted.size(), std::size(cases));
  EXPECT_EQ(device.commands_16, 1u);
  EXPECT_EQ(device.commands_17, 1u);
  EXPECT_EQ(device.settings.at(0x13), (std::vector<uint8_t>{0xFF, 0x02}));
}

TEST_F(QrvBoardTest, PercentCommandsOnTheWire) {
  const CommandCase cases[] = {
      {"percent 22", [] { return pic24_set_percent_22(100); }, {"22", "64 00"}},
      {"percent 23", [] { return pic24_try_set_percent_23(0); }, {"23", "00 00"}},
  };
  for (const CommandCase &c : cases) {
    SCOPED_TRACE(c.what);
    board().clear_transcript();
    EXPECT_EQ(c.call(), PIC24_OK) << pic24_last_error();
    EXPECT_EQ(payloads(), c.payloads);
  }
  board().clear_transcript();
  // 101 lies outside the accepted percent range; 100 is sent as 0x64 and passes.
  EXPECT_EQ(pic24_set_percent_22(101), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
  EXPECT_EQ(pic24_try_set_percent_23(1000), PIC24_ERR_INVALID_ARG);
  uint8_t flag = 0;
  // A null output pointer is refused as an argument error. query_flag_12 has no variant rule, so
  // the QRV board still sends it.
  EXPECT_EQ(pic24_query_flag_12(1, nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24_query_flag_12(1, &flag), PIC24_OK) << "no variant rule";
  EXPECT_EQ(payloads(), (Payloads{"12", "01 00"}));
}

// Every failure path here, whether a bad argument, a device status reply or a broken link, must
// leave the callers' sentinels of 99 unchanged.
TEST_F(StandardBoardTest, ResultIsWrittenOnlyOnSuccess) {
  int32_t word = 99;
  uint8_t flag = 99;
  EXPECT_EQ(pic24_get_word_0a(nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
  // A single status reply to CMD_GET_WORD_0B is expected to surface as PIC24_ERR_UNSUPPORTED
  // carrying the firmware's text.
  board().reply_status(CMD_GET_WORD_0B, 0x82, 1);
  EXPECT_EQ(pic24_get_word_0b(&word), PIC24_ERR_UNSUPPORTED);
  EXPECT_STREQ(pic24_last_error(), "PIC24 reports invalid command");
  board().corrupt_reply_crc(100, 1);  // every reply after the first acknowledge
  // Counters are zeroed so that exactly one nonrecoverable error can be counted for the corrupted
  // exchange.
  reset_link_stats();
  EXPECT_EQ(pic24_query_flag_12(0, &flag), PIC24_ERR_COMM);
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 1u);
  EXPECT_EQ(word, 99);
  EXPECT_EQ(flag, 99);
  // Turns the corruption back off so that the fixture's later traffic is unaffected.
  board().corrupt_reply_crc(0);
}

TEST_F(StandardBoardTest, FirmwareRefusalIsNotRetried) {
  // Five refusals are queued, but only the command frame "14" goes out: the refusal ends the call
  // without sending the argument frame and without retrying.
  board().reply_status(CMD_SET_BYTE_14, 0x83, 5);
  EXPECT_EQ(pic24_set_byte_14(1), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "PIC24 reports invalid argument");
  EXPECT_EQ(payloads(), (Payloads{"14"}));
}

// --- Board-variant rules ------------------------------------------------------------

namespace {

// Shared targets for the variant cases; capacity starts at 8, the buffer's size.
uint8_t buffer[8];
uint32_t capacity = sizeof buffer;
int32_t word;
// A receive callback that takes no data and always returns 1.
int keep_nothing(const uint8_t *, uint32_t, void *) { return 1; }

struct VariantCase {
  const char *what;
  std::function<pic24_status()> call;
};

// Every pair whose function one of the variants lacks, both forms.
const VariantCase kOnlyOnStandard[] = {
    {"uart_write", [] { return pic24_uart_write(buffer, 1); }},
    {"try_uart_write", [] { return pic24_try_uart_write(buffer, 1); }},
    {"uart_read", [] { return pic24_uart_read(buffer, &capacity); }},
    {"try_uart_read", [] { return pic24_try_uart_read(buffer, &capacity); }},
    {"uart_receive", [] { return pic24_uart_receive(8, keep_nothing, nullptr, &capacity); }},
    {"try_uart_receive", [] { return pic24_try_uart_receive(8, keep_nothing, nullptr, &capacity); }},
    {"get_word_0a", [] { return pic24_get_word_0a(&word); }},
    {"try_get_word_0a", [] { return pic24_try_get_word_0a(&word); }},
    {"get_word_0b", [] { return pic24_get_word_0b(&word); }},
    {"try_get_word_0b", [] { return pic24_try_get_word_0b(&word); }},
    {"command_16", [] { return pic24_command_16(); }},
    {"try_command_16", [] { return pic24_try_command_16(); }},
    {"command_17", [] { return pic24_command_17(); }},
    {"try_command_17", [] { return pic24_try_command_17(); }},
    // The variant comes before the argument check.
    {"get_word_0a(NULL)", [] { return pic24_get_word_0a(nullptr); }},
    {"uart_write(NULL)", [] { return pic24_uart_write(nullptr, 0); }},
};
const VariantCase kOnlyOnQrv[] = {
    {"set_buzzer", [] { return pic24_set_buzzer(nullptr); }},
    {"try_set_buzzer", [] { return pic24_try_set_buzzer(nullptr); }},
    {"set_percent_22", [] { return pic24_set_percent_22(1); }},
    {"try_set_percent_22", [] { return pic24_try_set_percent_22(1); }},
    {"set_percent_23", [] { return pic24_set_percent_23(1); }},
    {"try_set_percent_23", [] { return pic24_try_set_percent_23(1); }},
    {"set_percent_22(101)", [] { return pic24_set_percent_22(101); }},
};

// Runs each case while the fixture holds the device locks. returns_while_locked must see it return
// rather than block, with PIC24_ERR_UNSUPPORTED and the error text replaced. The "before" text
// shows that the refusal wrote its own text.
template <size_t N>
void expect_refused_while_locked(const VariantCase (&cases)[N]) {
  for (const VariantCase &c : cases) {
    SCOPED_TRACE(c.what);
    pic24_set_error("before");
    pic24_status status = PIC24_OK;
    EXPECT_TRUE(returns_while_locked(c.call, &status)) << "waited for the locks";
    EXPECT_EQ(status, PIC24_ERR_UNSUPPORTED);
    EXPECT_STREQ(pic24_last_error(), "unsupported function");
  }
}

}  // namespace

TEST_F(QrvBoardTest, StandardBoardFunctionsAreRefusedBeforeAnyLock) {
  expect_refused_while_locked(kOnlyOnStandard);
  // No frame at all reaches the wire for a refused function.
  EXPECT_TRUE(sent().empty());
}

TEST_F(StandardBoardTest, QrvBoardFunctionsAreRefusedBeforeAnyLock) {
  expect_refused_while_locked(kOnlyOnQrv);
  EXPECT_TRUE(sent().empty());
}

// pic24_send takes raw frames whose trailing bytes leave room for the checksum. The first, a UART
// send, is refused by the firmware; the LED level command is accepted, but its mask frame is
// rejected as an invalid argument.
TEST_F(QrvBoardTest, SimulatedFirmwareRefusesWhatItsBoardLacks) {
  // The device's own side of the rules, driven past the library's checks: the
  // firmware of a QRV board does not know the UART requests and refuses an
  // LED set it lacks.
  uint8_t uart_send[3] = {CMD_UART_SEND};
  EXPECT_EQ(pic24_send(uart_send, sizeof uart_send, kAckTimeoutUs), PIC24_ERR_UNSUPPORTED);
  uint8_t level[3] = {CMD_LED_LEVEL};
  uint8_t mask_2[4] = {0x02, 0x28};
  EXPECT_EQ(pic24_send(level, sizeof level, kAckTimeoutUs), PIC24_OK);
  EXPECT_EQ(pic24_send(mask_2, sizeof mask_2, kAckTimeoutUs), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "PIC24 reports invalid argument");
  // None of these requests reaches the simulated device's function handling.
  EXPECT_TRUE(board().pic24_requests().empty());
}

// Unlike variant refusals, the try forms report BUSY without touching the error text, which stays
// "before", and send nothing.
TEST_F(StandardBoardTest, TryFormsAreBusyWhileTheLocksAreHeld) {
  const led_color color{1, 2, 3};
  const VariantCase cases[] = {
      {"try_set_leds", [&] { return pic24_try_set_leds(1, PIC24_LED_COLOR, &color); }},
      {"try_set_led_level", [] { return pic24_try_set_led_level(1, 10); }},
      {"try_uart_write", [] { return pic24_try_uart_write(buffer, 1); }},
      {"try_uart_read", [] { return pic24_try_uart_read(buffer, &capacity); }},
      {"try_uart_receive", [] { return pic24_try_uart_receive(8, keep_nothing, nullptr, &capacity); }},
      {"try_get_word_0a", [] { return pic24_try_get_word_0a(&word); }},
      {"try_set_pair_13", [] { return pic24_try_set_pair_13(1, 2); }},
      {"try_command_17", [] { return pic24_try_command_17(); }},
  };
  for (const VariantCase &c : cases) {
    SCOPED_TRACE(c.what);
    pic24_set_error("before");
    pic24_status status = PIC24_OK;
    EXPECT_TRUE(returns_while_locked(c.call, &status));
    EXPECT_EQ(status, PIC24_ERR_BUSY);
    EXPECT_STREQ(pic24_last_error(), "before");
  }
  EXPECT_TRUE(sent().empty());
}
