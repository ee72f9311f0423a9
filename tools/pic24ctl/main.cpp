// pic24ctl: every public operation of the PIC24 library from the shell, for
// bring-up and field service. One subcommand per operation; the library does
// the work, this program parses arguments and prints results.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "pic24/pic24.h"

namespace {

const char kProgram[] = "pic24ctl";
constexpr int kExitFailure = 1;
constexpr int kExitBusy = 2;  // --no-wait and the device was busy

struct Context {
  std::string command;
  std::vector<std::string> operands;
  bool json = false;
  bool no_wait = false;
  bool stats = false;
  bool skip_loader_check = false;
  bool start = false;
  bool no_flash = false;
};

__attribute__((format(printf, 1, 2))) int usage_error(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "%s: %s (see %s --help)\n", kProgram, text, kProgram);
  return kExitFailure;
}

// Exit status of an operation's result; failures print the library's text.
int outcome(const Context &c, pic24_status status) {
  if (status == PIC24_OK) return 0;
  if (status == PIC24_ERR_BUSY) {
    fprintf(stderr, "%s: %s: device busy (another thread or process is using it)\n", kProgram, c.command.c_str());
    return kExitBusy;
  }
  fprintf(stderr, "%s: %s: %s\n", kProgram, c.command.c_str(), pic24_last_error());
  return kExitFailure;
}

// The blocking form, or with --no-wait the try-form.
template <typename Fn, typename... Args>
pic24_status pair(const Context &c, Fn wait, Fn attempt, Args... args) {
  return (c.no_wait ? attempt : wait)(args...);
}

// ---- Output: one value as text, or a JSON object -----------------------------

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", ch);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

struct Field {
  const char *key;
  std::string value;  // JSON text of the value
};

// Prints text for a person, or the fields as one JSON object.
void print(const Context &c, const std::string &text, const std::vector<Field> &fields) {
  if (!c.json) {
    printf("%s\n", text.c_str());
    return;
  }
  std::string out = "{";
  for (const Field &f : fields) out += (out.size() > 1 ? ", " : "") + json_string(f.key) + ": " + f.value;
  printf("%s}\n", out.c_str());
}

std::string number(long long value) { return std::to_string(value); }

std::string version_string(uint32_t word) {
  return number(word >> 16) + "." + number(word >> 8 & 0xFF) + "." + number(word & 0xFF);
}

// ---- Subcommands -------------------------------------------------------------

const char *mode_name(unsigned mode) {
  return mode == PIC24_MODE_LOADER ? "loader" : mode == PIC24_MODE_PROGRAM ? "program" : "unknown";
}

int run_mode(const Context &c) {
  unsigned mode = 0;
  if (pic24_status s = pair(c, pic24_get_run_mode, pic24_try_get_run_mode, &mode); s != PIC24_OK) return outcome(c, s);
  print(c, mode_name(mode), {{"mode", json_string(mode_name(mode))}, {"value", number(mode)}});
  return 0;
}

int run_start(const Context &c) {
  return outcome(c, pair(c, pic24_enter_program_mode, pic24_try_enter_program_mode));
}

int run_reset(const Context &c) { return outcome(c, pair(c, pic24_reset, pic24_try_reset)); }

int run_keep_alive(const Context &c) { return outcome(c, pair(c, pic24_keep_alive, pic24_try_keep_alive)); }

int run_version(const Context &c) {
  uint32_t word = 0;
  if (pic24_status s = pair(c, pic24_get_version, pic24_try_get_version, &word); s != PIC24_OK) return outcome(c, s);
  print(c, version_string(word), {{"version", json_string(version_string(word))}, {"word", number(word)}});
  return 0;
}

int run_variant_byte(const Context &c) {
  uint8_t byte = 0;
  if (pic24_status s = pair(c, pic24_get_variant_byte, pic24_try_get_variant_byte, &byte); s != PIC24_OK)
    return outcome(c, s);
  print(c, number(byte), {{"variant_byte", number(byte)}});
  return 0;
}

int run_uptime(const Context &c) {
  uint32_t ms = 0;
  if (pic24_status s = pair(c, pic24_get_uptime, pic24_try_get_uptime, &ms); s != PIC24_OK) return outcome(c, s);
  print(c, number(ms), {{"uptime_ms", number(ms)}});
  return 0;
}

int run_reset_info(const Context &c) {
  int32_t info = 0;
  if (pic24_status s = pair(c, pic24_get_reset_info, pic24_try_get_reset_info, &info); s != PIC24_OK)
    return outcome(c, s);
  print(c, number(info), {{"reset_info", number(info)}});
  return 0;
}

int run_rtc_get(const Context &c) {
  struct tm t{};
  if (pic24_status s = pair(c, pic24_get_rtc_date_time, pic24_try_get_rtc_date_time, &t); s != PIC24_OK)
    return outcome(c, s);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  print(c, text, {{"date_time", json_string(text)}, {"weekday", number(t.tm_wday)}});
  return 0;
}

// "YYYY-MM-DD HH:MM:SS" (one operand or two, or with a T between them); the
// weekday is computed from the date.
bool parse_date_time(const std::vector<std::string> &operands, struct tm *t) {
  std::string text;
  for (const std::string &o : operands) text += (text.empty() ? "" : " ") + o;
  for (char &ch : text)
    if (ch == 'T') ch = ' ';
  *t = tm{};
  const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", t);
  if (!end || *end != '\0') return false;
  struct tm check = *t;
  const time_t seconds = timegm(&check);
  struct tm normal{};
  if (!gmtime_r(&seconds, &normal) || normal.tm_mday != t->tm_mday || normal.tm_mon != t->tm_mon) return false;
  t->tm_wday = normal.tm_wday;
  return true;
}

int run_rtc_set(const Context &c) {
  struct tm t{};
  if (c.operands.empty() || c.operands.size() > 2 || !parse_date_time(c.operands, &t))
    return usage_error("rtc set: expected a date and time as YYYY-MM-DD HH:MM:SS");
  return outcome(c, pair(c, pic24_set_rtc_date_time, pic24_try_set_rtc_date_time, static_cast<const struct tm *>(&t)));
}

int run_rtc_set_system(const Context &c) {
  return outcome(c, pair(c, pic24_set_rtc_date_time, pic24_try_set_rtc_date_time,
                         static_cast<const struct tm *>(nullptr)));
}

struct ClockSource {
  const char *name;
  unsigned value;
};
constexpr ClockSource kClockSources[] = {{"SOSC", PIC24_RTC_SOSC}, {"LPRC", PIC24_RTC_LPRC}};

int run_rtc_source(const Context &c) {
  if (c.operands.empty()) {
    int source = 0;
    if (pic24_status s = pair(c, pic24_get_rtc_clock_source, pic24_try_get_rtc_clock_source, &source); s != PIC24_OK)
      return outcome(c, s);
    const char *name = source == static_cast<int>(PIC24_RTC_LPRC) ? "LPRC" : "SOSC";
    print(c, name, {{"clock_source", json_string(name)}, {"value", number(source)}});
    return 0;
  }
  for (const ClockSource &source : kClockSources)
    if (c.operands[0] == source.name)
      return outcome(c, pair(c, pic24_set_rtc_clock_source, pic24_try_set_rtc_clock_source, source.value));
  return usage_error("rtc source: '%s' is no clock source (SOSC or LPRC)", c.operands[0].c_str());
}

int run_flash(const Context &c) {
  const char *path = c.operands[0].c_str();
  const bool terminal = isatty(STDERR_FILENO);
  struct timespec begin{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &begin);
  if (terminal) fprintf(stderr, "Flashing %s ...", path);
  const pic24_status status =
      c.start ? pair(c, pic24_flash_file_and_start, pic24_try_flash_file_and_start, path, int{c.skip_loader_check})
              : pair(c, pic24_flash_file, pic24_try_flash_file, path, int{c.skip_loader_check});
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (terminal)
    fprintf(stderr, " %s after %.1f s\n", status == PIC24_OK ? "done" : "failed",
            static_cast<double>(end.tv_sec - begin.tv_sec) + static_cast<double>(end.tv_nsec - begin.tv_nsec) / 1e9);
  return outcome(c, status);
}

int run_supervised_open(const Context &c) {
  if (pic24_open_supervised(c.no_flash ? 0 : 1) != PIC24_OK) return outcome(c, PIC24_ERR_FAILED);
  const char *text = pic24_version_text();
  print(c, text, {{"version_text", json_string(text)}});
  return 0;
}

int run_stats(const Context &c) {
  const char *text = pic24_statistics_text();
  print(c, text, {{"statistics", json_string(text)}});
  return 0;
}

enum Flags : unsigned {
  kQuery = 1,        // prints a result; --json applies
  kNoOpen = 2,       // opens the device itself
  kOperands = 4,     // takes operands (counted by the subcommand)
  kFlashOptions = 8, // --skip-loader-check, --start
  kNoFlash = 16,     // --no-flash
};

struct Command {
  const char *name;
  unsigned operands;  // exact operand count unless kOperands
  unsigned flags;
  int (*run)(const Context &);
  const char *usage;
  const char *help;
};

const Command kCommands[] = {
    {"mode", 0, kQuery, run_mode, "mode", "Shows the run mode: loader or program.\n"},
    {"start", 0, 0, run_start, "start",
     "Starts the application program (program mode). Fails when the device has\nno program or it did not start.\n"},
    {"reset", 0, 0, run_reset, "reset", "Resets the device into its firmware loader.\n"},
    {"keep-alive", 0, 0, run_keep_alive, "keep-alive", "Tells the running program that the host is alive.\n"},
    {"version", 0, kQuery, run_version, "version",
     "Shows the version of the code now running (loader or program), major.minor.patch.\n"},
    {"variant-byte", 0, kQuery, run_variant_byte, "variant-byte", "Shows the variant byte of the running firmware.\n"},
    {"uptime", 0, kQuery, run_uptime, "uptime",
     "Shows the milliseconds since the program started; the loader refuses it.\n"},
    {"reset-info", 0, kQuery, run_reset_info, "reset-info", "Shows the device's information about its last reset.\n"},
    {"rtc get", 0, kQuery, run_rtc_get, "rtc get", "Shows the RTC's date and time, YYYY-MM-DD HH:MM:SS.\n"},
    {"rtc set", 2, kOperands, run_rtc_set, "rtc set YYYY-MM-DD HH:MM:SS",
     "Sets the RTC's date and time (years 2000 to 2099).\n"},
    {"rtc set-system", 0, 0, run_rtc_set_system, "rtc set-system",
     "Sets the RTC from the system clock, as UTC.\n"},
    {"rtc source", 1, kOperands | kQuery, run_rtc_source, "rtc source [SOSC|LPRC]",
     "Shows the RTC clock source, or switches it: SOSC is the external crystal,\nLPRC the internal RC.\n"},
    {"flash", 1, kFlashOptions, run_flash, "flash FILE [--skip-loader-check] [--start]",
     "Checks the flash data FILE (before the device is touched), then flashes it;\n"
     "the device stays in its loader unless --start starts the new program.\n"
     "--skip-loader-check waives the limit at the firmware loader.\n"},
    {"supervised-open", 0, kQuery | kNoOpen | kNoFlash, run_supervised_open, "supervised-open [--no-flash]",
     "Opens the device as a service program does: reset, versions, clock\n"
     "take-over in 1970, the built-in firmware when the device's does not fit the\n"
     "board (not with --no-flash), program start; shows the versions.\n"},
    {"stats", 0, kQuery, run_stats, "stats",
     "Shows the link counters of this process (see also --stats).\n"},
};

void usage(FILE *to) {
  fprintf(to,
          "Usage: %s [--json] [--no-wait] [--stats] COMMAND [ARGUMENTS]\n"
          "       %s COMMAND --help\n"
          "       %s --version\n"
          "Commands:\n",
          kProgram, kProgram, kProgram);
  for (const Command &c : kCommands) fprintf(to, "  %s\n", c.usage);
  fprintf(to,
          "Options:\n"
          "  --json      queries print one JSON object\n"
          "  --no-wait   exit with status %d at once when another thread or process\n"
          "              is using the device\n"
          "  --stats     print the link counters to standard error afterwards\n",
          kExitBusy);
}

}  // namespace

int main(int argc, char **argv) {
  Context c;
  std::vector<std::string> words;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") help = true;
    else if (a == "--version") {
      printf("%s %s\n", kProgram, PIC24_PROJECT_VERSION);
      return 0;
    }
    else if (a == "--json") c.json = true;
    else if (a == "--no-wait") c.no_wait = true;
    else if (a == "--stats") c.stats = true;
    else if (a == "--skip-loader-check") c.skip_loader_check = true;
    else if (a == "--start") c.start = true;
    else if (a == "--no-flash") c.no_flash = true;
    else if (a.size() > 1 && a[0] == '-') return usage_error("unknown option '%s'", a.c_str());
    else words.push_back(a);
  }
  if (words.empty()) {
    usage(help ? stdout : stderr);
    return help ? 0 : kExitFailure;
  }
  const Command *command = nullptr;
  size_t name_words = 1;
  for (const Command &entry : kCommands) {
    const std::string name = entry.name;
    const bool group = words[0] == "rtc";
    if (group && words.size() > 1 && name == "rtc " + words[1]) command = &entry, name_words = 2;
    if (!group && name == words[0]) command = &entry;
  }
  if (!command && words[0] == "rtc" && (help || words.size() == 1)) {
    FILE *to = help ? stdout : stderr;
    fprintf(to, "Usage:\n");
    for (const Command &entry : kCommands)
      if (strncmp(entry.name, "rtc ", 4) == 0) fprintf(to, "  %s %s\n", kProgram, entry.usage);
    return help ? 0 : kExitFailure;
  }
  if (!command) return usage_error("unknown command '%s'", words[0].c_str());
  if (help) {
    printf("Usage: %s %s\n%s", kProgram, command->usage, command->help);
    return 0;
  }
  c.command = command->name;
  c.operands.assign(words.begin() + static_cast<long>(name_words), words.end());
  const bool operands_ok =
      command->flags & kOperands ? c.operands.size() <= command->operands : c.operands.size() == command->operands;
  if (!operands_ok) return usage_error("usage: %s %s", kProgram, command->usage);
  if ((c.skip_loader_check || c.start) && !(command->flags & kFlashOptions))
    return usage_error("--skip-loader-check and --start belong to flash");
  if (c.no_flash && !(command->flags & kNoFlash)) return usage_error("--no-flash belongs to supervised-open");
  if (c.json && !(command->flags & kQuery)) return usage_error("%s prints no result for --json", command->name);

  if (!(command->flags & kNoOpen) && pic24_open() != PIC24_OK) {
    fprintf(stderr, "%s: open: %s\n", kProgram, pic24_last_error());
    return kExitFailure;
  }
  const int status = command->run(c);
  if (c.stats) fprintf(stderr, "%s\n", pic24_statistics_text());
  pic24_close();
  return status;
}
