// The device servers that carry a real kernel's device files to a served
// board: the spidev bridge with its IRQ line mirror, and the i2c-tiny-usb
// adapter on USB/IP, driven here as the kernel drives them.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "bridges/spi_bridge.h"
#include "bridges/usbip_i2c.h"
#include "platform.h"
#include "process/client.h"
#include "process/server.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::from_hex;
using test_support::hex;

// Shorthand for the platform calls that the tests use to open and drive device files directly.
const pic24_platform &os() { return pic24::platform(); }

// The keep-alive frame and the reply the board gives to it, both in the spaced hex of
// test_support::hex.
constexpr const char *kKeepAlive = "07 BC 6D";
constexpr const char *kAck = "9E BF 3B";

// Keeps the transcript records of one link and one direction in the order they happened, as hex.
std::vector<std::string> link_frames(sim::Board &board, const std::string &link, sim::Direction direction) {
  std::vector<std::string> out;
  for (const auto &record : board.transcript())
    if (record.link == link && record.direction == direction) out.push_back(hex(record.bytes));
  return out;
}

// --- The spidev bridge ------------------------------------------------------------

class SpiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  // The pull file is created holding "x", so a later "0" or "1" on its first line can only have
  // come from the bridge.
  void serve(sim::BoardConfig config = {}) {
    board_ = std::make_unique<sim::Board>(config);
    server_ = std::make_unique<sim::Server>(*board_, temp_.path() + "/board");
    std::ofstream(pull_path()) << "x";
  }
  // The bridge watches the board served under <temp>/board and writes the IRQ level to the pull
  // file. Its constructor throws when either of them is missing.
  void start() { bridge_ = std::make_unique<sim::SpiBridge>(temp_.path() + "/board", pull_path()); }
  // The bridge goes before the server it talks to.
  void TearDown() override {
    bridge_.reset();
    server_.reset();
  }

  std::string pull_path() const { return temp_.path() + "/pull"; }
  // What the real line was last set to.
  std::string line() const {
    std::ifstream file(pull_path());
    std::string text;
    std::getline(file, text);
    return text;
  }

  test_support::TempDir temp_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::Server> server_;
  std::unique_ptr<sim::SpiBridge> bridge_;
};

// Each frame written makes the board reply and toggle its IRQ line, and the bridge copies the new
// level into the pull file before write() returns. With two writes and one read, the line goes 0 →
// 1 → 1 → 0, which is why counts() reports two line changes.
TEST_F(SpiBridgeTest, EachReplyEdgeIsOnTheLineBeforeTheWriteReturns) {
  serve();
  start();
  EXPECT_EQ(line(), "0") << "the line starts at the board's level";
  const int spi = bridge_->open();
  ASSERT_GE(spi, 0);
  const Bytes frame = from_hex(kKeepAlive);
  ASSERT_EQ(bridge_->write(spi, frame.data(), frame.size()), 3);
  EXPECT_EQ(line(), "1");
  Bytes reply(3);
  ASSERT_EQ(bridge_->read(spi, reply.data(), reply.size()), 3);
  EXPECT_EQ(hex(reply), kAck);
  EXPECT_EQ(line(), "1") << "reading a reply raises no edge";
  ASSERT_EQ(bridge_->write(spi, frame.data(), frame.size()), 3);
  EXPECT_EQ(line(), "0") << "the board toggles its line once per reply";
  bridge_->release(spi);

  EXPECT_EQ(link_frames(*board_, "spi", sim::Direction::HostToDevice), (std::vector<std::string>{kKeepAlive, kKeepAlive}));
  const sim::SpiBridge::Counts counts = bridge_->counts();
  EXPECT_EQ(counts.writes, 2u);
  EXPECT_EQ(counts.reads, 1u);
  EXPECT_EQ(counts.line_changes, 2u);
}

// The IRQ pin depends on the board variant (QRV uses 16, XYZ uses 17). Starting the bridge exports
// that pin with edge detection on both edges.
TEST_F(SpiBridgeTest, WatchesTheIrqPinOfTheBoardsVariant) {
  const struct {
    const char *variant;
    unsigned pin;
  } cases[] = {{"QRV", 16}, {"XYZ", 17}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.variant);
    sim::BoardConfig config;
    config.variant = c.variant;
    serve(config);
    start();
    EXPECT_EQ(bridge_->irq_pin(), c.pin);
    EXPECT_TRUE(board_->pin_exported(c.pin));
    EXPECT_EQ(board_->pin_attribute(c.pin, "edge"), "both");
    // The board and the bridge are rebuilt for each variant.
    TearDown();
  }
}

// withhold_irq(1) drops the first reply's edge, so the line goes 0 → 0 → 1. The second reply's
// toggle is then the only one seen, and the reply data is unaffected.
TEST_F(SpiBridgeTest, AWithheldEdgeStaysOffTheLine) {
  serve();
  board_->withhold_irq(1);
  start();
  const int spi = bridge_->open();
  ASSERT_GE(spi, 0);
  const Bytes frame = from_hex(kKeepAlive);
  ASSERT_EQ(bridge_->write(spi, frame.data(), frame.size()), 3);
  EXPECT_EQ(line(), "0");
  Bytes reply(3);
  ASSERT_EQ(bridge_->read(spi, reply.data(), reply.size()), 3);
  EXPECT_EQ(hex(reply), kAck) << "the reply is there, only its edge is missing";
  ASSERT_EQ(bridge_->write(spi, frame.data(), frame.size()), 3);
  EXPECT_EQ(line(), "1");
  bridge_->release(spi);
}

// An edge that no request of the bridge causes (here: another client of the
// board writes a frame) reaches the line through the watcher.
TEST_F(SpiBridgeTest, TheWatcherMirrorsEdgesBetweenRequests) {
  // The frame goes to the board through os(), not through the bridge, so only the bridge's watcher
  // can move the line. The loop polls for up to 10 s, and late_changes counts that one change.
  serve();
  start();
  const int spi = os().open("/dev/spidev0.2", O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(spi, 0);
  const Bytes frame = from_hex(kKeepAlive);
  ASSERT_EQ(os().write(spi, frame.data(), frame.size()), 3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line() != "1" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(line(), "1");
  EXPECT_EQ(bridge_->counts().late_changes, 1u);
  os().close(spi);
}

// An open fails with -ENOENT when the board has no spidev. A 4097-byte write or read is refused
// with -EMSGSIZE and raises no edge, so the line stays "0".
TEST_F(SpiBridgeTest, TheBoardsRefusalsReachTheCaller) {
  sim::BoardConfig config;
  config.spidev_present = false;
  serve(config);
  start();
  EXPECT_EQ(bridge_->open(), -ENOENT);
  TearDown();

  serve();
  start();
  const int spi = bridge_->open();
  ASSERT_GE(spi, 0);
  Bytes big(4097, 0x07);
  EXPECT_EQ(bridge_->write(spi, big.data(), big.size()), -EMSGSIZE);
  EXPECT_EQ(bridge_->read(spi, big.data(), big.size()), -EMSGSIZE);
  EXPECT_EQ(line(), "0");
  bridge_->release(spi);
}

// Each failed construction throws a runtime_error naming what was missing (the pull path, or the
// export step when there is no board). The equal descriptor counts show that a failed start leaves
// nothing open.
TEST_F(SpiBridgeTest, AMissingPullFileOrBoardStopsTheStart) {
  serve();
  const int before = test_support::open_descriptors();
  try {
    sim::SpiBridge bridge(temp_.path() + "/board", temp_.path() + "/absent/pull");
    ADD_FAILURE() << "started without a pull file";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("/absent/pull"), std::string::npos) << e.what();
  }
  try {
    sim::SpiBridge bridge(temp_.path() + "/no-board", pull_path());
    ADD_FAILURE() << "started without a board";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("export"), std::string::npos) << e.what();
  }
  EXPECT_EQ(test_support::open_descriptors(), before);
}

// A full open, release and destruction returns the process to its starting descriptor count.
TEST_F(SpiBridgeTest, ReleasesEveryDescriptor) {
  serve();
  const int before = test_support::open_descriptors();
  start();
  const int spi = bridge_->open();
  ASSERT_GE(spi, 0);
  bridge_->release(spi);
  bridge_.reset();
  EXPECT_EQ(test_support::open_descriptors(), before);
}

// --- The i2c-tiny-usb adapter on USB/IP ---------------------------------------------

// A served board, the adapter on its I2C bus, and the kernel's end of the
// USB/IP connection played by the test.
class UsbipAdapterTest : public ::testing::Test {
 protected:
  // install_client makes os().open("/dev/i2c-0") reach the served board. The adapter's callback
  // turns the messages of one USB transfer into a single I2C_RDWR ioctl on that descriptor, and
  // returns the message count or -errno.
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    board_ = std::make_unique<sim::Board>();
    server_ = std::make_unique<sim::Server>(*board_, temp_.path());
    sim::install_client(temp_.path());
    bus_fd_ = os().open("/dev/i2c-0", O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(bus_fd_, 0);
    adapter_ = std::make_unique<sim::TinyUsbAdapter>([this](std::vector<sim::I2cMessage> &messages) {
      std::vector<i2c_msg> msgs;
      for (sim::I2cMessage &m : messages) {
        // A read message gets len zero bytes first, so data() points at a buffer the ioctl can
        // fill.
        if (m.flags & sim::kI2cMsgRead) m.bytes.assign(m.len, 0);
        msgs.push_back({m.addr, m.flags, m.len, m.bytes.data()});
      }
      i2c_rdwr_ioctl_data transfer{msgs.data(), static_cast<uint32_t>(msgs.size())};
      return os().ioctl(bus_fd_, I2C_RDWR, &transfer) < 0 ? -errno : static_cast<int>(msgs.size());
    });
    device_ = std::make_unique<sim::UsbipDevice>(*adapter_);
    // sv_[0] plays the kernel's end of the USB/IP stream, and sv_[1] the device's end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
  }
  void TearDown() override {
    ::close(sv_[0]);
    ::close(sv_[1]);
    // bus_fd_ stays -1 when SetUp stopped before the open, and then nothing is closed.
    if (bus_fd_ >= 0) os().close(bus_fd_);
    sim::uninstall_client();
    server_.reset();
  }

  // The kernel sends raw bytes; the device answers one command.
  std::string exchange(const Bytes &request, size_t reply_bytes) {
    EXPECT_EQ(::write(sv_[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(device_->serve_one(sv_[1]));
    Bytes reply(reply_bytes);
    size_t have = 0;
    while (have < reply.size()) {
      const ssize_t got = ::read(sv_[0], reply.data() + have, reply.size() - have);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    reply.resize(have);
    return hex(reply);
  }

  struct Result {
    int32_t status;
    std::string data;
  };
  // One control transfer on endpoint 0, as vhci_hcd submits it.
  Result control(const std::string &setup, const std::string &out = "", uint16_t in_length = 0) {
    sim::usbip::Header h;
    h.command = sim::usbip::kCmdSubmit;
    h.seqnum = ++seqnum_;
    h.devid = 0x00010002;
    const Bytes s = from_hex(setup);
    std::copy(s.begin(), s.end(), h.setup);
    const Bytes data = out.empty() ? Bytes{} : from_hex(out);
    // The high bit of the first setup byte (bmRequestType) marks a device-to-host request.
    h.direction = (s[0] & 0x80) ? sim::usbip::kDirIn : sim::usbip::kDirOut;
    // word[1] is the transfer length: the buffer offered for IN, or the bytes sent for OUT.
    h.word[1] = static_cast<int32_t>(h.direction == sim::usbip::kDirIn ? in_length : data.size());
    uint8_t bytes[sim::usbip::kHeaderBytes];
    sim::usbip::pack(h, bytes);
    Bytes request(bytes, bytes + sizeof bytes);
    request.insert(request.end(), data.begin(), data.end());
    EXPECT_EQ(::write(sv_[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(device_->serve_one(sv_[1]));
    uint8_t header[sim::usbip::kHeaderBytes];
    EXPECT_EQ(::read(sv_[0], header, sizeof header), static_cast<ssize_t>(sizeof header));
    const sim::usbip::Header answer = sim::usbip::parse(header);
    EXPECT_EQ(answer.command, sim::usbip::kRetSubmit);
    EXPECT_EQ(answer.seqnum, seqnum_);
    Bytes in(h.direction == sim::usbip::kDirIn ? static_cast<size_t>(answer.word[1]) : 0);
    if (!in.empty()) {
      EXPECT_EQ(::read(sv_[0], in.data(), in.size()), static_cast<ssize_t>(in.size()));
    }
    // Only a successful OUT transfer is held to reporting its full length.
    if (h.direction == sim::usbip::kDirOut && answer.word[0] == 0) {
      EXPECT_EQ(answer.word[1], h.word[1]) << "an OUT transfer reports its whole length";
    }
    return {answer.word[0], hex(in)};
  }

  // The kernel's i2c-tiny-usb: one I2C_IO per message, then its status.
  std::string status() { return control("C1 03 00 00 00 00 01 00", "", 1).data; }

  test_support::TempDir temp_{"pic24-usbip"};
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::Server> server_;
  int bus_fd_ = -1;
  std::unique_ptr<sim::TinyUsbAdapter> adapter_;
  std::unique_ptr<sim::UsbipDevice> device_;
  int sv_[2] = {-1, -1};
  uint32_t seqnum_ = 0;
};

TEST_F(UsbipAdapterTest, AnswersTheFirstDescriptorRequestWithExactBytes) {
  // CMD_SUBMIT seqnum 1, devid 0x00010002, IN, ep 0, 64 bytes; GET_DESCRIPTOR(device).
  const Bytes request = from_hex(
      "00 00 00 01 00 00 00 01 00 01 00 02 00 00 00 01 00 00 00 00 "
      "00 00 02 00 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 "
      "80 06 00 01 00 00 40 00");
  // The 66 bytes are the 48-byte header followed by the 18-byte device descriptor.
  EXPECT_EQ(exchange(request, 48 + 18),
            // RET_SUBMIT seqnum 1, status 0, 18 bytes, then the device descriptor.
            "00 00 00 03 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 12 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 "
            "12 01 10 01 FF 00 00 40 03 04 31 C6 04 01 00 00 00 01");
}

// Unlinking a submission that has already been answered gets a 48-byte reply with no data after
// it.
TEST_F(UsbipAdapterTest, AnswersAnUnlinkOfAFinishedSubmission) {
  const Bytes request = from_hex(
      "00 00 00 02 00 00 00 05 00 01 00 02 00 00 00 00 00 00 00 00 "
      "00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "00 00 00 00 00 00 00 00");
  EXPECT_EQ(exchange(request, 48),
            "00 00 00 04 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00");
}

// Unsupported requests stall with -EPIPE and return no data. The cases run in order on one device,
// so later ones see the configuration set by earlier ones.
TEST_F(UsbipAdapterTest, ControlRequests) {
  const struct {
    const char *what;
    const char *setup;
    uint16_t in_length;
    int32_t status;
    const char *data;
  } cases[] = {
      {"configuration descriptor", "80 06 00 02 00 00 FF 00", 255, 0,
       "09 02 12 00 01 01 00 80 32 09 04 00 00 00 FF 00 00 00"},
      {"its first 9 bytes", "80 06 00 02 00 00 09 00", 9, 0, "09 02 12 00 01 01 00 80 32"},
      {"no strings", "80 06 00 03 00 00 FF 00", 255, -EPIPE, ""},
      {"set configuration", "00 09 01 00 00 00 00 00", 0, 0, ""},
      {"configuration 2", "00 09 02 00 00 00 00 00", 0, -EPIPE, ""},
      {"functionality", "C1 01 00 00 00 00 04 00", 4, 0, "09 00 FF 0E"},
      {"bit delay", "41 02 0A 00 00 00 00 00", 0, 0, ""},
      {"status before any message", "C1 03 00 00 00 00 01 00", 1, 0, "00"},
      {"unknown vendor request", "C1 0F 00 00 00 00 01 00", 1, -EPIPE, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Result result = control(c.setup, "", c.in_length);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.data, c.data);
  }
  // Reads back configuration 1, which holds only because "set configuration" succeeded and
  // "configuration 2" was refused.
  EXPECT_EQ(control("80 08 00 00 00 00 01 00", "", 1).data, "01") << "the configuration set above";
}

// kx_i2c_write_read as the kernel's driver carries it: the write (begin) and
// the read (end), each followed by a status request; the board sees one
// transfer with both messages.
TEST_F(UsbipAdapterTest, AWriteAndReadTransferReachesTheBoardWhole) {
  // The write message only starts the transfer, and its status is already 01. The read completes
  // it, so the board receives both messages as one transfer.
  EXPECT_EQ(control("41 05 00 00 77 00 03 00", kKeepAlive).status, 0);
  EXPECT_EQ(status(), "01");
  const Result read = control("C1 06 01 00 77 00 03 00", "", 3);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.data, kAck);
  EXPECT_EQ(status(), "01");
  EXPECT_EQ(link_frames(*board_, "i2c", sim::Direction::HostToDevice), std::vector<std::string>{kKeepAlive});
  EXPECT_EQ(link_frames(*board_, "i2c", sim::Direction::DeviceToHost), std::vector<std::string>{kAck});
  EXPECT_EQ(adapter_->counts().transfers, 1u);
  EXPECT_EQ(adapter_->counts().naks, 0u);
}

// Three refusals each count as one NAK: a write to 0x50, where nobody answers; the read of a
// write-and-read to 0x50, whose write part reported 01 because the bus had not yet been asked; and
// an EIO injected by the board. A refused read still returns the length that was asked for, filled
// with FF.
TEST_F(UsbipAdapterTest, EveryRefusalOfTheBusIsAnAddressNak) {
  // A write alone to an address nobody answers.
  EXPECT_EQ(control("41 07 00 00 50 00 03 00", kKeepAlive).status, 0);
  EXPECT_EQ(status(), "02");
  // A write and a read: the write's status is given before the bus is asked.
  EXPECT_EQ(control("41 05 00 00 50 00 03 00", kKeepAlive).status, 0);
  EXPECT_EQ(status(), "01");
  const Result read = control("C1 06 01 00 50 00 03 00", "", 3);
  EXPECT_EQ(read.data, "FF FF FF") << "the host gets the length it asked for";
  EXPECT_EQ(status(), "02");
  // The board's own failure of a transfer to the device that is there.
  board_->i2c_fail_transfers(EIO, 1);
  EXPECT_EQ(control("41 07 00 00 77 00 03 00", kKeepAlive).status, 0);
  EXPECT_EQ(status(), "02");
  // The refusals leave no state behind: the next transfer to 0x77 reports 01 again.
  EXPECT_EQ(adapter_->counts().naks, 3u);
  // A new transfer begins afresh.
  EXPECT_EQ(control("41 07 00 00 77 00 03 00", kKeepAlive).status, 0);
  EXPECT_EQ(status(), "01");
}

// A submission to endpoint 1 is stalled. Its status word is -EPIPE, i.e. -32, which is FF FF FF E0
// in big-endian. The substring covers the first 24 bytes: 24 * 3 - 1 = 71 characters.
TEST_F(UsbipAdapterTest, OtherEndpointsStallAndABrokenStreamEndsTheDevice) {
  sim::usbip::Header h;
  h.command = sim::usbip::kCmdSubmit;
  h.seqnum = 9;
  h.direction = sim::usbip::kDirIn;
  h.ep = 1;
  h.word[1] = 8;
  uint8_t bytes[sim::usbip::kHeaderBytes];
  sim::usbip::pack(h, bytes);
  const std::string reply = exchange(Bytes(bytes, bytes + sizeof bytes), 48);
  EXPECT_EQ(reply.substr(0, 3 * 24 - 1),
            "00 00 00 03 00 00 00 09 00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF E0");  // status -EPIPE

  // serve_one() returns false for a command the device does not accept. It also returns false when
  // the stream ends after only 10 bytes of a header.
  h.command = sim::usbip::kRetSubmit;  // not a command the kernel sends
  sim::usbip::pack(h, bytes);
  ASSERT_EQ(::write(sv_[0], bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  EXPECT_FALSE(device_->serve_one(sv_[1]));
  ASSERT_EQ(::write(sv_[0], bytes, 10), 10);
  shutdown(sv_[0], SHUT_WR);
  EXPECT_FALSE(device_->serve_one(sv_[1])) << "a header cut short";
}

}  // namespace
