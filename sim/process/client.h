// The client seam of a served board: a process that installs it reaches the
// board's device tree through the board server's socket (see wires/wire.h).
#pragma once

#include <string>

namespace sim {

// Installs the client seam of the board served in `dir` into this process's
// device libraries; uninstall_client() restores the POSIX calls.
// sleep_scale multiplies every sleep the libraries ask for (0 skips them;
// tests use it to avoid the fixed pauses of the protocol).
void install_client(const std::string &dir, double sleep_scale = 1.0);
void uninstall_client();

// Control requests to the board served in `dir`; false when nothing serves it
// (or, for request_stop, when the server refuses).
bool request_transcript(const std::string &dir, std::string *text);
bool request_state(const std::string &dir, std::string *text);
bool request_stop(const std::string &dir);

}  // namespace sim
