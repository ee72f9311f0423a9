// Messages between the client seam and the board server. One SOCK_SEQPACKET
// connection per open board file carries requests and their replies; the server may also send an edge event on it, which the client
// skips while it waits for a reply. A connection that is bound to no file
// after a request is a one-shot connection (stat, fault checks, control, a
// failed open): the server closes it after its reply. Closing a file that no
// other process shares, the client sends kClose and waits for the server to
// close the connection, so that the server's end is gone when the close returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::wire {

enum Op : uint32_t {
  kOpen = 1,     // flags: open flags; data: path. Binds the connection to the file.
  kStat,         // data: path. Reply: result = st_mode, more = st_size.
  kRead,         // a: count. Reply data: the bytes.
  kWrite,        // data: the bytes. Reply: result = count written.
  kLseek,        // a: offset, b: whence. Reply: result = new offset.
  kEdgeWait,     // Reply: result 1 when an edge is pending; else the server arms an event
                 // (flags 1: only asks, arms nothing, injects no fault).
                 // more: when the device next has something to do, in nanoseconds
                 // of the board's clock, or -1.
  kCheckFault,   // flags: sim::Call; data: path of a real file. Reply: err.
  kSetTime,      // a: seconds, b: microseconds.
  kTranscript,   // Reply data: transcript text, in chunks.
  kState,        // Reply data: state text, in chunks.
  kStop,         // Asks the serving program to stop.
  kClose,        // No reply: the server closes the connection.
  kI2cRdwr,      // a: message count; data: per message addr, flags, len (u16 each),
                 // then a write message's bytes. Reply data: the bytes read, in order.
  kPread,        // a: count, b: offset. Reply data: the bytes; the file position stays.
};

enum Kind : uint32_t { kReply = 1, kEvent = 2 };

struct Request {
  uint32_t op;
  int32_t flags;
  int64_t a;
  int64_t b;
};

struct Reply {
  uint32_t kind;
  int32_t err;     // errno of a failed request, else 0
  int64_t result;
  int64_t more;    // text replies: 1 when another chunk follows
};

constexpr size_t kMaxData = 64 * 1024;  // largest data part of one message
constexpr const char *kSocketName = "board.sock";

inline std::string socket_path(const std::string &dir) { return dir + "/" + kSocketName; }

}  // namespace sim::wire
