// Serialized access to the device: device_mutex between the threads of this
// process, a record lock on the SPI device file's open description between
// processes.
#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "link.h"
#include "platform.h"
#include "record_lock.h"

namespace {

pthread_mutex_t device_mutex = PTHREAD_MUTEX_INITIALIZER;

// The record lock on the whole SPI device file (see record_lock.h); a call
// interrupted by a signal is repeated.
int spi_record_lock(pic24::LockCommand command) {
  return pic24::device_record_lock(spi_fd.load(std::memory_order_relaxed), command);
}

pic24_status spi_lock() {
  if (spi_record_lock(pic24::LockCommand::Wait) == 0) return PIC24_OK;
  return fail(PIC24_ERR_FILE_LOCK, "fcntl(SETLKW, F_WRLCK) failed (%s)", sys_error());
}

pic24_status spi_trylock() {
  if (spi_record_lock(pic24::LockCommand::Try) == 0) return PIC24_OK;
  if (errno == EAGAIN || errno == EACCES) return PIC24_ERR_BUSY;
  return fail(PIC24_ERR_FILE_LOCK, "fcntl(SETLK, F_WRLCK) failed (%s)", sys_error());
}

pic24_status spi_unlock() {
  if (spi_record_lock(pic24::LockCommand::Release) == 0) return PIC24_OK;
  return fail(PIC24_ERR_FILE_LOCK, "fcntl(SETLK, F_UNLCK) failed (%s)", sys_error());
}

}  // namespace

pic24_status lock_device(bool blocking) {
  if (blocking) {
    if (const int r = pthread_mutex_lock(&device_mutex); r != 0)
      return fail(PIC24_ERR_MUTEX, "pthread_mutex_lock() failed (%s)", sys_error(r));
  } else if (const int r = pthread_mutex_trylock(&device_mutex); r != 0) {
    if (r == EBUSY) return PIC24_ERR_BUSY;
    return fail(PIC24_ERR_MUTEX, "pthread_mutex_trylock() failed (%s)", sys_error(r));
  }
  pic24_status locked = own_spi_description();
  if (locked == PIC24_OK) locked = blocking ? spi_lock() : spi_trylock();
  if (locked != PIC24_OK) pthread_mutex_unlock(&device_mutex);
  return locked;
}

void unlock_device() {
  spi_unlock();
  pthread_mutex_unlock(&device_mutex);
}

pic24_status run_exclusive(pic24_status (*fn)()) {
  const CancellationDeferred deferred;
  const int r = pthread_mutex_lock(&device_mutex);
  const pic24_status status = fn();
  if (r != 0) return fail(PIC24_ERR_MUTEX, "pthread_mutex_lock() failed (%s)", sys_error(r));
  pthread_mutex_unlock(&device_mutex);
  return status;
}
