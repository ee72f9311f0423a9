// Flashing the KX_PIC24's application program through its firmware loader,
// from flash data files and from the built-in image.
#include "firmware_images.h"
#include "kx_link.h"
#include "platform.h"

namespace kx {
namespace {

// Reading and checking the file is left to pic24::flash_file_serialized; the lambda runs each
// transaction through kx_run_serialized, so locking, retries and the blocking or try behaviour all
// come from there, and kx_flash_program is the transaction that runs under the lock.
pic24_status flash_file(bool blocking, const char *path, int skip_loader_check) {
  return pic24::flash_file_serialized(
      path, skip_loader_check, kx_flash_error,
      [blocking](auto &&transaction) { return kx_run_serialized(blocking, transaction); }, kx_flash_program);
}

// The program start is a second operation with its own locking, so another thread may get in after
// the flash; in the try form, a busy lock at that point returns PIC24_ERR_BUSY although the flash
// already happened.
pic24_status flash_file_and_start(bool blocking, const char *path, int skip_loader_check) {
  const pic24_status status = flash_file(blocking, path, skip_loader_check);
  if (status != PIC24_OK) return status;
  return blocking ? kx_pic24_enter_program_mode() : kx_pic24_try_enter_program_mode();
}

}  // namespace

// The text is passed as an argument to "%s", so a % in it is never read as a format directive.
void kx_flash_error(const char *text) { kx_set_error("%s", text); }

pic24_status kx_flash_transfer(flash_source *source) {
  return pic24::flash_send_units(source, [](uint8_t *unit, size_t n) { return kx_send(unit, n); });
}

// Runs under the caller's lock: it asks for the run mode, resets into the loader only when the
// device is not there already, sends CMD_START_FLASH with two zero bytes and then the units; the
// first failing step returns its status with the text already set.
pic24_status kx_flash_program(flash_source *source) {
  if (!source || !pic24::flash_source_usable(source)) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  int mode = 0;
  if (pic24_status status = kx_request_run_mode(&mode); status != PIC24_OK) return status;
  if (mode != PIC24_MODE_LOADER)
    if (pic24_status status = kx_request_reset(); status != PIC24_OK) return status;
  uint8_t start[3] = {CMD_START_FLASH, 0, 0};
  if (pic24_status status = kx_send(start, sizeof start); status != PIC24_OK) return status;
  return kx_flash_transfer(source);
}

// PIC24_ERR_NO_PROGRAM and PIC24_ERR_MODE_SWITCH lead to flashing, while any other start failure
// aborts; flashing is skipped only when the program runs and reports exactly the image's version,
// so a failed version query also leads to flashing.
pic24_status kx_firmware_update_if_needed(std::atomic<uint32_t> *version_out) {
  const pic24_status started = kx_request_program_mode();
  if (started != PIC24_OK && started != PIC24_ERR_NO_PROGRAM && started != PIC24_ERR_MODE_SWITCH)
    return fail_wrap(started, "KX_PIC24 can't be switched to run mode - %s");
  if (started == PIC24_OK) {
    uint32_t running = 0;
    if (kx_request_version(&running) == PIC24_OK && running == kx_firmware_image.version) return PIC24_OK;
  }
  flash_source source = pic24::flash_source_empty(kx_flash_error);
  if (pic24_status status = pic24::flash_source_open_memory(&source, kx_firmware_image.data, kx_firmware_image.size, 0);
      status != PIC24_OK)
    return fail_wrap(status, "failed to read or verify KX_PIC24 firmware - %s");
  const pic24_status status = kx_flash_program(&source);
  if (status != PIC24_OK) fail_wrap(status, "failed to flash KX_PIC24 firmware - %s");
  // The source is closed whether flashing succeeded or not.
  pic24::flash_source_close(&source);
  version_out->store(kx_firmware_image.version, std::memory_order_relaxed);
  return status;
}

}  // namespace kx

using namespace kx;

extern "C" {
pic24_status kx_pic24_flash_file(const char *path, int skip_loader_check) {
  return flash_file(true, path, skip_loader_check);
}
pic24_status kx_pic24_try_flash_file(const char *path, int skip_loader_check) {
  return flash_file(false, path, skip_loader_check);
}
pic24_status kx_pic24_flash_file_and_start(const char *path, int skip_loader_check) {
  return flash_file_and_start(true, path, skip_loader_check);
}
pic24_status kx_pic24_try_flash_file_and_start(const char *path, int skip_loader_check) {
  return flash_file_and_start(false, path, skip_loader_check);
}
}
