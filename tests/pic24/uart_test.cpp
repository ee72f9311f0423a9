// UART relay: transmit and receive on the wire, the device's busy time, the
// spidev buffer limit, and receives under link faults that neither lose nor
// double a byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "functions_fixture.h"

namespace {

using Payloads = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, unsigned seed = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
  return out;
}

}  // namespace

class UartTest : public StandardBoardTest {
 protected:
  void feed(const Bytes &bytes) {
    board().update_pic24_functions(
        [&](sim::Pic24Functions &f) { f.uart_input.insert(f.uart_input.end(), bytes.begin(), bytes.end()); });
  }
  size_t waiting() { return board().pic24_functions().uart_input.size(); }
};

TEST_F(UartTest, TransmitOf644BytesIsSixDataFrames) {
  board().update_pic24_functions([](sim::Pic24Functions &f) { f.uart_byte_time = {}; });
  const Bytes data = pattern(644);
  ASSERT_EQ(pic24_uart_write(data.data(), 644), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(frame_sizes(), (std::vector<size_t>{3, 4, 128, 128, 128, 128, 128, 16}));
  const Payloads sent_payloads = payloads();
  EXPECT_EQ(sent_payloads[0], "18");
  EXPECT_EQ(sent_payloads[1], "84 02");
  EXPECT_EQ(board().pic24_functions().uart_output, data);
  // One byte and the try form.
  board().clear_transcript();
  ASSERT_EQ(pic24_try_uart_write(data.data(), 1), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(payloads(), (Payloads{"18", "01 00", "00"}));
}

TEST_F(UartTest, TransmitArgumentsAreRefusedWithoutTraffic) {
  const Bytes data = pattern(645);
  for (unsigned length : {0u, 645u}) {
    EXPECT_EQ(pic24_uart_write(data.data(), length), PIC24_ERR_INVALID_ARG);
    EXPECT_STREQ(pic24_last_error(), "invalid argument");
  }
  EXPECT_EQ(pic24_try_uart_write(nullptr, 1), PIC24_ERR_INVALID_ARG);
  EXPECT_TRUE(sent().empty());
}

TEST_F(UartTest, BusyDeviceIsNotRetried) {
  board().update_pic24_functions([](sim::Pic24Functions &f) { f.uart_byte_time = std::chrono::seconds(10); });
  const Bytes data = pattern(3);
  ASSERT_EQ(pic24_uart_write(data.data(), 3), PIC24_OK) << pic24_last_error();
  board().clear_transcript();
  EXPECT_EQ(pic24_uart_write(data.data(), 3), PIC24_ERR_UART_BUSY);
  EXPECT_STREQ(pic24_last_error(), "PIC24 is busy transmitting data via UART");
  EXPECT_EQ(payloads(), (Payloads{"18"}));
  // Once the device has sent the data it takes more.
  board().update_pic24_functions([](sim::Pic24Functions &f) { f.uart_busy_until = {}; });
  EXPECT_EQ(pic24_uart_write(data.data(), 3), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(board().pic24_functions().uart_output.size(), 6u);
}

TEST_F(UartTest, ReceiveAsksForWhatFitsAndAcknowledges) {
  const Bytes input = pattern(300);
  feed(input);
  uint8_t buffer[10] = {};
  uint32_t length = sizeof buffer;
  ASSERT_EQ(pic24_uart_read(buffer, &length), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(Bytes(buffer, buffer + 10), Bytes(input.begin(), input.begin() + 10));
  EXPECT_EQ(payloads(), (Payloads{"19", "0A 00", "9E"}));
  EXPECT_EQ(sent().back(), simtest::kAck);
  EXPECT_EQ(received()[1].substr(0, 5), "2C 01") << "300 available";
  EXPECT_EQ(waiting(), 290u);
}

TEST_F(UartTest, ReceiveWithNothingWaitingSendsOnlyTheRequest) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  uint32_t length = sizeof buffer;
  ASSERT_EQ(pic24_try_uart_read(buffer, &length), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(payloads(), (Payloads{"19"}));
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(UartTest, ReceiveArgumentsAreRefusedWithoutTraffic) {
  uint8_t buffer[4];
  uint32_t zero = 0, four = 4;
  EXPECT_EQ(pic24_uart_read(nullptr, &four), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24_uart_read(buffer, nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24_try_uart_read(buffer, &zero), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
  EXPECT_TRUE(sent().empty());
}

namespace {

// A sink that keeps what it is handed, or refuses it, and notes how many
// frames the host had sent when it was called.
struct Sink {
  bool take = true;
  Bytes kept;
  std::vector<size_t> calls;  // host frames sent before each call
  std::function<size_t()> frames_sent;
  static int deliver(const uint8_t *data, uint32_t length, void *context) {
    auto *sink = static_cast<Sink *>(context);
    sink->calls.push_back(sink->frames_sent());
    if (!sink->take) return 1;
    sink->kept.insert(sink->kept.end(), data, data + length);
    return 0;
  }
};

}  // namespace

// The sink sees the bytes before the acknowledge: bytes it refuses stay with
// the device and come again on the next receive.
TEST_F(UartTest, ReceiveToASinkAcknowledgesOnlyWhatItKept) {
  const Bytes input = pattern(30, 9);
  feed(input);
  Sink sink;
  sink.frames_sent = [this] { return sent().size(); };
  sink.take = false;
  uint32_t length = 77;
  EXPECT_EQ(pic24_uart_receive(20, Sink::deliver, &sink, &length), PIC24_ERR_FAILED);
  EXPECT_STREQ(pic24_last_error(), "UART data not taken by the receiver");
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(payloads(), (Payloads{"19", "14 00"})) << "no acknowledge, no retry";
  EXPECT_EQ(waiting(), 30u);

  board().clear_transcript();
  sink.take = true;
  ASSERT_EQ(pic24_try_uart_receive(20, Sink::deliver, &sink, &length), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(sink.calls, (std::vector<size_t>{2, 2})) << "called after request and parameters, before the acknowledge";
  EXPECT_EQ(payloads(), (Payloads{"19", "14 00", "9E"}));
  ASSERT_EQ(pic24_uart_receive(64, Sink::deliver, &sink, &length), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(sink.kept, input) << "every byte once";
  EXPECT_EQ(waiting(), 0u);
  // Nothing waiting: length 0 and no call of the sink.
  ASSERT_EQ(pic24_uart_receive(64, Sink::deliver, &sink, &length), PIC24_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(sink.calls.size(), 3u);
  // Arguments, refused without traffic.
  board().clear_transcript();
  EXPECT_EQ(pic24_uart_receive(0, Sink::deliver, &sink, &length), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24_uart_receive(8, nullptr, &sink, &length), PIC24_ERR_INVALID_ARG);
  EXPECT_EQ(pic24_try_uart_receive(8, Sink::deliver, &sink, nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_TRUE(sent().empty());
}

TEST_F(UartTest, FailedDataFrameIsNotAcknowledgedAndComesAgain) {
  const Bytes input = pattern(50, 3);
  feed(input);
  reset_link_stats();
  // Acknowledge, count, acknowledge pass; the data frame is corrupt once.
  board().corrupt_reply_crc(1, 3);
  Bytes buffer(64, 0xEE);
  uint32_t length = 64;
  ASSERT_EQ(pic24_uart_read(buffer.data(), &length), PIC24_OK) << pic24_last_error();
  ASSERT_EQ(length, 50u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 50), input);
  EXPECT_EQ(payloads(), (Payloads{"19", "32 00", "19", "32 00", "9E"}));
  EXPECT_EQ(stat(link_stats.crc_errors), 1u);
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(UartTest, LostAcknowledgeDeliversNothingAndTheBytesComeAgain) {
  const Bytes input = pattern(40, 5);
  feed(input);
  board().short_write(1, 2);  // request and parameters go whole; the acknowledge is cut short
  Bytes buffer(64, 0xEE);
  uint32_t length = 64;
  ASSERT_EQ(pic24_uart_read(buffer.data(), &length), PIC24_OK) << pic24_last_error();
  ASSERT_EQ(length, 40u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), input);
  const std::vector<std::string> frames = sent();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[1].substr(0, 5), "28 00");
  EXPECT_EQ(frames, (std::vector<std::string>{"19 BC 29", frames[1], "9E BF", "19 BC 29", frames[1], simtest::kAck}));
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(UartTest, FailedReceiveLeavesBufferAndLengthAlone) {
  feed(pattern(20));
  // From the acknowledge, the count or the data frame of the first attempt on
  // every reply is corrupt (replies that arrive together are corrupted
  // together); or every acknowledge frame of the host is cut short.
  const std::pair<const char *, std::function<void(sim::Board &)>> faults[] = {
      {"acknowledge", [](sim::Board &b) { b.corrupt_reply_crc(100, 0); }},
      {"count", [](sim::Board &b) { b.corrupt_reply_crc(100, 1); }},
      {"data", [](sim::Board &b) { b.corrupt_reply_crc(100, 3); }},
      {"host's acknowledge", [](sim::Board &b) { b.short_write(100, 2); }},
  };
  for (const auto &[what, inject] : faults) {
    SCOPED_TRACE(what);
    inject(board());
    Bytes buffer(32, 0xEE);
    uint32_t length = 32;
    EXPECT_EQ(pic24_uart_read(buffer.data(), &length), PIC24_ERR_COMM);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(buffer, Bytes(32, 0xEE));
    board().corrupt_reply_crc(0);
    board().short_write(0);
  }
  EXPECT_EQ(waiting(), 20u);
  const std::vector<std::string> frames = sent();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), simtest::kAck), 0);
}

TEST_F(UartTest, BytesArriveOnceAndInOrderUnderFaults) {
  // Faults on the count, data and acknowledges of receives, withheld edges and
  // busy transmissions between them; every byte fed comes out once, in order.
  const Bytes input = pattern(3000, 11);
  Bytes delivered;
  size_t fed = 0;
  const Bytes out = pattern(5);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    if (fed < input.size() && round % 3 == 0) {
      const size_t n = std::min<size_t>(input.size() - fed, 450 + 37 * round);
      feed(Bytes(input.begin() + static_cast<std::ptrdiff_t>(fed), input.begin() + static_cast<std::ptrdiff_t>(fed + n)));
      fed += n;
    }
    switch (round % 4) {
      case 0: board().corrupt_reply_crc(1 + round % 3, round % 5); break;
      case 1: board().withhold_irq(1, round % 4); break;
      case 2: {
        const pic24_status status = pic24_uart_write(out.data(), static_cast<unsigned>(out.size()));
        EXPECT_TRUE(status == PIC24_OK || status == PIC24_ERR_UART_BUSY) << pic24_last_error();
        break;
      }
      default: break;
    }
    Bytes buffer(700);
    uint32_t length = static_cast<uint32_t>(100 + 25 * round);
    const uint32_t capacity = length;
    const pic24_status status = pic24_uart_read(buffer.data(), &length);
    board().corrupt_reply_crc(0);
    board().withhold_irq(0);
    if (status == PIC24_OK) {
      ASSERT_LE(length, capacity);
      delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + length);
    } else {
      EXPECT_EQ(length, capacity) << pic24_last_error();
    }
  }
  for (int i = 0; i < 20 && delivered.size() < fed; ++i) {
    Bytes buffer(4096);
    uint32_t length = 4096;
    ASSERT_EQ(pic24_uart_read(buffer.data(), &length), PIC24_OK) << pic24_last_error();
    delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + length);
  }
  EXPECT_EQ(fed, input.size());
  EXPECT_EQ(delivered, input);
}

// The spidev driver takes no transfer larger than its buffer: one receive
// asks for at most bufsiz - 2 bytes, the rest follows with the next.
struct BufsizCase {
  size_t bufsiz;
  bool parameter_readable;
  uint32_t first;  // bytes of the first receive of 5000 waiting
};

class UartBufsizTest : public UartTest, public ::testing::WithParamInterface<BufsizCase> {
 protected:
  sim::BoardConfig board_config() override {
    sim::BoardConfig c;
    c.spidev_bufsiz = GetParam().bufsiz;
    return c;
  }
};

TEST_P(UartBufsizTest, ReceiveStaysWithinTheSpidevBuffer) {
  const BufsizCase &c = GetParam();
  if (!c.parameter_readable) {
    // The open reads the parameter: reopen with its file failing to open.
    pic24_close();
    board().fail(sim::Call::Open, "/sys/module/spidev/parameters/bufsiz", EACCES, 1);
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    board().clear_transcript();
  }
  const Bytes input = pattern(5000, 1);
  feed(input);
  Bytes buffer(65535);
  Bytes delivered;
  std::vector<uint32_t> lengths;
  while (delivered.size() < input.size() && lengths.size() < 10) {
    uint32_t length = 65535;
    ASSERT_EQ(pic24_uart_read(buffer.data(), &length), PIC24_OK) << pic24_last_error();
    lengths.push_back(length);
    delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + length);
  }
  EXPECT_EQ(lengths[0], c.first);
  EXPECT_EQ(delivered, input);
  EXPECT_EQ(stat(link_stats.nonrecoverable_errors), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UartBufsizTest,
                         ::testing::Values(BufsizCase{4096, true, 4094}, BufsizCase{1024, true, 1022},
                                           BufsizCase{65536, true, 5000}, BufsizCase{65536, false, 4094}),
                         [](const ::testing::TestParamInfo<BufsizCase> &info) {
                           return "bufsiz" + std::to_string(info.param.bufsiz) +
                                  (info.param.parameter_readable ? "" : "_unreadable");
                         });
