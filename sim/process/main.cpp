// pic24_sim: serves a simulated board as a process of its own, so that its
// state outlives program runs, and talks to a served board.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "process/client.h"
#include "process/server.h"

namespace {

// This text is printed for an unknown command, an unknown serve option, an option that lacks its
// value or a wrong argument count; options shown with "..." may be repeated.
constexpr const char *kUsage =
    "usage: pic24_sim serve DIR [--variant TEXT | --no-variant] [--no-spidev] [--no-program]\n"
    "                 [--loader-version X.Y.Z] [--firmware-version X.Y.Z] [--preexported PIN]...\n"
    "                 [--no-i2c] [--kx-no-program] [--kx-loader-version X.Y.Z]\n"
    "                 [--kx-firmware-version X.Y.Z]\n"
    "                 [--variant-byte N] [--restart-at-uptime MS] [--reset-info N]\n"
    "                 [--uart-input TEXT] [--uart-echo] [--time-scale FACTOR] [--transcript FILE]\n"
    "                 [--current Ln:AMP[:PHASE[:FREQ[:OFFSET[:NOISE]]]]]...\n"
    "                 [--mains Ln:EDGE[:FREQ] | --mains Ln:absent | --mains Ln:high]...\n"
    "       pic24_sim transcript DIR\n"
    "       pic24_sim state DIR\n"
    "       pic24_sim stop DIR\n";

// Exit status 2 marks a usage error, while failure() returns 1 for a bad value or a runtime error.
int usage() {
  fputs(kUsage, stderr);
  return 2;
}

int failure(const std::string &message) {
  fprintf(stderr, "pic24_sim: %s\n", message.c_str());
  return 1;
}

// "X.Y.Z" as a version word: major in bits 31-16, minor 15-8, patch 7-0.
std::optional<uint32_t> parse_version(const std::string &text) {
  unsigned major = 0, minor = 0, patch = 0;
  char rest = 0;
  // sscanf must fill exactly three fields, and the trailing %c catches anything after the patch
  // number. So "1.2.3" gives 0x00010203, while "1.2.3x" (four fields), "1.2" (two fields), a minor
  // or patch above 255 or a major above 65535 are rejected.
  if (sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &rest) != 3 || major > 0xFFFF || minor > 0xFF ||
      patch > 0xFF)
    return {};
  return major << 16 | minor << 8 | patch;
}

std::optional<unsigned> parse_pin(const std::string &text) {
  char *end = nullptr;
  // Only a whole decimal string up to 65535 is accepted, because end must land on the terminator:
  // "17" passes, while "17a" and the empty string fail.
  const unsigned long pin = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || pin > 0xFFFF) return {};
  return static_cast<unsigned>(pin);
}

// A decimal number within [low, high].
template <class T>
bool parse_number(const std::string &text, long long low, long long high, T *out) {
  char *end = nullptr;
  // errno is cleared first so that an out-of-range strtoll, which sets ERANGE, is rejected. The
  // value is then bounded before the narrowing cast, so "300" for a [0, 255] field returns false
  // and leaves *out unchanged.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) return false;
  *out = static_cast<T>(value);
  return true;
}

// Holds everything a serve command line sets before the board is built. Currents and mains are
// kept as (phase, value) pairs because they are applied through Board setters after construction,
// in command-line order.
struct ServeOptions {
  ServeOptions() { config.time_scale = 1.0; }  // the device's own pace
  sim::BoardConfig config;
  std::string transcript;
  std::vector<std::pair<int, sim::PhaseCurrent>> currents;
  std::vector<std::pair<int, sim::MainsPhase>> mains;
};

// takes_value tells serve() to consume the next argument as the value; otherwise apply receives an
// empty string.
struct OptionRow {
  const char *name;
  bool takes_value;
  // Applies the option; false for a bad value.
  std::function<bool(ServeOptions &, const std::string &)> apply;
};

// serve() scans this table once for each argument. Options that set a single field let the last
// occurrence win, while --preexported, --current and --mains append and may be repeated.
const OptionRow kServeOptions[] = {
    {"--variant", true, [](ServeOptions &o, const std::string &v) { o.config.variant = v; o.config.variant_present = true; return true; }},
    {"--no-variant", false, [](ServeOptions &o, const std::string &) { o.config.variant_present = false; return true; }},
    {"--no-spidev", false, [](ServeOptions &o, const std::string &) { o.config.spidev_present = false; return true; }},
    {"--no-program", false, [](ServeOptions &o, const std::string &) { o.config.pic24_has_program = false; return true; }},
    {"--loader-version", true,
     [](ServeOptions &o, const std::string &v) {
       const auto word = parse_version(v);
       if (word) o.config.pic24_loader_version = *word;
       return word.has_value();
     }},
    {"--firmware-version", true,
     [](ServeOptions &o, const std::string &v) {
       const auto word = parse_version(v);
       if (word) o.config.pic24_firmware_version = *word;
       return word.has_value();
     }},
    {"--preexported", true,
     [](ServeOptions &o, const std::string &v) {
       const auto pin = parse_pin(v);
       if (pin) o.config.preexported_pins.push_back(*pin);
       return pin.has_value();
     }},
    {"--no-i2c", false, [](ServeOptions &o, const std::string &) { o.config.i2c_present = false; return true; }},
    {"--kx-no-program", false, [](ServeOptions &o, const std::string &) { o.config.kx_has_program = false; return true; }},
    {"--kx-loader-version", true,
     [](ServeOptions &o, const std::string &v) {
       const auto word = parse_version(v);
       if (word) o.config.kx_loader_version = *word;
       return word.has_value();
     }},
    {"--kx-firmware-version", true,
     [](ServeOptions &o, const std::string &v) {
       const auto word = parse_version(v);
       if (word) o.config.kx_firmware_version = *word;
       return word.has_value();
     }},
    {"--variant-byte", true, [](ServeOptions &o, const std::string &v) { return parse_number(v, 0, 255, &o.config.pic24_variant_byte); }},
    {"--restart-at-uptime", true,
     [](ServeOptions &o, const std::string &v) {
       long long ms = 0;
       // Zero is rejected, and the upper bound is the largest 32-bit value, so 4294967295 fits the
       // uint32_t field and 4294967296 is refused.
       if (!parse_number(v, 1, 0xFFFFFFFFLL, &ms)) return false;
       o.config.pic24_restart_at_uptime = static_cast<uint32_t>(ms);
       return true;
     }},
    {"--reset-info", true,
     [](ServeOptions &o, const std::string &v) {
       long long info = 0;
       // The value is parsed as a long long and checked against the int32 limits, so negative
       // reset-info values survive the cast.
       if (!parse_number(v, INT32_MIN, INT32_MAX, &info)) return false;
       o.config.pic24_restart_reset_info = static_cast<int32_t>(info);
       return true;
     }},
    {"--uart-input", true, [](ServeOptions &o, const std::string &v) { o.config.pic24_uart_input = v; return true; }},
    {"--uart-echo", false, [](ServeOptions &o, const std::string &) { o.config.pic24_uart_echo = true; return true; }},
    {"--time-scale", true,
     [](ServeOptions &o, const std::string &v) {
       char *end = nullptr;
       const double scale = std::strtod(v.c_str(), &end);
       // The negated comparison also rejects NaN, which fails every comparison; 0 is accepted.
       if (v.empty() || *end != '\0' || !(scale >= 0)) return false;
       o.config.time_scale = scale;
       return true;
     }},
    {"--transcript", true, [](ServeOptions &o, const std::string &v) { o.transcript = v; return !v.empty(); }},
    {"--current", true,
     [](ServeOptions &o, const std::string &v) {
       std::pair<int, sim::PhaseCurrent> row;
       if (!sim::parse_phase_current(v, &row.first, &row.second)) return false;
       o.currents.push_back(row);
       return true;
     }},
    {"--mains", true,
     [](ServeOptions &o, const std::string &v) {
       std::pair<int, sim::MainsPhase> row;
       if (!sim::parse_mains_phase(v, &row.first, &row.second)) return false;
       o.mains.push_back(row);
       return true;
     }},
};

// argc and argv start after "serve DIR". The steps run in order: options are parsed, the stop
// signals are blocked, the transcript is opened, the board is built and configured, and only then
// is the server started. The call blocks until SIGINT or SIGTERM arrives.
int serve(const std::string &dir, int argc, char **argv) {
  ServeOptions options;
  for (int i = 0; i < argc; ++i) {
    const OptionRow *row = nullptr;
    for (const OptionRow &r : kServeOptions)
      if (std::strcmp(argv[i], r.name) == 0) row = &r;
    // An unknown option, or a value-taking option given as the last argument, is a usage error
    // (exit 2); a value that apply rejects is a failure (exit 1).
    if (!row || (row->takes_value && i + 1 >= argc)) return usage();
    const std::string value = row->takes_value ? argv[++i] : "";
    if (!row->apply(options, value)) return failure(std::string("bad value for ") + row->name + ": " + value);
  }

  // Signals are taken with sigwait(); every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The mask must be set before Server starts its thread so that the thread inherits it and
  // neither signal arrives asynchronously; sigwait below then takes them synchronously.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FILE *transcript = nullptr;
  // "a" appends to an existing transcript and "e" asks for close-on-exec; if the open fails,
  // nothing else is set up.
  if (!options.transcript.empty() && !(transcript = fopen(options.transcript.c_str(), "ae")))
    return failure("cannot open " + options.transcript + ": " + std::strerror(errno));
  sim::Board board(options.config);
  for (const auto &[phase, current] : options.currents) board.set_phase_current(phase, current);
  for (const auto &[phase, mains] : options.mains) board.set_mains_phase(phase, mains);
  // Each line is flushed at once, so the file holds every frame recorded so far even if the
  // process is killed.
  if (transcript)
    board.set_frame_listener([transcript](const sim::FrameRecord &record) {
      fputs(sim::Board::transcript_line(record).c_str(), transcript);
      fflush(transcript);
    });
  int status = 0;
  try {
    // The server lives only inside this try block. Leaving it destroys the server, which joins its
    // thread before the listener is cleared and the file is closed below, so no frame callback can
    // write to a closed FILE.
    sim::Server server(board, dir);
    // The handler runs on the serving thread. A SIGTERM sent to the whole process wakes the
    // sigwait below, because every thread blocks it.
    server.on_stop_request([] { kill(getpid(), SIGTERM); });
    printf("serving %s\n", dir.c_str());
    fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
  } catch (const std::exception &e) {
    status = failure(e.what());
  }
  board.set_frame_listener(nullptr);
  if (transcript) fclose(transcript);
  return status;
}

}  // namespace

// Dispatches on the command word; every form needs at least the command and DIR.
int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string dir = argv[2];
  if (command == "serve") return serve(dir, argc - 3, argv + 3);
  // Only serve takes extra arguments; transcript, state and stop must have exactly the command and
  // DIR.
  if (argc != 3) return usage();
  std::string text;
  if (command == "transcript" || command == "state") {
    // The server's text is printed unchanged; a false return is reported as no board being served.
    const bool ok = command == "transcript" ? sim::request_transcript(dir, &text) : sim::request_state(dir, &text);
    if (!ok) return failure("no board served in " + dir);
    fputs(text.c_str(), stdout);
    return 0;
  }
  if (command == "stop") return sim::request_stop(dir) ? 0 : failure("no board served in " + dir);
  return usage();
}
