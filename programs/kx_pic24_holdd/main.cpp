// kx_pic24_holdd: puts the KX_PIC24 into program mode, detaches and keeps it
// there with a keep-alive request every 30 seconds until SIGINT.
#include "hold_daemon.h"
#include "kx_pic24/kx_pic24.h"

int main(int argc, char **argv) {
  static const hold_daemon::Device kx = {"kx_pic24_holdd",    "KX_PIC24",          "/dev/i2c-0",
                                         kx_pic24_open,       kx_pic24_enter_program_mode, kx_pic24_keep_alive,
                                         kx_pic24_close,      kx_pic24_last_error,         nullptr,
                                         nullptr};
  return hold_daemon::run(argc, argv, kx);
}
