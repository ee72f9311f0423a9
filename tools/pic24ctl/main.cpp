// pic24ctl: every public operation of the PIC24 library from the shell, for
// bring-up and field service. One subcommand per operation; the library does
// the work, this program parses arguments and prints results.
#include <unistd.h>

#include <event2/event.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "pic24/pic24.h"

namespace {

using namespace cli;

// ---- Subcommands -------------------------------------------------------------

int run_mode(const Context &c) { return show_mode(c, pic24_get_run_mode, pic24_try_get_run_mode); }

// Both the waiting and the try_ form of each library call go to pair with the same arguments;
// which one runs is left to the cli helpers, and outcome turns the status into the exit status.
int run_start(const Context &c) {
  return outcome(c, pair(c, pic24_enter_program_mode, pic24_try_enter_program_mode));
}

int run_reset(const Context &c) { return outcome(c, pair(c, pic24_reset, pic24_try_reset)); }

int run_keep_alive(const Context &c) { return outcome(c, pair(c, pic24_keep_alive, pic24_try_keep_alive)); }

int run_version(const Context &c) { return show_version(c, pic24_get_version, pic24_try_get_version); }

// The firmware's variant byte is printed as a number under the JSON key variant_byte, in the same
// way as uptime and reset-info below.
int run_variant_byte(const Context &c) {
  return show_number(c, "variant_byte", pic24_get_variant_byte, pic24_try_get_variant_byte);
}

int run_uptime(const Context &c) {
  return show_number(c, "uptime_ms", pic24_get_uptime, pic24_try_get_uptime);
}

int run_reset_info(const Context &c) {
  return show_number(c, "reset_info", pic24_get_reset_info, pic24_try_get_reset_info);
}

// The tm is zeroed first, so that strftime never reads fields the library call leaves unset.
int run_rtc_get(const Context &c) {
  struct tm t{};
  if (pic24_status s = pair(c, pic24_get_rtc_date_time, pic24_try_get_rtc_date_time, &t); s != PIC24_OK)
    return outcome(c, s);
  char text[32];
  // The output always has 19 characters, so the 32-byte buffer leaves room to spare; tm_wday is
  // printed beside it as it came from the device.
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  print(c, text, {{"date_time", json_string(text)}, {"weekday", number(t.tm_wday)}});
  return 0;
}

// "YYYY-MM-DD HH:MM:SS" (one operand or two, or with a T between them); the
// weekday is computed from the date.
bool parse_date_time(const std::vector<std::string> &operands, struct tm *t) {
  std::string text;
  // One operand "DATE TIME" and two operands DATE and TIME give the same text, because the
  // operands are joined with a single space.
  for (const std::string &o : operands) text += (text.empty() ? "" : " ") + o;
  // The format contains no letters, so turning every T into a space is enough to accept the
  // DATETTIME form.
  for (char &ch : text)
    if (ch == 'T') ch = ' ';
  *t = tm{};
  const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", t);
  // Any text after the seconds makes the operands invalid, not merely ignored.
  if (!end || *end != '\0') return false;
  // A copy is passed because timegm normalises its argument, and t must keep the values exactly as
  // they were parsed.
  struct tm check = *t;
  const time_t seconds = timegm(&check);
  struct tm normal{};
  // A day past the end of its month is refused: day 30 of month 02 normalises to day 2 of month
  // 03, so tm_mday or tm_mon no longer matches.
  if (!gmtime_r(&seconds, &normal) || normal.tm_mday != t->tm_mday || normal.tm_mon != t->tm_mon) return false;
  // The device gets the weekday of the parsed date as gmtime_r computes it, not one the user
  // typed.
  t->tm_wday = normal.tm_wday;
  return true;
}

int run_rtc_set(const Context &c) {
  struct tm t{};
  // One or two operands only; more than two would also be joined and then fail in strptime, but
  // they are turned away here with a clearer message.
  if (c.operands.empty() || c.operands.size() > 2 || !parse_date_time(c.operands, &t))
    return usage_error("rtc set: expected a date and time as YYYY-MM-DD HH:MM:SS");
  return outcome(c, pair(c, pic24_set_rtc_date_time, pic24_try_set_rtc_date_time, static_cast<const struct tm *>(&t)));
}

int run_rtc_set_system(const Context &c) {
  // The date and time are passed as a null pointer; the entry's help text says the RTC is then set
  // from the system clock as UTC.
  return outcome(c, pair(c, pic24_set_rtc_date_time, pic24_try_set_rtc_date_time,
                         static_cast<const struct tm *>(nullptr)));
}

struct ClockSource {
  const char *name;
  unsigned value;
};
// Operand names are compared exactly, so lower-case sosc or lprc is refused.
constexpr ClockSource kClockSources[] = {{"SOSC", PIC24_RTC_SOSC}, {"LPRC", PIC24_RTC_LPRC}};

int run_rtc_source(const Context &c) {
  if (c.operands.empty()) {
    int source = 0;
    if (pic24_status s = pair(c, pic24_get_rtc_clock_source, pic24_try_get_rtc_clock_source, &source); s != PIC24_OK)
      return outcome(c, s);
    // Only the LPRC value is shown as LPRC; every other value read from the device is shown as
    // SOSC, while the raw number still appears under the JSON key value.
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
  // Progress goes to standard error, and only when that is a terminal, so that scripted runs get
  // nothing but the outcome.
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
  // This command opens the device itself (kNoOpen); it passes 0 when --no-flash is given, and a
  // failed open returns before anything is printed.
  if (pic24_status s = pic24_open_supervised(c.no_flash ? 0 : 1); s != PIC24_OK) return outcome(c, s);
  const char *text = pic24_version_text();
  print(c, text, {{"version_text", json_string(text)}});
  return 0;
}

int run_stats(const Context &c) {
  char text[PIC24_STATISTICS_TEXT_SIZE];
  // sizeof text tells the call how much room the fixed buffer offers.
  pic24_statistics_text_r(text, sizeof text);
  print(c, text, {{"statistics", json_string(text)}});
  return 0;
}

// ---- LEDs, buzzer, UART, other commands ----------------------------------------

int run_leds(const Context &c) { return set_leds(c, pic24_set_leds, pic24_try_set_leds); }

int run_led_level(const Context &c) {
  int mask = 0;
  unsigned level = 0;
  // MASK must parse to 255 or less; LEVEL is parsed only against the full 32-bit range, and the 0
  // to 100 of the help text is left to the library or the device.
  if (!parse_field(c.operands[0], 255, &mask) || !parse_field(c.operands[1], 0xFFFFFFFFul, &level))
    return usage_error("led-level: expected MASK LEVEL");
  return outcome(c, pair(c, pic24_set_led_level, pic24_try_set_led_level, mask, level));
}

int run_buzzer(const Context &c) {
  const auto &o = c.operands;
  // With no operands the library gets a null sequence, which is the empty sequence of the help
  // text.
  if (o.empty())
    return outcome(c, pair(c, pic24_set_buzzer, pic24_try_set_buzzer, static_cast<const buzzer_sequence *>(nullptr)));
  buzzer_sequence sequence{};
  // Here each duration is a byte, so a step such as 300:1 is refused by parse_field.
  uint8_t durations[kMaxSteps];
  uint32_t kinds[kMaxSteps];
  // The step count is checked before any step is parsed, so the loop writes at most kMaxSteps
  // entries into durations and kinds.
  if (o.size() - 1 > kMaxSteps || !parse_field(o[0], 255, &sequence.param_byte))
    return usage_error("buzzer: expected BYTE and 0 to 128 steps DURATION:KIND");
  for (size_t i = 1; i < o.size(); ++i) {
    std::string duration, kind;
    if (!split_step(o[i], &duration, &kind) || !parse_field(duration, 255, &durations[i - 1]) ||
        !parse_field(kind, 0xFFFFFFFFul, &kinds[i - 1]))
      return usage_error("buzzer: step '%s' is not DURATION:KIND", o[i].c_str());
  }
  // The count fits in a uint8_t because it cannot exceed kMaxSteps. For example, 'buzzer 5 10:1
  // 20:2' gives param_byte 5, durations 10 and 20, kinds 1 and 2, and count 2.
  sequence.count = static_cast<uint8_t>(o.size() - 1);
  sequence.durations = durations;
  sequence.step_kinds = kinds;
  return outcome(c, pair(c, pic24_set_buzzer, pic24_try_set_buzzer, static_cast<const buzzer_sequence *>(&sequence)));
}

// For example, 1500 bytes go out as chunks of 644, 644 and 212.
constexpr unsigned kUartChunk = 644;       // most bytes one transmit takes
// The first attempt does not wait, so 1000 attempts span 999 sleeps of 10 ms; a chunk still busy
// after the last attempt is reported through outcome.
constexpr int kUartBusyRetries = 1000;     // 10 ms apart: 10 s for the device to send a chunk

// Sends the arguments joined by spaces, or standard input, in chunks; while
// the device still sends the previous chunk it is asked again.
int run_uart_send(const Context &c) {
  std::string data;
  // When arguments are given they are joined with single spaces and standard input is never read.
  for (const std::string &o : c.operands) data += (data.empty() ? "" : " ") + o;
  if (c.operands.empty()) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    if (n < 0) {
      fprintf(stderr, "%s: %s: standard input: %s\n", tool->program, c.command.c_str(), strerror(errno));
      return kExitFailure;
    }
  }
  for (size_t at = 0; at < data.size();) {
    // Each chunk is at most kUartChunk bytes and never runs past the end of data.
    const unsigned length = static_cast<unsigned>(std::min<size_t>(kUartChunk, data.size() - at));
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data() + at);
    pic24_status status = PIC24_ERR_UART_BUSY;
    for (int attempt = 0; status == PIC24_ERR_UART_BUSY && attempt < kUartBusyRetries; ++attempt) {
      if (attempt > 0) usleep(10000);
      status = pair(c, pic24_uart_write, pic24_try_uart_write, bytes, length);
    }
    if (status != PIC24_OK) return outcome(c, status);
    // The send moves on only after a chunk returns PIC24_OK; any other status ends the command,
    // and later chunks are never sent.
    at += length;
  }
  return 0;
}

// Writes the bytes of one receive to standard output (unbuffered, so nothing
// is left to a later flush) before the device is told it may drop them; 0
// when they are out, else 1 with the error number kept in context.
int write_out(const uint8_t *data, uint32_t length, void *context) {
  for (uint32_t at = 0; at < length;) {
    const ssize_t n = write(STDOUT_FILENO, data + at, length - at);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO, so that the caller always sees a nonzero error
    // number.
    if (n <= 0) {
      *static_cast<int *>(context) = n < 0 ? errno : EIO;
      return 1;
    }
    at += static_cast<uint32_t>(n);
  }
  return 0;
}

// Writes what the device received on its serial port to standard output,
// until a receive delivers nothing. Bytes that could not be written stay with
// the device, and the failure ends the command.
int run_uart_receive(const Context &c) {
  // This is the most bytes one receive may hand to write_out.
  constexpr uint32_t kCapacity = 65535;
  for (;;) {
    uint32_t length = 0;
    int write_error = 0;
    const pic24_status s = pair(c, pic24_uart_receive, pic24_try_uart_receive, kCapacity,
                                pic24_uart_sink{write_out}, static_cast<void *>(&write_error), &length);
    // A failed write is checked before the library status, so that a failing standard output is
    // named as such even when the receive also failed.
    if (write_error != 0) {
      fprintf(stderr, "%s: %s: standard output: %s\n", tool->program, c.command.c_str(), strerror(write_error));
      return kExitFailure;
    }
    if (s != PIC24_OK) return outcome(c, s);
    // A receive that delivers 0 bytes is the only normal end of the loop.
    if (length == 0) return 0;
  }
}

// The simple firmware commands.
bool parse_argument(const Context &c, size_t index, int *value) { return parse_int(c.operands[index], value); }

int run_word(const Context &c) {
  int32_t value = 0;
  // Both word commands use this function; any name other than word-0a reads word 0B.
  const bool a = c.command == "word-0a";
  const pic24_status s = a ? pair(c, pic24_get_word_0a, pic24_try_get_word_0a, &value)
                           : pair(c, pic24_get_word_0b, pic24_try_get_word_0b, &value);
  if (s != PIC24_OK) return outcome(c, s);
  print(c, number(value), {{"value", number(value)}});
  return 0;
}

int run_flag_12(const Context &c) {
  int a = 0;
  if (!parse_argument(c, 0, &a)) return usage_error("flag-12: expected a number");
  uint8_t flag = 0;
  // The flag for A is read into a byte and printed both as a number and as the JSON field flag.
  if (pic24_status s = pair(c, pic24_query_flag_12, pic24_try_query_flag_12, a, &flag); s != PIC24_OK)
    return outcome(c, s);
  print(c, number(flag), {{"flag", number(flag)}});
  return 0;
}

int run_pair_13(const Context &c) {
  int a = 0, b = 0;
  // Both numbers must parse before anything is sent to the device.
  if (!parse_argument(c, 0, &a) || !parse_argument(c, 1, &b)) return usage_error("pair-13: expected two numbers");
  return outcome(c, pair(c, pic24_set_pair_13, pic24_try_set_pair_13, a, b));
}

int run_byte(const Context &c) {
  int a = 0;
  if (!parse_argument(c, 0, &a)) return usage_error("%s: expected a number", c.command.c_str());
  // The command name picks the call: only byte-14 sends 0x14, and any other name sends 0x15.
  return outcome(c, c.command == "byte-14" ? pair(c, pic24_set_byte_14, pic24_try_set_byte_14, a)
                                           : pair(c, pic24_set_byte_15, pic24_try_set_byte_15, a));
}

int run_command(const Context &c) {
  // As in run_byte, the command name picks the call, and only command-16 selects 0x16.
  return outcome(c, c.command == "command-16" ? pair(c, pic24_command_16, pic24_try_command_16)
                                              : pair(c, pic24_command_17, pic24_try_command_17));
}

int run_percent(const Context &c) {
  unsigned value = 0;
  // VALUE is checked only against the 32-bit range; its 0 to 100 of the help text is not checked
  // here.
  if (!parse_field(c.operands[0], 0xFFFFFFFFul, &value)) return usage_error("%s: expected a number", c.command.c_str());
  return outcome(c, c.command == "percent-22" ? pair(c, pic24_set_percent_22, pic24_try_set_percent_22, value)
                                              : pair(c, pic24_set_percent_23, pic24_try_set_percent_23, value));
}

// ---- Metering ------------------------------------------------------------------

// The event loop the meter's timer runs on, for this process's lifetime.
struct EventLoop {
  // base is null when event_base_new fails, so callers test it before they use the loop.
  event_base *base = event_base_new();
  ~EventLoop() {
    // Metering is stopped before the base is freed, because the meter's timer was set up on this
    // base; doing it here also covers every early return of run_meter_ticks.
    pic24_stop_metering();
    if (base) event_base_free(base);
  }
};

// These counters are atomic because on_meter_update runs in the meter's worker while the main
// thread polls them.
std::atomic<unsigned> meter_updates{0};
std::atomic<unsigned> meter_failures{0};
void on_meter_update(int failed) {
  if (failed) ++meter_failures;
  ++meter_updates;
}

// Applies --voltage and --frequency: the meter takes them with its timer,
// which is freed again at once (the settings stay).
pic24_status apply_grid_settings(const Context &c, EventLoop &loop) {
  // With neither option given the meter is not touched, and the library's own settings stay in
  // force.
  if (c.voltage == 0 && c.frequency == 0) return PIC24_OK;
  // No callback is passed, because only the settings are wanted; the timer this call sets up is
  // stopped again at once.
  const pic24_status status = pic24_set_grid_frequency(loop.base, 0, c.voltage, c.frequency, nullptr, nullptr);
  pic24_stop_metering();
  return status;
}

// Runs the meter for c.ticks ticks of its timer; each tick's worker measures
// and integrates, then reports through on_meter_update.
pic24_status run_meter_ticks(const Context &c, EventLoop &loop) {
  // The counters are reset, so that each tick's update can be recognised by meter_updates rising
  // above the tick's index.
  meter_updates = 0;
  meter_failures = 0;
  if (pic24_status s = pic24_set_grid_frequency(loop.base, 0, c.voltage, c.frequency, on_meter_update, nullptr);
      s != PIC24_OK)
    return s;
  // Each tick is 5 s, so --ticks 3 prints 15 s.
  if (isatty(STDERR_FILENO)) fprintf(stderr, "Metering for %u s ...\n", c.ticks * 5);
  for (unsigned tick = 0; tick < c.ticks; ++tick) {
    // EVLOOP_ONCE blocks until the timer fires and runs its callback once, so each pass of the
    // loop is one tick.
    if (event_base_loop(loop.base, EVLOOP_ONCE) != 0) return PIC24_ERR_EVENT;
    // The worker of this tick: at most 30 s.
    for (int waited = 0; meter_updates.load() <= tick && waited < 3000; ++waited) usleep(10000);
    // For example, with 2 ticks the loop waits for the first update after the first run of the
    // event loop, then for the second; an update missing after 3000 waits of 10 ms is reported as
    // a timer failure.
    if (meter_updates.load() <= tick) return PIC24_ERR_TIMER;
  }
  pic24_stop_metering();
  // If any worker reported a failure, the run is marked with PIC24_ERR_MUTEX, which meter_failure
  // words as a lock failure.
  return meter_failures.load() == 0 ? PIC24_OK : PIC24_ERR_MUTEX;
}

int meter_failure(const Context &c, pic24_status status) {
  // These three statuses carry the meanings run_meter_ticks gives them, so they get their own
  // messages here; every other status goes to outcome.
  if (status == PIC24_ERR_EVENT || status == PIC24_ERR_TIMER || status == PIC24_ERR_MUTEX) {
    const char *what = status == PIC24_ERR_EVENT   ? "the event loop failed"
                       : status == PIC24_ERR_TIMER ? "no meter update within 30 s"
                                                   : "a meter worker could not take the meter's lock";
    fprintf(stderr, "%s: %s: %s\n", tool->program, c.command.c_str(), what);
    return kExitFailure;
  }
  return outcome(c, status);
}

// Three phases and their total, as "L1: 1.000 A" lines or one JSON object.
void print_phases(const Context &c, const double (&values)[3], double total, const char *unit, int digits = 3) {
  std::string text;
  std::vector<Field> fields;
  const char *names[] = {"L1", "L2", "L3"};
  for (int k = 0; k < 3; ++k) {
    // For example, 1.5 A on L1 gives the line "L1: 1.500 A", and the same decimal text becomes the
    // JSON field L1.
    text += std::string(names[k]) + ": " + decimal(values[k], digits) + " " + unit + "\n";
    fields.push_back({names[k], decimal(values[k], digits)});
  }
  text += "total: " + decimal(total, digits) + " " + unit;
  fields.push_back({"total", decimal(total, digits)});
  // The unit is a JSON string, while the values stay unquoted numbers.
  fields.push_back({"unit", json_string(unit)});
  print(c, text, fields);
}

using PhaseGetter = pic24_status (*)(double *);
using TotalGetter = pic24_status (*)(double *);

// Each entry pairs the phase getter and the total getter, each in its waiting and its try form,
// with the unit and the number of decimals used in print_phases.
struct MeterQuantity {
  const char *command;
  PhaseGetter wait, attempt;
  TotalGetter total_wait, total_attempt;
  const char *unit;
  int digits;
};
// Energies use 6 decimals, because a few ticks of 5 s yield only small kWh values.
constexpr MeterQuantity kMeterQuantities[] = {
    {"currents", pic24_get_currents, pic24_try_get_currents, pic24_get_total_current, pic24_try_get_total_current,
     "A", 3},
    {"powers", pic24_get_powers, pic24_try_get_powers, pic24_get_total_power, pic24_try_get_total_power, "W", 3},
    {"energies", pic24_get_energies, pic24_try_get_energies, pic24_get_total_energy, pic24_try_get_total_energy,
     "kWh", 6},
};

int run_meter_quantity(const Context &c) {
  const MeterQuantity *q = nullptr;
  // Every command whose entry runs run_meter_quantity (currents, powers and energies) has an entry
  // here, so q is set once this loop ends.
  for (const MeterQuantity &entry : kMeterQuantities)
    if (c.command == entry.command) q = &entry;
  EventLoop loop;
  if (!loop.base) return meter_failure(c, PIC24_ERR_EVENT);
  // The readings are taken only after all ticks have run, so they reflect the meter's state at the
  // end of that time.
  if (pic24_status s = run_meter_ticks(c, loop); s != PIC24_OK) return meter_failure(c, s);
  double values[3] = {}, total = 0;
  if (pic24_status s = pair(c, q->wait, q->attempt, values); s != PIC24_OK) return outcome(c, s);
  if (pic24_status s = pair(c, q->total_wait, q->total_attempt, &total); s != PIC24_OK) return outcome(c, s);
  print_phases(c, values, total, q->unit, q->digits);
  return 0;
}

int run_sampled_powers(const Context &c) {
  EventLoop loop;
  // Here the meter does not run ticks; only --voltage and --frequency are applied before the
  // sampled powers are read.
  if (pic24_status s = apply_grid_settings(c, loop); s != PIC24_OK) return outcome(c, s);
  double powers[3] = {};
  if (pic24_status s = pair(c, pic24_get_sampled_powers, pic24_try_get_sampled_powers, powers); s != PIC24_OK)
    return outcome(c, s);
  // The total is the sum of the three phases, computed here rather than read from the library.
  print_phases(c, powers, powers[0] + powers[1] + powers[2], "W");
  return 0;
}

int run_samples(const Context &c) {
  if (pic24_status s = pair(c, pic24_start_current_measurement, pic24_try_start_current_measurement); s != PIC24_OK)
    return outcome(c, s);
  // Both arrays exist, but only one of them is filled, the one that --raw selects.
  double amperes[PIC24_SAMPLE_SET_SIZE] = {};
  int32_t millivolts[PIC24_SAMPLE_SET_SIZE] = {};
  const pic24_status s = c.raw ? pair(c, pic24_get_raw_current_samples, pic24_try_get_raw_current_samples, millivolts)
                               : pair(c, pic24_get_current_samples, pic24_try_get_current_samples, amperes);
  if (s != PIC24_OK) return outcome(c, s);
  std::string text;
  std::vector<Field> fields;
  const char *names[] = {"L1", "L2", "L3"};
  for (int k = 0; k < 3; ++k) {
    std::string line, array;
    for (int i = 0; i < PIC24_SAMPLES_PER_PHASE; ++i) {
      // Samples are stored phase by phase: if PIC24_SAMPLES_PER_PHASE is 64, as the help text
      // says, the first sample of L2 is at index 64.
      const int at = k * PIC24_SAMPLES_PER_PHASE + i;
      const std::string value = c.raw ? number(millivolts[at]) : decimal(amperes[at]);
      line += " " + value;
      array += (i ? ", " : "") + value;
    }
    // Each phase is one line of text and one JSON array field named after the phase.
    text += std::string(k ? "\n" : "") + names[k] + ":" + line;
    fields.push_back({names[k], "[" + array + "]"});
  }
  fields.push_back({"unit", json_string(c.raw ? "mV" : "A")});
  print(c, text, fields);
  return 0;
}

int run_phase_state(const Context &c) {
  int32_t state = 0;
  if (pic24_status s = pair(c, pic24_get_phase_state, pic24_try_get_phase_state, &state); s != PIC24_OK)
    return outcome(c, s);
  const char *text = pic24_phase_state_text(state);
  // A null text from the library is shown as "unknown", while the numeric state is still printed.
  const std::string shown = text ? text : "unknown";
  print(c, number(state) + " " + shown, {{"phase_state", number(state)}, {"text", json_string(shown)}});
  return 0;
}

// Several entries share one function, which tells them apart by c.command (word, byte, command,
// percent, and the meter quantities), so those names must match the string compares in those
// functions.
const std::vector<Command> kCommands = {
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
    {"leds", 200, kOperands, run_leds, "leds SET color|sequence|pattern ARGUMENTS",
     "Sets LED set SET (1, 2 or 4; QRV boards have only set 1):\n"
     "  leds SET color C0,C1,C2\n"
     "      a steady colour of three component bytes;\n"
     "  leds SET sequence WORD BYTE SYNC DURATION:C0,C1,C2...\n"
     "      a blinking sequence of 1 to 128 steps, each a duration and a colour,\n"
     "      with the firmware's parameter word and byte and the synchronization LED;\n"
     "  leds SET pattern WORD BYTE WORD2 C0,C1,C2 C0,C1,C2 SYNC\n"
     "      a two-colour pattern.\n"
     "Numbers are decimal or 0x hexadecimal.\n"},
    {"led-level", 2, 0, run_led_level, "led-level MASK LEVEL",
     "Sets the level (0 to 100) of the LED sets in MASK (1, 2 and 4 summed).\n"},
    {"buzzer", 129, kOperands, run_buzzer, "buzzer [BYTE [DURATION:KIND]...]",
     "Plays a buzzer sequence of 0 to 128 steps, each a duration (1 to 255) and a\n"
     "kind (0 to 3), followed by the parameter BYTE; without arguments the empty\n"
     "sequence. QRV boards only.\n"},
    {"uart send", 100000, kOperands, run_uart_send, "uart send [TEXT]...",
     "Sends the arguments, joined by spaces, or else standard input, on the\n"
     "PIC24's serial port, in pieces of up to 644 bytes; while the device still\n"
     "sends a piece the next one is offered again every 10 ms, for up to 10 s.\n"
     "Not on QRV boards.\n"},
    {"uart receive", 0, 0, run_uart_receive, "uart receive",
     "Writes the bytes the PIC24 received on its serial port to standard output,\n"
     "until the device has no more. Each piece is written and flushed before the\n"
     "device drops it: when standard output fails, the piece stays with the\n"
     "device and the command exits with status 1. Not on QRV boards.\n"},
    {"word-0a", 0, kQuery, run_word, "word-0a", "Shows the word of firmware command 0x0A. Not on QRV boards.\n"},
    {"word-0b", 0, kQuery, run_word, "word-0b", "Shows the word of firmware command 0x0B. Not on QRV boards.\n"},
    {"flag-12", 1, kQuery, run_flag_12, "flag-12 A", "Shows the flag (0 or 1) of firmware command 0x12 for A.\n"},
    {"pair-13", 2, 0, run_pair_13, "pair-13 A B", "Sends firmware command 0x13 with A and B (their low 8 bits).\n"},
    {"byte-14", 1, 0, run_byte, "byte-14 A", "Sends firmware command 0x14 with A (its low 8 bits).\n"},
    {"byte-15", 1, 0, run_byte, "byte-15 A", "Sends firmware command 0x15 with A (its low 8 bits).\n"},
    {"command-16", 0, 0, run_command, "command-16", "Sends firmware command 0x16. Not on QRV boards.\n"},
    {"command-17", 0, 0, run_command, "command-17", "Sends firmware command 0x17. Not on QRV boards.\n"},
    {"percent-22", 1, 0, run_percent, "percent-22 VALUE",
     "Sends firmware command 0x22 with VALUE (0 to 100). QRV boards only.\n"},
    {"percent-23", 1, 0, run_percent, "percent-23 VALUE",
     "Sends firmware command 0x23 with VALUE (0 to 100). QRV boards only.\n"},
    {"currents", 0, kQuery | kGrid | kTicks, run_meter_quantity, "currents [--ticks N] [--voltage V] [--frequency F]",
     "Runs the energy meter for N ticks of 5 s (default 1), then shows the RMS\n"
     "currents of L1, L2, L3 and their sum in amperes.\n"},
    {"powers", 0, kQuery | kGrid | kTicks, run_meter_quantity, "powers [--ticks N] [--voltage V] [--frequency F]",
     "Runs the energy meter for N ticks of 5 s (default 1), then shows the powers\n"
     "of L1, L2, L3 and their sum in watts at the grid voltage (default 230 V).\n"},
    {"energies", 0, kQuery | kGrid | kTicks, run_meter_quantity, "energies [--ticks N] [--voltage V] [--frequency F]",
     "Runs the energy meter for N ticks of 5 s (default 1), then shows the\n"
     "energies of L1, L2, L3 and their sum in kilowatt-hours over that time.\n"},
    {"sampled-powers", 0, kQuery | kGrid, run_sampled_powers, "sampled-powers [--voltage V] [--frequency F]",
     "Shows the powers of L1, L2, L3 and their sum in watts from one fresh burst\n"
     "of samples (RMS of one grid period, offset removed).\n"},
    {"samples", 0, kQuery | kRaw, run_samples, "samples [--raw]",
     "Starts one burst of 64 current samples per phase and shows it, in amperes\n"
     "or, with --raw, in millivolts.\n"},
    {"phase-state", 0, kQuery, run_phase_state, "phase-state",
     "Captures 30 ms of the mains detectors and shows the phase state: its code\n"
     "and text (presence of L1, L2, L3 and the rotation). The check assumes\n"
     "50 Hz mains: QRV boards, the only ones with the detectors, have no grid\n"
     "settings, so --frequency and --voltage are refused.\n"},
    {"stats", 0, kQuery, run_stats, "stats",
     "Shows the link counters of this process (see also --stats).\n"},
};

}  // namespace

// Unlike kx_pic24ctl, the in-use text here names other processes as well as other threads; the
// library's open, close, last-error and statistics calls follow it.
const Tool kTool = {"pic24ctl",           PIC24_PROJECT_VERSION, "another thread or process is using it",
                    pic24_open,           pic24_close,           pic24_last_error_r,
                    pic24_statistics_text_r};

// main hands the arguments, this tool description and the command table to cli::run.
int main(int argc, char **argv) { return cli::run(argc, argv, kTool, kCommands); }
