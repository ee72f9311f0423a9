// A user-space i2c-tiny-usb adapter on USB/IP, for a real kernel: the
// kernel's vhci_hcd attaches it through a socket, enumerates it, binds its
// i2c-tiny-usb driver, and i2c-core and i2c-dev then carry every I2C_RDWR of
// a program to it as one control transfer per message. The adapter hands
// those messages to an I2C bus (the served board's) and answers as the
// adapter's firmware does: a message the bus refuses is an address NAK, which
// the kernel's driver reports as ENXIO.
//
// UsbipDevice speaks the USB/IP protocol on its end of the socket
// (CMD_SUBMIT / RET_SUBMIT on endpoint 0, CMD_UNLINK / RET_UNLINK);
// TinyUsbAdapter answers the control transfers (standard requests for the
// descriptors and configuration, the adapter's vendor requests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "wires/i2c_bus.h"

namespace sim {

namespace usbip {

// USB/IP header: 48 bytes, every field a big-endian 32-bit word, the setup
// packet of CMD_SUBMIT as its 8 bytes.
constexpr size_t kHeaderBytes = 48;
enum Command : uint32_t { kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4 };
enum Direction : uint32_t { kDirOut = 0, kDirIn = 1 };
constexpr size_t kMaxTransfer = 64 * 1024;  // longest transfer buffer accepted

struct Header {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  // CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame,
  // number_of_packets, interval; RET_SUBMIT: status, actual_length,
  // start_frame, number_of_packets, error_count; CMD_UNLINK: seqnum of the
  // request to unlink; RET_UNLINK: status.
  int32_t word[5] = {};
  uint8_t setup[8] = {};
};

Header parse(const uint8_t (&bytes)[kHeaderBytes]);
void pack(const Header &header, uint8_t (&bytes)[kHeaderBytes]);

}  // namespace usbip

// What the adapter's firmware answers on its control endpoint.
class TinyUsbAdapter {
 public:
  // Vendor requests (the command in bRequest; I2C_IO with its begin and end bits).
  static constexpr uint8_t kCmdEcho = 0, kCmdGetFunc = 1, kCmdSetDelay = 2, kCmdGetStatus = 3, kCmdI2cIo = 4;
  static constexpr uint8_t kIoBegin = 1, kIoEnd = 2;
  // Status after a message.
  static constexpr uint8_t kStatusIdle = 0, kStatusAck = 1, kStatusNak = 2;
  // Plain I2C with the SMBus transfers the kernel emulates on it.
  static constexpr uint32_t kFunctionality = 0x0eff0009;

  // bus runs one transfer: the number of messages or -errno.
  explicit TinyUsbAdapter(std::function<int(std::vector<I2cMessage> &)> bus);

  // One control transfer: 0, or -EPIPE for a request the device stalls. An IN
  // transfer's bytes go to `in` (at most wLength of them).
  int control(const uint8_t (&setup)[8], const uint8_t *out, size_t out_len, std::vector<uint8_t> &in);

  struct Counts {
    uint64_t transfers = 0;  // bus transfers run
    uint64_t naks = 0;       // of those, refused by the bus
  };
  Counts counts() const { return counts_; }

 private:
  int i2c_io(uint8_t command, uint16_t flags, uint16_t address, bool read, const uint8_t *out, size_t len,
             std::vector<uint8_t> &in);

  std::function<int(std::vector<I2cMessage> &)> bus_;
  // The messages of a transfer held back until it needs the bus: a write is
  // sent with the read that follows it or with the transfer's last message,
  // so that the bus sees the transfer as the program made it.
  std::vector<I2cMessage> pending_;
  uint8_t status_ = kStatusIdle;
  uint8_t configuration_ = 0;
  Counts counts_;
};

class UsbipDevice {
 public:
  explicit UsbipDevice(TinyUsbAdapter &adapter) : adapter_(adapter) {}
  // Reads one command from fd and answers it. False when the peer has closed
  // the connection or broken the protocol (the device is then gone).
  bool serve_one(int fd);

 private:
  TinyUsbAdapter &adapter_;
};

}  // namespace sim
