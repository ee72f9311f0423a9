// The supervised open and the reset watcher: the firmware is brought to the
// built-in version when flashing is allowed, the program is started, and a
// thread polls the device's uptime to report its restarts.
#include <cstdint>

#include "kx_link.h"
#include "othread/othread.h"
#include "reset_watch.h"

namespace kx {

std::atomic<int> kx_reset_watcher_interval_ms{2000};
std::atomic<uint32_t> kx_last_uptime{0};

namespace {

using pic24::kFirmwareAttempts;
using pic24::kStopGraceMs;
using pic24::kWatcherStackSize;

othread_info kx_reset_watcher = OTHREAD_INFO_INITIALIZER;
// Read and written under the watcher's lock while it runs; atomic so that the
// watcher's read after a forced stop is no data race either.
std::atomic<pic24_reset_callback> kx_reset_callback{nullptr};
// Set while the watcher is being ended (pic24::end_watcher).
std::atomic<bool> kx_reset_watcher_ending{false};

void uptime_failed() { kx_set_error("failed to obtain time since last restart"); }

void *kx_reset_watcher_main(void *) {
  static const pic24::ResetWatch watch{kx_pic24_get_uptime, kx_pic24_get_reset_info, uptime_failed,
                                       kx_reset_callback,   kx_last_uptime,          kx_reset_watcher_interval_ms,
                                       kx_reset_watcher_ending};
  return reinterpret_cast<void *>(static_cast<intptr_t>(pic24::watch_resets(watch)));
}

pic24_status close_with(pic24_status status) {
  kx_pic24_close();
  return status;
}

// Runs the firmware update with the mutex held for all its attempts.
pic24_status update_firmware() {
  const pic24::CancellationDeferred deferred;
  if (pic24_status locked = lock_device(true); locked != PIC24_OK) return locked;
  pic24_status status = PIC24_ERR_COMM;
  for (int attempt = 0; attempt < kFirmwareAttempts && status == PIC24_ERR_COMM; ++attempt)
    status = kx_firmware_update_if_needed(&kx_firmware_version);
  if (status == PIC24_ERR_COMM) count(kx_link_stats.nonrecoverable_errors);
  unlock_device();
  return status;
}

// The supervised open proper, with cancellation held off by the caller.
pic24_status open_supervised(int allow_flash) {
  pic24_status status = kx_open_link(&kx_loader_version, &kx_firmware_version);
  const bool no_firmware = status == PIC24_ERR_NO_PROGRAM;
  // A failed handshake closes again: a library left open would make the next
  // supervised open return at once with nothing done.
  if (status != PIC24_OK && !no_firmware) return close_with(status);
  if (no_firmware && !allow_flash)
    return close_with(fail(PIC24_ERR_NO_PROGRAM, "KX_PIC24 has no firmware, but we're not supposed to flash it"));
  if (allow_flash)
    if (status = update_firmware(); status != PIC24_OK)
      return close_with(fail_wrap(status, "failed to check firmware version or to reflash it (%s)"));

  int mode = 0;
  if (status = kx_pic24_get_run_mode(&mode); status != PIC24_OK)
    return close_with(fail(status, "failed to determine mode KX_PIC24 is running in after flashing"));
  if (mode == PIC24_MODE_LOADER)
    if (status = kx_pic24_enter_program_mode(); status != PIC24_OK)
      return close_with(fail(status, "failed to switch KX_PIC24 to program mode after flashing"));

  // A watcher whose callback closed the library may still be finishing it:
  // it is waited for and reaped first (not possible from that callback).
  const bool ended = pic24::end_watcher(kx_reset_watcher, kx_reset_watcher_ending);
  if (ended) kx_reset_watcher_ending.store(false, std::memory_order_relaxed);
  if (!ended ||
      othread_start_sz(&kx_reset_watcher, "KX_PIC24 reset test", kx_reset_watcher_main, nullptr, kWatcherStackSize) != 0)
    return fail(PIC24_ERR_SYSTEM, "failed to start KX_PIC24 reset detection thread");
  return PIC24_OK;
}

}  // namespace

bool kx_reset_watcher_alive() { return othread_is_alive(&kx_reset_watcher) == 1; }

void kx_stop_reset_watcher() {
  pic24::end_watcher(kx_reset_watcher, kx_reset_watcher_ending);
  kx_reset_callback.store(nullptr, std::memory_order_relaxed);
}

}  // namespace kx

using namespace kx;

extern "C" {

int kx_pic24_set_reset_callback(pic24_reset_callback callback) {
  const bool alive = othread_is_alive(&kx_reset_watcher) == 1;
  if (alive) othread_lock_thread(&kx_reset_watcher);
  kx_reset_callback.store(callback, std::memory_order_relaxed);
  return alive ? othread_unlock_thread(&kx_reset_watcher) : 0;
}

pic24_status kx_pic24_open_supervised(int allow_flash) {
  if (kx_is_open()) return PIC24_OK;
  return pic24::open_cancellable_after([allow_flash] { return open_supervised(allow_flash); }, kx_is_open,
                                       kx_pic24_close);
}

}  // extern "C"
