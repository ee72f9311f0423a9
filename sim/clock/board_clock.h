// The board's time: the host's monotonic clock, or, for a test that switches
// its process to simulated time, a clock that the board and the client seam
// share and that moves only when a thread of the process waits for time.
//
// Simulated time stands still while threads compute and exchange frames. A
// sleep through the client seam moves it on by the sleep's length; a poll
// with a time-out on a board file moves it to the device's next event (a
// reply getting ready, a mode switch) and, when no edge comes by then, to the
// end of the wait. A device's pace and the library's pauses and time-outs then
// meet exactly, however slowly the threads are scheduled.
//
// Simulated time suits a process whose waits for the board are made by one
// thread at a time: a second thread waiting for real time (another process,
// a thread that acts later) sees the first thread's waits end at once.
#pragma once

#include <chrono>

namespace sim {

struct BoardClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Switches this process to simulated time, starting at the host clock's
// present reading, or back to the host clock. Switch before creating a board
// and back after destroying it: the board keeps time points of its clock.
void simulate_time(bool on);
bool time_simulated();

// Simulated time: moves the clock on to `when` (never back); nothing otherwise.
void advance_time_to(BoardClock::time_point when);

}  // namespace sim
