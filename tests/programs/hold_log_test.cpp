// What the hold daemons tell the system log about their keep-alives, run
// in-process: scripted keep-alive outcomes, a recording log sink and an
// interval wait that returns at once (and asks for the stop after the
// script's last keep-alive).
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

#include "hold_daemon.h"

namespace {

struct Script {
  std::vector<pic24_status> outcomes;
  size_t next = 0;
  std::vector<std::string> lines;  // "PRIORITY TEXT"
  unsigned waits = 0;
};
Script *script = nullptr;

pic24_status keep_alive() { return script->outcomes.at(script->next++); }
// The library's text of the failure: it names the keep-alive it belongs to.
const char *last_error() {
  static std::string text;
  text = "failure " + std::to_string(script->next);
  return text.c_str();
}
void record(int priority, const char *line) {
  script->lines.push_back(std::to_string(priority) + " " + line);
}

const hold_daemon::Device kDevice = {"test_holdd", "TEST", "/dev/test", nullptr, nullptr, keep_alive,
                                     nullptr,      last_error, nullptr, nullptr};

std::vector<std::string> run_loop(const std::vector<pic24_status> &outcomes) {
  Script s;
  s.outcomes = outcomes;
  script = &s;
  hold_daemon::stop_requested = 0;
  const hold_daemon::Log log(record);
  hold_daemon::keep_alive_loop(kDevice, log, [&s] {
    ++s.waits;
    if (s.next == s.outcomes.size()) hold_daemon::stop_requested = 1;
  });
  script = nullptr;
  EXPECT_EQ(s.next, outcomes.size()) << "every scripted keep-alive, and no more";
  EXPECT_EQ(s.waits, outcomes.size()) << "a wait after each keep-alive";
  return s.lines;
}

constexpr pic24_status OK = PIC24_OK;
constexpr pic24_status COMM = PIC24_ERR_COMM;
constexpr pic24_status LOCK = PIC24_ERR_FILE_LOCK;

const std::string kErr = std::to_string(LOG_ERR) + " ";
const std::string kNotice = std::to_string(LOG_NOTICE) + " ";

TEST(HoldLog, OneLineWhenKeepAlivesStartFailingAndOneWhenTheyWorkAgain) {
  struct Case {
    const char *what;
    std::vector<pic24_status> outcomes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"working keep-alives say nothing", {OK, OK, OK}, {}},
      {"the first keep-alive fails: the start counts as working",
       {COMM, OK},
       {kErr + "keep-alive failed: failure 1", kNotice + "keep-alive works again after 1 failure"}},
      {"repeated failures are one line, the recovery counts them",
       {OK, COMM, LOCK, COMM, OK, OK},
       {kErr + "keep-alive failed: failure 2", kNotice + "keep-alive works again after 3 failures"}},
      {"each spell of failures", {OK, COMM, OK, LOCK, LOCK, OK},
       {kErr + "keep-alive failed: failure 2", kNotice + "keep-alive works again after 1 failure",
        kErr + "keep-alive failed: failure 4", kNotice + "keep-alive works again after 2 failures"}},
      {"failing until the stop: no recovery line", {OK, COMM, COMM}, {kErr + "keep-alive failed: failure 2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_loop(c.outcomes), c.lines);
  }
}

TEST(HoldLog, StopRequestedBeforeTheLoopSendsNoKeepAlive) {
  Script s;
  script = &s;
  hold_daemon::stop_requested = 1;
  const hold_daemon::Log log(record);
  hold_daemon::keep_alive_loop(kDevice, log, [&s] { ++s.waits; });
  EXPECT_EQ(s.next, 0u);
  EXPECT_EQ(s.waits, 0u);
  hold_daemon::stop_requested = 0;
  script = nullptr;
}

// The library's error text can be as long as its 1024-byte buffer: the line
// carries all of it.
TEST(HoldLog, LongErrorTextIsLoggedWhole) {
  const std::string text(1023, 'x');
  std::vector<std::string> lines;
  static std::vector<std::string> *sink_lines;
  sink_lines = &lines;
  const hold_daemon::Log log([](int, const char *line) { sink_lines->push_back(line); });
  log.line(LOG_ERR, hold_daemon::kLogKeepAliveFailed, text.c_str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "keep-alive failed: " + text);
}

}  // namespace
