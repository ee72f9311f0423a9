// Run-mode control and keep-alive: the loader/program switch of the PIC24.
#include "link.h"
#include "platform.h"

namespace {

// The device is given 50 ms to settle after a reset and 100 ms after starting the program, before
// its run mode is read back.
constexpr long kAfterResetUs = 50000;
constexpr long kAfterStartUs = 100000;

// Sends a request that is only the opcode (and its CRC).
pic24_status send_command(uint8_t opcode) {
  // Each request is three bytes: the opcode and two zero bytes, all passed to pic24_send.
  uint8_t message[3] = {opcode, 0, 0};
  return pic24_send(message, sizeof message, kAckTimeoutUs);
}

// Sends a command that switches the run mode and checks the mode reached.
pic24_status switch_mode(uint8_t opcode, long settle_us, unsigned wanted, const char *failure) {
  // The order is send, wait for the settle time, then query, so the mode reached is read back from
  // the device instead of relying on the acknowledge alone.
  if (pic24_status status = send_command(opcode); status != PIC24_OK) return status;
  pic24::platform().sleep_us(settle_us);
  unsigned mode = 0;
  if (pic24_status status = request_run_mode(&mode); status != PIC24_OK) return status;
  // The failure text goes through "%s", so it is never treated as a format string.
  return mode == wanted ? PIC24_OK : fail(PIC24_ERR_MODE_SWITCH, "%s", failure);
}

}  // namespace

// Reads a three-byte frame, but only its first byte is checked. *mode_out is written only when
// that byte is the loader or program value.
pic24_status request_run_mode(unsigned *mode_out) {
  if (pic24_status status = send_command(CMD_GET_RUN_MODE); status != PIC24_OK) return status;
  uint8_t reply[3];
  if (pic24_status status = pic24_read_frame(reply, sizeof reply, kAckTimeoutUs); status != PIC24_OK) return status;
  if (reply[0] == PIC24_MODE_LOADER || reply[0] == PIC24_MODE_PROGRAM) {
    *mode_out = reply[0];
    return PIC24_OK;
  }
  // Any other byte is treated as a loss of framing, so the link is resynchronised before the
  // communication error is reported.
  pic24_resync();
  return fail(PIC24_ERR_COMM, "Invalid reply from PIC24 to request for its run mode");
}

pic24_status request_reset() {
  // A reset counts as successful only if the device reports loader mode afterwards.
  return switch_mode(CMD_RESET, kAfterResetUs, PIC24_MODE_LOADER, "PIC24 failed to reset");
}

pic24_status request_program_mode() {
  return switch_mode(CMD_RUN_PROGRAM, kAfterStartUs, PIC24_MODE_PROGRAM, "failed to switch to program mode");
}

// Keep-alive reads no reply frame; the send's acknowledge is the whole exchange.
pic24_status request_keep_alive() { return send_command(CMD_KEEP_ALIVE); }

namespace {

pic24_status get_run_mode(bool blocking, unsigned *mode) {
  if (!mode) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  // The null check runs before run_serialized takes any lock. Blocking is true for the plain entry
  // points and false for the try_ ones.
  return run_serialized(blocking, [mode] { return request_run_mode(mode); });
}

}  // namespace

extern "C" {
pic24_status pic24_get_run_mode(unsigned *mode) { return get_run_mode(true, mode); }
pic24_status pic24_try_get_run_mode(unsigned *mode) { return get_run_mode(false, mode); }
pic24_status pic24_enter_program_mode(void) { return run_serialized(true, request_program_mode); }
pic24_status pic24_try_enter_program_mode(void) { return run_serialized(false, request_program_mode); }
pic24_status pic24_reset(void) { return run_serialized(true, request_reset); }
pic24_status pic24_try_reset(void) { return run_serialized(false, request_reset); }
pic24_status pic24_keep_alive(void) { return run_serialized(true, request_keep_alive); }
pic24_status pic24_try_keep_alive(void) { return run_serialized(false, request_keep_alive); }
}
