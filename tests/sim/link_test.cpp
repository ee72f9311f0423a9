// The PIC24 firmware model behind the SPI device: replies byte for byte, run
// modes, IRQ edges per ready frame, the recovery frame, the faults, and the
// loopback peer on the PIC24's serial port.
#include <chrono>
#include <regex>
#include <thread>

#include "board_fixture.h"
#include "frame.h"

namespace simtest {
namespace {

// Each test starts with the link open. clock_out reads straight from the SPI descriptor, so a test
// can see what the device clocks out even when no edge has come yet.
class sim_link : public SimBoard {
 protected:
  void SetUp() override {
    SimBoard::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_link());
  }
  // Reads whatever the device clocks out next, without waiting for an edge.
  std::string clock_out(size_t n) {
    Bytes bytes(n);
    const ssize_t got = os().read(spi_, bytes.data(), n);
    // A short read keeps only what arrived: 2 of 3 bytes leaves two. A failed read, -1, leaves
    // none, and hex then gives an empty string.
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return hex(bytes);
  }
};
using sim_faults = sim_link;
using sim_transcript = sim_link;

TEST_F(sim_link, RepliesByteForByteInLoaderMode) {
  // Each case is a request frame in hex and the replies it must get, in order.
  struct Case {
    const char *request;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {kKeepAlive, {kAck}},
      {kGetRunMode, {kAck, "01 BC 79"}},
      {kGetVersion, {kAck, "03 02 01 00 31 1E"}},  // loader 1.2.3, little-endian
      {"30 3C DC", {"82 3F 70"}},                  // no such request
      {"07 BC 6E", {"81 3F 7A"}},                  // CRC error
      {"07", {"81 3F 7A"}},                        // too short to carry a CRC
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    send(from_hex(c.request));
    // The reply size in bytes comes from the hex text, three characters per byte less the last
    // space. "9E BF 3B" is 8 characters, and 8 / 3 + 1 = 3; the version reply's 17 characters give
    // 6.
    for (const std::string &expected : c.replies) EXPECT_EQ(receive(expected.size() / 3 + 1), expected);
    // wait_edge(0) polls without waiting, so 0 means nothing further is pending.
    EXPECT_EQ(wait_edge(0), 0) << "no further frame";
  }
  // None of these requests leaves loader mode, run mode 1.
  EXPECT_EQ(board().pic24_run_mode(), 1u);
}

TEST_F(sim_link, RunModeFollowsStartAndReset) {
  // Here the mode has already changed by the time the acknowledge is read; sim_timing shows the
  // device's delay.
  EXPECT_EQ(exchange(kRunProgram), std::vector<std::string>{kAck});
  EXPECT_EQ(board().pic24_run_mode(), 2u);
  // The run-mode frame now reports 2.
  EXPECT_EQ(exchange(kGetRunMode, {3, 3}), (std::vector<std::string>{kAck, "02 BC 73"}));
  EXPECT_EQ(exchange(kGetVersion, {3, 6}), (std::vector<std::string>{kAck, "01 00 02 00 13 36"}))
      << "the program's version in program mode";
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck});
  EXPECT_EQ(exchange(kReset), std::vector<std::string>{kAck});
  EXPECT_EQ(board().pic24_run_mode(), 1u);
  EXPECT_EQ(exchange(kGetRunMode, {3, 3}), (std::vector<std::string>{kAck, "01 BC 79"}));
}

TEST_F(sim_link, WithoutAProgramTheStartIsRefused) {
  // With no program, the start is answered by an 86 status frame instead of kAck, and the mode
  // stays at the loader's 1.
  board().set_pic24_has_program(false);
  EXPECT_EQ(exchange(kRunProgram), std::vector<std::string>{"86 BF 6B"});
  EXPECT_EQ(board().pic24_run_mode(), 1u);
  board().set_pic24_has_program(true);
  EXPECT_EQ(exchange(kRunProgram), std::vector<std::string>{kAck});
  EXPECT_EQ(board().pic24_run_mode(), 2u);
}

TEST_F(sim_link, EachReadyFrameRaisesItsOwnEdge) {
  send(from_hex(kGetRunMode));
  // Two frames are queued, the ack and the run-mode data, but for now only the first raises an
  // edge.
  EXPECT_EQ(wait_edge(0), 1);
  rearm();
  // After rearm clears that edge, no edge is pending while the ack is still unread.
  EXPECT_EQ(wait_edge(0), 0) << "the data frame is not signalled before the ack is read";
  EXPECT_EQ(clock_out(3), kAck);
  // Reading the ack makes the data frame ready, and that raises its own edge.
  EXPECT_EQ(wait_edge(0), 1);
  rearm();
  EXPECT_EQ(clock_out(3), "01 BC 79");
  EXPECT_EQ(wait_edge(0), 0);
}

TEST_F(sim_link, IdleDeviceClocksOutFF) {
  // Nothing is queued, so each byte clocked out is FF and no edge is raised.
  EXPECT_EQ(clock_out(3), "FF FF FF");
  EXPECT_EQ(wait_edge(0), 0);
  // A read longer than the reply is padded the same way.
  send(from_hex(kKeepAlive));
  // The three-byte ack, then two FF bytes of padding.
  EXPECT_EQ(clock_out(5), "9E BF 3B FF FF");
}

TEST_F(sim_link, RecoveryFrameIsNotAnsweredAndDropsPendingReplies) {
  // The run-mode request's replies are still queued when the recovery frame arrives.
  send(from_hex(kGetRunMode));
  send(from_hex(kRecovery));
  // The edge the first reply raised is cleared, so any later edge could only come from something
  // new. None comes in 20 ms and the device clocks out idle bytes, so both replies were dropped.
  rearm();
  EXPECT_EQ(wait_edge(20000), 0);
  EXPECT_EQ(clock_out(3), "FF FF FF");
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck});
}

TEST_F(sim_link, AckAllAcknowledgesEveryWellFormedFrame) {
  // In ack-all mode an unknown request and a run-mode request both get only kAck, with no data
  // frame. A frame with a bad CRC is still answered with 81.
  board().set_pic24_ack_all(true);
  EXPECT_EQ(exchange("30 3C DC"), std::vector<std::string>{kAck});
  EXPECT_EQ(exchange(kGetRunMode), std::vector<std::string>{kAck});
  EXPECT_EQ(wait_edge(0), 0) << "no data frame follows";
  EXPECT_EQ(exchange("07 BC 6E"), std::vector<std::string>{"81 3F 7A"});
  board().set_pic24_ack_all(false);
  // Once turned off, the unknown request is refused with 82 again.
  EXPECT_EQ(exchange("30 3C DC"), std::vector<std::string>{"82 3F 70"});
}

TEST_F(sim_faults, CorruptReplyCrc) {
  // The next two replies carry a broken CRC, here with the last byte inverted: 3B becomes C4 and
  // 79 becomes 86. The third reply is whole again.
  board().corrupt_reply_crc(2);
  EXPECT_EQ(exchange(kGetRunMode, {3, 3}), (std::vector<std::string>{"9E BF C4", "01 BC 86"}));
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck});
}

TEST_F(sim_faults, WithheldIrqLeavesTheHostWaiting) {
  // The next frame's edge is withheld, so a 30 ms wait sees none even though the ack is queued.
  // The count of 1 leaves the following exchange normal.
  board().withhold_irq(1);
  send(from_hex(kKeepAlive));
  EXPECT_EQ(wait_edge(30000), 0);
  EXPECT_EQ(clock_out(3), kAck) << "the frame is there, only its edge is missing";
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck});
}

TEST_F(sim_faults, StatusAndRunModeOverrides) {
  // Overrides keyed by request byte, each for one reply. The keep-alive's 07 gets status 85, and
  // 01, which kRunProgram carries, gets 89.
  board().reply_status(0x07, 0x85, 1);
  board().reply_status(0x01, 0x89, 1);
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{"85 BF 61"});
  // The override is used up, so the second keep-alive is acknowledged normally.
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck});
  EXPECT_EQ(exchange(kRunProgram), std::vector<std::string>{"89 BF 49"});
  EXPECT_EQ(board().pic24_run_mode(), 1u) << "an overridden request has no effect";

  // The next two run-mode replies report mode 00; the third reports the real mode 1 again.
  board().reply_run_mode(0x00, 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(exchange(kGetRunMode, {3, 3}), (std::vector<std::string>{kAck, "00 3C 7C"}));
  EXPECT_EQ(exchange(kGetRunMode, {3, 3}), (std::vector<std::string>{kAck, "01 BC 79"}));
}

TEST_F(sim_faults, ShortWriteReachesNoDevice) {
  // The next write transfers only two of its three bytes. The device drops the incomplete frame,
  // and the transcript keeps those two bytes marked cut_short.
  board().short_write(1);
  const Bytes frame = from_hex(kKeepAlive);
  EXPECT_EQ(os().write(spi_, frame.data(), 3), 2);
  EXPECT_EQ(wait_edge(20000), 0) << "an incomplete frame is dropped unanswered";
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck});
  const auto records = board().transcript();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(hex(records[0].bytes), "07 BC");
  EXPECT_TRUE(records[0].cut_short);
  EXPECT_FALSE(records[1].cut_short);
}

TEST_F(sim_faults, ShortReadLeavesTheRestForTheNextRead) {
  // The next read returns two of the three ack bytes. The third stays for the following read, and
  // the data frame then comes whole.
  board().short_read(1);
  send(from_hex(kGetRunMode));
  ASSERT_EQ(wait_edge(200000), 1);
  rearm();
  EXPECT_EQ(clock_out(3), "9E BF");
  EXPECT_EQ(clock_out(1), "3B");
  EXPECT_EQ(receive(3), "01 BC 79");
  // The transcript marks the read the link cut short.
  std::vector<std::pair<std::string, bool>> reads;
  for (const sim::FrameRecord &r : board().transcript())
    if (r.direction == sim::Direction::DeviceToHost) reads.emplace_back(hex(r.bytes), r.cut_short);
  EXPECT_EQ(reads, (std::vector<std::pair<std::string, bool>>{{"9E BF", true}, {"3B", false}, {"01 BC 79", false}}));
}

TEST_F(sim_faults, InterruptedCallsFailOnceWithEintr) {
  // interrupt makes the next call of that kind fail once with EINTR. A failed write transfers
  // nothing, so the frame is sent again afterwards.
  board().interrupt(sim::Call::Write, 1);
  const Bytes frame = from_hex(kKeepAlive);
  EXPECT_EQ(os().write(spi_, frame.data(), 3), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_TRUE(board().transcript().empty()) << "nothing was transferred";
  send(frame);

  // A failed select is followed by one that sees the keep-alive's edge.
  board().interrupt(sim::Call::Select, 1);
  EXPECT_EQ(wait_edge(200000), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(wait_edge(200000), 1);

  board().interrupt(sim::Call::Read, 1);
  // The value file is read from offset 0. The interrupted read fails, the next one reads a byte,
  // and the keep-alive's ack is still queued.
  ASSERT_EQ(os().lseek(value_, 0, SEEK_SET), 0);
  char byte;
  EXPECT_EQ(os().read(value_, &byte, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(os().read(value_, &byte, 1), 1);
  EXPECT_EQ(clock_out(3), kAck);
}

TEST_F(sim_faults, CallsFailByPath) {
  // A real file in the board's directory shows that faults by path apply to host files as well as
  // to simulated ones.
  const std::string real = dir_ + "/flash.bin";
  struct Case {
    sim::Call call;
    std::string path;
    std::function<int()> run;  // -1 with errno when the call failed
  };
  const Case cases[] = {
      {sim::Call::Open, "/sys/class/gpio/export", [&] { return open("/sys/class/gpio/export", O_WRONLY); }},
      {sim::Call::Open, real, [&] { return open(real, O_RDWR | O_CREAT); }},
      {sim::Call::Stat, "/sys/class/gpio/pioA16",
       [&] {
         struct stat st;
         return os().stat("/sys/class/gpio/pioA16", &st);
       }},
      {sim::Call::Stat, real,
       [&] {
         struct stat st;
         return os().stat(real.c_str(), &st);
       }},
      {sim::Call::Lseek, "/sys/class/gpio/pioA16/value",
       [&] { return static_cast<int>(os().lseek(value_, 0, SEEK_SET)); }},
      {sim::Call::Write, "/sys/class/gpio/pioA16/edge",
       [&] {
         // write_file returns an errno value, 0 on success. It is moved to errno so that this case
         // fits the -1-with-errno rule.
         const int err = write_file("/sys/class/gpio/pioA16/edge", "both");
         errno = err;
         return err ? -1 : 0;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // fail arms one EIO failure for that call on that path. errno is reset first so that a stale
    // EIO cannot pass.
    board().fail(c.call, c.path, EIO, 1);
    errno = 0;
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, EIO);
    // A second run succeeds, showing that the count of 1 was used up.
    EXPECT_GE(c.run(), 0) << "the fault was for one call only";
  }
  // A real file opened through the seam fails its lseek by path too.
  const int fd = open(real, O_RDWR);
  ASSERT_GE(fd, 0);
  // The lseek fault is matched by the path the descriptor was opened with.
  board().fail(sim::Call::Lseek, real, ESPIPE, 1);
  EXPECT_EQ(os().lseek(fd, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  // Other paths are not affected.
  board().fail(sim::Call::Open, "/sys/class/gpio/unexport", EIO, 1);
  // The unexport fault stays armed but does not touch the export path.
  EXPECT_GE(open("/sys/class/gpio/export", O_WRONLY), 0);
}

TEST_F(sim_faults, ExportBusy) {
  // While busy, writing pin 17 to export fails with EBUSY and leaves the pin unexported. Once
  // cleared, the same write succeeds.
  board().export_busy(true);
  EXPECT_EQ(write_file("/sys/class/gpio/export", "17"), EBUSY);
  EXPECT_FALSE(board().pin_exported(17));
  board().export_busy(false);
  EXPECT_EQ(write_file("/sys/class/gpio/export", "17"), 0);
}

TEST_F(sim_transcript, RecordsBothDirectionsWithTimes) {
  std::vector<std::string> heard;
  // The listener gets the formatted line of each record as that record is made.
  board().set_frame_listener([&](const sim::FrameRecord &r) { heard.push_back(sim::Board::transcript_line(r)); });
  EXPECT_EQ(exchange(kGetRunMode, {3, 3}), (std::vector<std::string>{kAck, "01 BC 79"}));
  const auto records = board().transcript();
  // One request and two replies, each stamped with a time; the times never go down.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].direction, sim::Direction::HostToDevice);
  EXPECT_EQ(records[1].direction, sim::Direction::DeviceToHost);
  EXPECT_EQ(records[2].direction, sim::Direction::DeviceToHost);
  EXPECT_EQ(hex(records[0].bytes), kGetRunMode);
  EXPECT_EQ(hex(records[2].bytes), "01 BC 79");
  for (const auto &r : records) EXPECT_EQ(r.link, "spi");
  EXPECT_GE(records[0].time, 0.0);
  EXPECT_LE(records[0].time, records[1].time);
  EXPECT_LE(records[1].time, records[2].time);

  const std::string text = board().transcript_text();
  // Each line holds the seconds with six decimals, the link name, the direction and the bytes in
  // hex.
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+\\.[0-9]{6} spi H>D 06 3C 68\n"
                                                "[0-9]+\\.[0-9]{6} spi D>H 9E BF 3B\n"
                                                "[0-9]+\\.[0-9]{6} spi D>H 01 BC 79\n")))
      << text;
  // The listener is removed first, so nothing more is added to heard. The lines it got, joined,
  // equal the transcript text: one per record, in order.
  board().set_frame_listener(nullptr);
  std::string joined;
  for (const auto &line : heard) joined += line;
  EXPECT_EQ(joined, text);
  // Clearing empties both the records and the text.
  board().clear_transcript();
  EXPECT_TRUE(board().transcript().empty());
  EXPECT_EQ(board().transcript_text(), "");
}

// The device at its own pace (time scale 1) on simulated time: 500 us from a
// frame to its replies, 20 ms from a reset's acknowledge to the loader, 60 ms
// from a start's to the program, 2 ms of settling after a recovery frame.
class sim_timing : public sim_link {
 protected:
  // Scale 1 keeps the device's own delays, and simulated time makes them exact on the test's
  // clock.
  double time_scale() override { return 1.0; }
  bool simulated_time() override { return true; }
};

TEST_F(sim_timing, ReadBeforeTheReplyIsReadyClocksInIdleBytes) {
  const auto sent_at = now();
  send(from_hex(kGetRunMode));
  // Read at once, the reply is not ready yet: the device clocks out FF, and the reply is not lost.
  EXPECT_EQ(clock_out(3), "FF FF FF") << "read at once, before the device has its reply";
  EXPECT_EQ(wait_edge(0), 0) << "no edge yet";
  // At 499 us the reply is still 1 us away. receive then waits for the edge, and simulated time
  // makes the elapsed time exactly 500 us.
  sleep_until(sent_at + std::chrono::microseconds(499));
  EXPECT_EQ(wait_edge(0), 0) << "no edge 1 us before the reply is ready";
  EXPECT_EQ(receive(3), kAck) << "the edge rises when the reply is ready; the reply was kept";
  EXPECT_EQ(now() - sent_at, std::chrono::microseconds(500)) << "the wait ended at the edge";
  EXPECT_EQ(receive(3), "01 BC 79");
}

TEST_F(sim_timing, ModeSwitchesTakeEffectAfterTheDevicesTime) {
  struct Case {
    const char *request;
    unsigned before, after;
    std::chrono::milliseconds settle;
  };
  // Times are measured from before each exchange: 60 ms after a start, 20 ms after a reset.
  const Case cases[] = {{kRunProgram, 1, 2, std::chrono::milliseconds(60)},
                        {kReset, 2, 1, std::chrono::milliseconds(20)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    const auto start = now();
    EXPECT_EQ(exchange(c.request), std::vector<std::string>{kAck});
    EXPECT_EQ(board().pic24_run_mode(), c.before) << "at once after the acknowledge";
    // The mode is checked 1 us before and then at the settle time, which pins the switch to that
    // exact tick.
    sleep_until(start + c.settle - std::chrono::microseconds(1));
    EXPECT_EQ(board().pic24_run_mode(), c.before) << "1 us before the device's time";
    sleep_until(start + c.settle);
    EXPECT_EQ(board().pic24_run_mode(), c.after);
  }
}

TEST_F(sim_timing, FramesRightAfterARecoveryFrameAreIgnored) {
  const auto start = now();
  send(from_hex(kRecovery));
  // 1999 us is 1 us inside the 2 ms settling time. The frame shows up in the transcript as a
  // second record but gets no reply.
  sleep_until(start + std::chrono::microseconds(1999));
  send(from_hex(kKeepAlive));
  EXPECT_EQ(board().transcript().size(), 2u);
  EXPECT_EQ(wait_edge(20000), 0) << "ignored while settling";
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck}) << "heard once settled";
}

TEST_F(sim_timing, ReplyStillBeingMadeOutlivesARecoveryFrame) {
  // The next reply takes 20 ms to make, so after 5 ms it is still in progress when the recovery
  // frame comes. Unlike queued replies, it is still delivered.
  board().slow_replies(20000, 1);
  send(from_hex(kKeepAlive));
  EXPECT_EQ(wait_edge(5000), 0);
  send(from_hex(kRecovery));
  EXPECT_EQ(receive(3), kAck) << "the late reply comes after the recovery frame";
}

// sysfs keeps a "seen" mark per open value file: edges of traffic that a
// descriptor did not wait for stay pending on it until it is re-armed.
TEST_F(sim_timing, EdgesStayPendingOnEveryOtherValueDescriptor) {
  // A second, non-blocking value descriptor, re-armed so that any edge it sees is new.
  const int other = open("/sys/class/gpio/pioA16/value", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  rearm(other);
  EXPECT_EQ(exchange(kKeepAlive), std::vector<std::string>{kAck});
  // The fixture's own wait consumed the edge on its descriptor, but the other descriptor still has
  // it pending.
  EXPECT_EQ(wait_edge(0, other), 1) << "the other descriptor saw the edge";
  // The next reply takes 50 ms. The other descriptor still shows the earlier edge, though the
  // device has nothing yet and clocks out FF.
  board().slow_replies(50000, 1);
  send(from_hex(kGetRunMode));
  EXPECT_EQ(wait_edge(0, other), 1) << "a stale edge, before the device has the reply";
  EXPECT_EQ(clock_out(3), "FF FF FF");
  // After re-arming, waits on the other descriptor report only the new replies' edges.
  rearm(other);
  EXPECT_EQ(receive(3, spi_, other), kAck);
  EXPECT_EQ(receive(3, spi_, other), "01 BC 79");
}

// A standard board (UART relay) whose serial port is looped back; the
// bytes already received wait in front of the echo. Simulated time: the bytes
// go out at the UART's pace on the test's clock.
class sim_uart_echo : public sim_link {
 protected:
  bool simulated_time() override { return true; }
  sim::BoardConfig config() override {
    sim::BoardConfig c;
    c.variant = "XYZ";
    // Variant XYZ with the echo on, and "Z" already waiting in the UART's input.
    c.pic24_uart_echo = true;
    c.pic24_uart_input = "Z";
    return c;
  }
  void SetUp() override {
    SimBoard::SetUp();
    // This board's IRQ line is pin 17, so the link is opened on pioA17.
    ASSERT_NO_FATAL_FAILURE(open_link(17, "/sys/class/gpio/pioA17"));
  }
  // A request or parameter message with its CRC, as hex.
  static std::string sealed(const std::string &payload) {
    Bytes frame = from_hex(payload);
    // Two spare bytes for frame_seal to fill, so "18" becomes a three-byte frame.
    frame.resize(frame.size() + 2);
    pic24::frame_seal(frame.data(), frame.size());
    return hex(frame);
  }
};

TEST_F(sim_uart_echo, BytesSentComeBackOnceTransmitted) {
  const auto byte_time = std::chrono::milliseconds(100);
  // Each byte takes 100 ms to go out on simulated time.
  board().update_pic24_functions([&](sim::Pic24Functions &f) { f.uart_byte_time = byte_time; });
  EXPECT_EQ(exchange(sealed("18")), std::vector<std::string>{kAck});
  EXPECT_EQ(exchange(sealed("03 00")), std::vector<std::string>{kAck});
  EXPECT_EQ(exchange(sealed("41 42 43")), std::vector<std::string>{kAck});
  // The times below are measured from after the three bytes were handed over.
  const auto sent = now();
  // At once: only the byte that was waiting.
  EXPECT_EQ(exchange(sealed("19"), {3, 4}), (std::vector<std::string>{kAck, "01 00 FA 8B"}));
  EXPECT_EQ(exchange(sealed("01 00"), {3, 3}), (std::vector<std::string>{kAck, "5A 3D A0"}));
  send(from_hex(kAck));
  // The first byte has gone out after one byte time, the others not yet.
  sleep_until(sent + byte_time * 3 / 2);
  // At 1.5 byte times the Z has been read, and only 41 has gone out and come back, so the count is
  // one again.
  EXPECT_EQ(exchange(sealed("19"), {3, 4}), (std::vector<std::string>{kAck, "01 00 FA 8B"}));
  EXPECT_EQ(exchange(sealed("01 00"), {3, 3}), (std::vector<std::string>{kAck, "41 3D FA"}));
  send(from_hex(kAck));
  // All three after three byte times; each comes back once.
  sleep_until(sent + byte_time * 3);
  // After three byte times the count is two, and 42 and 43 are read together; each byte came back
  // only once.
  EXPECT_EQ(exchange(sealed("19"), {3, 4}), (std::vector<std::string>{kAck, "02 00 F0 8B"}));
  EXPECT_EQ(exchange(sealed("02 00"), {3, 4}), (std::vector<std::string>{kAck, "42 43 F1 04"}));
  send(from_hex(kAck));
  // All input has been read, nothing is left pending, and the three bytes are recorded as sent.
  const sim::Pic24Functions f = board().pic24_functions();
  EXPECT_TRUE(f.uart_input.empty());
  EXPECT_TRUE(f.uart_echo_pending.empty());
  EXPECT_EQ(f.uart_output, (Bytes{0x41, 0x42, 0x43}));
}

TEST_F(sim_uart_echo, WithoutThePeerNothingComesBack) {
  // With the peer off and no byte time, the sent 41 never comes back, so the count stays at one
  // for the waiting Z.
  board().update_pic24_functions([](sim::Pic24Functions &f) {
    f.uart_echo = false;
    f.uart_byte_time = {};
  });
  EXPECT_EQ(exchange(sealed("18")), std::vector<std::string>{kAck});
  EXPECT_EQ(exchange(sealed("01 00")), std::vector<std::string>{kAck});
  EXPECT_EQ(exchange(sealed("41")), std::vector<std::string>{kAck});
  EXPECT_EQ(exchange(sealed("19"), {3, 4}), (std::vector<std::string>{kAck, "01 00 FA 8B"})) << "only the Z";
}

}  // namespace
}  // namespace simtest
