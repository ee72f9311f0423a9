// pic24_sim_cuse_spidev: a spidev character device for a real kernel (CUSE),
// backed by the SPI link of a served board, with the board's IRQ line
// mirrored onto a gpio-mockup line (see spi_bridge.h). Runs in the
// foreground; prints "ready" once the kernel has created the device node.
#define FUSE_USE_VERSION 35
#include <cuse_lowlevel.h>
#include <fuse_lowlevel.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridges/spi_bridge.h"

namespace {

constexpr const char *kUsage =
    "usage: pic24_sim_cuse_spidev --board DIR --irq-pull PATH [--devname NAME]\n"
    "  DIR: the directory of a board served by `pic24_sim serve DIR` (best at --time-scale 0)\n"
    "  PATH: the pull file of the IRQ line, e.g. /sys/kernel/debug/gpio-mockup/gpiochip0/16\n"
    "  NAME: the device node's name under /dev (default spidev0.2)\n";

sim::SpiBridge &bridge(fuse_req_t req) { return *static_cast<sim::SpiBridge *>(fuse_req_userdata(req)); }

void on_init_done(void *) {
  std::puts("ready");
  std::fflush(stdout);
}

void on_open(fuse_req_t req, fuse_file_info *fi) {
  const int handle = bridge(req).open();
  if (handle < 0) {
    fuse_reply_err(req, -handle);
    return;
  }
  fi->fh = static_cast<uint64_t>(handle);
  // Every read and write goes to the board as it is. (lseek answers 0 where
  // spidev's fails with ESPIPE: the kernel's CUSE keeps no open flags for it.)
  fi->direct_io = 1;
  if (fuse_reply_open(req, fi) != 0) bridge(req).release(handle);
}

void on_read(fuse_req_t req, size_t size, off_t, fuse_file_info *fi) {
  std::vector<uint8_t> buffer(size);
  const ssize_t got = bridge(req).read(static_cast<int>(fi->fh), buffer.data(), size);
  if (got < 0)
    fuse_reply_err(req, static_cast<int>(-got));
  else
    fuse_reply_buf(req, reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(got));
}

void on_write(fuse_req_t req, const char *buf, size_t size, off_t, fuse_file_info *fi) {
  const ssize_t written = bridge(req).write(static_cast<int>(fi->fh), reinterpret_cast<const uint8_t *>(buf), size);
  if (written < 0)
    fuse_reply_err(req, static_cast<int>(-written));
  else
    fuse_reply_write(req, static_cast<size_t>(written));
}

void on_release(fuse_req_t req, fuse_file_info *fi) {
  bridge(req).release(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

// The libraries set nothing through ioctl: every request is refused as spidev
// refuses an unknown one.
void on_ioctl(fuse_req_t req, int, void *, fuse_file_info *, unsigned, const void *, size_t, size_t) {
  fuse_reply_err(req, ENOTTY);
}

int run(const std::string &board, const std::string &pull, const std::string &devname, const char *program) {
  sim::SpiBridge spi(board, pull);
  const std::string dev_info = "DEVNAME=" + devname;
  const char *dev_info_argv[] = {dev_info.c_str()};
  cuse_info info{};
  info.dev_info_argc = 1;
  info.dev_info_argv = dev_info_argv;
  info.flags = CUSE_UNRESTRICTED_IOCTL;
  cuse_lowlevel_ops ops{};
  ops.init_done = on_init_done;
  ops.open = on_open;
  ops.read = on_read;
  ops.write = on_write;
  ops.release = on_release;
  ops.ioctl = on_ioctl;
  // libfuse ends the loop on SIGINT and SIGTERM, but leaves a signal alone
  // that is ignored, as SIGINT is in a program a script starts with `&`.
  for (int s : {SIGINT, SIGTERM}) signal(s, SIG_DFL);
  // Foreground, one thread: requests reach the board in the order they come.
  const char *args[] = {program, "-f", "-s"};
  int multithreaded = 0;
  fuse_session *session =
      cuse_lowlevel_setup(3, const_cast<char **>(args), &info, &ops, &multithreaded, &spi);
  if (!session) throw std::runtime_error("cannot create /dev/" + devname + " (is the cuse module loaded?)");
  const int result = fuse_session_loop(session);
  cuse_lowlevel_teardown(session);
  const sim::SpiBridge::Counts counts = spi.counts();
  std::fprintf(stderr,
               "pic24_sim_cuse_spidev: %llu writes, %llu reads, %llu IRQ line changes (%llu by the watcher)\n",
               static_cast<unsigned long long>(counts.writes), static_cast<unsigned long long>(counts.reads),
               static_cast<unsigned long long>(counts.line_changes),
               static_cast<unsigned long long>(counts.late_changes));
  // libfuse reports an end by signal as the signal's number.
  return result == 0 || result == -EINTR || result == SIGINT || result == SIGTERM ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string board, pull, devname = "spidev0.2";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string *target = arg == "--board" ? &board : arg == "--irq-pull" ? &pull : arg == "--devname" ? &devname : nullptr;
    if (!target || i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    *target = argv[++i];
  }
  if (board.empty() || pull.empty() || devname.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return run(board, pull, devname, argv[0]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pic24_sim_cuse_spidev: %s\n", e.what());
    return 1;
  }
}
