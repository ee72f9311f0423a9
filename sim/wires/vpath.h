// Paths of the simulated board's device tree: which paths the board owns and
// how GPIO pins are named in sysfs. Shared by the board and the client seam.
#pragma once

#include <optional>
#include <string>

namespace sim {

constexpr const char *kVariantPath = "/dev/ovra_variant";
constexpr const char *kSpidevPath = "/dev/spidev0.2";
constexpr const char *kI2cPath = "/dev/i2c-0";
constexpr const char *kGpioRoot = "/sys/class/gpio";
constexpr const char *kSpidevBufsizPath = "/sys/module/spidev/parameters/bufsiz";
constexpr unsigned kGpioPinLimit = 1024;  // pin numbers the GPIO controller accepts
constexpr unsigned kIrqPinQrv = 16;        // IRQ line of the PIC24 on the QRV variant
constexpr unsigned kIrqPinOther = 17;      // and on every other variant
constexpr const char *kQrv = "QRV";        // the variant file's first bytes on the QRV variant

// Collapses repeated slashes, drops "." components and a trailing slash.
std::string normalize_path(const std::string &path);

// True for a normalized path inside the board's device tree: the variant file,
// SPI and I2C device nodes and the GPIO sysfs class. Every other path belongs
// to the real file system. The spidev module's parameter file is the board's
// too, so that the libraries see the board's spidev buffer size.
bool is_board_path(const std::string &normalized);

// The sysfs directory name the kernel gives a pin: "pioA16" for pins below 96,
// "gpio100" above.
std::string pin_dir_name(unsigned pin);

// The pin a sysfs directory name stands for, if it is one.
std::optional<unsigned> pin_from_dir_name(const std::string &name);

}  // namespace sim
