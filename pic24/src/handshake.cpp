// Start-up handshake of the firmware-checking open: the device is reset into
// its loader, both versions are read, the program is started, and the system
// clock is taken from the device once after boot.
#include "lifecycle.h"
#include "platform.h"

namespace {

constexpr int kEpochYear = 70;  // tm_year of 1970

pic24_status read_version(std::atomic<uint32_t> *target, const char *failure) {
  uint32_t word = 0;
  const pic24_status status = retry_transaction([&word] { return request_version(&word); });
  if (status != PIC24_OK) return fail_wrap(status, failure);
  target->store(word, std::memory_order_relaxed);
  return PIC24_OK;
}

// Sets the system clock from the device when it has never been set.
pic24_status take_over_clock() {
  const pic24_platform &os = pic24::platform();
  struct timeval now{};
  if (os.gettimeofday(&now) != 0) return PIC24_OK;
  const time_t seconds = now.tv_sec;
  struct tm broken_down{};
  if (!gmtime_r(&seconds, &broken_down) || broken_down.tm_year != kEpochYear) return PIC24_OK;
  uint8_t device[kRtcBytes];
  const pic24_status status = retry_transaction([&device] { return request_rtc_bytes(device); });
  if (status != PIC24_OK) return fail_wrap(status, "failed to obtain PIC24 real clock time - %s");
  // The library writes the RTC in UTC; a reading with a field out of range
  // (a clock that lost its power, say) is no time to set.
  time_t device_seconds = 0;
  if (rtc_bytes_to_utc(device, &device_seconds) && device_seconds > kClockThreshold) {
    struct timeval set{};
    set.tv_sec = device_seconds;
    // A process without the right to set the clock (CAP_SYS_TIME), such as a
    // member of the device group, opens the device all the same; the clock
    // stays as it is, and the error text says so after the successful open.
    if (os.settimeofday(&set) != 0)
      pic24_set_error("system clock not set from the PIC24 clock: settimeofday() failed (%s)", sys_error());
  }
  return PIC24_OK;
}

}  // namespace

pic24_status send_opcode(uint8_t opcode) {
  uint8_t message[3] = {opcode, 0, 0};
  return pic24_send(message, sizeof message, kAckTimeoutUs);
}

pic24_status request_value(uint8_t opcode, uint8_t *value, size_t size) {
  uint8_t reply[8 + pic24::kCrcBytes];
  if (size > sizeof reply - pic24::kCrcBytes) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  if (pic24_status status = send_opcode(opcode); status != PIC24_OK) return status;
  if (pic24_status status = pic24_read_frame(reply, size + pic24::kCrcBytes, kAckTimeoutUs); status != PIC24_OK)
    return status;
  for (size_t i = 0; i < size; ++i) value[i] = reply[i];
  return PIC24_OK;
}

pic24_status request_version(uint32_t *target) {
  uint8_t value[4];
  if (pic24_status status = request_value(CMD_GET_VERSION, value, sizeof value); status != PIC24_OK) return status;
  *target = pic24::get_le32(value);
  return PIC24_OK;
}

pic24_status pic24_startup_handshake(std::atomic<uint32_t> *loader_version_out,
                                     std::atomic<uint32_t> *firmware_version_out, bool *keep_open) {
  *keep_open = false;
  if (pic24_status status = retry_transaction(request_reset); status != PIC24_OK) return status;
  if (pic24_status status = read_version(loader_version_out, "failed to obtain PIC24 bootloader version - %s");
      status != PIC24_OK)
    return status;
  const pic24_status started = retry_transaction(request_program_mode);
  if (started == PIC24_ERR_NO_PROGRAM || started == PIC24_ERR_MODE_SWITCH) {
    // The loader runs; the caller may flash a program.
    *keep_open = true;
    return PIC24_ERR_NO_PROGRAM;
  }
  if (started != PIC24_OK) return started;
  if (pic24_status status = read_version(firmware_version_out, "failed to obtain PIC24 firmware version - %s");
      status != PIC24_OK)
    return status;
  return take_over_clock();
}
