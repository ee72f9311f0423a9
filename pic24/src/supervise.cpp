// The supervised open and the reset watcher: the firmware is brought to the
// built-in version when the device does not fit the board, the program is
// started, and a thread polls the device's uptime to report its restarts.
#include <cstdint>

#include "lifecycle.h"
#include "othread/othread.h"
#include "reset_watch.h"

namespace {

using pic24::kFirmwareAttempts;
using pic24::kStopGraceMs;
using pic24::kWatcherStackSize;

othread_info reset_watcher = OTHREAD_INFO_INITIALIZER;
// Read and written under the watcher's lock while it runs; atomic so that the
// watcher's read after a forced stop is no data race either.
std::atomic<pic24_reset_callback> reset_callback{nullptr};
// Set while the watcher is being ended (pic24::end_watcher).
std::atomic<bool> reset_watcher_ending{false};

// A query pair: argument check, then the serialized transaction; the result
// is written only on success.
template <class T, class Request>
pic24_status query(bool blocking, T *out, Request request) {
  if (!out) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  T value{};
  const pic24_status status = run_serialized(blocking, [&value, request] { return request(&value); });
  if (status == PIC24_OK) *out = value;
  return status;
}

void uptime_failed() { pic24_set_error("failed to obtain time since last restart"); }

void *reset_watcher_main(void *) {
  static const pic24::ResetWatch watch{pic24_get_uptime, pic24_get_reset_info, uptime_failed,
                                       reset_callback,   last_uptime,          reset_watcher_interval_ms,
                                       reset_watcher_ending};
  return reinterpret_cast<void *>(static_cast<intptr_t>(pic24::watch_resets(watch)));
}

pic24_status close_with(pic24_status status) {
  pic24_close();
  return status;
}

// Runs the firmware update with both device locks held for all its attempts;
// a cancellation waits until they are released.
pic24_status update_firmware(int qrv) {
  const CancellationDeferred deferred;
  if (pic24_status locked = lock_device(true); locked != PIC24_OK) return locked;
  pic24_status status = PIC24_ERR_COMM;
  for (int attempt = 0; attempt < kFirmwareAttempts && status == PIC24_ERR_COMM; ++attempt)
    status = firmware_update_if_needed(qrv, &firmware_version);
  if (status == PIC24_ERR_COMM) count(link_stats.nonrecoverable_errors);
  unlock_device();
  return status;
}

// The supervised open proper, with cancellation held off by the caller.
pic24_status open_supervised(int allow_flash) {
  int variant = pic24_variant_qrv.load(std::memory_order_relaxed);
  pic24_status status = pic24_open_link(&loader_version, &firmware_version, &variant);
  pic24_variant_qrv.store(variant, std::memory_order_relaxed);
  const bool no_firmware = status == PIC24_ERR_NO_PROGRAM;
  if (status != PIC24_OK && !no_firmware) return status;

  uint8_t variant_byte = 0;
  if (status = pic24_get_variant_byte(&variant_byte); status != PIC24_OK) return close_with(status);
  // A device without a program is flashed whatever its variant byte says:
  // the loader keeps the byte of the last program, so after a flashing run
  // that was cut off it may still fit the board, and nothing but the built-in
  // image can bring the device back.
  const bool check_wanted = (variant_byte != 0) != (variant != 0) || no_firmware;
  if (no_firmware && !allow_flash)
    return close_with(fail(PIC24_ERR_NO_PROGRAM, "PIC24 has no firmware, but we're not supposed to flash it"));
  if (check_wanted && allow_flash) {
    if (status = update_firmware(variant); status != PIC24_OK)
      return close_with(fail_wrap(status, "failed to check firmware version or to reflash it (%s)"));
  }

  unsigned mode = 0;
  if (status = pic24_get_run_mode(&mode); status != PIC24_OK)
    return close_with(fail(status, "failed to determine mode PIC24 is running in after flashing"));
  if (mode == PIC24_MODE_LOADER)
    if (status = pic24_enter_program_mode(); status != PIC24_OK)
      return close_with(fail(status, "failed to switch PIC24 to program mode after flashing"));

  // A watcher whose callback closed the device may still be finishing it:
  // it is waited for and reaped first (not possible from that callback).
  const bool ended = pic24::end_watcher(reset_watcher, reset_watcher_ending);
  if (ended) reset_watcher_ending.store(false, std::memory_order_relaxed);
  if (!ended ||
      othread_start_sz(&reset_watcher, "PIC24 reset test", reset_watcher_main, nullptr, kWatcherStackSize) != 0)
    return fail(PIC24_ERR_SYSTEM, "failed to start PIC24 reset detection thread");
  return PIC24_OK;
}

}  // namespace

std::atomic<int> reset_watcher_interval_ms{2000};
std::atomic<uint32_t> last_uptime{0};

pic24_status request_variant_byte(uint8_t *target) { return request_value(CMD_GET_VARIANT_BYTE, target, 1); }

pic24_status request_uptime(uint32_t *target) {
  uint8_t value[4];
  if (pic24_status status = request_value(CMD_GET_UPTIME, value, sizeof value); status != PIC24_OK) return status;
  *target = pic24::get_le32(value);
  return PIC24_OK;
}

pic24_status request_reset_info(int32_t *target) {
  uint8_t value[4];
  if (pic24_status status = request_value(CMD_GET_RESET_INFO, value, sizeof value); status != PIC24_OK) return status;
  *target = static_cast<int32_t>(pic24::get_le32(value));
  return PIC24_OK;
}

void stop_reset_watcher() {
  pic24::end_watcher(reset_watcher, reset_watcher_ending);
  reset_callback.store(nullptr, std::memory_order_relaxed);
}

bool reset_watcher_alive() { return othread_is_alive(&reset_watcher) == 1; }

extern "C" {

pic24_status pic24_get_version(uint32_t *version) { return query(true, version, request_version); }
pic24_status pic24_try_get_version(uint32_t *version) { return query(false, version, request_version); }
pic24_status pic24_get_variant_byte(uint8_t *variant) { return query(true, variant, request_variant_byte); }
pic24_status pic24_try_get_variant_byte(uint8_t *variant) { return query(false, variant, request_variant_byte); }
pic24_status pic24_get_uptime(uint32_t *uptime_ms) { return query(true, uptime_ms, request_uptime); }
pic24_status pic24_try_get_uptime(uint32_t *uptime_ms) { return query(false, uptime_ms, request_uptime); }
pic24_status pic24_get_reset_info(int32_t *reset_info) { return query(true, reset_info, request_reset_info); }
pic24_status pic24_try_get_reset_info(int32_t *reset_info) { return query(false, reset_info, request_reset_info); }

int pic24_set_reset_callback(pic24_reset_callback callback) {
  const bool alive = othread_is_alive(&reset_watcher) == 1;
  if (alive) othread_lock_thread(&reset_watcher);
  reset_callback.store(callback, std::memory_order_relaxed);
  return alive ? othread_unlock_thread(&reset_watcher) : 0;
}

pic24_status pic24_open_supervised(int allow_flash) {
  if (pic24_is_open()) return PIC24_OK;
  return pic24::open_cancellable_after([allow_flash] { return open_supervised(allow_flash); }, pic24_is_open,
                                       pic24_close);
}

}  // extern "C"
