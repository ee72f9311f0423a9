// Flashing the application program through the PIC24's firmware loader, from
// flash data files and from the built-in images.
#include "firmware_images.h"
#include "lifecycle.h"
#include "platform.h"

namespace {

// Status timeout of a unit, by byte 3 of the unit (a record's type; for a
// row data block byte 3 of its first word, 0x00 or 0xFF).
struct UnitTimeout {
  uint8_t type;
  long timeout_us;
};
// Record types that have their own status timeout; any other byte 3 falls back to
// kOtherUnitTimeoutUs.
constexpr UnitTimeout kUnitTimeouts[] = {
    {pic24::kPageRecord, 50000},
    {pic24::kRowRecord, 10000},
    {pic24::kEndRecord, 130000},
};
constexpr long kOtherUnitTimeoutUs = 50000;

// The file is flashed under the device locks via run_serialized, with flash_program doing the
// transfer, and failures reported into the error text through pic24_flash_error.
pic24_status flash_file(bool blocking, const char *path, int skip_loader_check) {
  return pic24::flash_file_serialized(
      path, skip_loader_check, pic24_flash_error,
      [blocking](auto &&transaction) { return run_serialized(blocking, transaction); }, flash_program);
}

pic24_status flash_file_and_start(bool blocking, const char *path, int skip_loader_check) {
  const pic24_status status = flash_file(blocking, path, skip_loader_check);
  if (status != PIC24_OK) return status;
  // A failed flash returns before any start, and the start uses the waiting or non-waiting variant
  // to match blocking.
  return blocking ? pic24_enter_program_mode() : pic24_try_enter_program_mode();
}

}  // namespace

void pic24_flash_error(const char *text) { pic24_set_error("%s", text); }

// This is a linear search. kEndRecord gives 130000 µs, and a byte matching none of the three types
// gives 50000 µs.
long flash_unit_timeout_us(uint8_t type) {
  for (const UnitTimeout &row : kUnitTimeouts)
    if (row.type == type) return row.timeout_us;
  return kOtherUnitTimeoutUs;
}

pic24_status flash_transfer(flash_source *source) {
  return pic24::flash_send_units(source, [](uint8_t *unit, size_t n) {
    // Each unit's acknowledgment timeout is picked from its own byte 3.
    return pic24_send(unit, n, flash_unit_timeout_us(pic24::record_type(unit)));
  });
}

pic24_status flash_program(flash_source *source) {
  if (!pic24::flash_source_usable(source)) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  unsigned mode = 0;
  if (pic24_status status = request_run_mode(&mode); status != PIC24_OK) return status;
  // The device is reset first unless the loader already runs, because the flash start is sent to
  // the loader.
  if (mode != PIC24_MODE_LOADER)
    if (pic24_status status = request_reset(); status != PIC24_OK) return status;
  uint8_t start[3] = {CMD_START_FLASH, 0, 0};
  if (pic24_status status = pic24_send(start, sizeof start, kAckTimeoutUs); status != PIC24_OK) return status;
  return flash_transfer(source);
}

pic24_status firmware_update_if_needed(int qrv, std::atomic<uint32_t> *version_out) {
  const pic24_status started = request_program_mode();
  // With no program or a failed mode switch the loader still runs, so flashing can go ahead; any
  // other failure ends the update.
  if (started != PIC24_OK && started != PIC24_ERR_NO_PROGRAM && started != PIC24_ERR_MODE_SWITCH)
    return fail_wrap(started, "PIC24 can't be switched to run mode - %s");
  const FirmwareImage &image = qrv ? firmware_image_qrv : firmware_image_standard;
  // The version is checked only when the program started. A matching version skips flashing, and a
  // failed version read falls through to flashing.
  if (started == PIC24_OK) {
    uint32_t running = 0;
    if (request_version(&running) == PIC24_OK && running == image.version) return PIC24_OK;
  }
  flash_source source = pic24::flash_source_empty(pic24_flash_error);
  if (pic24_status status = pic24::flash_source_open_memory(&source, image.data, image.size, 0); status != PIC24_OK)
    return fail_wrap(status, "failed to read or verify PIC24 firmware - %s");
  const pic24_status status = flash_program(&source);
  // The wrapped error text is set, but the source is still closed before status is returned.
  if (status != PIC24_OK) fail_wrap(status, "failed to flash PIC24 firmware - %s");
  pic24::flash_source_close(&source);
  version_out->store(image.version, std::memory_order_relaxed);
  return status;
}

extern "C" {
// The pic24_try_ entry points pass blocking = false to lock_device, so they don't wait for the
// device locks.
pic24_status pic24_flash_file(const char *path, int skip_loader_check) { return flash_file(true, path, skip_loader_check); }
pic24_status pic24_try_flash_file(const char *path, int skip_loader_check) {
  return flash_file(false, path, skip_loader_check);
}
pic24_status pic24_flash_file_and_start(const char *path, int skip_loader_check) {
  return flash_file_and_start(true, path, skip_loader_check);
}
pic24_status pic24_try_flash_file_and_start(const char *path, int skip_loader_check) {
  return flash_file_and_start(false, path, skip_loader_check);
}
}
