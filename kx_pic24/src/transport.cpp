// Frames over I2C: a request frame and its 3-byte status reply travel in one
// combined write-then-read transfer; a data reply is fetched with a plain
// read. There is no interrupt line, no timeout and no recovery frame.
#include "kx_link.h"

namespace kx {
namespace {

// Status bytes of the KX_PIC24's replies. Unlike the PIC24 it has no
// UART-busy status.
constexpr pic24::ReplyRow kReplyTable[] = {
    {pic24::kAck, {PIC24_OK, nullptr}},
    {0x80, {PIC24_ERR_COMM, "KX_PIC24 reports communication error"}},
    {0x81, {PIC24_ERR_COMM, "KX_PIC24 reports CRC16 error"}},
    {0x82, {PIC24_ERR_UNSUPPORTED, "KX_PIC24 reports invalid command"}},
    {0x83, {PIC24_ERR_INVALID_ARG, "KX_PIC24 reports invalid argument"}},
    {0x84, {PIC24_ERR_COMM, "KX_PIC24 reports garbled data"}},
    {0x86, {PIC24_ERR_NO_PROGRAM, "KX_PIC24 reports no program to start available"}},
    {0x87, {PIC24_ERR_PROGRAM_TOO_LONG, "KX_PIC24 reports program to flash too long"}},
    {0x88, {PIC24_ERR_PROGRAM_INVALID, "KX_PIC24 reports errors in program to flash"}},
};
constexpr pic24::ReplyIndex kReplyIndex =
    pic24::make_reply_index(kReplyTable, {PIC24_ERR_COMM, "Communication with KX_PIC24 failed"});

constexpr const char *kCrcText = "CRC-16 checksum on received data incorrect";

std::atomic<bool> kx_opened{false};

pic24_status request_version_into(std::atomic<uint32_t> *word_out) {
  uint32_t word = 0;
  const pic24_status status = kx_request_version(&word);
  if (status == PIC24_OK) word_out->store(word, std::memory_order_relaxed);
  return status;
}

}  // namespace

pic24_status map_status(uint8_t byte) {
  const pic24::ReplyStatus &mapped = kReplyIndex[byte];
  if (mapped.text) kx_set_error("%s", mapped.text);
  return mapped.status;
}

pic24_status kx_send_frame(uint8_t *buffer, size_t n) {
  if (n > kMaxFrame) return fail(PIC24_ERR_PACKET_TOO_LONG, "Packet to transmit too long");
  if (n < pic24::kStatusFrameBytes) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  pic24::frame_seal(buffer, n);
  count(kx_link_stats.tx_frames);
  uint8_t reply[pic24::kStatusFrameBytes] = {};
  if (kx_i2c_write_read(KX_PIC24_I2C_ADDRESS, buffer, static_cast<uint16_t>(n), reply, sizeof reply) != 0)
    return PIC24_ERR_COMM;
  count(kx_link_stats.tx_bytes, static_cast<uint32_t>(n));
  count(kx_link_stats.rx_frames);
  if (!pic24_crc16_ok(reply, sizeof reply)) {
    count(kx_link_stats.crc_errors);
    return fail(PIC24_ERR_COMM, "%s", kCrcText);
  }
  count(kx_link_stats.rx_bytes, sizeof reply);
  return map_status(reply[0]);
}

pic24_status kx_send(uint8_t *buffer, size_t n) {
  constexpr size_t kPayloadPerFrame = kMaxFrame - pic24::kCrcBytes;
  while (n > kMaxFrame) {
    // The CRC of this frame overwrites two bytes of the next frame's payload;
    // they are put back on every path, so a retry sends the message unchanged.
    const uint8_t saved[2] = {buffer[kPayloadPerFrame], buffer[kPayloadPerFrame + 1]};
    const pic24_status status = kx_send_frame(buffer, kMaxFrame);
    buffer[kPayloadPerFrame] = saved[0];
    buffer[kPayloadPerFrame + 1] = saved[1];
    if (status != PIC24_OK) return status;
    buffer += kPayloadPerFrame;
    n -= kPayloadPerFrame;
  }
  return kx_send_frame(buffer, n);
}

pic24_status kx_read_reply(uint8_t *buffer, uint16_t n) {
  if (kx_i2c_read(KX_PIC24_I2C_ADDRESS, buffer, n) != 0) return PIC24_ERR_COMM;
  count(kx_link_stats.rx_frames);
  if (!pic24_crc16_ok(buffer, n)) {
    count(kx_link_stats.crc_errors);
    return fail(PIC24_ERR_COMM, "%s", kCrcText);
  }
  count(kx_link_stats.rx_bytes, n);
  return PIC24_OK;
}

namespace {

// Reset, loader version, program start, program version; the caller holds
// the device locks.
pic24_status startup_handshake(std::atomic<uint32_t> *loader_version_out,
                               std::atomic<uint32_t> *firmware_version_out) {
  if (pic24_status status = retry_transaction(kx_request_reset); status != PIC24_OK) return status;
  if (pic24_status status = retry_transaction([&] { return request_version_into(loader_version_out); });
      status != PIC24_OK)
    return fail_wrap(status, "failed to obtain KX_PIC24 bootloader version - %s");
  switch (const pic24_status status = retry_transaction(kx_request_program_mode)) {
    case PIC24_OK: break;
    case PIC24_ERR_NO_PROGRAM:
    case PIC24_ERR_MODE_SWITCH: return PIC24_ERR_NO_PROGRAM;  // the device stays in its loader
    default: return status;
  }
  if (pic24_status status = retry_transaction([&] { return request_version_into(firmware_version_out); });
      status != PIC24_OK)
    return fail_wrap(status, "failed to obtain KX_PIC24 firmware version - %s");
  return PIC24_OK;
}

}  // namespace

pic24_status kx_open_link(std::atomic<uint32_t> *loader_version_out, std::atomic<uint32_t> *firmware_version_out) {
  kx_clear_error();
  reset_link_stats();
  if (kx_i2c_open() != 0) return PIC24_ERR_FAILED;
  kx_opened.store(true, std::memory_order_relaxed);
  if (!loader_version_out || !firmware_version_out) return PIC24_OK;
  // The handshake resets and restarts the device: no other thread or process
  // may exchange frames with it meanwhile.
  const pic24::CancellationDeferred deferred;
  if (pic24_status locked = lock_device(true); locked != PIC24_OK) return locked;
  const pic24_status status = startup_handshake(loader_version_out, firmware_version_out);
  unlock_device();
  return status;
}

pic24_status kx_close_link() {
  kx_i2c_close();
  kx_opened.store(false, std::memory_order_relaxed);
  return PIC24_OK;
}

bool kx_is_open() { return kx_opened.load(std::memory_order_relaxed); }

}  // namespace kx
