// kx_pic24ctl: every public operation of the KX_PIC24 library from the shell,
// for bring-up and field service. One subcommand per operation; the library
// does the work, this program parses arguments and prints results.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "kx_pic24/kx_pic24.h"

namespace {

using namespace cli;

// The run mode is read through show_mode, which gets both the waiting and the try form of the
// library call.
int run_mode(const Context &c) { return show_mode(c, kx_pic24_get_run_mode, kx_pic24_try_get_run_mode); }

int run_start(const Context &c) {
  // Both forms of each call go to pair with the same arguments, and its status goes to outcome.
  return outcome(c, pair(c, kx_pic24_enter_program_mode, kx_pic24_try_enter_program_mode));
}

int run_reset(const Context &c) { return outcome(c, pair(c, kx_pic24_reset, kx_pic24_try_reset)); }

int run_keep_alive(const Context &c) { return outcome(c, pair(c, kx_pic24_keep_alive, kx_pic24_try_keep_alive)); }

int run_version(const Context &c) { return show_version(c, kx_pic24_get_version, kx_pic24_try_get_version); }

int run_uptime(const Context &c) {
  return show_number(c, "uptime_ms", kx_pic24_get_uptime, kx_pic24_try_get_uptime);
}

int run_reset_info(const Context &c) {
  return show_number(c, "reset_info", kx_pic24_get_reset_info, kx_pic24_try_get_reset_info);
}

int run_flash(const Context &c) {
  const char *path = c.operands[0].c_str();
  // The library takes the flag as an int, so --skip-loader-check becomes 1 and its absence 0.
  const int skip = c.skip_loader_check ? 1 : 0;
  // --start picks the call that flashes and then starts the new program; both calls get the same
  // path and flag.
  return outcome(c, c.start ? pair(c, kx_pic24_flash_file_and_start, kx_pic24_try_flash_file_and_start, path, skip)
                            : pair(c, kx_pic24_flash_file, kx_pic24_try_flash_file, path, skip));
}

int run_supervised_open(const Context &c) {
  // This entry carries kNoOpen, and the function opens the device itself; it passes 0 when
  // --no-flash is given, and a failed open returns before anything is printed.
  if (pic24_status s = kx_pic24_open_supervised(c.no_flash ? 0 : 1); s != PIC24_OK) return outcome(c, s);
  const char *text = kx_pic24_version();
  // print gets both the plain version text and the JSON field version_text.
  print(c, text, {{"version_text", json_string(text)}});
  return 0;
}

int run_leds(const Context &c) { return set_leds(c, kx_pic24_set_leds, kx_pic24_try_set_leds); }

int run_led_level(const Context &c) {
  uint8_t mask = 0;
  unsigned level = 0;
  // MASK is parsed straight into a byte with a limit of 255, and LEVEL against the full 32-bit
  // range; both must parse or nothing is sent.
  if (!parse_field(c.operands[0], 255, &mask) || !parse_field(c.operands[1], 0xFFFFFFFFul, &level))
    return usage_error("led-level: expected MASK LEVEL");
  return outcome(c, pair(c, kx_pic24_set_led_level, kx_pic24_try_set_led_level, mask, level));
}

int run_buzzer(const Context &c) {
  const auto &o = c.operands;
  // With no operands the library gets a null sequence, which is the empty sequence of the help
  // text.
  if (o.empty())
    return outcome(c, pair(c, kx_pic24_set_buzzer, kx_pic24_try_set_buzzer,
                           static_cast<const kx_buzzer_sequence *>(nullptr)));
  // sequence only points at these stack arrays, which stay alive until the library call at the end
  // of this function has returned.
  kx_buzzer_sequence sequence{};
  uint16_t durations[kMaxSteps];
  uint32_t kinds[kMaxSteps];
  // The step count is checked before any step is parsed, so the loop writes at most kMaxSteps
  // entries. For example, 'buzzer 3 100:1 250:2' gives param_byte 3, durations 100 and 250, and
  // kinds 1 and 2.
  if (o.size() - 1 > kMaxSteps || !parse_field(o[0], 255, &sequence.param_byte))
    return usage_error("buzzer: expected BYTE and 0 to 128 steps MILLISECONDS:KIND");
  for (size_t i = 1; i < o.size(); ++i) {
    std::string duration, kind;
    // Durations here take up to 0xFFFF milliseconds, whereas the buzzer of pic24ctl takes byte
    // durations.
    if (!split_step(o[i], &duration, &kind) || !parse_field(duration, 0xFFFF, &durations[i - 1]) ||
        !parse_field(kind, 0xFFFFFFFFul, &kinds[i - 1]))
      return usage_error("buzzer: step '%s' is not MILLISECONDS:KIND", o[i].c_str());
  }
  // The count fits in a byte because it cannot exceed kMaxSteps.
  sequence.count = static_cast<uint8_t>(o.size() - 1);
  sequence.durations_ms = durations;
  sequence.step_kinds = kinds;
  return outcome(c, pair(c, kx_pic24_set_buzzer, kx_pic24_try_set_buzzer,
                         static_cast<const kx_buzzer_sequence *>(&sequence)));
}

int run_stats(const Context &c) {
  char text[PIC24_STATISTICS_TEXT_SIZE];
  // sizeof text tells the call how much room the fixed buffer offers.
  kx_pic24_statistics_r(text, sizeof text);
  print(c, text, {{"statistics", json_string(text)}});
  return 0;
}

// Each entry gives the name, an operand count (129 for buzzer, its BYTE plus 128 steps), option
// flags, the function, the usage line and the help text.
const std::vector<Command> kCommands = {
    {"mode", 0, kQuery, run_mode, "mode", "Shows the run mode: loader or program.\n"},
    {"start", 0, 0, run_start, "start",
     "Starts the application program (program mode). Fails when the device has\nno program or it did not start.\n"},
    {"reset", 0, 0, run_reset, "reset", "Resets the device into its firmware loader.\n"},
    {"keep-alive", 0, 0, run_keep_alive, "keep-alive", "Tells the running program that the host is alive.\n"},
    {"version", 0, kQuery, run_version, "version",
     "Shows the version of the code now running (loader or program), major.minor.patch.\n"},
    {"uptime", 0, kQuery, run_uptime, "uptime", "Shows the milliseconds since the device last restarted.\n"},
    {"reset-info", 0, kQuery, run_reset_info, "reset-info",
     "Shows the device's information about its last restart.\n"},
    {"flash", 1, kFlashOptions, run_flash, "flash FILE [--skip-loader-check] [--start]",
     "Checks the flash data FILE (before the device is touched), then flashes it;\n"
     "the device stays in its loader unless --start starts the new program.\n"
     "--skip-loader-check allows data at and above the loader's area (0xA000).\n"},
    {"supervised-open", 0, kQuery | kNoOpen | kNoFlash, run_supervised_open, "supervised-open [--no-flash]",
     "Opens the device as a service program does: reset, versions, the built-in\n"
     "firmware unless the device runs it (not with --no-flash), program start;\n"
     "shows the versions.\n"},
    {"leds", 200, kOperands, run_leds, "leds POSITION color|sequence|pattern ARGUMENTS",
     "Sets the LED at POSITION (1, 2, 4 or 8):\n"
     "  leds POSITION color C0,C1,C2\n"
     "      a steady colour of three component bytes;\n"
     "  leds POSITION sequence WORD BYTE SYNC DURATION:C0,C1,C2...\n"
     "      a blinking sequence of 1 to 128 steps, each a duration and a colour,\n"
     "      with the firmware's parameter word and byte and the synchronization LED;\n"
     "  leds POSITION pattern WORD BYTE WORD2 C0,C1,C2 C0,C1,C2 SYNC\n"
     "      a two-colour pattern.\n"
     "Numbers are decimal or 0x hexadecimal.\n"},
    {"led-level", 2, 0, run_led_level, "led-level MASK LEVEL",
     "Sets the brightness (0 to 100) of the LEDs in MASK (1, 2, 4 and 8 summed).\n"},
    {"buzzer", 129, kOperands, run_buzzer, "buzzer [BYTE [MILLISECONDS:KIND]...]",
     "Plays a buzzer sequence of 0 to 128 steps, each a duration (13 to 6387 ms)\n"
     "and a kind (0 to 3), followed by the parameter BYTE; without arguments the\n"
     "empty sequence.\n"},
    {"stats", 0, kQuery, run_stats, "stats", "Shows the link counters of this process (see also --stats).\n"},
};

// The in-use text names only other threads of this program; the library's open, close, last-error
// and statistics calls follow it.
const Tool kTool = {"kx_pic24ctl",  PIC24_PROJECT_VERSION, "another thread of this program is using it",
                    kx_pic24_open,  kx_pic24_close,        kx_pic24_last_error_r,
                    kx_pic24_statistics_r};

}  // namespace

// main hands the arguments, this tool description and the command table to cli::run.
int main(int argc, char **argv) { return cli::run(argc, argv, kTool, kCommands); }
