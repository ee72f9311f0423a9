// The PIC24 as a relay for its serial port: data handed to it to transmit,
// and the bytes it received fetched from it.
#include <algorithm>

#include "message.h"

namespace {

constexpr unsigned kMaxTransmit = 644;
constexpr long kUartDataTimeoutUs = 20000;
constexpr uint32_t kMaxReceive = 0xFFFF;  // lengths on the wire are 16 bits
constexpr uint8_t PIC24_ACK = pic24::kAck;  // the host's acknowledge of received data

// The data frame of a receive: up to 65535 bytes and their CRC. Used only by
// the transaction, that is under device_mutex.
uint8_t receive_frame[kMaxReceive + pic24::kCrcBytes];

pic24_status request_uart_write(const uint8_t *data, unsigned length) {
  if (!data || length == 0 || length > kMaxTransmit) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  Message<kMaxTransmit> message;
  message.put(data, length);
  if (pic24_status status = send_opcode(CMD_UART_SEND); status != PIC24_OK) return status;
  if (pic24_status status = Message<2>().put_le16(static_cast<uint16_t>(length)).send(kAckTimeoutUs);
      status != PIC24_OK)
    return status;
  return message.send(kUartDataTimeoutUs);
}

// The device drops the bytes it delivered only when the host acknowledges
// them, so a failure anywhere before that leaves them for the next attempt.
// keep(data, n) runs between the data frame and the acknowledge: a status
// other than PIC24_OK sends no acknowledge and is returned. On success
// *delivered is the number of bytes in receive_frame (0: none were waiting).
template <class Keep>
pic24_status receive(uint32_t capacity, uint32_t *delivered, Keep &&keep) {
  if (pic24_status status = send_opcode(CMD_UART_RECEIVE); status != PIC24_OK) return status;
  uint8_t reply[2 + pic24::kCrcBytes];
  if (pic24_status status = pic24_read_frame(reply, sizeof reply, kUartDataTimeoutUs); status != PIC24_OK)
    return status;
  const uint32_t available = pic24::get_le16(reply);
  // spidev refuses a read larger than its buffer: more than that stays with
  // the device for the next receive.
  const uint32_t transfer_limit = spidev_bufsiz.load(std::memory_order_relaxed) - pic24::kCrcBytes;
  const uint32_t n = std::min({available, capacity, transfer_limit});
  if (n == 0) {
    *delivered = 0;
    return PIC24_OK;
  }
  if (pic24_status status = Message<2>().put_le16(static_cast<uint16_t>(n)).send(kAckTimeoutUs); status != PIC24_OK)
    return status;
  if (pic24_status status = pic24_read_frame(receive_frame, n + pic24::kCrcBytes, kUartDataTimeoutUs);
      status != PIC24_OK)
    return status;
  if (pic24_status status = keep(receive_frame, n); status != PIC24_OK) return status;
  uint8_t acknowledge[pic24::kStatusFrameBytes] = {PIC24_ACK};
  if (pic24_status status = pic24_write_frame(acknowledge, sizeof acknowledge); status != PIC24_OK) return status;
  *delivered = n;
  return PIC24_OK;
}

pic24_status request_uart_read(uint8_t *buffer, uint32_t *length) {
  if (!buffer || !length || *length == 0) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  uint32_t n = 0;
  if (pic24_status status = receive(*length, &n, [](const uint8_t *, uint32_t) { return PIC24_OK; });
      status != PIC24_OK)
    return status;
  memcpy(buffer, receive_frame, n);
  *length = n;
  return PIC24_OK;
}

// The bytes go to the caller's sink before they are acknowledged, so bytes
// the sink could not keep stay with the device.
pic24_status request_uart_receive(uint32_t capacity, pic24_uart_sink sink, void *context, uint32_t *length) {
  if (!sink || !length || capacity == 0) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  return receive(capacity, length, [=](const uint8_t *data, uint32_t n) {
    return sink(data, n, context) == 0 ? PIC24_OK : fail(PIC24_ERR_FAILED, "UART data not taken by the receiver");
  });
}

pic24_status uart_write(bool blocking, const uint8_t *data, unsigned length) {
  if (qrv_board()) return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  return run_serialized(blocking, [=] { return request_uart_write(data, length); });
}

pic24_status uart_read(bool blocking, uint8_t *buffer, uint32_t *length) {
  if (qrv_board()) return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  return run_serialized(blocking, [=] { return request_uart_read(buffer, length); });
}

pic24_status uart_receive(bool blocking, uint32_t capacity, pic24_uart_sink sink, void *context, uint32_t *length) {
  if (qrv_board()) return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  return run_serialized(blocking, [=] { return request_uart_receive(capacity, sink, context, length); });
}

}  // namespace

extern "C" {
pic24_status pic24_uart_write(const uint8_t *data, unsigned length) { return uart_write(true, data, length); }
pic24_status pic24_try_uart_write(const uint8_t *data, unsigned length) { return uart_write(false, data, length); }
pic24_status pic24_uart_read(uint8_t *buffer, uint32_t *length) { return uart_read(true, buffer, length); }
pic24_status pic24_try_uart_read(uint8_t *buffer, uint32_t *length) { return uart_read(false, buffer, length); }
pic24_status pic24_uart_receive(uint32_t capacity, pic24_uart_sink sink, void *context, uint32_t *length) {
  return uart_receive(true, capacity, sink, context, length);
}
pic24_status pic24_try_uart_receive(uint32_t capacity, pic24_uart_sink sink, void *context, uint32_t *length) {
  return uart_receive(false, capacity, sink, context, length);
}
}
