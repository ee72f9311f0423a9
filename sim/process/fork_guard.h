// fork() and the board's sockets.
//
// Server side: the descriptors of a Server (listening socket, wake-up counter,
// accepted connections) are created and closed under server_fd_lock() and
// registered, and a forked child closes them: it has no serving thread, and a
// copy of a connection's server end would keep the connection open.
//
// Client side: the files open at a fork are shared by parent and child from
// then on (see client.cpp).
#pragma once

#include <mutex>

namespace sim::detail {

std::unique_lock<std::mutex> server_fd_lock();
void register_server_fd(int fd);          // with server_fd_lock() held
void close_server_fd(int fd);             // with server_fd_lock() held

// The client's fork handlers (client.cpp).
void client_before_fork();
void client_after_fork_parent();
void client_after_fork_child();

// Registers the fork handlers of both sides, once.
void install_fork_handlers();

}  // namespace sim::detail
