// A small program that uses the device seam the way the PIC24 library does,
// for running under the board's preload library: it opens the link, sends one
// request frame per argument and prints the replies.
//
//   sim_probe OP[:N]...   OP a request opcode in hex, N the length of the data
//                         frame that follows the acknowledge
// Output: "variant XYZ pin 17", then per request "06 3C 68 -> 9E BF 3B | 01 BC 79".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "platform.h"

namespace {

const pic24_platform &os() { return pic24::platform(); }

std::string hex(const uint8_t *bytes, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    char digits[4];
    snprintf(digits, sizeof digits, "%s%02X", i ? " " : "", bytes[i]);
    text += digits;
  }
  return text;
}

int fail(const char *what) {
  fprintf(stderr, "sim_probe: %s: %s\n", what, strerror(errno));
  return 1;
}

bool write_text(const std::string &path, const std::string &text) {
  const int fd = os().open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = os().write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  os().close(fd);
  return ok;
}

// Waits up to a second for the IRQ edge, re-arms and reads one frame.
bool read_frame(int spi, int value, uint8_t *frame, size_t n) {
  pollfd entry{value, POLLPRI | POLLERR, 0};
  const timespec limit{1, 0};
  if (os().poll(&entry, 1, &limit) != 1) return false;
  char byte;
  if (os().lseek(value, 0, SEEK_SET) != 0 || os().read(value, &byte, 1) != 1) return false;
  return os().read(spi, frame, n) == static_cast<ssize_t>(n);
}

}  // namespace

int main(int argc, char **argv) {
  char variant[3];
  const int variant_fd = os().open("/dev/ovra_variant", O_RDONLY | O_CLOEXEC, 0);
  if (variant_fd < 0 || os().read(variant_fd, variant, 3) != 3) return fail("variant");
  os().close(variant_fd);
  const unsigned pin = std::strncmp(variant, "QRV", 3) == 0 ? 16 : 17;
  const std::string dir = "/sys/class/gpio/pioA" + std::to_string(pin);
  printf("variant %.3s pin %u\n", variant, pin);

  const int spi = os().open("/dev/spidev0.2", O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
  if (spi < 0) return fail("spidev");
  struct stat st;
  const bool exported_here = os().stat(dir.c_str(), &st) != 0;
  if (exported_here && !write_text("/sys/class/gpio/export", std::to_string(pin))) return fail("export");
  if (!write_text(dir + "/direction", "in") || !write_text(dir + "/edge", "both")) return fail("configure");
  const int value = os().open((dir + "/value").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (value < 0) return fail("value");
  char byte;
  while (os().read(value, &byte, 1) == 1) {
  }

  for (int i = 1; i < argc; ++i) {
    char *rest = nullptr;
    uint8_t request[3] = {static_cast<uint8_t>(std::strtoul(argv[i], &rest, 16)), 0, 0};
    const size_t data_length = *rest == ':' ? std::strtoul(rest + 1, nullptr, 10) : 0;
    pic24::frame_seal(request, sizeof request);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (os().fcntl_lock(spi, F_SETLKW, &lock) != 0) return fail("lock");
    uint8_t status[3];
    std::vector<uint8_t> data(data_length);
    if (os().write(spi, request, sizeof request) != 3) return fail("write");
    std::string line = hex(request, 3) + " -> ";
    line += read_frame(spi, value, status, 3) ? hex(status, 3) : "timeout";
    if (data_length > 0) line += " | " + (read_frame(spi, value, data.data(), data_length) ? hex(data.data(), data_length) : "timeout");
    lock.l_type = F_UNLCK;
    os().fcntl_lock(spi, F_SETLK, &lock);
    printf("%s\n", line.c_str());
  }

  os().close(value);
  if (exported_here) write_text("/sys/class/gpio/unexport", std::to_string(pin));
  os().close(spi);
  return 0;
}
