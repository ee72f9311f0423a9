/*
 * Keeps a registry of the board server's open descriptors so that a forked child can close them.
 * server_fd_lock() guards the registry. The before-fork handler takes that lock, so a fork can
 * never copy a set that is half changed. The child then closes and forgets every registered
 * descriptor before it unlocks, while the parent only unlocks.
 */
#include "process/fork_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <set>

namespace sim::detail {
namespace {

struct ServerFds {
  std::mutex mu;
  std::set<int> fds;
};

// Never destroyed: fork handlers may run during exit.
ServerFds &server_fds() {
  static ServerFds *fds = new ServerFds;
  return *fds;
}

void server_before_fork() { server_fds().mu.lock(); }
void server_after_fork_parent() { server_fds().mu.unlock(); }
// Runs in the single thread of the child while the mutex taken by the before-fork handler is still
// held, so iterating and clearing the set here cannot race.
void server_after_fork_child() {
  for (int fd : server_fds().fds) close(fd);
  server_fds().fds.clear();
  server_fds().mu.unlock();
}

}  // namespace

std::unique_lock<std::mutex> server_fd_lock() { return std::unique_lock<std::mutex>(server_fds().mu); }

void register_server_fd(int fd) {
  if (fd >= 0) server_fds().fds.insert(fd);
}

void close_server_fd(int fd) {
  if (fd < 0) return;
  server_fds().fds.erase(fd);
  close(fd);
}

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(server_before_fork, server_after_fork_parent, server_after_fork_child);
    pthread_atfork(client_before_fork, client_after_fork_parent, client_after_fork_child);
  });
}

}  // namespace sim::detail
