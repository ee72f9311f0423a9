/*
 * Decides which paths the simulated board owns and converts between pin numbers and sysfs
 * directory names. Ownership is tested on paths that have already been normalized. The board owns
 * device-node prefixes outright, and whole trees that match their root or anything below it. Pin
 * names round-trip: a name is accepted only if converting its pin back gives the same name.
 */
#include "wires/vpath.h"

#include <cstdlib>
#include <vector>

namespace sim {
namespace {

// Pins 0 to 95 are named pioA0 through pioC31; higher pins are named gpio followed by the number.
constexpr unsigned kPioPins = 96;  // three banks of 32 named pioA0 .. pioC31
constexpr unsigned kBankPins = 32;

// Device-node prefixes the board owns, and whole sub-trees.
constexpr const char *kOwnedPrefixes[] = {"/dev/spidev", "/dev/i2c-"};
// A tree root matches exactly or with "/" after it, so "/sys/class/gpiofoo" is not owned. The node
// prefixes accept any continuation, such as "/dev/spidev0.2".
constexpr const char *kOwnedTrees[] = {kVariantPath, kGpioRoot, kSpidevBufsizPath};

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

std::optional<unsigned> parse_decimal(const std::string &text) {
  // At most nine digits, so the value fits an unsigned without overflow. Signs, spaces and the
  // empty string are rejected; leading zeros pass here.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

std::string normalize_path(const std::string &path) {
  if (path.empty() || path[0] != '/') return path;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    // Empty parts from repeated or trailing slashes are skipped, and ".." is kept as it is. For
    // example, "//dev/./spidev0.2/" becomes "/dev/spidev0.2".
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out;
  for (const auto &part : parts) out += "/" + part;
  // A path such as "/" or "///" has no parts and comes out as "/".
  return out.empty() ? "/" : out;
}

bool is_board_path(const std::string &normalized) {
  for (const char *prefix : kOwnedPrefixes)
    if (starts_with(normalized, prefix)) return true;
  for (const char *tree : kOwnedTrees) {
    const std::string root = tree;
    if (normalized == root || starts_with(normalized, (root + "/").c_str())) return true;
  }
  return false;
}

std::string pin_dir_name(unsigned pin) {
  if (pin < kPioPins)
    return "pio" + std::string(1, static_cast<char>('A' + pin / kBankPins)) + std::to_string(pin % kBankPins);
  return "gpio" + std::to_string(pin);
}

std::optional<unsigned> pin_from_dir_name(const std::string &name) {
  if (starts_with(name, "pio") && name.size() > 4) {
    const char bank = name[3];
    const auto index = parse_decimal(name.substr(4));
    if (bank < 'A' || bank >= static_cast<char>('A' + kPioPins / kBankPins) || !index || *index >= kBankPins) return {};
    const unsigned pin = static_cast<unsigned>(bank - 'A') * kBankPins + *index;
    // The round trip rejects names with leading zeros, such as "pioA016".
    return pin_dir_name(pin) == name ? std::optional<unsigned>(pin) : std::nullopt;
  }
  if (starts_with(name, "gpio")) {
    const auto pin = parse_decimal(name.substr(4));
    // Only pins 96 to 1023 use the gpio form, so "gpio5" is rejected because pin 5 is named
    // "pioA5".
    if (!pin || *pin < kPioPins || *pin >= kGpioPinLimit || pin_dir_name(*pin) != name) return {};
    return pin;
  }
  return {};
}

}  // namespace sim
