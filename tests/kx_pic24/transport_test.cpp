// Frames over I2C: the counting rules, the status table, message splitting,
// the link transactions with their pauses and the core open with its
// handshake.
#include <cstring>
#include <functional>

#include "kx_fixture.h"

using namespace kx;
using simtest::Bytes;

namespace {

// A frame as the host sends it: payload and its CRC, as hex.
std::string sealed(std::initializer_list<uint8_t> payload) {
  Bytes frame(payload);
  frame.resize(frame.size() + 2);
  pic24::frame_seal(frame.data(), frame.size());
  return test_support::hex(frame);
}

// A snapshot of five link counters so a row can compare them in one check; nonrecoverable_errors
// is left out here and checked in HandshakeFailures.
struct Counts {
  uint32_t tx_frames, tx_bytes, rx_frames, rx_bytes, crc_errors;
  bool operator==(const Counts &o) const {
    return tx_frames == o.tx_frames && tx_bytes == o.tx_bytes && rx_frames == o.rx_frames && rx_bytes == o.rx_bytes &&
           crc_errors == o.crc_errors;
  }
};
// Lets gtest print a failing Counts as frames/bytes per direction plus the CRC error count.
std::ostream &operator<<(std::ostream &out, const Counts &c) {
  return out << "tx " << c.tx_frames << "/" << c.tx_bytes << " rx " << c.rx_frames << "/" << c.rx_bytes << " crc "
             << c.crc_errors;
}
Counts counts() {
  return {kx_link_stats.tx_frames.load(), kx_link_stats.tx_bytes.load(), kx_link_stats.rx_frames.load(),
          kx_link_stats.rx_bytes.load(), kx_link_stats.crc_errors.load()};
}

// The board's table with every sleep recorded.
std::vector<long> sleeps;
const pic24_platform *underlying = nullptr;
pic24_platform recording_table;
// Records each requested pause in microseconds, then passes it on to the board's own sleep, so the
// simulated device's timing is unchanged.
int recording_sleep(long usec) {
  sleeps.push_back(usec);
  return underlying->sleep_us(usec);
}

}  // namespace

class KxTransportTest : public KxOpenTest {
 protected:
  // The table is captured after the open and copied whole before sleep_us is replaced, so every
  // other entry stays the board's. underlying is read before the install because recording_sleep
  // forwards to it.
  void SetUp() override {
    KxOpenTest::SetUp();
    underlying = &pic24::platform();
    recording_table = *underlying;
    recording_table.sleep_us = recording_sleep;
    pic24_platform_install(&recording_table);
    sleeps.clear();
  }
  void TearDown() override {
    // The board's table goes back before the close, so the close and later tests no longer run
    // through the recording table.
    pic24_platform_install(underlying);
    KxOpenTest::TearDown();
  }
};

// Rows show what each counter counts. A transmit frame is counted even when its transfer fails,
// but its bytes only when it succeeds. A reply with a bad CRC counts as a received frame and a CRC
// error but adds no bytes. A data query receives two frames, the 3-byte acknowledge and the 6-byte
// data, hence 2 and 9.
TEST_F(KxTransportTest, CountingRules) {
  uint32_t word = 0;
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    std::function<pic24_status()> run;
    pic24_status status;
    const char *text;
    Counts counts;
  };
  const Case cases[] = {
      {"acknowledged request", nullptr, kx_request_keep_alive, PIC24_OK, "", {1, 3, 1, 3, 0}},
      {"bad status CRC", [](sim::Board &b) { b.kx_corrupt_reply_crc(1); }, kx_request_keep_alive, PIC24_ERR_COMM,
       "CRC-16 checksum on received data incorrect", {1, 3, 1, 0, 1}},
      {"failed combined transfer", [](sim::Board &b) { b.i2c_fail_transfers(EIO, 1); }, kx_request_keep_alive,
       PIC24_ERR_COMM, "could not write 3 bytes and then read 3 bytes (Input/output error)", {1, 0, 0, 0, 0}},
      {"refusal", [](sim::Board &b) { b.kx_reply_status(CMD_KEEP_ALIVE, 0x83, 1); }, kx_request_keep_alive,
       PIC24_ERR_INVALID_ARG, "KX_PIC24 reports invalid argument", {1, 3, 1, 3, 0}},
      {"data reply", nullptr, [&] { return kx_request_version(&word); }, PIC24_OK, "", {1, 3, 2, 9, 0}},
      {"bad data reply CRC",
       nullptr,
       [&] {
         // Sending and reading are split so the corruption is armed after the acknowledge has
         // arrived. It then hits the 6-byte data reply, leaving 3 received bytes from the
         // acknowledge and one CRC error.
         uint8_t request[3] = {CMD_GET_VERSION, 0, 0};
         EXPECT_EQ(kx_send(request, 3), PIC24_OK);
         board().kx_corrupt_reply_crc(1);
         uint8_t reply[6];
         return kx_read_reply(reply, 6);
       },
       PIC24_ERR_COMM, "CRC-16 checksum on received data incorrect", {1, 3, 2, 3, 1}},
      {"failed data read",
       nullptr,
       [&] {
         // Same split with a failed transfer instead: only the acknowledge is counted as received,
         // and the failed read adds no frame.
         uint8_t request[3] = {CMD_GET_VERSION, 0, 0};
         EXPECT_EQ(kx_send(request, 3), PIC24_OK);
         board().i2c_fail_transfers(EIO, 1);
         uint8_t reply[6];
         return kx_read_reply(reply, 6);
       },
       PIC24_ERR_COMM, "read of of 6 bytes from I2C device 0x77 failed (Input/output error)", {1, 3, 1, 3, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Counters and text are cleared per row so each row's expected values stand alone; a
    // successful request leaves the text empty.
    reset_link_stats();
    kx_clear_error();
    if (c.prepare) c.prepare(board());
    EXPECT_EQ(c.run(), c.status);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
    EXPECT_EQ(counts(), c.counts);
  }
}

TEST_F(KxTransportTest, StatusBytesMapToStatusAndText) {
  struct Row {
    uint8_t byte;
    pic24_status status;
    const char *text;
  };
  // 0x80 to 0x88 have texts of their own except 0x85; 0x85, 0x89 and bytes outside that range all
  // fall back to the generic communication failure text.
  const Row rows[] = {
      {0x80, PIC24_ERR_COMM, "KX_PIC24 reports communication error"},
      {0x81, PIC24_ERR_COMM, "KX_PIC24 reports CRC16 error"},
      {0x82, PIC24_ERR_UNSUPPORTED, "KX_PIC24 reports invalid command"},
      {0x83, PIC24_ERR_INVALID_ARG, "KX_PIC24 reports invalid argument"},
      {0x84, PIC24_ERR_COMM, "KX_PIC24 reports garbled data"},
      {0x85, PIC24_ERR_COMM, "Communication with KX_PIC24 failed"},
      {0x86, PIC24_ERR_NO_PROGRAM, "KX_PIC24 reports no program to start available"},
      {0x87, PIC24_ERR_PROGRAM_TOO_LONG, "KX_PIC24 reports program to flash too long"},
      {0x88, PIC24_ERR_PROGRAM_INVALID, "KX_PIC24 reports errors in program to flash"},
      {0x89, PIC24_ERR_COMM, "Communication with KX_PIC24 failed"},
      {0x00, PIC24_ERR_COMM, "Communication with KX_PIC24 failed"},
      {0xFF, PIC24_ERR_COMM, "Communication with KX_PIC24 failed"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.byte);
    board().kx_reply_status(CMD_KEEP_ALIVE, row.byte, 1);
    EXPECT_EQ(kx_request_keep_alive(), row.status);
    EXPECT_STREQ(kx_pic24_last_error(), row.text);
  }
  kx_set_error("before");
  EXPECT_EQ(kx_request_keep_alive(), PIC24_OK);
  EXPECT_STREQ(kx_pic24_last_error(), "before") << "the acknowledge leaves the text alone";
}

TEST_F(KxTransportTest, LongMessageGoesOutInFramesOf128AndLeavesTheBufferUnchanged) {
  // The board acknowledges every frame here, since the message's first byte is no request it would
  // otherwise accept.
  board().set_kx_ack_all(true);
  // The last two bytes are room for a check and carry no payload. The 256 payload bytes go as 126
  // + 126 + 4, each followed by two check bytes. That gives frames of 128, 128 and 6 and 262 bytes
  // sent, with three 3-byte acknowledges received.
  Bytes message(258);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 0x50);  // 0x50: no request
  const Bytes original = message;
  EXPECT_EQ(kx_send(message.data(), message.size()), PIC24_OK) << kx_pic24_last_error();
  const auto frames = board().transcript();
  std::vector<size_t> sizes;
  for (const auto &record : frames)
    if (record.direction == sim::Direction::HostToDevice) {
      sizes.push_back(record.bytes.size());
      EXPECT_TRUE(pic24_crc16_ok(record.bytes.data(), record.bytes.size()));
    }
  EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 6}));
  EXPECT_EQ(received(), (std::vector<std::string>(3, kxwire::kAck)));
  // The payloads are the message's 256 payload bytes in order.
  Bytes payload;
  for (const auto &record : frames)
    if (record.direction == sim::Direction::HostToDevice)
      payload.insert(payload.end(), record.bytes.begin(), record.bytes.end() - 2);
  EXPECT_EQ(payload, Bytes(original.begin(), original.end() - 2));
  // The check bytes are written into the caller's buffer at each frame's end while it is sent, yet
  // apart from the final two bytes the buffer must match the original afterwards.
  EXPECT_EQ(Bytes(message.begin(), message.end() - 2), Bytes(original.begin(), original.end() - 2));
  EXPECT_EQ(counts(), (Counts{3, 262, 3, 9, 0}));

  // A refusal of the first frame ends the message; the two bytes its CRC
  // overwrote are restored.
  board().set_kx_ack_all(false);
  board().clear_transcript();
  message = original;
  // Without acknowledge-all, the first frame is refused with a status that maps to
  // PIC24_ERR_UNSUPPORTED, and no later frame is sent.
  EXPECT_EQ(kx_send(message.data(), message.size()), PIC24_ERR_UNSUPPORTED);
  EXPECT_EQ(sent().size(), 1u) << "the device refuses the first frame as an unknown request";
  EXPECT_EQ(Bytes(message.begin() + 126, message.begin() + 128), Bytes(original.begin() + 126, original.begin() + 128));
}

// 128 bytes is the limit, check bytes included; a 129-byte frame is refused before any transfer
// and before any counter moves.
TEST_F(KxTransportTest, FrameOver128BytesIsRefusedUncounted) {
  Bytes frame(129);
  EXPECT_EQ(kx_send_frame(frame.data(), frame.size()), PIC24_ERR_PACKET_TOO_LONG);
  EXPECT_STREQ(kx_pic24_last_error(), "Packet to transmit too long");
  EXPECT_EQ(counts(), (Counts{0, 0, 0, 0, 0}));
  EXPECT_TRUE(board().transcript().empty());
}

TEST_F(KxTransportTest, RunModeReplyOtherThanLoaderOrProgramIsAFailure) {
  // The next run-mode reply is 3, neither the loader's 1 nor the program's 2. mode must keep its
  // old -7, and no extra frame goes out. The following query gets the loader's 1 again.
  board().kx_reply_run_mode(3, 1);
  int mode = -7;
  EXPECT_EQ(kx_request_run_mode(&mode), PIC24_ERR_COMM);
  EXPECT_STREQ(kx_pic24_last_error(), "Invalid reply from KX_PIC24 to request for its run mode");
  EXPECT_EQ(mode, -7);
  EXPECT_EQ(sent(), (std::vector<std::string>{kxwire::kGetRunMode})) << "no recovery frame on I2C";
  EXPECT_EQ(kx_request_run_mode(&mode), PIC24_OK);
  EXPECT_EQ(mode, 1);
}

TEST_F(KxTransportTest, ModeSwitchesPauseAndCheckTheModeReached) {
  // Starting the program pauses 120000 µs and reset pauses 60000 µs. Each switch is then confirmed
  // by a run-mode query, so four frames go out.
  EXPECT_EQ(kx_request_program_mode(), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(sleeps, (std::vector<long>{120000}));
  EXPECT_EQ(board().kx_run_mode(), 2u);
  sleeps.clear();
  EXPECT_EQ(kx_request_reset(), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(sleeps, (std::vector<long>{60000}));
  EXPECT_EQ(sent(), (std::vector<std::string>{kxwire::kRunProgram, kxwire::kGetRunMode, kxwire::kReset,
                                              kxwire::kGetRunMode}));

  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    std::function<pic24_status()> run;
    pic24_status status;
    const char *text;
    std::vector<long> sleeps;
  };
  // A refused start request ends at once without pausing. A program that does not come up, or a
  // reset that leaves run mode 2, is found by the query after the pause and reported as
  // PIC24_ERR_MODE_SWITCH.
  const Case cases[] = {
      {"no program: no pause", [](sim::Board &b) { b.set_kx_has_program(false); }, kx_request_program_mode,
       PIC24_ERR_NO_PROGRAM, "KX_PIC24 reports no program to start available", {}},
      {"program did not start", [](sim::Board &b) { b.set_kx_has_program(true), b.kx_reply_run_mode(1, 1); },
       kx_request_program_mode, PIC24_ERR_MODE_SWITCH, "failed to switch to program mode", {120000}},
      {"reset did not happen", [](sim::Board &b) { b.kx_reply_run_mode(2, 1); }, kx_request_reset,
       PIC24_ERR_MODE_SWITCH, "KX_PIC24 failed to reset", {60000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sleeps.clear();
    c.prepare(board());
    EXPECT_EQ(c.run(), c.status);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

TEST_F(KxTransportTest, QueriesReadSixByteReplies) {
  uint32_t word = 0;
  EXPECT_EQ(kx_request_version(&word), PIC24_OK);
  EXPECT_EQ(word, 0x00000102u) << "the loader runs";
  int32_t info = 0;
  EXPECT_EQ(kx_request_reset_info(&info), PIC24_OK);
  EXPECT_EQ(info, sim::KxModel::kPowerOnReset);
  board().kx_restart(-2);
  EXPECT_EQ(kx_request_reset_info(&info), PIC24_OK);
  EXPECT_EQ(info, -2) << "passed on unchanged, sign included";
  EXPECT_EQ(kx_request_uptime(&word), PIC24_OK);
  EXPECT_LT(word, 60000u);
  // Each query sends a 3-byte frame (opcode and check) and receives an acknowledge plus a 6-byte
  // reply, so four queries give eight received frames.
  EXPECT_EQ(sent(), (std::vector<std::string>{kxwire::kGetVersion, sealed({CMD_GET_RESET_INFO}),
                                              sealed({CMD_GET_RESET_INFO}), sealed({CMD_GET_UPTIME})}));
  EXPECT_EQ(received().size(), 8u);
}

TEST_F(KxTransportTest, TextsOfCountersAndVersions) {
  reset_link_stats();
  kx_link_stats.tx_bytes = 1234;
  kx_link_stats.tx_frames = 7;
  kx_link_stats.rx_bytes = 999;
  kx_link_stats.rx_frames = 4294967295u;
  kx_link_stats.crc_errors = 2;
  kx_link_stats.nonrecoverable_errors = 1;
  // kB is bytes divided by 1000 with three decimals, so 999 gives 0.999 and 1234 gives 1.234;
  // frame counts print in full up to 4294967295, and RX is listed before TX.
  EXPECT_STREQ(kx_pic24_statistics(),
               "RX: 4294967295 (0.999 kB), TX: 7 (1.234 kB), CRC16 errors: 2, non-recoverable comm errors: 1");
  // Equal pointers mean each call rewrites one buffer, so a caller keeping an earlier text must
  // copy it first.
  EXPECT_EQ(kx_pic24_statistics(), kx_pic24_statistics()) << "one buffer";

  // The version globals are saved here and restored at the end, so later tests still see the
  // versions the open read.
  const uint32_t loader = kx_loader_version, firmware = kx_firmware_version;
  kx_loader_version = kVersionUnknown;
  kx_firmware_version = kVersionUnknown;
  EXPECT_STREQ(kx_pic24_version(), "V?\? (Loader: V?\?)");
  kx_loader_version = 0xFFFF00FF;
  kx_firmware_version = 0x00000800;
  // A version word prints as its top 16 bits, then the next byte, then the low byte: 0x00000800 is
  // 0.8.0 and 0xFFFF00FF is 65535.0.255.
  EXPECT_STREQ(kx_pic24_version(), "V0.8.0 (Loader: V65535.0.255)");
  kx_loader_version = 0xFFFFFFFE;
  kx_firmware_version = 0xFFFFFFFE;
  EXPECT_STREQ(kx_pic24_version(), "V65535.255.254 (Loader: V65535.255.254)") << "the longest text, 39 characters";
  kx_loader_version = loader;
  kx_firmware_version = firmware;
}

// --- Core open ---------------------------------------------------------------------

TEST_F(KxBoardTest, OpenWithoutTargetsOpensOnlyTheBusAndClearsTextAndCounters) {
  // A stale text and a nonzero counter are set first so the open is seen clearing both. With no
  // version targets the open touches only the bus, sends nothing and leaves the loader version
  // global as it was.
  kx_set_error("old");
  kx_link_stats.tx_frames = 9;
  const uint32_t loader = kx_loader_version;
  EXPECT_EQ(kx_open_link(nullptr, nullptr), PIC24_OK);
  EXPECT_TRUE(kx_is_open());
  EXPECT_GE(kx_i2c_fd.load(), 0);
  EXPECT_STREQ(kx_pic24_last_error(), "");
  EXPECT_EQ(stat(kx_link_stats.tx_frames), 0u);
  EXPECT_TRUE(board().transcript().empty());
  EXPECT_EQ(kx_loader_version.load(), loader);
  std::atomic<uint32_t> word{0};
  // Opening again while already open is accepted.
  EXPECT_EQ(kx_open_link(&word, nullptr), PIC24_OK);
  EXPECT_TRUE(board().transcript().empty()) << "one target is not enough for the handshake";
  EXPECT_EQ(kx_close_link(), PIC24_OK);
  EXPECT_FALSE(kx_is_open());
  EXPECT_EQ(kx_i2c_fd.load(), -1);
}

TEST_F(KxBoardTest, HandshakeResetsReadsVersionsAndStartsTheProgram) {
  std::atomic<uint32_t> loader{0}, firmware{0};
  ASSERT_EQ(kx_open_link(&loader, &firmware), PIC24_OK) << kx_pic24_last_error();
  EXPECT_EQ(loader.load(), 0x00000102u);
  EXPECT_EQ(firmware.load(), 0x00000800u);
  EXPECT_EQ(board().kx_run_mode(), 2u);
  // The handshake sends reset, then a run-mode query, then the loader version query (0x00000102).
  // It then starts the program, queries the run mode again and asks for the firmware version
  // (0x00000800), storing each version into its target.
  EXPECT_EQ(sent(), (std::vector<std::string>{kxwire::kReset, kxwire::kGetRunMode, kxwire::kGetVersion,
                                              kxwire::kRunProgram, kxwire::kGetRunMode, kxwire::kGetVersion}));
}

TEST_F(KxBoardTest, HandshakeFailures) {
  struct Case {
    const char *what;
    std::function<void(sim::Board &)> prepare;
    pic24_status status;
    const char *text;
    uint32_t nonrecoverable;
  };
  // Communication failures are retried: five in a row end the open with one non-recoverable error,
  // while a single invalid-command or invalid-argument refusal ends it at once and counts none.
  // Each open clears the counters, so the expected count is per row. A program that never reaches
  // run mode 2 is reported here as PIC24_ERR_NO_PROGRAM, unlike kx_request_program_mode's
  // PIC24_ERR_MODE_SWITCH.
  const Case cases[] = {
      {"reset keeps failing", [](sim::Board &b) { b.i2c_fail_transfers(EIO, 5); }, PIC24_ERR_COMM,
       "could not write 3 bytes and then read 3 bytes (Input/output error)", 1},
      {"loader version refused", [](sim::Board &b) { b.kx_reply_status(CMD_GET_VERSION, 0x82, 1); },
       PIC24_ERR_UNSUPPORTED, "failed to obtain KX_PIC24 bootloader version - KX_PIC24 reports invalid command", 0},
      {"loader version keeps failing", [](sim::Board &b) { b.kx_reply_status(CMD_GET_VERSION, 0x80, 5); },
       PIC24_ERR_COMM, "failed to obtain KX_PIC24 bootloader version - KX_PIC24 reports communication error", 1},
      {"no program", [](sim::Board &b) { b.set_kx_has_program(false); }, PIC24_ERR_NO_PROGRAM,
       "KX_PIC24 reports no program to start available", 0},
      {"program does not start", [](sim::Board &b) { b.kx_reply_run_mode(1, 2); }, PIC24_ERR_NO_PROGRAM,
       "failed to switch to program mode", 0},
      {"program start keeps failing", [](sim::Board &b) { b.kx_reply_status(CMD_RUN_PROGRAM, 0x84, 5); },
       PIC24_ERR_COMM, "KX_PIC24 reports garbled data", 1},
      {"firmware version refused", [](sim::Board &b) { b.kx_reply_status(CMD_GET_VERSION, 0x83, 1, 1); },
       PIC24_ERR_INVALID_ARG, "failed to obtain KX_PIC24 firmware version - KX_PIC24 reports invalid argument", 0},
      {"firmware version keeps failing", [](sim::Board &b) { b.kx_reply_status(CMD_GET_VERSION, 0x81, 5, 1); },
       PIC24_ERR_COMM, "failed to obtain KX_PIC24 firmware version - KX_PIC24 reports CRC16 error", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // has_program is set back per row because the no-program row clears it.
    board().set_kx_has_program(true);
    c.prepare(board());
    std::atomic<uint32_t> loader{0xAAAA}, firmware{0xBBBB};
    const pic24_status status = kx_open_link(&loader, &firmware);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
    EXPECT_EQ(stat(kx_link_stats.nonrecoverable_errors), c.nonrecoverable);
    // Unlike the supervised open, kx_open_link keeps the bus open after a failed handshake, so
    // each row closes it before the next.
    EXPECT_TRUE(kx_is_open()) << "a failed handshake leaves the bus open";
    EXPECT_EQ(kx_close_link(), PIC24_OK);
  }
}
