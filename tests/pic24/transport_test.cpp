// Frame transport against the simulated board: bytes on the wire, status
// replies, CRC failures, time-outs and message splitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "sim_fixture.h"

using Clock = std::chrono::steady_clock;

using TransportTest = OpenBoardTest;

TEST_F(TransportTest, KeepAliveIsOneFrameAndOneAcknowledge) {
  reset_link_stats();
  EXPECT_EQ(request_keep_alive(), PIC24_OK);
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"9E BF 3B"}));
  EXPECT_EQ(stat(link_stats.tx_frames), 1u);
  EXPECT_EQ(stat(link_stats.tx_bytes), 3u);
  EXPECT_EQ(stat(link_stats.rx_frames), 1u);
  EXPECT_EQ(stat(link_stats.rx_bytes), 3u);
}

TEST_F(TransportTest, StatusBytesMapToStatusAndText) {
  struct Case {
    uint8_t byte;
    pic24_status status;
    const char *text;
  };
  const Case cases[] = {
      {0x80, PIC24_ERR_COMM, "PIC24 reports communication error"},
      {0x81, PIC24_ERR_COMM, "PIC24 reports CRC16 error"},
      {0x82, PIC24_ERR_UNSUPPORTED, "PIC24 reports invalid command"},
      {0x83, PIC24_ERR_INVALID_ARG, "PIC24 reports invalid argument"},
      {0x84, PIC24_ERR_COMM, "PIC24 reports garbled data"},
      {0x85, PIC24_ERR_COMM, "Communication with PIC24 failed"},
      {0x86, PIC24_ERR_NO_PROGRAM, "PIC24 reports no program to start available"},
      {0x87, PIC24_ERR_PROGRAM_TOO_LONG, "PIC24 reports program to flash too long"},
      {0x88, PIC24_ERR_PROGRAM_INVALID, "PIC24 reports errors in program to flash"},
      {0x89, PIC24_ERR_UART_BUSY, "PIC24 is busy transmitting data via UART"},
      {0x00, PIC24_ERR_COMM, "Communication with PIC24 failed"},
      {0x9F, PIC24_ERR_COMM, "Communication with PIC24 failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    reset_link_stats();
    board().clear_transcript();
    pic24_set_error("before");
    board().reply_status(CMD_KEEP_ALIVE, c.byte, 1);
    EXPECT_EQ(request_keep_alive(), c.status);
    EXPECT_STREQ(pic24_last_error(), c.text);
    // A reply that arrived needs no recovery frame, and counts as received.
    EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D"}));
    EXPECT_EQ(stat(link_stats.rx_bytes), 3u);
    EXPECT_EQ(stat(link_stats.crc_errors), 0u);
  }
  pic24_set_error("before");
  EXPECT_EQ(request_keep_alive(), PIC24_OK);
  EXPECT_STREQ(pic24_last_error(), "before") << "success leaves the text alone";
}

TEST_F(TransportTest, WrongReplyCrcCountsAndRecovers) {
  reset_link_stats();
  board().corrupt_reply_crc(1);
  EXPECT_EQ(request_keep_alive(), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "CRC-16 checksum on received data incorrect");
  EXPECT_EQ(stat(link_stats.crc_errors), 1u);
  EXPECT_EQ(stat(link_stats.rx_frames), 1u);
  EXPECT_EQ(stat(link_stats.rx_bytes), 0u);
  // The recovery frame follows the failed read and counts as sent.
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC 6D", "FF 3E 7E"}));
  EXPECT_EQ(stat(link_stats.tx_frames), 2u);
  EXPECT_EQ(stat(link_stats.tx_bytes), 6u);
}

// On simulated time: the wait lasts exactly its limit.
class SimulatedTransportTest : public OpenBoardTest {
 protected:
  bool simulated_time() override { return true; }
};

TEST_F(SimulatedTransportTest, WithheldIrqTimesOutAtTheLimit) {
  reset_link_stats();
  board().withhold_irq(1);
  uint8_t frame[3] = {CMD_KEEP_ALIVE, 0, 0};
  ASSERT_EQ(pic24_write_frame(frame, sizeof frame), PIC24_OK) << pic24_last_error();
  uint8_t reply[3];
  const auto start = now();
  EXPECT_EQ(pic24_read_frame(reply, 3, 30000), PIC24_ERR_COMM);
  EXPECT_EQ(now() - start, std::chrono::milliseconds(30));
  EXPECT_STREQ(pic24_last_error(), "select() on GPIO file timed out");
  EXPECT_EQ(stat(link_stats.timeouts), 1u);
  EXPECT_EQ(stat(link_stats.rx_frames), 1u);
}

namespace {
void ignore_signal(int) {}
}  // namespace

TEST_F(TransportTest, SignalsDoNotExtendTheWait) {
  struct sigaction action{};
  action.sa_handler = ignore_signal;  // no SA_RESTART: poll() returns EINTR
  struct sigaction previous{};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  board().withhold_irq(1);
  std::atomic<bool> waiting{true};
  const pthread_t reader = pthread_self();
  std::thread interrupter([&] {
    while (waiting) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  uint8_t reply[3];
  const auto start = Clock::now();
  const pic24_status status = pic24_read_frame(reply, 3, 100000);
  const auto waited = Clock::now() - start;
  waiting = false;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(status, PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "select() on GPIO file timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  // A wait restarted by each signal would never end while they keep coming;
  // the bound leaves room for a busy machine.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(TransportTest, InterruptedCallsAreRepeated) {
  for (sim::Call call : {sim::Call::Select, sim::Call::Read, sim::Call::Write}) {
    board().interrupt(call, 2);
    uint8_t frame[3] = {CMD_KEEP_ALIVE, 0, 0};
    ASSERT_EQ(pic24_write_frame(frame, sizeof frame), PIC24_OK) << pic24_last_error();
    // A generous limit: each interruption costs a round trip to the board.
    EXPECT_EQ(pic24_read_status(1000000), PIC24_OK) << pic24_last_error();
  }
  EXPECT_EQ(sent(), std::vector<std::string>(3, "07 BC 6D"));
}

TEST_F(TransportTest, ShortWriteFails) {
  reset_link_stats();
  board().short_write(1);
  EXPECT_EQ(request_keep_alive(), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "Could only write 2 of 3 bytes to SPI file");
  // The cut frame counts as sent but not its bytes; the recovery frame that
  // follows it counts both.
  EXPECT_EQ(stat(link_stats.tx_frames), 2u);
  EXPECT_EQ(stat(link_stats.tx_bytes), 3u);
  EXPECT_EQ(sent().back(), "FF 3E 7E");
}

// A recovery frame that does not go out whole is sent again, five times at
// the most: a link that cuts every write does not hold the caller forever.
TEST_F(TransportTest, RecoveryFrameIsSentAgainFiveTimesAtTheMost) {
  board().short_write(100);
  EXPECT_EQ(request_keep_alive(), PIC24_ERR_COMM);
  board().short_write(0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"07 BC", "FF 3E", "FF 3E", "FF 3E", "FF 3E", "FF 3E"}));
}

TEST_F(TransportTest, ShortReadIsCompletedByTheNextRead) {
  board().short_read(1);
  EXPECT_EQ(request_keep_alive(), PIC24_OK) << pic24_last_error();
}

TEST_F(TransportTest, FailingReadOfTheValueFile) {
  board().fail(sim::Call::Read, "/sys/class/gpio/pioA16/value", EIO, 1);
  EXPECT_EQ(request_keep_alive(), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "read() from GPIO file failed (Input/output error)");
  EXPECT_EQ(sent(), std::vector<std::string>{"FF 3E 7E"}) << "the request did not go out; the recovery frame did";
}

TEST_F(TransportTest, EmptyReadOfTheValueFile) {
  board().fail(sim::Call::Read, "/sys/class/gpio/pioA16/value", sim::Board::kEndOfFile, 1);
  errno = ENOENT;  // what an earlier call left behind is no part of the text
  EXPECT_EQ(request_keep_alive(), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "read() from GPIO file reports end of file");
}

TEST_F(TransportTest, FrameOver128BytesIsRefused) {
  uint8_t frame[129] = {};
  EXPECT_EQ(pic24_write_frame(frame, sizeof frame), PIC24_ERR_PACKET_TOO_LONG);
  EXPECT_STREQ(pic24_last_error(), "Packet to transmit too long");
  EXPECT_TRUE(sent().empty());
}

TEST_F(TransportTest, MessagesAreSplitInto128ByteFrames) {
  board().set_pic24_ack_all(true);
  struct Case {
    size_t length;
    std::vector<size_t> frames;
  };
  const Case cases[] = {{128, {128}}, {129, {128, 3}}, {254, {128, 128}}, {255, {128, 128, 3}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    board().clear_transcript();
    std::vector<uint8_t> message(c.length);
    for (size_t i = 0; i < c.length; ++i) message[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> original = message;
    ASSERT_EQ(pic24_send(message.data(), message.size(), kAckTimeoutUs), PIC24_OK) << pic24_last_error();

    std::vector<uint8_t> payload;
    std::vector<size_t> lengths;
    for (const auto &record : board().transcript()) {
      if (record.direction != sim::Direction::HostToDevice) continue;
      lengths.push_back(record.bytes.size());
      EXPECT_TRUE(pic24_crc16_ok(record.bytes.data(), record.bytes.size()));
      payload.insert(payload.end(), record.bytes.begin(), record.bytes.end() - 2);
    }
    EXPECT_EQ(lengths, c.frames);
    EXPECT_EQ(payload, std::vector<uint8_t>(original.begin(), original.end() - 2));
    // The caller's payload is intact; the spare bytes hold the last CRC.
    EXPECT_TRUE(std::equal(original.begin(), original.end() - 2, message.begin()));
    const size_t last = c.frames.back();
    EXPECT_TRUE(pic24_crc16_ok(message.data() + message.size() - last, last));
  }
}

TEST_F(TransportTest, FailedSplitMessageLeavesTheBufferIntactForTheRetry) {
  board().set_pic24_ack_all(true);
  board().corrupt_reply_crc(1);
  std::vector<uint8_t> message(200);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> original = message;
  EXPECT_EQ(pic24_send(message.data(), message.size(), kAckTimeoutUs), PIC24_ERR_COMM);
  EXPECT_EQ(message, original);
  EXPECT_EQ(pic24_send(message.data(), message.size(), kAckTimeoutUs), PIC24_OK);
  EXPECT_TRUE(std::equal(original.begin(), original.end() - 2, message.begin()));
}

TEST_F(SimBoardTest, FramesNeedAnOpenDevice) {
  reset_link_stats();
  uint8_t frame[3] = {0x07, 0, 0};
  EXPECT_EQ(pic24_write_frame(frame, 3), PIC24_ERR_NOT_OPEN);
  EXPECT_STREQ(pic24_last_error(), "PIC24 hasn't been opened");
  pic24_set_error("x");
  EXPECT_EQ(pic24_read_frame(frame, 3, 5000), PIC24_ERR_NOT_OPEN);
  EXPECT_STREQ(pic24_last_error(), "PIC24 hasn't been opened");
  EXPECT_EQ(stat(link_stats.tx_frames) + stat(link_stats.rx_frames), 0u);
}

// The calls of a transaction through a seam in front of the board's, which
// can refuse reads at an offset as a descriptor that cannot seek does.
class RearmTest : public OpenBoardTest {
 protected:
  void SetUp() override {
    OpenBoardTest::SetUp();
    inner_ = &pic24::platform();
    table_ = *inner_;
    table_.fcntl_lock = [](int fd, int cmd, struct flock *lock) {
      log("fcntl");
      return inner_->fcntl_lock(fd, cmd, lock);
    };
    table_.read = [](int fd, void *buf, size_t n) {
      log("read");
      return inner_->read(fd, buf, n);
    };
    table_.write = [](int fd, const void *buf, size_t n) {
      log("write");
      return inner_->write(fd, buf, n);
    };
    table_.lseek = [](int fd, off_t offset, int whence) {
      log("lseek");
      return inner_->lseek(fd, offset, whence);
    };
    table_.poll = [](pollfd *fds, nfds_t n, const timespec *limit) {
      log("poll");
      return inner_->poll(fds, n, limit);
    };
    table_.clock_gettime = [](clockid_t clock, timespec *ts) {
      log("clock");
      return inner_->clock_gettime(clock, ts);
    };
    table_.pread = [](int fd, void *buf, size_t n, off_t offset) -> ssize_t {
      log("pread");
      if (refusals_ != 0) {
        --refusals_;
        errno = refusal_;
        return -1;
      }
      return inner_->pread(fd, buf, n, offset);
    };
    pic24_platform_install(&table_);
  }
  void TearDown() override {
    pic24_platform_install(inner_);
    OpenBoardTest::TearDown();
  }

  // The calls an operation makes.
  template <class Operation>
  std::vector<std::string> calls_of(Operation operation) {
    calls_.clear();
    operation();
    return std::move(calls_);
  }
  static void refuse(int err, int count) {
    refusal_ = err;
    refusals_ = count;
  }

 private:
  static void log(const char *call) { calls_.emplace_back(call); }
  static inline const pic24_platform *inner_ = nullptr;
  static inline pic24_platform table_{};
  static inline std::vector<std::string> calls_;
  static inline int refusal_ = 0;
  static inline int refusals_ = 0;
};

using Calls = std::vector<std::string>;

// One pread() from offset 0 re-arms the IRQ line before the request and after
// its edge; a value file that refuses it is rewound and read from then on,
// without asking again; the frames stay the same.
TEST_F(RearmTest, KeepAliveReArmsByPreadOrFallsBackOnce) {
  const Calls by_pread = {"fcntl", "pread", "write", "clock", "poll", "pread", "read", "fcntl"};
  const Calls by_seek = {"fcntl", "lseek", "read", "write", "clock", "poll", "lseek", "read", "read", "fcntl"};
  Calls refused_first = by_seek;
  refused_first.insert(refused_first.begin() + 1, "pread");
  struct Case {
    const char *what;
    int refusal;
    Calls first, second;
  };
  const Case cases[] = {
      {"pread works", 0, by_pread, by_pread},
      {"cannot seek", ESPIPE, refused_first, by_seek},
      {"no such call", ENOSYS, refused_first, by_seek},
      {"unsuitable object", EINVAL, refused_first, by_seek},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh open of the value file asks again.
    pic24_close();
    ASSERT_EQ(pic24_open(), PIC24_OK) << pic24_last_error();
    board().clear_transcript();
    refuse(c.refusal, c.refusal ? 1000 : 0);
    EXPECT_EQ(calls_of([] { EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error(); }), c.first);
    EXPECT_EQ(calls_of([] { EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error(); }), c.second);
    EXPECT_EQ(sent(), (Calls{simtest::kKeepAlive, simtest::kKeepAlive}));
    EXPECT_EQ(received(), (Calls{simtest::kAck, simtest::kAck}));
    refuse(0, 0);
  }
}

// A pread() that fails otherwise is a failed re-arm, not a refusal: the
// attempt fails and is retried, and pread stays the way.
TEST_F(RearmTest, OtherPreadFailuresAreNoRefusal) {
  refuse(EIO, 1);
  const Calls calls = calls_of([] { EXPECT_EQ(pic24_keep_alive(), PIC24_OK) << pic24_last_error(); });
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "lseek"), 0);
  EXPECT_STREQ(pic24_last_error(), "read() from GPIO file failed (Input/output error)");
  EXPECT_EQ(calls_of([] { EXPECT_EQ(pic24_keep_alive(), PIC24_OK); }),
            (Calls{"fcntl", "pread", "write", "clock", "poll", "pread", "read", "fcntl"}));
}

// Where pread is refused, a failing rewind is still reported as such.
TEST_F(RearmTest, FailingLseekAfterARefusal) {
  refuse(ESPIPE, 1000);
  board().fail(sim::Call::Lseek, "/sys/class/gpio/pioA16/value", EIO, 1);
  EXPECT_EQ(request_keep_alive(), PIC24_ERR_COMM);
  EXPECT_STREQ(pic24_last_error(), "lseek() on GPIO file failed (Input/output error)");
  refuse(0, 0);
}
