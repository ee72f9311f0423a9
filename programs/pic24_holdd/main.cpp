// pic24_holdd: puts the PIC24 into program mode, detaches and keeps it there
// with a keep-alive command every 30 seconds until SIGINT.
#include "hold_daemon.h"
#include "pic24/pic24.h"

int main(int argc, char **argv) {
  static const hold_daemon::Device pic24 = {"pic24_holdd",      "PIC24",          "/dev/spidev0.2",
                                            pic24_open,         pic24_enter_program_mode, pic24_keep_alive,
                                            pic24_close,        pic24_last_error,         pic24_irq_pin_exported,
                                            pic24_adopt_irq_pin};
  return hold_daemon::run(argc, argv, pic24);
}
