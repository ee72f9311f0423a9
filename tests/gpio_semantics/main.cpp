// pic24_gpio_semantics: runs the table of GPIO sysfs semantics that the
// device library relies on against the kernel it runs on, through the
// platform seam's POSIX table, with edges driven through a pull file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpio_semantics.h"

namespace {

// Prints the option summary to the given stream: `--help` sends it to stdout and exits 0, while
// every misuse sends it to stderr and exits 2.
void usage(FILE *to) {
  fprintf(to,
          "usage: pic24_gpio_semantics [--gpio-root DIR] [--pin N] --pull PATH\n"
          "  --gpio-root DIR  GPIO sysfs root (default /sys/class/gpio)\n"
          "  --pin N          GPIO number of the line to test, not exported (default 16)\n"
          "  --pull PATH      file that drives the line when \"0\" or \"1\" is written to it\n"
          "                   (a gpio-mockup debugfs pull file)\n");
}

// Takes only a whole decimal number up to 100000. For example, "16" gives 16, while "16x", "" and
// "200000" are refused and leave `*pin` unchanged.
bool parse_pin(const char *text, unsigned *pin) {
  char *end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // `!*text` is needed because an empty string leaves `end` at its terminator, so `*end` alone
  // would accept it. Values over the bound are refused before the narrowing cast below.
  if (!*text || *end || value > 100000) return false;
  *pin = static_cast<unsigned>(value);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  gpio_semantics::Setup setup;
  std::string pull_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    // Every option takes a value, so an unknown option, or a known one given last with nothing
    // after it, is a usage error.
    if (i + 1 >= argc || (arg != "--gpio-root" && arg != "--pin" && arg != "--pull")) {
      usage(stderr);
      return 2;
    }
    // Pre-incrementing `i` consumes the value, so the loop does not read it again as an option.
    const char *value = argv[++i];
    if (arg == "--gpio-root") {
      setup.gpio_root = value;
    } else if (arg == "--pull") {
      pull_path = value;
    } else if (!parse_pin(value, &setup.pin)) {
      fprintf(stderr, "pic24_gpio_semantics: bad pin number '%s'\n", value);
      return 2;
    }
  }
  // `--pull` is the only required option; the GPIO root and pin keep the defaults `Setup` starts
  // with.
  if (pull_path.empty()) {
    usage(stderr);
    return 2;
  }
  while (setup.gpio_root.size() > 1 && setup.gpio_root.back() == '/') setup.gpio_root.pop_back();
  // The lambda holds `pull_path` by reference, which stays valid because `run` returns before
  // `main` does.
  setup.pull = [&pull_path](int level) { return gpio_semantics::write_pull_file(pull_path, level); };
  int passed = 0, failed = 0;
  gpio_semantics::run(setup, [&](const gpio_semantics::Result &result) {
    if (result.passed) {
      ++passed;
      printf("ok   %s\n", result.name.c_str());
    } else {
      ++failed;
      printf("FAIL %s: %s\n", result.name.c_str(), result.detail.c_str());
    }
    // Each result is flushed at once, so the lines already printed are seen even if a later case
    // hangs.
    fflush(stdout);
  });
  printf("%d passed, %d failed\n", passed, failed);
  // Exit status 1 means at least one case failed; 2 is left to argument errors.
  return failed == 0 ? 0 : 1;
}
