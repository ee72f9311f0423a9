// The client seam: a platform table that opens the board's files through the
// server's socket and passes everything else to the POSIX calls.
//
// Each open board file is its own connection, so the descriptor the library
// gets is a real one: close-on-exec as asked, inherited over fork, visible in
// /proc/self/fd and usable with poll. Edge waits arm an event on that
// connection and poll it for reading. Record locks go to a real lock file
// in the board's directory, one open description of it for each open
// description of a board file, so the kernel gives them its own semantics:
// classic locks (F_SETLK, F_SETLKW, F_GETLK) belong to the process, are
// dropped when it closes any descriptor of the board file and released when
// it ends, and the kernel refuses a wait that it takes for a deadlock; open
// file description locks (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK) belong to
// the description, shared over fork, and are released when its last
// descriptor is closed, with no deadlock detection; the two kinds conflict.
//
// Closing a file that no other process can hold, the client asks the server to
// close the connection and waits until it has, so the server's end is gone
// (from this process too, when the server runs in it) once the close returns.
// After a fork parent and child share the connections: a close then only drops
// this process's descriptor, and the server closes the connection when the
// last holder has.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "board/board.h"
#include "clock/board_clock.h"
#include "platform.h"
#include "process/client.h"
#include "process/fork_guard.h"
#include "wires/vpath.h"
#include "wires/wire.h"

namespace sim {
namespace {

const pic24_platform &posix() { return *pic24_platform_posix(); }

struct BoardFile {
  BoardFile(int f, int fl, std::string p) : fd(f), flags(fl), path(std::move(p)) {}
  const int fd;  // the connection: the descriptor the library sees
  const int flags;
  const std::string path;
  std::mutex mu;         // one request at a time on the connection
  // The board file's description on the lock file. For a device node it is
  // opened with the board file, so that after a fork parent and child share
  // it as they share the board file's description; for the rest (sysfs files,
  // which nobody locks) and should that open fail, on the first lock.
  std::atomic<int> lock_fd{-1};
  bool shared = false;   // the process forked while the file was open
};

struct ClientState {
  std::mutex mu;
  std::string dir;
  std::map<int, std::shared_ptr<BoardFile>> files;
  std::map<int, std::string> real_paths;  // real files opened through the seam, for lseek faults
  std::vector<std::shared_ptr<BoardFile>> orphans;  // held at fork by a thread the child does not have
};

// Never destroyed: forked children and exit handlers may still use it.
ClientState &client() {
  static ClientState *state = new ClientState;
  return *state;
}

std::atomic<double> sleep_scale{1.0};

std::string board_dir() {
  std::lock_guard<std::mutex> lock(client().mu);
  return client().dir;
}

std::shared_ptr<BoardFile> find_file(int fd) {
  std::lock_guard<std::mutex> lock(client().mu);
  const auto it = client().files.find(fd);
  return it == client().files.end() ? nullptr : it->second;
}

// -1 with errno, keeping errno across the close.
int fail_closing(int fd) {
  const int err = errno;
  close(fd);
  errno = err;
  return -1;
}

int connect_board(const std::string &dir, bool cloexec) {
  const std::string path = wire::socket_path(dir);
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | (cloexec ? SOCK_CLOEXEC : 0), 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return fail_closing(fd);
  return fd;
}

// Sends a request and waits for its reply, skipping edge events. The reply's
// data go to out. Returns the result, or -1 with errno.
int64_t transact(int fd, const wire::Request &request, const void *data, size_t n, void *out = nullptr,
                 size_t capacity = 0, wire::Reply *reply_out = nullptr) {
  iovec iov[2] = {{const_cast<wire::Request *>(&request), sizeof request}, {const_cast<void *>(data), n}};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = n > 0 ? 2 : 1;
  while (sendmsg(fd, &message, MSG_NOSIGNAL) < 0)
    if (errno != EINTR) return -1;
  for (;;) {
    wire::Reply reply{};
    iovec riov[2] = {{&reply, sizeof reply}, {out, capacity}};
    msghdr received{};
    received.msg_iov = riov;
    received.msg_iovlen = capacity > 0 ? 2 : 1;
    const ssize_t got = recvmsg(fd, &received, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got < static_cast<ssize_t>(sizeof reply) || (received.msg_flags & MSG_TRUNC)) {
      errno = EIO;  // the board went away or broke the protocol
      return -1;
    }
    if (reply.kind == wire::kEvent) continue;
    if (reply_out) *reply_out = reply;
    if (reply.err != 0) {
      errno = reply.err;
      return -1;
    }
    return reply.result;
  }
}

// Closes a connection once the server has closed its end (events skipped).
void close_after_server(int fd) {
  const int err = errno;
  char byte;
  ssize_t got;
  while ((got = recv(fd, &byte, 1, 0)) > 0 || (got < 0 && errno == EINTR)) {
  }
  close(fd);
  errno = err;
}

// A request on its own connection.
int64_t one_shot(const wire::Request &request, const std::string &data, wire::Reply *reply = nullptr) {
  const int fd = connect_board(board_dir(), true);
  if (fd < 0) return -1;
  const int64_t result = transact(fd, request, data.data(), data.size(), nullptr, 0, reply);
  close_after_server(fd);
  return result;
}

// An injected failure of a call the client makes itself (on a real file, or
// a board file's lock): -1 with errno, else 0. A board that cannot be reached
// injects nothing.
int injected_fault(Call call, const std::string &path) {
  const int fd = connect_board(board_dir(), true);
  if (fd < 0) return 0;
  wire::Reply reply{};
  transact(fd, wire::Request{wire::kCheckFault, static_cast<int32_t>(call), 0, 0}, path.data(), path.size(), nullptr,
           0, &reply);
  close_after_server(fd);
  if (reply.kind != wire::kReply || reply.err == 0) return 0;
  errno = reply.err;
  return -1;
}

bool request_text(const std::string &dir, wire::Op op, std::string *text) {
  const int fd = connect_board(dir, true);
  if (fd < 0) return false;
  const wire::Request request{op, 0, 0, 0};
  bool ok = send(fd, &request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
  std::vector<uint8_t> buffer(sizeof(wire::Reply) + wire::kMaxData);
  text->clear();
  for (bool more = true; ok && more;) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    wire::Reply reply{};
    if (got < static_cast<ssize_t>(sizeof reply)) {
      ok = got < 0 && errno == EINTR;
      continue;
    }
    std::memcpy(&reply, buffer.data(), sizeof reply);
    text->append(reinterpret_cast<const char *>(buffer.data()) + sizeof reply, static_cast<size_t>(got) - sizeof reply);
    more = reply.more != 0;
    ok = reply.err == 0;
  }
  close_after_server(fd);
  return ok;
}

// The real file that carries the record locks of a board file: one per board
// file, whatever the spelling of its path.
std::string lock_file_path(const std::string &dir, const std::string &path) {
  std::string name = normalize_path(path) + ".lock";
  std::replace(name.begin(), name.end(), '/', '_');
  return dir + "/" + name;
}
std::string lock_file_path(const std::string &path) { return lock_file_path(board_dir(), path); }

// The board file's description on its lock file, opened if need be; -1 with
// errno when it cannot be.
int lock_description(BoardFile &file, const std::string &dir) {
  int fd = file.lock_fd.load();
  if (fd >= 0) return fd;
  const int opened = open(lock_file_path(dir, file.path).c_str(), O_RDWR | O_CREAT | (file.flags & O_CLOEXEC), 0600);
  if (opened < 0) return -1;
  if (file.lock_fd.compare_exchange_strong(fd, opened)) return opened;
  close(opened);  // another thread was first
  return fd;
}

// --- The seam ----------------------------------------------------------------

int client_open(const char *path, int flags, mode_t mode) {
  if (!is_board_path(normalize_path(path))) {
    if (injected_fault(Call::Open, path) != 0) return -1;
    const int fd = posix().open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(client().mu);
      client().real_paths[fd] = path;
    }
    return fd;
  }
  const int fd = connect_board(board_dir(), flags & O_CLOEXEC);
  if (fd < 0) return -1;
  if (transact(fd, wire::Request{wire::kOpen, flags, 0, 0}, path, strlen(path)) < 0) {
    close_after_server(fd);
    return -1;
  }
  auto file = std::make_shared<BoardFile>(fd, flags, path);
  if (normalize_path(path).rfind("/dev/", 0) == 0) lock_description(*file, board_dir());
  std::lock_guard<std::mutex> lock(client().mu);
  client().files[fd] = std::move(file);
  client().real_paths.erase(fd);
  return fd;
}

int client_close(int fd) {
  std::shared_ptr<BoardFile> file;
  {
    std::lock_guard<std::mutex> lock(client().mu);
    client().real_paths.erase(fd);
    const auto it = client().files.find(fd);
    if (it != client().files.end()) {
      file = it->second;
      client().files.erase(it);
    }
  }
  if (!file) return posix().close(fd);
  // The kernel drops a process's record locks on a file when the process
  // closes any descriptor of it: closing a descriptor of the lock file does
  // the same there, whether or not this one took a lock.
  if (const int lock_fd = file->lock_fd.exchange(-1); lock_fd >= 0) {
    close(lock_fd);
  } else {
    const int other = open(lock_file_path(file->path).c_str(), O_RDWR | O_CLOEXEC);
    if (other >= 0) close(other);
  }
  std::lock_guard<std::mutex> lock(file->mu);
  const wire::Request request{wire::kClose, 0, 0, 0};
  if (file->shared || send(fd, &request, sizeof request, MSG_NOSIGNAL) < 0) return close(fd);
  close_after_server(fd);
  return 0;
}

ssize_t client_read(int fd, void *buf, size_t count) {
  const auto file = find_file(fd);
  if (!file) return posix().read(fd, buf, count);
  count = std::min(count, wire::kMaxData);
  std::lock_guard<std::mutex> lock(file->mu);
  return transact(fd, wire::Request{wire::kRead, 0, static_cast<int64_t>(count), 0}, nullptr, 0, buf, count);
}

ssize_t client_pread(int fd, void *buf, size_t count, off_t offset) {
  const auto file = find_file(fd);
  if (!file) return posix().pread(fd, buf, count, offset);
  count = std::min(count, wire::kMaxData);
  std::lock_guard<std::mutex> lock(file->mu);
  return transact(fd, wire::Request{wire::kPread, 0, static_cast<int64_t>(count), static_cast<int64_t>(offset)}, nullptr,
                  0, buf, count);
}

ssize_t client_write(int fd, const void *buf, size_t count) {
  const auto file = find_file(fd);
  if (!file) return posix().write(fd, buf, count);
  count = std::min(count, wire::kMaxData);
  std::lock_guard<std::mutex> lock(file->mu);
  return transact(fd, wire::Request{wire::kWrite, 0, 0, 0}, buf, count);
}

off_t client_lseek(int fd, off_t offset, int whence) {
  const auto file = find_file(fd);
  if (!file) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(client().mu);
      const auto it = client().real_paths.find(fd);
      if (it != client().real_paths.end()) path = it->second;
    }
    if (!path.empty() && injected_fault(Call::Lseek, path) != 0) return -1;
    return posix().lseek(fd, offset, whence);
  }
  std::lock_guard<std::mutex> lock(file->mu);
  return transact(fd, wire::Request{wire::kLseek, 0, offset, whence}, nullptr, 0);
}

// Board files are always ready for reading and writing, like sysfs attributes
// and device nodes; a GPIO value file reports POLLPRI|POLLERR while an edge is
// pending, as sysfs does.
int client_poll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout) {
  std::vector<std::shared_ptr<BoardFile>> mine(nfds);
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(client().mu);
    for (nfds_t i = 0; i < nfds; ++i) {
      const auto it = fds[i].fd >= 0 ? client().files.find(fds[i].fd) : client().files.end();
      if (it != client().files.end()) {
        mine[i] = it->second;
        any = true;
      }
    }
  }
  if (!any) return posix().poll(fds, nfds, timeout);

  // Real entries as asked; for a value file whose edge is not pending yet, the
  // connection itself: the server answers an armed edge wait with an event
  // message, which makes the connection readable.
  std::vector<pollfd> real(fds, fds + nfds);
  std::vector<short> board_ready(nfds, 0);
  std::vector<bool> waiting(nfds, false);
  // Simulated time: the wait ends at this time of the board's clock.
  const bool simulated = time_simulated();
  std::optional<BoardClock::time_point> deadline;
  if (simulated && timeout)
    deadline = BoardClock::now() + std::chrono::duration_cast<BoardClock::duration>(
                                        std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec));
  int ready = 0;
  for (;;) {
    std::optional<BoardClock::time_point> next;  // the device's next event
    ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
      fds[i].revents = 0;
      if (!mine[i]) continue;
      real[i] = {-1, 0, 0};  // poll() skips it
      waiting[i] = false;
      board_ready[i] = static_cast<short>(fds[i].events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
      int64_t pending;
      wire::Reply reply{};
      {
        std::lock_guard<std::mutex> lock(mine[i]->mu);
        pending = transact(fds[i].fd, wire::Request{wire::kEdgeWait, 0, 0, 0}, nullptr, 0, nullptr, 0, &reply);
      }
      if (pending < 0) return -1;
      if (pending > 0) {
        board_ready[i] |= POLLPRI | POLLERR;
      } else {
        real[i] = {fds[i].fd, POLLIN, 0};
        waiting[i] = true;
      }
      if (board_ready[i] != 0) ++ready;
      const BoardClock::time_point event{std::chrono::duration_cast<BoardClock::duration>(std::chrono::nanoseconds(reply.more))};
      if (reply.more >= 0 && (!next || event < *next)) next = event;
    }
    // Nothing ready yet: simulated time moves on to the device's next event
    // within the wait and looks again, or to the wait's end.
    if (!simulated || ready > 0) break;
    if (next && (!deadline || *next <= *deadline)) {
      advance_time_to(*next);
      continue;
    }
    if (deadline) advance_time_to(*deadline);
    break;
  }
  const timespec now{0, 0};
  const int n = posix().poll(real.data(), nfds, ready > 0 || deadline ? &now : timeout);
  if (n < 0) return -1;
  // As the kernel's poll does when its wait ends (time-out or another entry
  // ready), each file is asked once more: a value file whose pin was removed
  // meanwhile woke nobody, but reports now.
  for (nfds_t i = 0; i < nfds; ++i) {
    if (!waiting[i] || (real[i].revents & POLLIN)) continue;
    std::lock_guard<std::mutex> lock(mine[i]->mu);
    if (transact(fds[i].fd, wire::Request{wire::kEdgeWait, 1, 0, 0}, nullptr, 0) > 0)
      board_ready[i] |= POLLPRI | POLLERR;
  }
  ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    fds[i].revents = mine[i] ? board_ready[i] : real[i].revents;
    if (waiting[i] && (real[i].revents & POLLIN)) fds[i].revents |= POLLPRI | POLLERR;
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

const char *lock_type_name(short type) {
  switch (type) {
    case F_WRLCK: return " F_WRLCK";
    case F_RDLCK: return " F_RDLCK";
    case F_UNLCK: return " F_UNLCK";
    default: return " ?";
  }
}

// The record-lock commands of fcntl; any other command is refused as the
// seam's contract says (EINVAL), not passed on.
bool lock_command(int cmd) {
  switch (cmd) {
    case F_SETLK: case F_SETLKW: case F_GETLK:
    case F_OFD_SETLK: case F_OFD_SETLKW: case F_OFD_GETLK: return true;
    default: return false;
  }
}

int client_fcntl_lock(int fd, int cmd, struct flock *lock) {
  const auto file = find_file(fd);
  if (!file) return posix().fcntl_lock(fd, cmd, lock);
  if (!lock_command(cmd)) return errno = EINVAL, -1;
  if (lock && injected_fault(Call::Fcntl, file->path + lock_type_name(lock->l_type)) != 0) return -1;
  const int lock_fd = lock_description(*file, board_dir());
  if (lock_fd < 0) return -1;
  return fcntl(lock_fd, cmd, lock);
}

// I2C_RDWR as i2c-dev takes it: the message array is checked and copied in,
// the transfer runs on the board, the read messages' bytes are copied out.
// The board link carries at most wire::kMaxData bytes of one transfer.
int i2c_rdwr(BoardFile &file, const i2c_rdwr_ioctl_data *transfer) {
  if (!transfer) return errno = EFAULT, -1;
  if (!transfer->msgs || transfer->nmsgs == 0 || transfer->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return errno = EINVAL, -1;
  std::vector<uint8_t> request;
  size_t read_total = 0;
  const auto put16 = [&](unsigned v) {
    request.push_back(static_cast<uint8_t>(v));
    request.push_back(static_cast<uint8_t>(v >> 8));
  };
  for (uint32_t i = 0; i < transfer->nmsgs; ++i) {
    const i2c_msg &m = transfer->msgs[i];
    if (m.len > 0 && !m.buf) return errno = EFAULT, -1;
    put16(m.addr);
    put16(m.flags);
    put16(m.len);
    if (m.flags & I2C_M_RD)
      read_total += m.len;
    else
      request.insert(request.end(), m.buf, m.buf + m.len);
  }
  if (request.size() > wire::kMaxData || read_total > wire::kMaxData) return errno = EINVAL, -1;
  std::vector<uint8_t> in(read_total);
  int64_t result;
  {
    std::lock_guard<std::mutex> lock(file.mu);
    result = transact(file.fd, wire::Request{wire::kI2cRdwr, 0, transfer->nmsgs, 0}, request.data(), request.size(),
                      in.data(), in.size());
  }
  if (result < 0) return -1;
  size_t at = 0;
  for (uint32_t i = 0; i < transfer->nmsgs; ++i) {
    const i2c_msg &m = transfer->msgs[i];
    if (!(m.flags & I2C_M_RD)) continue;
    std::memcpy(m.buf, in.data() + at, m.len);
    at += m.len;
  }
  return static_cast<int>(result);
}

int client_ioctl(int fd, unsigned long request, void *arg) {
  const auto file = find_file(fd);
  if (!file) return posix().ioctl(fd, request, arg);
  if (request == I2C_RDWR) return i2c_rdwr(*file, static_cast<const i2c_rdwr_ioctl_data *>(arg));
  errno = ENOTTY;  // the board's devices take no other ioctl
  return -1;
}

int client_stat(const char *path, struct stat *st) {
  if (!is_board_path(normalize_path(path))) {
    if (injected_fault(Call::Stat, path) != 0) return -1;
    return posix().stat(path, st);
  }
  wire::Reply reply{};
  const int64_t mode = one_shot(wire::Request{wire::kStat, 0, 0, 0}, path, &reply);
  if (mode < 0) return -1;
  std::memset(st, 0, sizeof *st);
  st->st_mode = static_cast<mode_t>(mode);
  st->st_size = static_cast<off_t>(reply.more);
  st->st_nlink = S_ISDIR(st->st_mode) ? 2 : 1;
  st->st_blksize = 4096;
  return 0;
}

// Simulated time stands in for the monotonic clocks; the system time is the host's.
int client_clock_gettime(clockid_t clock, struct timespec *ts) {
  const bool monotonic = clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
                         clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
  if (!monotonic || !time_simulated()) return posix().clock_gettime(clock, ts);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(BoardClock::now().time_since_epoch()).count();
  ts->tv_sec = static_cast<time_t>(ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}
int client_gettimeofday(struct timeval *tv) { return posix().gettimeofday(tv); }

int client_sleep_us(long usec) {
  const double scaled = static_cast<double>(usec) * sleep_scale.load();
  if (scaled < 1.0) return 0;
  if (time_simulated()) {
    advance_time_to(BoardClock::now() + std::chrono::microseconds(static_cast<long>(scaled)));
    return 0;
  }
  return posix().sleep_us(static_cast<long>(scaled));
}

// The board records the request; the host clock stays as it is.
int client_settimeofday(const struct timeval *tv) {
  const wire::Request request{wire::kSetTime, 0, static_cast<int64_t>(tv->tv_sec), static_cast<int64_t>(tv->tv_usec)};
  return one_shot(request, "") < 0 ? -1 : 0;
}

const pic24_platform kClientTable = {
    client_open,     client_close,        client_read,        client_write,  client_lseek,
    client_pread,    client_poll,         client_fcntl_lock,  client_ioctl,  client_stat,
    client_clock_gettime, client_sleep_us, client_gettimeofday, client_settimeofday,
};

}  // namespace

namespace detail {

void client_before_fork() { client().mu.lock(); }

void mark_shared(ClientState &state) {
  for (auto &[fd, file] : state.files) file->shared = true;
}

void client_after_fork_parent() {
  mark_shared(client());
  client().mu.unlock();
}

// A file whose lock was held by a thread the child does not have gets a fresh
// record in the child.
void client_after_fork_child() {
  ClientState &state = client();
  mark_shared(state);
  for (auto &[fd, file] : state.files) {
    if (file->mu.try_lock()) {
      file->mu.unlock();
      continue;
    }
    auto fresh = std::make_shared<BoardFile>(file->fd, file->flags, file->path);
    fresh->lock_fd = file->lock_fd.load();
    fresh->shared = true;
    state.orphans.push_back(file);
    file = fresh;
  }
  state.mu.unlock();
}

}  // namespace detail

void install_client(const std::string &dir, double scale) {
  detail::install_fork_handlers();
  {
    std::lock_guard<std::mutex> lock(client().mu);
    client().dir = dir;
  }
  sleep_scale = scale < 0 ? 0 : scale;
  pic24_platform_install(&kClientTable);
}

void uninstall_client() {
  pic24_platform_install(nullptr);
  std::lock_guard<std::mutex> lock(client().mu);
  // The connections stay with whoever holds the descriptors; only the seam's
  // own lock files are closed.
  for (const auto &[fd, file] : client().files)
    if (const int lock_fd = file->lock_fd.exchange(-1); lock_fd >= 0) close(lock_fd);
  client().files.clear();
  client().real_paths.clear();
}

bool request_transcript(const std::string &dir, std::string *text) { return request_text(dir, wire::kTranscript, text); }
bool request_state(const std::string &dir, std::string *text) { return request_text(dir, wire::kState, text); }
bool request_stop(const std::string &dir) {
  std::string ignored;
  return request_text(dir, wire::kStop, &ignored);
}

}  // namespace sim
