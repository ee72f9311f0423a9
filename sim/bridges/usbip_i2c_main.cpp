// pic24_sim_usbip_i2c: attaches an i2c-tiny-usb adapter to the kernel through
// USB/IP (vhci_hcd) and carries its I2C messages to the I2C bus of a served
// board (see usbip_i2c.h). Prints "ready N" once the kernel's adapter i2c-N is
// up; runs until SIGINT or SIGTERM, or until the kernel drops the device.
#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "bridges/usbip_i2c.h"
#include "platform.h"
#include "process/client.h"
#include "wires/vpath.h"

namespace {

constexpr const char *kUsage =
    "usage: pic24_sim_usbip_i2c --board DIR [--vhci PATH]\n"
    "  DIR: the directory of a board served by `pic24_sim serve DIR`\n"
    "  PATH: the USB/IP host controller (default /sys/devices/platform/vhci_hcd.0)\n"
    "Prints \"ready N\" when the adapter is the kernel's I2C bus N.\n";

constexpr const char *kI2cDevices = "/sys/bus/i2c/devices";
constexpr const char *kAdapterName = "i2c-tiny-usb";
constexpr unsigned kDevid = 0x00010002;  // bus 1, device 2: what the device calls itself
constexpr unsigned kSpeedFull = 2;       // USB_SPEED_FULL
constexpr unsigned kPorts = 8;           // the controller's USB 2 ports
constexpr auto kAdapterWait = std::chrono::seconds(60);  // enumeration under emulation

[[noreturn]] void throw_error(const std::string &what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// The kernel's i2c-tiny-usb adapters by bus number.
std::set<int> tiny_adapters() {
  std::set<int> found;
  DIR *dir = opendir(kI2cDevices);
  if (!dir) return found;
  while (const dirent *entry = readdir(dir)) {
    int bus = -1;
    char rest = 0;
    if (std::sscanf(entry->d_name, "i2c-%d%c", &bus, &rest) != 1) continue;
    std::ifstream file(std::string(kI2cDevices) + "/" + entry->d_name + "/name");
    std::string name;
    std::getline(file, name);
    if (name.compare(0, std::strlen(kAdapterName), kAdapterName) == 0) found.insert(bus);
  }
  closedir(dir);
  return found;
}

// Hands the kernel its end of the connection on the first free port.
void attach(const std::string &vhci, int kernel_fd) {
  const std::string path = vhci + "/attach";
  int err = EBUSY;
  for (unsigned port = 0; port < kPorts && err == EBUSY; ++port) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw_error("cannot open " + path + " (is vhci-hcd loaded?)", errno);
    const std::string line =
        std::to_string(port) + " " + std::to_string(kernel_fd) + " " + std::to_string(kDevid) + " " +
        std::to_string(kSpeedFull);
    err = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : errno;
    ::close(fd);
  }
  if (err != 0) throw_error("cannot attach to " + path, err);
}

int run(const std::string &board, const std::string &vhci) {
  sim::install_client(board);
  const pic24_platform &os = pic24::platform();
  const int bus_fd = os.open(sim::kI2cPath, O_RDWR | O_CLOEXEC, 0);
  if (bus_fd < 0) throw_error(std::string("cannot open the board's ") + sim::kI2cPath, errno);
  sim::TinyUsbAdapter adapter([&os, bus_fd](std::vector<sim::I2cMessage> &messages) {
    std::vector<i2c_msg> msgs;
    for (sim::I2cMessage &m : messages) {
      if (m.flags & sim::kI2cMsgRead) m.bytes.assign(m.len, 0);
      msgs.push_back({m.addr, m.flags, m.len, m.bytes.data()});
    }
    i2c_rdwr_ioctl_data transfer{msgs.data(), static_cast<uint32_t>(msgs.size())};
    const int result = os.ioctl(bus_fd, I2C_RDWR, &transfer);
    return result < 0 ? -errno : result;
  });
  sim::UsbipDevice device(adapter);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw_error("socketpair", errno);
  const std::set<int> before = tiny_adapters();
  try {
    attach(vhci, sv[1]);
  } catch (...) {
    ::close(sv[0]);
    ::close(sv[1]);
    os.close(bus_fd);
    throw;
  }
  ::close(sv[1]);  // the kernel holds its own reference

  // SIGINT and SIGTERM end the program; the serving thread ends it with
  // SIGUSR1 when the kernel drops the device.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread serving([&device, fd = sv[0]] {
    while (device.serve_one(fd)) {
    }
    kill(getpid(), SIGUSR1);
  });

  const auto deadline = std::chrono::steady_clock::now() + kAdapterWait;
  int bus = -1;
  while (bus < 0 && std::chrono::steady_clock::now() < deadline) {
    for (int n : tiny_adapters())
      if (!before.count(n)) bus = n;
    if (bus < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 0;
  if (bus >= 0) {
    std::printf("ready %d\n", bus);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal == SIGUSR1) {
      std::fprintf(stderr, "pic24_sim_usbip_i2c: the kernel dropped the device\n");
      status = 1;
    }
  } else {
    std::fprintf(stderr, "pic24_sim_usbip_i2c: no %s adapter appeared\n", kAdapterName);
    status = 1;
  }
  shutdown(sv[0], SHUT_RDWR);  // ends the serving thread; the kernel detaches the device
  serving.join();
  ::close(sv[0]);
  os.close(bus_fd);
  const sim::TinyUsbAdapter::Counts counts = adapter.counts();
  std::fprintf(stderr, "pic24_sim_usbip_i2c: %llu I2C transfers, %llu refused (address NAK)\n",
               static_cast<unsigned long long>(counts.transfers), static_cast<unsigned long long>(counts.naks));
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  std::string board, vhci = "/sys/devices/platform/vhci_hcd.0";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string *target = arg == "--board" ? &board : arg == "--vhci" ? &vhci : nullptr;
    if (!target || i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    *target = argv[++i];
  }
  if (board.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return run(board, vhci);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pic24_sim_usbip_i2c: %s\n", e.what());
    return 1;
  }
}
