// The I2C layer: the checks of each transfer in their order, the exact texts,
// the bus state and what reaches the bus.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstring>
#include <functional>

#include "kx_fixture.h"

using namespace kx;
using test_support::open_descriptors;

namespace {

// This is the text seeded before a case. Finding it unchanged afterwards shows that the transfer
// set no error.
constexpr const char *kUntouched = "untouched";

// `open` picks the bus state for the case, and `null_pointer` passes nullptr in place of the
// buffer.
struct PlainCase {
  const char *what;
  bool open;
  unsigned address;
  bool null_pointer;
  uint16_t length;
  int result;
  const char *text;  // kUntouched: the text stays as it was
};

}  // namespace

class I2cTest : public KxBoardTest {
 protected:
  // Runs the cases against one plain transfer; nothing may reach the bus but
  // a transfer that passed its checks.
  void run_plain(const PlainCase (&cases)[8], const std::function<int(unsigned, uint8_t *, uint16_t)> &transfer) {
    for (const PlainCase &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.open)
        ASSERT_EQ(kx_i2c_open(), 0);
      else
        ASSERT_EQ(kx_i2c_close(), 0);
      board().clear_transcript();
      kx_set_error("%s", kUntouched);
      // These are the keep-alive request bytes with their CRC. A read overwrites them.
      uint8_t bytes[3] = {CMD_KEEP_ALIVE, 0xBC, 0x6D};
      EXPECT_EQ(transfer(c.address, c.null_pointer ? nullptr : bytes, c.length), c.result);
      EXPECT_STREQ(kx_pic24_last_error(), c.text);
      EXPECT_EQ(sent().empty() && received().empty(), c.result != 0 || c.length == 0);
    }
  }
};

// Length 0 returns 0 before anything else, even with a null pointer on a closed bus. Then come the
// null check, the address range 0x08 to 0x77, and the open bus, each text compared byte for byte.
// Only the last case reaches the device.
TEST_F(I2cTest, PlainWriteChecksLengthDataAddressBusInThisOrder) {
  const PlainCase cases[] = {
      {"length 0 before everything", false, 0x07, true, 0, 0, kUntouched},
      {"null data before the address", false, 0x07, true, 3, -1, "invalid NULL data pointer"},
      {"address 0x07 before the bus", false, 0x07, false, 3, -1, "invalid I2C address 0x07"},
      {"address 0x78", false, 0x78, false, 3, -1, "invalid I2C address 0x78"},
      {"closed bus", false, 0x08, false, 3, -1, "i2c bus not open"},
      {"0x08 is accepted; nobody answers it",
       true, 0x08, false, 3, -1, "write of of 3 bytes tp I2C device 0x08 failed (No such device or address)"},
      {"length 0 on the open bus", true, 0x77, false, 0, 0, kUntouched},
      {"0x77 answers", true, 0x77, false, 3, 0, kUntouched},
  };
  run_plain(cases, [](unsigned a, uint8_t *d, uint16_t n) { return kx_i2c_write(a, d, n); });
  EXPECT_EQ(sent(), (std::vector<std::string>{kxwire::kKeepAlive}));
}

// Reads follow the same order as writes. With no request pending, the device answers a read with
// FF bytes.
TEST_F(I2cTest, PlainReadChecksLengthBufferAddressBusInThisOrder) {
  const PlainCase cases[] = {
      {"length 0 before everything", false, 0x78, true, 0, 0, kUntouched},
      {"null buffer before the address", false, 0x78, true, 3, -1, "invalid NULL data buffer"},
      {"address 0x07 before the bus", false, 0x07, false, 3, -1, "invalid I2C address 0x07"},
      {"address 0x78", false, 0x78, false, 3, -1, "invalid I2C address 0x78"},
      {"closed bus", false, 0x77, false, 3, -1, "i2c bus not open"},
      {"0x08 is accepted; nobody answers it",
       true, 0x08, false, 3, -1, "read of of 3 bytes from I2C device 0x08 failed (No such device or address)"},
      {"length 0 on the open bus", true, 0x77, false, 0, 0, kUntouched},
      {"0x77 answers", true, 0x77, false, 3, 0, kUntouched},
  };
  run_plain(cases, [](unsigned a, uint8_t *d, uint16_t n) { return kx_i2c_read(a, d, n); });
  // Nothing was asked: the device clocks out idle bytes.
  EXPECT_EQ(received(), (std::vector<std::string>{"FF FF FF"}));
}

// Both lengths and pointers are checked together under one text, before the address, whose text
// has no zero padding (0x7). The bus is not checked; on a closed bus the ioctl fails on the
// descriptor. Once the bus is open, an address with no device fails with ENXIO.
TEST_F(I2cTest, CombinedTransferChecksArgumentsThenAddressAndLeavesTheBusToTheIoctl) {
  uint8_t request[3] = {CMD_KEEP_ALIVE, 0xBC, 0x6D};
  uint8_t reply[3] = {};
  struct Case {
    const char *what;
    unsigned address;
    const uint8_t *wdata;
    uint16_t wlength;
    uint8_t *rbuffer;
    uint16_t rlength;
    const char *text;
  };
  const Case cases[] = {
      {"zero write length", 0x77, request, 0, reply, 3, "invalid arguments"},
      {"null write data", 0x77, nullptr, 3, reply, 3, "invalid arguments"},
      {"zero read length with a valid write", 0x77, request, 3, reply, 0, "invalid arguments"},
      {"null read buffer", 0x77, request, 3, nullptr, 3, "invalid arguments"},
      {"arguments before the address", 0x07, request, 3, reply, 0, "invalid arguments"},
      {"address 0x07 without field width", 0x07, request, 3, reply, 3, "invalid I2C address 0x7"},
      {"address 0x78", 0x78, request, 3, reply, 3, "invalid I2C address 0x78"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kx_i2c_write_read(c.address, c.wdata, c.wlength, c.rbuffer, c.rlength), -1);
    EXPECT_STREQ(kx_pic24_last_error(), c.text);
  }
  // The bus state is left to the ioctl: on a closed bus it fails on the descriptor.
  EXPECT_EQ(kx_i2c_write_read(0x77, request, 3, reply, 6), -1);
  EXPECT_EQ(kx_pic24_last_error(), "could not write 3 bytes and then read 6 bytes (" + closed_bus_error() + ")");
  EXPECT_TRUE(board().transcript().empty());

  ASSERT_EQ(kx_i2c_open(), 0);
  kx_set_error("%s", kUntouched);
  EXPECT_EQ(kx_i2c_write_read(0x77, request, 3, reply, 3), 0);
  EXPECT_EQ(test_support::hex(reply, 3), kxwire::kAck);
  // Only the keep-alive frame reaches the device, and every record is on the I2C link.
  EXPECT_EQ(test_support::frames(board(), sim::Direction::HostToDevice), (std::vector<std::string>{kxwire::kKeepAlive}));
  EXPECT_EQ(received(), (std::vector<std::string>{kxwire::kAck}));
  for (const auto &record : board().transcript()) EXPECT_EQ(record.link, "i2c");
  EXPECT_STREQ(kx_pic24_last_error(), kUntouched);

  EXPECT_EQ(kx_i2c_write_read(0x50, request, 3, reply, 3), -1);
  EXPECT_STREQ(kx_pic24_last_error(), "could not write 3 bytes and then read 3 bytes (No such device or address)");
}

// The descriptor is opened close-on-exec. The count rises by more than one because the board's end
// also lives in this process. A second open adds nothing, and a close after a close still returns
// 0.
TEST_F(I2cTest, OpenAndCloseAreIdempotent) {
  const int before = open_descriptors();
  ASSERT_EQ(kx_i2c_open(), 0);
  const int fd = kx_i2c_fd.load();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const int opened = open_descriptors();  // the board's end of the bus is in this process too
  EXPECT_GT(opened, before);
  ASSERT_EQ(kx_i2c_open(), 0);
  EXPECT_EQ(kx_i2c_fd.load(), fd);
  EXPECT_EQ(open_descriptors(), opened);
  EXPECT_EQ(kx_i2c_close(), 0);
  EXPECT_EQ(kx_i2c_fd.load(), -1);
  EXPECT_EQ(kx_i2c_close(), 0);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(I2cTest, MissingBusFailsToOpen) {
  board().fail(sim::Call::Open, "/dev/i2c-0", ENOENT, 1);
  EXPECT_EQ(kx_i2c_open(), -1);
  EXPECT_STREQ(kx_pic24_last_error(), "open(/dev/i2c-0) failed (No such file or directory)");
  EXPECT_EQ(kx_i2c_fd.load(), -1);
}

namespace {
// The board's table with a close that releases the descriptor and reports EIO.
pic24_platform failing_close_table;
// This releases the descriptor through the POSIX table, then reports EIO as if the close had
// failed.
int failing_close(int fd) {
  pic24_platform_posix()->close(fd);
  errno = EIO;
  return -1;
}
}  // namespace

// The close returns 0 despite the error: it records the text and still leaves the descriptor at
// -1, so a second close succeeds. The board's table is installed again before the checks, so later
// calls go through it.
TEST_F(I2cTest, FailedCloseStillLeavesTheBusClosed) {
  ASSERT_EQ(kx_i2c_open(), 0);
  failing_close_table = pic24::platform();
  failing_close_table.close = failing_close;
  const pic24_platform *board_table = &pic24::platform();
  pic24_platform_install(&failing_close_table);
  EXPECT_EQ(kx_i2c_close(), 0);
  pic24_platform_install(board_table);
  EXPECT_STREQ(kx_pic24_last_error(), "close(/dev/i2c-0) failed (Input/output error)");
  EXPECT_EQ(kx_i2c_fd.load(), -1);
  EXPECT_EQ(kx_i2c_close(), 0);
}

// The board's bus as i2c-dev presents it: malformed transfers, reads and
// writes on a descriptor bound to no address, and I2C_RDWR on another device.
TEST_F(I2cTest, BoardBusFollowsI2cDev) {
  // On zero messages or a length of 8193 the ioctl returns EINVAL. Two valid messages return the
  // count 2. A read on a descriptor bound to no address gets ENXIO, and I2C_RDWR on the SPI device
  // gets ENOTTY.
  const int fd = open("/dev/i2c-0", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t byte = 0;
  i2c_msg message{0x77, I2C_M_RD, 1, &byte};
  i2c_rdwr_ioctl_data none{&message, 0};
  EXPECT_EQ(simtest::os().ioctl(fd, I2C_RDWR, &none), -1);
  EXPECT_EQ(errno, EINVAL);
  i2c_msg too_long{0x77, I2C_M_RD, 8193, &byte};
  i2c_rdwr_ioctl_data long_transfer{&too_long, 1};
  EXPECT_EQ(simtest::os().ioctl(fd, I2C_RDWR, &long_transfer), -1);
  EXPECT_EQ(errno, EINVAL);
  i2c_msg two[2] = {message, message};
  i2c_rdwr_ioctl_data both{two, 2};
  EXPECT_EQ(simtest::os().ioctl(fd, I2C_RDWR, &both), 2) << "the number of messages";
  EXPECT_EQ(simtest::os().read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, ENXIO);
  const int spi = open("/dev/spidev0.2", O_RDWR);
  EXPECT_EQ(simtest::os().ioctl(spi, I2C_RDWR, &both), -1);
  EXPECT_EQ(errno, ENOTTY);
}
