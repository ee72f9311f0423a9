// Unlocked request transactions of the link: run mode, reset, program start,
// keep-alive and the 32-bit queries. The caller holds kx_device_mutex.
#include "kx_link.h"
#include "platform.h"

namespace kx {
namespace {

constexpr uint16_t kModeReplyBytes = 3;
constexpr uint16_t kWordReplyBytes = 6;

// Sends a request that is only the opcode (and its CRC).
pic24_status send_command(uint8_t opcode) {
  uint8_t message[3] = {opcode, 0, 0};
  return kx_send(message, sizeof message);
}

// Sends a command that switches the run mode, waits for the device to settle
// and checks the mode reached.
pic24_status switch_mode(uint8_t opcode, long settle_us, int wanted, const char *failure) {
  if (pic24_status status = send_command(opcode); status != PIC24_OK) return status;
  pic24::platform().sleep_us(settle_us);
  int mode = 0;
  if (pic24_status status = kx_request_run_mode(&mode); status != PIC24_OK) return status;
  return mode == wanted ? PIC24_OK : fail(PIC24_ERR_MODE_SWITCH, "%s", failure);
}

// A request answered by a 32-bit value, little-endian, in a 6-byte data reply.
pic24_status query_word(uint8_t opcode, uint32_t *word_out) {
  if (pic24_status status = send_command(opcode); status != PIC24_OK) return status;
  uint8_t reply[kWordReplyBytes];
  if (pic24_status status = kx_read_reply(reply, sizeof reply); status != PIC24_OK) return status;
  *word_out = pic24::get_le32(reply);
  return PIC24_OK;
}

}  // namespace

pic24_status kx_request_run_mode(int *mode_out) {
  if (pic24_status status = send_command(CMD_GET_RUN_MODE); status != PIC24_OK) return status;
  uint8_t reply[kModeReplyBytes];
  if (pic24_status status = kx_read_reply(reply, sizeof reply); status != PIC24_OK) return status;
  if (reply[0] != PIC24_MODE_LOADER && reply[0] != PIC24_MODE_PROGRAM)
    return fail(PIC24_ERR_COMM, "Invalid reply from KX_PIC24 to request for its run mode");
  *mode_out = reply[0];
  return PIC24_OK;
}

pic24_status kx_request_reset() {
  return switch_mode(CMD_RESET, kAfterResetUs, PIC24_MODE_LOADER, "KX_PIC24 failed to reset");
}

pic24_status kx_request_program_mode() {
  return switch_mode(CMD_RUN_PROGRAM, kAfterStartUs, PIC24_MODE_PROGRAM, "failed to switch to program mode");
}

pic24_status kx_request_keep_alive() { return send_command(CMD_KEEP_ALIVE); }

pic24_status kx_request_version(uint32_t *word_out) { return query_word(CMD_GET_VERSION, word_out); }

pic24_status kx_request_uptime(uint32_t *word_out) { return query_word(CMD_GET_UPTIME, word_out); }

pic24_status kx_request_reset_info(int32_t *value_out) {
  uint32_t word = 0;
  if (pic24_status status = query_word(CMD_GET_RESET_INFO, &word); status != PIC24_OK) return status;
  *value_out = static_cast<int32_t>(word);
  return PIC24_OK;
}

}  // namespace kx
