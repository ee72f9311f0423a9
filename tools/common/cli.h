// The command-line frame of the device tools (pic24ctl, kx_pic24ctl): options,
// subcommand tables with --help, the blocking form or the try-form of an
// operation, exit statuses, text or JSON output, and the parsing of numbers,
// colours and steps. The operations themselves are the libraries'.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "access_hint.h"
#include "pic24_common/pic24_common.h"
#include "pic24_common/led_buzzer.h"

namespace cli {

constexpr int kExitFailure = 1;
constexpr int kExitBusy = 2;  // --no-wait and the device was busy

// What a tool is built around: its name and its device library.
struct Tool {
  const char *program;
  const char *version;
  const char *busy_text;  // who may hold the device
  pic24_status (*open)();
  pic24_status (*close)();
  int (*last_error)(char *buffer, size_t size);  // the library's copy-out forms
  int (*statistics)(char *buffer, size_t size);
};
inline const Tool *tool = nullptr;

// The library's error text, copied out under its lock.
struct ErrorText {
  ErrorText() { tool->last_error(text, sizeof text); }
  char text[PIC24_ERROR_TEXT_SIZE];
};

struct Context {
  std::string command;
  std::vector<std::string> operands;
  bool json = false;
  bool no_wait = false;
  bool stats = false;
  bool skip_loader_check = false;
  bool start = false;
  bool no_flash = false;
  bool raw = false;
  unsigned voltage = 0;    // grid settings of the meter; 0: the library's default
  unsigned frequency = 0;
  unsigned ticks = 1;      // meter ticks (5 s each) before the values are read
};

__attribute__((format(printf, 1, 2))) inline int usage_error(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "%s: %s (see %s --help)\n", tool->program, text, tool->program);
  return kExitFailure;
}

// Exit status of an operation's result; failures print the library's text.
inline int outcome(const Context &c, pic24_status status) {
  if (status == PIC24_OK) return 0;
  if (status == PIC24_ERR_BUSY) {
    fprintf(stderr, "%s: %s: device busy (%s)\n", tool->program, c.command.c_str(), tool->busy_text);
    return kExitBusy;
  }
  const ErrorText error;
  fprintf(stderr, "%s: %s: %s\n", tool->program, c.command.c_str(), error.text);
  access_hint::print(tool->program, error.text);
  return kExitFailure;
}

// The blocking form, or with --no-wait the try-form.
template <typename Fn, typename... Args>
pic24_status pair(const Context &c, Fn wait, Fn attempt, Args... args) {
  return (c.no_wait ? attempt : wait)(args...);
}

// ---- Output: one value as text, or a JSON object -----------------------------

inline std::string json_string(const std::string &text) {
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
inline void print(const Context &c, const std::string &text, const std::vector<Field> &fields) {
  if (!c.json) {
    printf("%s\n", text.c_str());
    return;
  }
  std::string out = "{";
  for (const Field &f : fields) out += (out.size() > 1 ? ", " : "") + json_string(f.key) + ": " + f.value;
  printf("%s}\n", out.c_str());
}

inline std::string number(long long value) { return std::to_string(value); }

inline std::string decimal(double value, int digits = 3) {
  char text[48];
  snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

inline std::string version_string(uint32_t word) {
  return number(word >> 16) + "." + number(word >> 8 & 0xFF) + "." + number(word & 0xFF);
}

inline const char *mode_name(long mode) { return mode == 1 ? "loader" : mode == 2 ? "program" : "unknown"; }

// ---- Queries that both device libraries have ------------------------------------
// Each reads one value with the blocking or try form and prints it.

template <typename T>
int show_mode(const Context &c, pic24_status (*wait)(T *), pic24_status (*attempt)(T *)) {
  T mode{};
  if (pic24_status s = pair(c, wait, attempt, &mode); s != PIC24_OK) return outcome(c, s);
  print(c, mode_name(mode), {{"mode", json_string(mode_name(mode))}, {"value", number(mode)}});
  return 0;
}

inline int show_version(const Context &c, pic24_status (*wait)(uint32_t *), pic24_status (*attempt)(uint32_t *)) {
  uint32_t word = 0;
  if (pic24_status s = pair(c, wait, attempt, &word); s != PIC24_OK) return outcome(c, s);
  print(c, version_string(word), {{"version", json_string(version_string(word))}, {"word", number(word)}});
  return 0;
}

// An integer shown as itself, and in JSON under key.
template <typename T>
int show_number(const Context &c, const char *key, pic24_status (*wait)(T *), pic24_status (*attempt)(T *)) {
  T value{};
  if (pic24_status s = pair(c, wait, attempt, &value); s != PIC24_OK) return outcome(c, s);
  print(c, number(value), {{key, number(value)}});
  return 0;
}

// ---- Parsing ---------------------------------------------------------------------

// The digits of a number in decimal, or in hex after "0x" or "0X"; a leading
// zero is not octal. Nothing else: no sign, no white space, no trailing text.
inline bool parse_magnitude(const char *text, unsigned long long *value) {
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, text += 2;
  if (!isxdigit(static_cast<unsigned char>(text[0]))) return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, base);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// A number in decimal or 0x hex, at most max.
inline bool parse_number(const std::string &text, unsigned long max, unsigned long *value) {
  unsigned long long v = 0;
  if (!parse_magnitude(text.c_str(), &v) || v > max) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

template <typename T>
bool parse_field(const std::string &text, unsigned long max, T *out) {
  unsigned long v = 0;
  if (!parse_number(text, max, &v)) return false;
  *out = static_cast<T>(v);
  return true;
}

// A signed number (decimal or 0x hex, after an optional sign) of 32 bits.
inline bool parse_int(const std::string &text, int *value) {
  const bool negative = !text.empty() && text[0] == '-';
  const bool sign = negative || (!text.empty() && text[0] == '+');
  unsigned long long v = 0;
  if (!parse_magnitude(text.c_str() + (sign ? 1 : 0), &v)) return false;
  const long long limit = negative ? -static_cast<long long>(INT32_MIN) : INT32_MAX;
  if (v > static_cast<unsigned long long>(limit)) return false;
  *value = static_cast<int>(negative ? -static_cast<long long>(v) : static_cast<long long>(v));
  return true;
}

// "C0,C1,C2": three component bytes.
template <typename Color>
bool parse_color(const std::string &text, Color *color) {
  const size_t a = text.find(','), b = a == std::string::npos ? a : text.find(',', a + 1);
  if (b == std::string::npos) return false;
  return parse_field(text.substr(0, a), 255, &color->c0) && parse_field(text.substr(a + 1, b - a - 1), 255, &color->c1) &&
         parse_field(text.substr(b + 1), 255, &color->c2);
}

// "FIRST:REST" split at the first colon.
inline bool split_step(const std::string &text, std::string *first, std::string *rest) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  *first = text.substr(0, colon);
  *rest = text.substr(colon + 1);
  return true;
}

constexpr size_t kMaxSteps = 128;

// "leds SET color|sequence|pattern ...": the LED record from the operands,
// set with the library's pair.
template <typename SetLeds>
int set_leds(const Context &c, SetLeds wait, SetLeds attempt) {
  const auto &o = c.operands;
  int set = 0;
  if (o.size() < 2 || !parse_field(o[0], 255, &set)) return usage_error("leds: expected SET color|sequence|pattern ARGUMENTS");
  const std::string &mode = o[1];
  if (mode == "color") {
    led_color color{};
    if (o.size() != 3 || !parse_color(o[2], &color)) return usage_error("leds color: expected C0,C1,C2 (0 to 255 each)");
    return outcome(c, pair(c, wait, attempt, set, PIC24_LED_COLOR, static_cast<const void *>(&color)));
  }
  if (mode == "sequence") {
    led_sequence sequence{};
    uint16_t durations[kMaxSteps];
    led_color colors[kMaxSteps];
    if (o.size() < 6 || o.size() - 5 > kMaxSteps || !parse_field(o[2], 0xFFFF, &sequence.param_word) ||
        !parse_field(o[3], 255, &sequence.param_byte) || !parse_field(o[4], 255, &sequence.sync_led))
      return usage_error("leds sequence: expected WORD BYTE SYNC and 1 to 128 steps DURATION:C0,C1,C2");
    for (size_t i = 5; i < o.size(); ++i) {
      std::string duration, color;
      if (!split_step(o[i], &duration, &color) || !parse_field(duration, 0xFFFF, &durations[i - 5]) ||
          !parse_color(color, &colors[i - 5]))
        return usage_error("leds sequence: step '%s' is not DURATION:C0,C1,C2", o[i].c_str());
    }
    sequence.count = static_cast<uint8_t>(o.size() - 5);
    sequence.durations = durations;
    sequence.colors = colors;
    return outcome(c, pair(c, wait, attempt, set, PIC24_LED_SEQUENCE,
                           static_cast<const void *>(&sequence)));
  }
  if (mode == "pattern") {
    led_pattern pattern{};
    if (o.size() != 8 || !parse_field(o[2], 0xFFFF, &pattern.param_word) || !parse_field(o[3], 255, &pattern.param_byte) ||
        !parse_field(o[4], 0xFFFF, &pattern.param_word2) || !parse_color(o[5], &pattern.color_a) ||
        !parse_color(o[6], &pattern.color_b) || !parse_field(o[7], 255, &pattern.sync_led))
      return usage_error("leds pattern: expected WORD BYTE WORD2 C0,C1,C2 C0,C1,C2 SYNC");
    return outcome(c, pair(c, wait, attempt, set, PIC24_LED_TWO_COLOR,
                           static_cast<const void *>(&pattern)));
  }
  return usage_error("leds: mode '%s' is none of color, sequence, pattern", mode.c_str());
}

// ---- Subcommand tables ---------------------------------------------------------------

enum Flags : unsigned {
  kQuery = 1,        // prints a result; --json applies
  kNoOpen = 2,       // opens the device itself
  kOperands = 4,     // takes up to `operands` operands (checked by the subcommand)
  kFlashOptions = 8, // --skip-loader-check, --start
  kNoFlash = 16,     // --no-flash
  kGrid = 32,        // --voltage, --frequency
  kTicks = 64,       // --ticks
  kRaw = 128,        // --raw
};

struct Command {
  const char *name;   // one word, or a group's word and one more ("rtc get")
  unsigned operands;  // exact operand count unless kOperands
  unsigned flags;
  int (*run)(const Context &);
  const char *usage;
  const char *help;
};

inline void usage(FILE *to, const std::vector<Command> &commands) {
  fprintf(to,
          "Usage: %s [--json] [--no-wait] [--stats] COMMAND [ARGUMENTS]\n"
          "       %s COMMAND --help\n"
          "       %s --version\n"
          "Commands:\n",
          tool->program, tool->program, tool->program);
  for (const Command &c : commands) fprintf(to, "  %s\n", c.usage);
  fprintf(to,
          "Options:\n"
          "  --json      queries print one JSON object\n"
          "  --no-wait   exit with status %d at once when %s\n"
          "  --stats     print the link counters to standard error afterwards\n",
          kExitBusy, "the device is busy");
}

inline bool is_group(const std::vector<Command> &commands, const std::string &word) {
  for (const Command &c : commands)
    if (strncmp(c.name, (word + " ").c_str(), word.size() + 1) == 0) return true;
  return false;
}

// Parses the command line, opens the device, runs the subcommand, closes.
inline int run(int argc, char **argv, const Tool &description, const std::vector<Command> &commands) {
  tool = &description;
  Context c;
  std::vector<std::pair<std::string, unsigned>> given;  // options that belong to some commands only
  std::vector<std::string> words;
  bool help = false;
  bool operands_only = false;  // after "--"
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (operands_only) words.push_back(a);
    else if (a == "--") operands_only = true;
    else if (a == "--help" || a == "-h") help = true;
    else if (a == "--version") {
      printf("%s %s\n", tool->program, tool->version);
      return 0;
    }
    else if (a == "--json") c.json = true;
    else if (a == "--no-wait") c.no_wait = true;
    else if (a == "--stats") c.stats = true;
    else if (a == "--skip-loader-check") c.skip_loader_check = true, given.push_back({a, kFlashOptions});
    else if (a == "--start") c.start = true, given.push_back({a, kFlashOptions});
    else if (a == "--no-flash") c.no_flash = true, given.push_back({a, kNoFlash});
    else if (a == "--raw") c.raw = true, given.push_back({a, kRaw});
    else if (a == "--voltage" || a == "--frequency" || a == "--ticks") {
      unsigned *target = a == "--voltage" ? &c.voltage : a == "--frequency" ? &c.frequency : &c.ticks;
      unsigned long value = 0;
      if (i + 1 >= argc || !parse_number(argv[i + 1], 100000, &value) || value == 0)
        return usage_error("%s takes a positive number", a.c_str());
      *target = static_cast<unsigned>(value);
      given.push_back({a, a == "--ticks" ? kTicks : kGrid});
      ++i;
    }
    else if (a.size() > 1 && a[0] == '-' && !isdigit(static_cast<unsigned char>(a[1])))  // -1 is a number
      return usage_error("unknown option '%s'", a.c_str());
    else words.push_back(a);
  }
  if (words.empty()) {
    usage(help ? stdout : stderr, commands);
    return help ? 0 : kExitFailure;
  }
  const Command *command = nullptr;
  size_t name_words = 1;
  const bool group = is_group(commands, words[0]);  // commands of two words: "rtc get"
  for (const Command &entry : commands) {
    if (group && words.size() > 1 && entry.name == words[0] + " " + words[1]) command = &entry, name_words = 2;
    if (!group && entry.name == words[0]) command = &entry;
  }
  if (!command && group && (help || words.size() == 1)) {
    FILE *to = help ? stdout : stderr;
    fprintf(to, "Usage:\n");
    for (const Command &entry : commands)
      if (strncmp(entry.name, (words[0] + " ").c_str(), words[0].size() + 1) == 0)
        fprintf(to, "  %s %s\n", tool->program, entry.usage);
    return help ? 0 : kExitFailure;
  }
  if (!command) return usage_error("unknown command '%s'", (group ? words[0] + " " + words[1] : words[0]).c_str());
  if (help) {
    printf("Usage: %s %s\n%s", tool->program, command->usage, command->help);
    return 0;
  }
  c.command = command->name;
  c.operands.assign(words.begin() + static_cast<long>(name_words), words.end());
  const bool operands_ok =
      command->flags & kOperands ? c.operands.size() <= command->operands : c.operands.size() == command->operands;
  if (!operands_ok) return usage_error("usage: %s %s", tool->program, command->usage);
  for (const auto &[option, flag] : given)
    if (!(command->flags & flag)) return usage_error("%s does not belong to %s", option.c_str(), command->name);
  if (c.json && !(command->flags & kQuery)) return usage_error("%s prints no result for --json", command->name);

  if (!(command->flags & kNoOpen)) {
    if (pic24_status s = tool->open(); s != PIC24_OK) {
      // A failure may leave its text elsewhere only (the PIC24's board-variant
      // file writes to standard output): the status names it then.
      const ErrorText error;
      fprintf(stderr, "%s: open: %s\n", tool->program, *error.text ? error.text : pic24_status_name(s));
      access_hint::print(tool->program, error.text);
      return kExitFailure;
    }
  }
  const int status = command->run(c);
  if (c.stats) {
    char text[PIC24_STATISTICS_TEXT_SIZE];
    tool->statistics(text, sizeof text);
    fprintf(stderr, "%s\n", text);
  }
  tool->close();
  return status;
}

}  // namespace cli
