// Serves a board on a Unix socket: one connection per open board file, plus one-shot connections for stat, fault checks and control
// requests (see wires/wire.h). A single thread serves every connection, so requests
// run one at a time.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <future>
#include <thread>

#include "board/board_impl.h"
#include "process/fork_guard.h"
#include "process/server.h"
#include "wires/wire.h"

namespace sim {
namespace {

// The header and the payload go out as one gather write, so the client receives them as a single
// SEQPACKET record. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and only EINTR is
// retried.
void send_message(int fd, const wire::Reply &reply, const void *data, size_t n) {
  iovec iov[2] = {{const_cast<wire::Reply *>(&reply), sizeof reply}, {const_cast<void *>(data), n}};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = n > 0 ? 2 : 1;
  // A client that went away is noticed when its connection reports hang-up.
  while (sendmsg(fd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The text is split into kMaxData chunks, with more set on every chunk but the last. For a text of
// 2.5 × kMaxData bytes, three replies carry more = 1, 1, 0. The do-while still sends one
// zero-length reply for empty text, so the client always gets a final reply.
void send_text(int fd, const std::string &text) {
  size_t offset = 0;
  do {
    const size_t chunk = std::min(wire::kMaxData, text.size() - offset);
    const wire::Reply reply{wire::kReply, 0, static_cast<int64_t>(chunk), offset + chunk < text.size()};
    send_message(fd, reply, text.data() + offset, chunk);
    offset += chunk;
  } while (offset < text.size());
}

[[noreturn]] void throw_errno(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A successful connect means a live server answers on path; a stale socket file refuses the
// connection.
bool served(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answered = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

// Unpacks the messages of an I2C_RDWR request, runs the transfer and packs the
// bytes of its read messages.
int64_t serve_i2c_rdwr(Board::Impl &state, int handle, int64_t count, const uint8_t *data, size_t size,
                       std::vector<uint8_t> &out) {
  // For each message the request carries addr, flags and len as little-endian 16-bit words,
  // followed by len payload bytes only for write messages. The checks of size - at never underflow
  // because at never exceeds size. The read bytes are appended to out in message order.
  if (count < 0 || static_cast<uint64_t>(count) > I2cBus::kMaxMessages) return -EINVAL;
  std::vector<I2cMessage> messages;
  size_t at = 0;
  const auto take16 = [&](uint16_t *v) {
    if (size - at < 2) return false;
    *v = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    at += 2;
    return true;
  };
  for (int64_t i = 0; i < count; ++i) {
    I2cMessage m{};
    if (!take16(&m.addr) || !take16(&m.flags) || !take16(&m.len)) return -EINVAL;
    if (!(m.flags & kI2cMsgRead)) {
      if (size - at < m.len) return -EINVAL;
      m.bytes.assign(data + at, data + at + m.len);
      at += m.len;
    }
    messages.push_back(std::move(m));
  }
  const int result = state.i2c_rdwr(handle, messages);
  if (result < 0) return result;
  for (const I2cMessage &m : messages)
    if (m.flags & kI2cMsgRead) out.insert(out.end(), m.bytes.begin(), m.bytes.end());
  return result;
}

}  // namespace

struct Server::Impl {
  // conns is kept parallel to the poll array built in run(), at offset 2.
  struct Conn {
    int fd;
    int handle = -1;     // the board file this connection has open
    // Set by a non-poll edge wait that returned 0; send_events() clears it after sending a single
    // kEvent.
    bool armed = false;  // the client waits for an edge event
  };

  Impl(Board &board, const std::string &dir);
  ~Impl();
  void run();
  bool serve(Conn &conn, std::vector<uint8_t> &buffer);
  void drop(Conn &conn);
  void send_events();

  Board &board;
  Board::Impl &state;
  const std::string dir;
  const std::string path;
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  std::function<void()> stop_handler;
  std::vector<Conn> conns;  // touched by the serving thread only
  std::thread thread;
};

// The steps run in order: the directory is created, the path length is checked, a live server is
// refused, any stale socket file is removed, and only then is the socket bound. The descriptors
// are created and registered under server_fd_lock(), so a concurrent fork cannot copy one that is
// not yet registered. The edge listener writes to the eventfd so that ppoll in run() wakes up when
// an edge occurs.
Server::Impl::Impl(Board &b, const std::string &d)
    : board(b), state(b.impl()), dir(d), path(wire::socket_path(d)) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("cannot create " + dir);
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  if (served(path)) throw std::runtime_error("a board is already served in " + dir);
  unlink(path.c_str());
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  auto fds = detail::server_fd_lock();
  listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) throw_errno("socket");
  detail::register_server_fd(listen_fd);
  if (bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listen_fd, 128) != 0) {
    const int err = errno;
    detail::close_server_fd(listen_fd);
    errno = err;
    throw_errno("cannot listen on " + path);
  }
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    detail::close_server_fd(listen_fd);
    errno = err;
    throw_errno("eventfd");
  }
  detail::register_server_fd(wake_fd);
  fds.unlock();
  detail::install_fork_handlers();
  state.set_edge_listener([fd = wake_fd] {
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) {
      // The counter is saturated: the server wakes up anyway.
    }
  });
  // Serving once constructed: the thread has started (and its start-up, which
  // under the sanitizers opens descriptors of its own, is over).
  std::promise<void> started;
  // started is a local of the constructor, so the constructor waits until set_value has run before
  // returning.
  thread = std::thread([this, &started] {
    started.set_value();
    run();
  });
  started.get_future().wait();
}

// stopping is set before the wake-up so that run() sees it once ppoll returns. The join comes
// before conns is touched, since only the serving thread uses it. The edge listener is cleared
// before wake_fd is closed, because the listener writes to that descriptor.
Server::Impl::~Impl() {
  stopping = true;
  const uint64_t one = 1;
  if (::write(wake_fd, &one, sizeof one) < 0) {
    // Only fails when the counter is saturated, which wakes the thread too.
  }
  thread.join();
  state.set_edge_listener(nullptr);
  for (Conn &conn : conns) drop(conn);
  const auto fds = detail::server_fd_lock();
  detail::close_server_fd(listen_fd);
  detail::close_server_fd(wake_fd);
  unlink(path.c_str());
}

// The board file is closed before the socket. Setting fd to -1 marks the entry for removal by the
// erase in run().
void Server::Impl::drop(Conn &conn) {
  if (conn.handle >= 0) state.close(conn.handle);
  const auto fds = detail::server_fd_lock();
  detail::close_server_fd(conn.fd);
  conn.fd = -1;
}


// Each pass rebuilds the poll array: listen_fd at index 0, wake_fd at 1, then one entry per
// connection in conns order. The wait runs until the board's next event, or without limit when
// time is simulated. state.advance() runs after every wake-up, including timeouts, before any
// request is served.
void Server::Impl::run() {
  std::vector<uint8_t> buffer(sizeof(wire::Request) + wire::kMaxData);
  std::vector<pollfd> fds;
  while (!stopping) {
    fds.assign({{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}});
    for (const Conn &conn : conns) fds.push_back({conn.fd, POLLIN, 0});
    // Awake when the device next has something to do (a reply gets ready).
    // Simulated time moves only with the clients' waits, which ask the board.
    timespec wait{};
    const auto next = time_simulated() ? std::nullopt : state.next_event();
    if (next) {
      // A past event time is clamped to zero, so ppoll returns at once. For example, 1.5 s left
      // gives tv_sec 1 and tv_nsec 500000000.
      const auto left = std::max(*next - BoardClock::now(), BoardClock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    const int polled = ppoll(fds.data(), fds.size(), next ? &wait : nullptr, nullptr);
    state.advance();
    if (polled <= 0) {
      send_events();
      continue;
    }
    if (fds[1].revents) {
      uint64_t count;
      if (::read(wake_fd, &count, sizeof count) < 0) {
        // Nothing to drain: another wake-up got there first.
      }
    }
    if (stopping) break;
    // Dropped connections are only marked here and erased afterwards, so the index i - 2 stays
    // aligned with conns throughout this loop.
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents && !serve(conns[i - 2], buffer)) drop(conns[i - 2]);
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn &c) { return c.fd < 0; }), conns.end());
    if (fds[0].revents & POLLIN) {
      // The accept and the registration happen under the fork lock, so a fork cannot copy the new
      // descriptor before it is registered; a failed accept (-1) is ignored by both
      // register_server_fd and the check below.
      const auto lock = detail::server_fd_lock();
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      detail::register_server_fd(fd);
      if (fd >= 0) conns.push_back({fd});
    }
    send_events();
  }
}

void Server::Impl::send_events() {
  for (Conn &conn : conns) {
    // Each arm yields exactly one kEvent, so a client must wait again to be notified of a later
    // edge.
    if (!conn.armed || !state.edge_notified(conn.handle)) continue;
    conn.armed = false;
    send_message(conn.fd, wire::Reply{wire::kEvent, 0, 0, 0}, nullptr, 0);
  }
}

// Serves one request; false when the connection is finished: the client
// closed it or asked to close it, or it was a one-shot connection.
bool Server::Impl::serve(Conn &conn, std::vector<uint8_t> &buffer) {
  // EAGAIN and EINTR keep the connection open. A record shorter than the header, including the
  // zero length of an orderly close, ends the connection.
  const ssize_t n = recv(conn.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n < static_cast<ssize_t>(sizeof(wire::Request))) return false;
  wire::Request request;
  std::memcpy(&request, buffer.data(), sizeof request);
  const uint8_t *data = buffer.data() + sizeof request;
  const size_t size = static_cast<size_t>(n) - sizeof request;
  const std::string text(reinterpret_cast<const char *>(data), size);

  wire::Reply reply{wire::kReply, 0, 0, 0};
  int64_t result = 0;
  std::vector<uint8_t> out;
  switch (request.op) {
    case wire::kOpen:
      // Each connection holds at most one board file; a second open is refused with EISCONN and
      // does not change the handle.
      result = conn.handle >= 0 ? -EISCONN : state.open(text, request.flags);
      if (result >= 0) conn.handle = static_cast<int>(result);
      break;
    case wire::kStat: {
      struct stat st;
      result = state.stat(text, &st);
      if (result == 0) {
        // On success the reply carries st_mode as the result and st_size in more.
        result = st.st_mode;
        reply.more = st.st_size;
      }
      break;
    }
    case wire::kRead:
      if (request.a < 0) {
        result = -EINVAL;
        break;
      }
      // A read is capped at kMaxData so that the reply fits one record, and out is trimmed to the
      // bytes actually read.
      out.resize(static_cast<size_t>(std::min<int64_t>(request.a, wire::kMaxData)));
      result = state.read(conn.handle, out.data(), out.size());
      out.resize(result > 0 ? static_cast<size_t>(result) : 0);
      break;
    case wire::kPread:
      if (request.a < 0) {
        result = -EINVAL;
        break;
      }
      out.resize(static_cast<size_t>(std::min<int64_t>(request.a, wire::kMaxData)));
      result = state.pread(conn.handle, out.data(), out.size(), static_cast<off_t>(request.b));
      out.resize(result > 0 ? static_cast<size_t>(result) : 0);
      break;
    case wire::kWrite: result = state.write(conn.handle, data, size); break;
    case wire::kLseek: result = state.lseek(conn.handle, request.a, static_cast<int>(request.b)); break;
    case wire::kEdgeWait:
      result = state.edge_wait(conn.handle, request.flags == 1);
      // A wait with flags 1 never arms the connection. reply.more holds the next board event as
      // nanoseconds from the board clock's epoch, or -1 when none is scheduled.
      if (request.flags != 1) conn.armed = result == 0;
      if (const auto next = state.next_event())
        reply.more = std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count();
      else
        reply.more = -1;
      break;
    case wire::kCheckFault:
      // flags is checked against the range Open..Fcntl before it is cast to Call.
      result = request.flags >= static_cast<int>(Call::Open) && request.flags <= static_cast<int>(Call::Fcntl)
                   ? state.check_fault(static_cast<Call>(request.flags), text)
                   : -EINVAL;
      break;
    case wire::kSetTime: {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(request.a);
      tv.tv_usec = static_cast<suseconds_t>(request.b);
      result = state.record_settimeofday(tv);
      break;
    }
    case wire::kI2cRdwr: result = serve_i2c_rdwr(state, conn.handle, request.a, data, size, out); break;
    case wire::kClose: return false;
    // Transcript, state and close requests end their one-shot connection without the generic reply
    // below.
    case wire::kTranscript: send_text(conn.fd, board.transcript_text()); return false;
    case wire::kState: send_text(conn.fd, board.state_text()); return false;
    case wire::kStop: {
      // stop_mu guards stop_handler against a concurrent on_stop_request(); with no handler set,
      // the client gets ENOTSUP.
      std::lock_guard<std::mutex> lock(stop_mu);
      if (stop_handler)
        stop_handler();
      else
        result = -ENOTSUP;
      break;
    }
    default: result = -ENOSYS;
  }
  // A negative result is sent as a positive errno in err with result 0; otherwise result carries
  // the value.
  if (result < 0)
    reply.err = static_cast<int32_t>(-result);
  else
    reply.result = result;
  send_message(conn.fd, reply, out.data(), out.size());
  // Connections with no open board file (stat, fault checks, a failed open) are closed after this
  // reply, which makes them one-shot.
  return conn.handle >= 0;
}

Server::Server(Board &board, const std::string &dir) : impl_(std::make_unique<Impl>(board, dir)) {}
Server::~Server() = default;
const std::string &Server::dir() const { return impl_->dir; }

// The handler runs later on the serving thread, under stop_mu, when a kStop request arrives.
void Server::on_stop_request(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(impl_->stop_mu);
  impl_->stop_handler = std::move(handler);
}

}  // namespace sim
