// Serialized access to the device: device_mutex between the threads of this
// process, an fcntl write lock on the SPI device file between processes.
#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "link.h"
#include "platform.h"

namespace {

pthread_mutex_t device_mutex = PTHREAD_MUTEX_INITIALIZER;

// The lock covers the whole SPI device file.
pic24_status spi_fcntl(int command, short type) {
  struct flock record{};
  record.l_type = type;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 0;
  return pic24::platform().fcntl_lock(spi_fd.load(std::memory_order_relaxed), command, &record) == 0
             ? PIC24_OK
             : PIC24_ERR_FILE_LOCK;
}

pic24_status spi_lock() {
  for (;;) {
    if (spi_fcntl(F_SETLKW, F_WRLCK) == PIC24_OK) return PIC24_OK;
    if (errno != EINTR) return fail(PIC24_ERR_FILE_LOCK, "fcntl(SETLKW, F_WRLCK) failed (%s)", sys_error());
  }
}

pic24_status spi_trylock() {
  if (spi_fcntl(F_SETLK, F_WRLCK) == PIC24_OK) return PIC24_OK;
  if (errno == EAGAIN || errno == EACCES) return PIC24_ERR_BUSY;
  return fail(PIC24_ERR_FILE_LOCK, "fcntl(SETLK, F_WRLCK) failed (%s)", sys_error());
}

pic24_status spi_unlock() {
  if (spi_fcntl(F_SETLK, F_UNLCK) == PIC24_OK) return PIC24_OK;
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
  const pic24_status locked = blocking ? spi_lock() : spi_trylock();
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
