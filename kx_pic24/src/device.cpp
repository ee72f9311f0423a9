// Open and close, the one in-process lock around all device traffic, and the
// serialized operation pairs of the link.
#include <cerrno>

#include "kx_link.h"

namespace kx {
namespace {

pthread_mutex_t kx_device_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

pic24_status lock_device(bool blocking) {
  const int r = blocking ? pthread_mutex_lock(&kx_device_mutex) : pthread_mutex_trylock(&kx_device_mutex);
  if (r == 0) return PIC24_OK;
  if (blocking) return fail(PIC24_ERR_MUTEX, "pthread_mutex_lock() failed (%s)", sys_error(r));
  if (r == EBUSY) return PIC24_ERR_BUSY;
  return fail(PIC24_ERR_MUTEX, "pthread_mutex_trylock() failed (%s)", sys_error(r));
}

void unlock_device() { pthread_mutex_unlock(&kx_device_mutex); }

pic24_status run_exclusive(pic24_status (*fn)()) {
  const pic24::CancellationDeferred deferred;
  const int r = pthread_mutex_lock(&kx_device_mutex);
  const pic24_status status = fn();
  if (r != 0) return fail(PIC24_ERR_MUTEX, "pthread_mutex_lock() failed (%s)", sys_error(r));
  pthread_mutex_unlock(&kx_device_mutex);
  return status;
}

namespace {

// A query whose target is written on success only.
template <class Target, class Request>
pic24_status query(bool blocking, Target *target, Request request) {
  if (!target) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  return kx_run_serialized(blocking, [target, request] { return request(target); });
}

}  // namespace
}  // namespace kx

using namespace kx;

extern "C" {

pic24_status kx_pic24_open(void) {
  if (kx_is_open()) return PIC24_OK;
  return kx_open_link(nullptr, nullptr);
}

// The watcher is stopped first. Another thread may still be inside an
// operation: the bus is closed only
// once it has left, so that a descriptor number reused by a later open cannot
// receive its transfers.
pic24_status kx_pic24_close(void) {
  kx_stop_reset_watcher();
  return run_exclusive(kx_close_link);
}

pic24_status kx_pic24_get_run_mode(int *mode) { return query(true, mode, kx_request_run_mode); }
pic24_status kx_pic24_try_get_run_mode(int *mode) { return query(false, mode, kx_request_run_mode); }
pic24_status kx_pic24_enter_program_mode(void) { return kx_run_serialized(true, kx_request_program_mode); }
pic24_status kx_pic24_try_enter_program_mode(void) { return kx_run_serialized(false, kx_request_program_mode); }
pic24_status kx_pic24_reset(void) { return kx_run_serialized(true, kx_request_reset); }
pic24_status kx_pic24_try_reset(void) { return kx_run_serialized(false, kx_request_reset); }
pic24_status kx_pic24_keep_alive(void) { return kx_run_serialized(true, kx_request_keep_alive); }
pic24_status kx_pic24_try_keep_alive(void) { return kx_run_serialized(false, kx_request_keep_alive); }
pic24_status kx_pic24_get_version(uint32_t *version) { return query(true, version, kx_request_version); }
pic24_status kx_pic24_try_get_version(uint32_t *version) { return query(false, version, kx_request_version); }
pic24_status kx_pic24_get_uptime(uint32_t *uptime_ms) { return query(true, uptime_ms, kx_request_uptime); }
pic24_status kx_pic24_try_get_uptime(uint32_t *uptime_ms) { return query(false, uptime_ms, kx_request_uptime); }
pic24_status kx_pic24_get_reset_info(int32_t *info) { return query(true, info, kx_request_reset_info); }
pic24_status kx_pic24_try_get_reset_info(int32_t *info) { return query(false, info, kx_request_reset_info); }

}  // extern "C"
