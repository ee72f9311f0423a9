/*
 * Turns USB/IP headers to and from their 48 big-endian bytes, answers control transfers as an
 * i2c-tiny-usb adapter, and serves one USB/IP command at a time on a socket.
 * UsbipDevice::serve_one reads a header and any OUT data, passes an endpoint 0 submission to
 * TinyUsbAdapter::control, and sends back RET_SUBMIT with the status and any IN bytes. control
 * sends vendor requests for an interface to i2c_io and answers standard requests from fixed
 * descriptors. i2c_io keeps messages in pending_ until a read or a message with the end bit comes,
 * then hands the whole list to the bus callback at once.
 */
#include "bridges/usbip_i2c.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace sim {

// --- USB/IP header ------------------------------------------------------------

namespace usbip {
namespace {

// Big-endian: the bytes 00 00 01 02 give 0x102.
uint32_t get32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Five header words of 4 bytes plus the 20 bytes of fixed fields end at 40, so the setup packet
// fills the last 8 of the 48 bytes.
constexpr size_t kSetupOffset = 40;

}  // namespace

Header parse(const uint8_t (&bytes)[kHeaderBytes]) {
  Header h;
  h.command = get32(bytes);
  h.seqnum = get32(bytes + 4);
  h.devid = get32(bytes + 8);
  h.direction = get32(bytes + 12);
  h.ep = get32(bytes + 16);
  // Signed words travel as their two's-complement bits: a status of -EPIPE (-32) is packed as
  // 0xFFFFFFE0.
  for (size_t i = 0; i < std::size(h.word); ++i) h.word[i] = static_cast<int32_t>(get32(bytes + 20 + 4 * i));
  std::copy_n(bytes + kSetupOffset, sizeof h.setup, h.setup);
  return h;
}

void pack(const Header &h, uint8_t (&bytes)[kHeaderBytes]) {
  put32(bytes, h.command);
  put32(bytes + 4, h.seqnum);
  put32(bytes + 8, h.devid);
  put32(bytes + 12, h.direction);
  put32(bytes + 16, h.ep);
  for (size_t i = 0; i < std::size(h.word); ++i) put32(bytes + 20 + 4 * i, static_cast<uint32_t>(h.word[i]));
  std::copy_n(h.setup, sizeof h.setup, bytes + kSetupOffset);
}

}  // namespace usbip

// --- The adapter's control endpoint ---------------------------------------------

namespace {

// Setup packet: bmRequestType, bRequest, wValue, wIndex, wLength (little-endian).
struct Setup {
  uint8_t type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
  // Bit 7 of bmRequestType set means device-to-host, so the host expects bytes back.
  bool in() const { return type & 0x80; }
};

// Two-byte fields are little-endian here, unlike the USB/IP header: 34 12 decodes to 0x1234.
Setup decode(const uint8_t (&s)[8]) {
  return {s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8), static_cast<uint16_t>(s[4] | s[5] << 8),
          static_cast<uint16_t>(s[6] | s[7] << 8)};
}

constexpr uint8_t kTypeMask = 0x60, kTypeStandard = 0x00, kTypeVendor = 0x40;
constexpr uint8_t kRecipientMask = 0x1F, kRecipientInterface = 0x01;
constexpr uint8_t kGetStatus = 0, kSetAddress = 5, kGetDescriptor = 6, kGetConfiguration = 8,
                  kSetConfiguration = 9, kSetInterface = 11;
constexpr uint8_t kDescriptorDevice = 1, kDescriptorConfiguration = 2;

// Full-speed device with one configuration of one vendor-specific interface
// without endpoints of its own: the adapter does everything on endpoint 0.
constexpr uint8_t kDeviceDescriptor[] = {
    18, kDescriptorDevice,
    0x10, 0x01,  // USB 1.1
    0xFF, 0x00, 0x00,  // vendor-specific class
    64,          // endpoint 0's packet size
    0x03, 0x04,  // vendor 0x0403
    0x31, 0xC6,  // product 0xc631: the vendor and product the kernel's driver binds
    0x04, 0x01,  // device release 1.04
    0, 0, 0,     // no strings
    1,           // configurations
};
constexpr uint8_t kConfigurationDescriptor[] = {
    9, kDescriptorConfiguration, 18, 0, 1, 1, 0, 0x80, 50,  // one interface, bus-powered, 100 mA
    9, 4, 0, 0, 0, 0xFF, 0x00, 0x00, 0,                     // interface 0: no endpoints, vendor-specific
};

// Never more than the host's wLength: the 18-byte device descriptor asked for with wLength 8
// yields its first 8 bytes.
void reply(std::vector<uint8_t> &in, const uint8_t *bytes, size_t n, uint16_t length) {
  in.assign(bytes, bytes + std::min<size_t>(n, length));
}

}  // namespace

TinyUsbAdapter::TinyUsbAdapter(std::function<int(std::vector<I2cMessage> &)> bus) : bus_(std::move(bus)) {}

int TinyUsbAdapter::control(const uint8_t (&raw)[8], const uint8_t *out, size_t out_len, std::vector<uint8_t> &in) {
  in.clear();
  const Setup s = decode(raw);
  if ((s.type & kTypeMask) == kTypeVendor && (s.type & kRecipientMask) == kRecipientInterface) {
    const uint8_t command = s.request;
    // I2C_IO (4) with any mix of its begin (1) and end (2) bits covers commands 4 to 7, so the
    // other vendor commands are all below 4.
    if (command >= kCmdI2cIo && command <= (kCmdI2cIo | kIoBegin | kIoEnd))
      return i2c_io(command, s.value, s.index, s.in(), out, s.in() ? s.length : out_len, in);
    // Functionality goes out little-endian, low byte first.
    const uint8_t word[] = {static_cast<uint8_t>(kFunctionality), static_cast<uint8_t>(kFunctionality >> 8),
                            static_cast<uint8_t>(kFunctionality >> 16), static_cast<uint8_t>(kFunctionality >> 24)};
    if (command == kCmdGetFunc && s.in()) return reply(in, word, sizeof word, s.length), 0;
    if (command == kCmdGetStatus && s.in()) return reply(in, &status_, 1, s.length), 0;
    // The delay is accepted and ignored; the bus has no clock to slow down.
    if (command == kCmdSetDelay && !s.in()) return 0;
    return -EPIPE;
  }
  // Class and reserved request types, and vendor requests to a recipient other than the interface,
  // are stalled.
  if ((s.type & kTypeMask) != kTypeStandard) return -EPIPE;
  switch (s.request) {
    case kGetDescriptor:
      if (!s.in()) return -EPIPE;
      // The device descriptor is matched on its type byte alone, whatever the index, while the
      // configuration descriptor needs index 0 (wValue 0x0200).
      if (s.value >> 8 == kDescriptorDevice)
        return reply(in, kDeviceDescriptor, sizeof kDeviceDescriptor, s.length), 0;
      if (s.value == kDescriptorConfiguration << 8)
        return reply(in, kConfigurationDescriptor, sizeof kConfigurationDescriptor, s.length), 0;
      return -EPIPE;  // no strings, no other descriptors
    case kGetStatus: {
      const uint8_t status[2] = {};
      return s.in() ? (reply(in, status, sizeof status, s.length), 0) : -EPIPE;
    }
    case kGetConfiguration: return s.in() ? (reply(in, &configuration_, 1, s.length), 0) : -EPIPE;
    case kSetConfiguration:
      // Only configuration 0 (unconfigured) or 1 exists.
      if (s.in() || s.value > 1) return -EPIPE;
      configuration_ = static_cast<uint8_t>(s.value);
      return 0;
    case kSetAddress: return s.in() ? -EPIPE : 0;
    case kSetInterface: return !s.in() && s.value == 0 && s.index == 0 ? 0 : -EPIPE;
    default: return -EPIPE;
  }
}

int TinyUsbAdapter::i2c_io(uint8_t command, uint16_t flags, uint16_t address, bool read, const uint8_t *out,
                           size_t len, std::vector<uint8_t> &in) {
  // A begin bit starts a new transfer, dropping anything left from one that never ended.
  if (command & kIoBegin) pending_.clear();
  // The read flag follows the transfer's direction rather than the host's flags.
  I2cMessage message{address, static_cast<uint16_t>(read ? flags | kI2cMsgRead : flags & ~kI2cMsgRead),
                     static_cast<uint16_t>(len), {}};
  if (!read) message.bytes.assign(out, out + len);
  pending_.push_back(std::move(message));
  // A write that is neither last nor followed yet by a read waits in pending_; it is acknowledged
  // before the bus has seen it.
  if (!read && !(command & kIoEnd)) {
    status_ = kStatusAck;
    return 0;
  }
  const int result = bus_(pending_);
  ++counts_.transfers;
  status_ = result < 0 ? kStatusNak : kStatusAck;
  if (result < 0) ++counts_.naks;
  if (read) {
    // The host gets as many bytes as it asked for; after a refusal the bus
    // stayed idle.
    if (result >= 0) in = std::move(pending_.back().bytes);
    // The reply is the last message's bytes, padded or cut to len; after a NAK the whole reply is
    // idle bytes.
    in.resize(len, I2cBus::kIdleByte);
  }
  pending_.clear();
  return 0;
}

// --- USB/IP ------------------------------------------------------------------------

namespace {

// Reads exactly n bytes; false at end of stream or on an error.
bool read_all(int fd, uint8_t *buf, size_t n) {
  // read may return fewer bytes than asked; 0 means the peer closed.
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool send_all(int fd, const usbip::Header &header, const std::vector<uint8_t> &data) {
  uint8_t bytes[usbip::kHeaderBytes];
  usbip::pack(header, bytes);
  iovec iov[2] = {{bytes, sizeof bytes}, {const_cast<uint8_t *>(data.data()), data.size()}};
  size_t done = 0;
  const size_t total = sizeof bytes + data.size();
  // sendmsg may send part of the buffers; each pass rebuilds the iovecs past what went out. With
  // 48 header bytes and 10 data bytes, after 50 sent the header is skipped and the data is sent
  // from its offset 2, 8 bytes long.
  while (done < total) {
    // Skip what has gone out already.
    iovec rest[2];
    int count = 0;
    size_t skip = done;
    for (const iovec &part : iov) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      rest[count++] = {static_cast<uint8_t *>(part.iov_base) + skip, part.iov_len - skip};
      skip = 0;
    }
    msghdr message{};
    message.msg_iov = rest;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error and a false return instead of a
    // SIGPIPE.
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

bool UsbipDevice::serve_one(int fd) {
  uint8_t bytes[usbip::kHeaderBytes];
  if (!read_all(fd, bytes, sizeof bytes)) return false;
  const usbip::Header request = usbip::parse(bytes);
  usbip::Header answer;  // devid, direction and ep are 0 in answers
  answer.seqnum = request.seqnum;
  if (request.command == usbip::kCmdUnlink) {
    // Every submission is answered before the next command is read: the one
    // to unlink has completed already.
    answer.command = usbip::kRetUnlink;
    return send_all(fd, answer, {});
  }
  // Any other command is a protocol break and ends serving.
  if (request.command != usbip::kCmdSubmit) return false;
  // word[1] is transfer_buffer_length, word[3] number_of_packets.
  const int32_t length = request.word[1];
  if (length < 0 || static_cast<size_t>(length) > usbip::kMaxTransfer || request.word[3] > 0)
    return false;  // no isochronous transfers on this device
  std::vector<uint8_t> out;
  // Only an OUT submission carries its data after the header.
  if (request.direction == usbip::kDirOut) {
    out.resize(static_cast<size_t>(length));
    if (!read_all(fd, out.data(), out.size())) return false;
  }
  std::vector<uint8_t> in;
  int status = -EPIPE;  // a stall: the device has no endpoint but 0
  if (request.ep == 0) status = adapter_.control(request.setup, out.data(), out.size(), in);
  // IN data goes back only for a successful IN transfer, and never longer than the buffer the host
  // gave.
  if (request.direction != usbip::kDirIn || status != 0) in.clear();
  in.resize(std::min(in.size(), static_cast<size_t>(length)));
  answer.command = usbip::kRetSubmit;
  answer.word[0] = status;
  // actual_length counts the IN bytes returned or the OUT bytes taken.
  answer.word[1] = static_cast<int32_t>(request.direction == usbip::kDirIn ? in.size() : out.size());
  if (status != 0) answer.word[1] = 0;
  return send_all(fd, answer, in);
}

}  // namespace sim
