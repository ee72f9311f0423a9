// The board server: serves a Board on a Unix socket in a directory to every
// process that installs the client seam (see client.h and wires/wire.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board/board.h"

namespace sim {

// Serves a board to the processes that install the client seam.
class Server {
 public:
  // Serves `board` on a socket inside `dir` (created if missing) from a thread;
  // the board must outlive the server. Throws std::runtime_error when it
  // cannot listen or another server already serves `dir`.
  Server(Board &board, const std::string &dir);
  ~Server();  // stops serving, closes every connection
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  const std::string &dir() const;
  // What a client's stop request does (the pic24_sim program stops serving);
  // without a handler stop requests are refused.
  void on_stop_request(std::function<void()> handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
