// Opening and closing the device: board variant, SPI device file and the
// GPIO sysfs interrupt line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lifecycle.h"
#include "link.h"
#include "pic24/text.h"
#include "platform.h"
#include "record_lock.h"

using pic24::platform;

std::atomic<int> spi_fd{-1};
std::atomic<int> gpio_value_fd{-1};
std::atomic<bool> gpio_rearm_by_seek{false};
std::atomic<int> pic24_variant_qrv{0};
std::atomic<uint32_t> spidev_bufsiz{kDefaultSpidevBufsiz};

namespace {

constexpr const char kVariantPath[] = "/dev/ovra_variant";
constexpr const char kSpiPath[] = "/dev/spidev0.2";
constexpr int kSpiOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
constexpr const char kGpioRoot[] = "/sys/class/gpio/";
constexpr const char kSpidevBufsizPath[] = "/sys/module/spidev/parameters/bufsiz";
constexpr unsigned kQrvIrqPin = 16;
constexpr unsigned kOtherIrqPin = 17;

// The fork generation (record_lock.h) in which spi_fd was opened.
std::atomic<unsigned> spi_fd_generation{0};

unsigned gpio_pin = 0;
bool gpio_preexported = false;
bool gpio_just_exported = false;  // by this open, or by another process during it
std::atomic<bool> irq_line_lost{false};

// A descriptor opened through the platform, closed on every way out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(const ScopedFd &) = delete;
  ScopedFd &operator=(const ScopedFd &) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) platform().close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

ssize_t write_retrying(int fd, const void *data, size_t n) {
  ssize_t written;
  do written = platform().write(fd, data, n);
  while (written < 0 && errno == EINTR);
  return written;
}

// Path of a control file of the GPIO root ("export", "unexport").
pic24_status gpio_control_path(const char *name, char (&out)[kGpioPathSize]) {
  text_copy(out, sizeof out, kGpioRoot);
  return text_append(out, sizeof out, name) >= sizeof out ? PIC24_ERR_PATH : PIC24_OK;
}

void close_descriptor(std::atomic<int> &fd) {
  const int old = fd.exchange(-1, std::memory_order_relaxed);
  if (old >= 0) platform().close(old);
}

// Ends a failed open: both device descriptors closed, an exported pin stays.
pic24_status abandon_open(pic24_status status) {
  close_descriptor(spi_fd);
  close_descriptor(gpio_value_fd);
  return status;
}

// An export refused with EBUSY: how long to look for the directory of a pin
// that another process is exporting (50 looks, 2 ms apart: 100 ms).
constexpr int kExportRaceLooks = 50;
constexpr long kExportRacePauseUs = 2000;

pic24_status export_pin(const char *pin_dir) {
  char path[kGpioPathSize];
  if (gpio_control_path("export", path) != PIC24_OK) return PIC24_ERR_PATH;
  ScopedFd file(platform().open(path, O_WRONLY | O_CLOEXEC, 0));
  if (file.get() < 0) return fail(PIC24_ERR_GPIO, "Can't open '%s' for writing (%s)", path, sys_error());
  char number[16];
  const size_t length = static_cast<size_t>(snprintf(number, sizeof number, "%u", gpio_pin));
  const ssize_t written = write_retrying(file.get(), number, length);
  if (written < 0 && errno == EBUSY) {
    // Another process may have exported the pin since it was looked for: then
    // it is that process's pin, used as a pre-exported one. The kernel takes
    // the line before it makes the pin's directory, so the directory may come
    // a moment after our EBUSY.
    for (int look = 0; look <= kExportRaceLooks; ++look) {
      struct stat st;
      if (platform().stat(pin_dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        gpio_preexported = true;
        return PIC24_OK;
      }
      if (look < kExportRaceLooks) platform().sleep_us(kExportRacePauseUs);
    }
    return fail(PIC24_ERR_GPIO, "failed to write() to '%s', GPIO seems to be locked by the system", path);
  }
  if (written < 0) return fail(PIC24_ERR_GPIO, "failed to write() to '%s' (%s)", path, sys_error());
  if (static_cast<size_t>(written) != length)
    return fail(PIC24_ERR_GPIO, "couldn't write %zu bytes to '%s'", length, path);
  file.reset();
  struct stat st;
  if (platform().stat(pin_dir, &st) != 0)
    return fail(PIC24_ERR_GPIO, "can't stat() directory '%s' after export (%s)", pin_dir, sys_error());
  return PIC24_OK;
}

// Makes sure the pin's sysfs directory exists, exporting the pin if needed.
pic24_status prepare_pin_directory() {
  char pin_dir[kGpioPathSize];
  if (gpio_path(gpio_pin, "", pin_dir) != PIC24_OK) return PIC24_ERR_PATH;
  struct stat st;
  if (platform().stat(pin_dir, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(PIC24_ERR_GPIO, "'%s' is not a directory", pin_dir);
    gpio_preexported = true;
    gpio_just_exported = false;
    return PIC24_OK;
  }
  if (errno != ENOENT) return fail(PIC24_ERR_GPIO, "Problem with GPIO sysfs file '%s' (%s)", pin_dir, sys_error());
  gpio_preexported = false;
  gpio_just_exported = true;
  return export_pin(pin_dir);
}

// The kernel makes a freshly exported pin's attribute files root's; for a
// process that is not root, a udev rule hands them to the device group once
// the kernel has announced the pin, a moment after the export returned. An
// attribute file of a pin this process exported that is refused (EACCES) is
// tried again for up to 2 s (on the seam's clock) before the refusal stands;
// so is one of a pin that another process exported while this open ran.
constexpr long kGrantWaitUs = 2000000;
constexpr long kGrantPauseUs = 10000;

long elapsed_us(const timespec &since) {
  timespec now{};
  if (platform().clock_gettime(CLOCK_MONOTONIC, &now) != 0) return kGrantWaitUs;
  return (now.tv_sec - since.tv_sec) * 1000000L + (now.tv_nsec - since.tv_nsec) / 1000;
}

int open_attribute(const char *path, int flags) {
  int fd = platform().open(path, flags, 0);
  if (fd >= 0 || errno != EACCES || !gpio_just_exported) return fd;
  timespec start{};
  if (platform().clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
    errno = EACCES;
    return -1;
  }
  while (elapsed_us(start) < kGrantWaitUs) {
    platform().sleep_us(kGrantPauseUs);
    fd = platform().open(path, flags, 0);
    if (fd >= 0 || errno != EACCES) return fd;
  }
  errno = EACCES;
  return -1;
}

pic24_status configure_pin() {
  char path[kGpioPathSize];
  if (gpio_path(gpio_pin, "direction", path) != PIC24_OK) return PIC24_ERR_PATH;
  {
    ScopedFd file(open_attribute(path, O_WRONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(PIC24_ERR_GPIO, "failed to open '%s' for writing (%s)", path, sys_error());
    const ssize_t written = write_retrying(file.get(), "in", 2);
    if (written < 0) return fail(PIC24_ERR_GPIO, "failed to write() to '%s' (%s)", path, sys_error());
    if (written != 2) return fail(PIC24_ERR_GPIO, "Could not write 2 bytes to '%s'", path);
  }
  if (gpio_path(gpio_pin, "edge", path) != PIC24_OK) return PIC24_ERR_PATH;
  ScopedFd file(open_attribute(path, O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(PIC24_ERR_GPIO, "failed to open '%s' for writing", path);
  const ssize_t written = write_retrying(file.get(), "both", 4);
  if (written < 0) return fail(PIC24_ERR_GPIO, "failed to write() to '%s'", path);
  if (written != 4) return fail(PIC24_ERR_GPIO, "couldn't write 4 bytes to '%s'", path);
  return PIC24_OK;
}

pic24_status open_value_file() {
  char path[kGpioPathSize];
  if (gpio_path(gpio_pin, "value", path) != PIC24_OK) return PIC24_ERR_PATH;
  const int fd = open_attribute(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(PIC24_ERR_GPIO, "failed to open '%s' for reading (%s)", path, sys_error());
  gpio_value_fd.store(fd, std::memory_order_relaxed);
  gpio_rearm_by_seek.store(false, std::memory_order_relaxed);
  // Reading to the end clears an edge that is already pending; an interrupted
  // read is repeated, or the edge would stay behind.
  char byte;
  for (ssize_t got = 1; got == 1 || (got < 0 && errno == EINTR);) got = platform().read(fd, &byte, 1);
  return PIC24_OK;
}

// The spidev driver refuses a transfer larger than its buffer (EMSGSIZE).
// A value that cannot be read, or that no frame fits into, counts as the
// driver's default.
uint32_t read_spidev_bufsiz() {
  ScopedFd file(platform().open(kSpidevBufsizPath, O_RDONLY | O_CLOEXEC, 0));
  if (file.get() < 0) return kDefaultSpidevBufsiz;
  char text[16];
  const ssize_t got = platform().read(file.get(), text, sizeof text - 1);
  if (got <= 0 || text[0] < '0' || text[0] > '9') return kDefaultSpidevBufsiz;
  text[got] = '\0';
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  const bool number = errno == 0 && (*end == '\0' || *end == '\n');
  return number && value >= pic24::kStatusFrameBytes && value <= UINT32_MAX ? static_cast<uint32_t>(value)
                                                                             : kDefaultSpidevBufsiz;
}

// Reads the board variant; prints its failures on standard output.
pic24_status read_variant(int *variant_out) {
  ScopedFd file(platform().open(kVariantPath, O_RDONLY | O_CLOEXEC, 0));
  if (file.get() < 0) {
    printf("failed to open '%s' for reading, can't determine which IRQ pin to use (%s)\n", kVariantPath, sys_error());
    fflush(stdout);
    return PIC24_ERR_FAILED;
  }
  char variant[3];
  if (platform().read(file.get(), variant, sizeof variant) != 3) {
    const char *reason = sys_error();
    file.reset();
    printf("failed to read 3 bytes from '%s, can't determine which IRQ pin to use (%s)\n", kVariantPath, reason);
    fflush(stdout);
    return PIC24_ERR_FAILED;
  }
  file.reset();
  const bool qrv = strncmp(variant, "QRV", 3) == 0;
  if (variant_out) *variant_out = qrv ? 1 : 0;
  gpio_pin = qrv ? kQrvIrqPin : kOtherIrqPin;
  return PIC24_OK;
}

}  // namespace

pic24_status gpio_path(unsigned pin, const char *name, char (&out)[kGpioPathSize]) {
  if (!name) name = "";
  const char *separator = *name ? "/" : "";
  const int length = pin < 96 ? snprintf(out, sizeof out, "%spio%c%u%s%s", kGpioRoot, 'A' + pin / 32, pin % 32,
                                         separator, name)
                              : snprintf(out, sizeof out, "%sgpio%u%s%s", kGpioRoot, pin, separator, name);
  return length < 0 || static_cast<size_t>(length) >= sizeof out ? PIC24_ERR_PATH : PIC24_OK;
}

void note_irq_line_lost() { irq_line_lost.store(true, std::memory_order_relaxed); }

pic24_status recover_irq_line() {
  if (!irq_line_lost.load(std::memory_order_relaxed)) return PIC24_OK;
  close_descriptor(gpio_value_fd);
  for (auto step : {prepare_pin_directory, configure_pin, open_value_file})
    if (pic24_status status = step(); status != PIC24_OK) return status;
  irq_line_lost.store(false, std::memory_order_relaxed);
  return PIC24_OK;
}

pic24_status pic24_open_link(std::atomic<uint32_t> *loader_version_out, std::atomic<uint32_t> *firmware_version_out,
                             int *variant_out) {
  pic24_clear_error();
  if (pic24_status status = read_variant(variant_out); status != PIC24_OK) return status;
  if (spi_fd.load(std::memory_order_relaxed) >= 0) return PIC24_OK;
  reset_link_stats();
  spi_fd_generation.store(pic24::fork_generation(), std::memory_order_relaxed);
  const int fd = platform().open(kSpiPath, kSpiOpenFlags, 0);
  if (fd < 0) return fail(PIC24_ERR_FAILED, "Opening SPI device file '%s' failed (%s)", kSpiPath, sys_error());
  spi_fd.store(fd, std::memory_order_relaxed);
  spidev_bufsiz.store(read_spidev_bufsiz(), std::memory_order_relaxed);
  irq_line_lost.store(false, std::memory_order_relaxed);
  for (auto step : {prepare_pin_directory, configure_pin, open_value_file})
    if (pic24_status status = step(); status != PIC24_OK) return abandon_open(status);
  if (!loader_version_out || !firmware_version_out) return PIC24_OK;
  // The handshake resets and restarts the device: no other thread or process
  // may exchange frames with it meanwhile. A cancellation waits until both
  // locks are released.
  const CancellationDeferred deferred;
  if (pic24_status locked = lock_device(true); locked != PIC24_OK) return abandon_open(locked);
  bool keep_open = false;
  const pic24_status status = pic24_startup_handshake(loader_version_out, firmware_version_out, &keep_open);
  unlock_device();
  return status == PIC24_OK || keep_open ? status : abandon_open(status);
}

pic24_status own_spi_description() {
  const int inherited = spi_fd.load(std::memory_order_relaxed);
  const unsigned generation = pic24::fork_generation();
  if (inherited < 0 || spi_fd_generation.load(std::memory_order_relaxed) == generation) return PIC24_OK;
  const int fd = platform().open(kSpiPath, kSpiOpenFlags, 0);
  if (fd < 0) return fail(PIC24_ERR_FILE_LOCK, "Opening SPI device file '%s' failed (%s)", kSpiPath, sys_error());
  spi_fd.store(fd, std::memory_order_relaxed);
  spi_fd_generation.store(generation, std::memory_order_relaxed);
  platform().close(inherited);
  return PIC24_OK;
}

pic24_status pic24_close_link() {
  if (spi_fd.load(std::memory_order_relaxed) < 0) return PIC24_OK;
  close_descriptor(gpio_value_fd);
  char path[kGpioPathSize];
  if (!gpio_preexported && gpio_control_path("unexport", path) == PIC24_OK) {
    ScopedFd file(platform().open(path, O_WRONLY | O_CLOEXEC, 0));
    if (file.get() >= 0) {
      char number[16];
      const size_t length = static_cast<size_t>(snprintf(number, sizeof number, "%u", gpio_pin));
      write_retrying(file.get(), number, length);
    }
  }
  close_descriptor(spi_fd);
  return PIC24_OK;
}

extern "C" pic24_status pic24_open(void) {
  if (spi_fd.load(std::memory_order_relaxed) >= 0) return PIC24_OK;
  return pic24::open_cancellable_after(
      [] {
        int variant = pic24_variant_qrv.load(std::memory_order_relaxed);
        const pic24_status status = pic24_open_link(nullptr, nullptr, &variant);
        pic24_variant_qrv.store(variant, std::memory_order_relaxed);
        return status;
      },
      pic24_is_open, pic24_close);
}

extern "C" int pic24_is_open(void) { return spi_fd.load(std::memory_order_relaxed) >= 0; }

// Like open and close, called before or after all other use of the library,
// not concurrently with it.
extern "C" int pic24_irq_pin_exported(void) {
  if (spi_fd.load(std::memory_order_relaxed) < 0) return -1;
  return gpio_preexported ? 0 : 1;
}

extern "C" pic24_status pic24_adopt_irq_pin(void) {
  if (spi_fd.load(std::memory_order_relaxed) < 0) return fail(PIC24_ERR_NOT_OPEN, "PIC24 hasn't been opened");
  gpio_preexported = false;
  return PIC24_OK;
}

// The watcher is stopped and the callback removed first, and the meter's
// timer freed. Another thread may still be inside an operation (a watcher
// that was asked to end): the descriptors are closed only once it has left,
// so that a number reused by a later open cannot receive its frames. A
// cancellation waits until the close is complete.
extern "C" pic24_status pic24_close(void) {
  const CancellationDeferred deferred;
  stop_reset_watcher();
  pic24_stop_metering();
  return run_exclusive(pic24_close_link);
}
