// Open and close, the locks around all device traffic (kx_device_mutex between
// the threads of this process, a record lock on the bus's open description
// between processes), and the serialized operation pairs of the link.
#include <fcntl.h>

#include <cerrno>

#include "kx_link.h"
#include "platform.h"
#include "record_lock.h"

namespace kx {
namespace {

pthread_mutex_t kx_device_mutex = PTHREAD_MUTEX_INITIALIZER;
// The bus descriptor whose record lock this process holds, or -1; written
// with kx_device_mutex held.
int locked_bus_fd = -1;

// Takes the record lock on the whole bus device file (see record_lock.h), so
// that no other process's frames come between this operation's. A closed bus
// takes no lock: nothing can reach the device, and the transfers fail in the
// I2C layer as before. In a child of fork() the bus is first opened anew.
pic24_status lock_bus(bool blocking) {
  if (kx_i2c_own_description() != 0) return PIC24_ERR_FILE_LOCK;
  const int fd = kx_i2c_fd.load(std::memory_order_relaxed);
  if (fd < 0) return PIC24_OK;
  if (blocking) {
    if (pic24::device_record_lock(fd, pic24::LockCommand::Wait) != 0)
      return fail(PIC24_ERR_FILE_LOCK, "fcntl(SETLKW, F_WRLCK) failed (%s)", sys_error());
  } else if (pic24::device_record_lock(fd, pic24::LockCommand::Try) != 0) {
    if (errno == EAGAIN || errno == EACCES) return PIC24_ERR_BUSY;
    return fail(PIC24_ERR_FILE_LOCK, "fcntl(SETLK, F_WRLCK) failed (%s)", sys_error());
  }
  locked_bus_fd = fd;
  return PIC24_OK;
}

// A failed unlock only replaces the error text; the lock then stays with the
// description until its next operation releases it, the bus is closed or the
// process ends.
void unlock_bus() {
  if (locked_bus_fd < 0) return;
  if (pic24::device_record_lock(locked_bus_fd, pic24::LockCommand::Release) != 0)
    kx_set_error("fcntl(SETLK, F_UNLCK) failed (%s)", sys_error());
  locked_bus_fd = -1;
}

}  // namespace

pic24_status lock_device(bool blocking) {
  const int r = blocking ? pthread_mutex_lock(&kx_device_mutex) : pthread_mutex_trylock(&kx_device_mutex);
  if (r != 0) {
    if (blocking) return fail(PIC24_ERR_MUTEX, "pthread_mutex_lock() failed (%s)", sys_error(r));
    if (r == EBUSY) return PIC24_ERR_BUSY;
    return fail(PIC24_ERR_MUTEX, "pthread_mutex_trylock() failed (%s)", sys_error(r));
  }
  const pic24_status locked = lock_bus(blocking);
  if (locked != PIC24_OK) pthread_mutex_unlock(&kx_device_mutex);
  return locked;
}

void unlock_device() {
  unlock_bus();
  pthread_mutex_unlock(&kx_device_mutex);
}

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
  return pic24::open_cancellable_after([] { return kx_open_link(nullptr, nullptr); }, kx_is_open, kx_pic24_close);
}

// The watcher is stopped first. Another thread may still be inside an
// operation: the bus is closed only once it has left, so that a descriptor
// number reused by a later open cannot receive its transfers. A cancellation
// waits until the close is complete.
pic24_status kx_pic24_close(void) {
  const pic24::CancellationDeferred deferred;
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
