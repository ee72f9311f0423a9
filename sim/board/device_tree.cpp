/*
 * Simulates the board's filesystem: the variant file, the spidev node, the I2C node, the spidev
 * buffer-size file, test-made regular files, and the sysfs GPIO tree with export, unexport and
 * per-pin direction, edge and value files. A path is normalized and resolved by lookup_locked into
 * a Node. open checks permissions and stores a Handle under an id from an increasing counter, and
 * read, pread, write, lseek and edge_wait act on that handle. All of this state lives under the
 * board mutex, and the *_locked helpers expect the caller to hold it. Each export bumps a pin's
 * generation, which invalidates handles opened earlier. A pin's edge counter, compared with the
 * handle's seen_edges, signals that an edge is pending.
 */
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board_impl.h"
#include "wires/vpath.h"

namespace sim {
namespace {

// stat reports this size even though a read returns only the short text.
constexpr off_t kSysfsFileSize = 4096;  // what stat shows for a sysfs attribute

// Attribute files of an exported pin, and the values their writes accept.
constexpr const char *kPinAttrs[] = {"direction", "edge", "value"};
constexpr const char *kDirections[] = {"in", "out", "high", "low"};
constexpr const char *kEdges[] = {"none", "rising", "falling", "both"};

// An exact, case-sensitive match. A trailing newline must be stripped first, as sysfs_input does,
// or the write is rejected.
template <size_t N>
bool one_of(const std::string &text, const char *const (&table)[N]) {
  return std::any_of(std::begin(table), std::end(table), [&](const char *entry) { return text == entry; });
}

// O_RDWR counts as both readable and writable.
bool readable(int flags) { return (flags & O_ACCMODE) != O_WRONLY; }
bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }
bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A value written to sysfs, with or without its trailing newline.
std::string sysfs_input(const uint8_t *buf, size_t n) {
  // Only one trailing newline is removed, so "out\n\n" keeps one and then fails the table match.
  std::string text(reinterpret_cast<const char *>(buf), n);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A number as the kernel's kstrtol(text, 0) reads it.
std::optional<long> sysfs_number(const std::string &text) {
  if (text.empty()) return {};
  char *end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. Overflow sets ERANGE and is rejected, as are any
  // trailing characters.
  const long value = std::strtol(text.c_str(), &end, 0);
  // strtol would skip leading whitespace, so it is rejected explicitly.
  if (errno != 0 || *end != '\0' || isspace(static_cast<unsigned char>(text[0]))) return {};
  return value;
}

// Copies from offset and advances it. An offset at or past the end gives 0 (end of file). For
// example, "1\n" read at offset 0 with count 100 copies 2 bytes and leaves offset at 2; the next
// read returns 0.
ssize_t copy_from(const std::string &content, off_t &offset, uint8_t *buf, size_t count) {
  if (offset >= static_cast<off_t>(content.size())) return 0;
  const size_t n = std::min(count, content.size() - static_cast<size_t>(offset));
  std::memcpy(buf, content.data() + offset, n);
  offset += static_cast<off_t>(n);
  return static_cast<ssize_t>(n);
}

}  // namespace

// --- Impl ----------------------------------------------------------------------

int Board::Impl::lookup_locked(const std::string &path, Node *node) const {
  // Regular files are checked first, so one can shadow any other path. A path beneath a regular
  // file gives -ENOTDIR.
  for (const std::string &file : regular_files) {
    if (path == file) {
      *node = {NodeKind::Regular};
      return 0;
    }
    if (starts_with(path, file + "/")) return -ENOTDIR;
  }
  // node is filled before the presence test, so an absent device still reports its kind along with
  // -ENOENT.
  if (path == kVariantPath) {
    *node = {NodeKind::Variant};
    return variant_present ? 0 : -ENOENT;
  }
  if (path == kSpidevPath) {
    *node = {NodeKind::Spidev};
    return spidev_present ? 0 : -ENOENT;
  }
  if (path == kI2cPath) {
    *node = {NodeKind::I2c};
    return i2c_present ? 0 : -ENOENT;
  }
  if (path == kSpidevBufsizPath) {
    *node = {NodeKind::SpidevBufsiz};
    return 0;
  }
  if (path == kGpioRoot) {
    *node = {NodeKind::GpioRoot};
    return 0;
  }
  const std::string root = std::string(kGpioRoot) + "/";
  if (!starts_with(path, root)) return -ENOENT;
  const std::string rest = path.substr(root.size());
  const size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  // attr gets everything after the first slash. A deeper path such as "<pin dir>/value/x"
  // therefore fails the kPinAttrs test with -ENOENT.
  const std::string attr = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (name == "export" || name == "unexport") {
    *node = {name == "export" ? NodeKind::Export : NodeKind::Unexport};
    return attr.empty() ? 0 : -ENOTDIR;
  }
  const auto pin = pin_from_dir_name(name);
  const auto it = pin ? pins.find(*pin) : pins.end();
  // Only pins that are present resolve. Unknown or unparsable names fall through to -ENOENT.
  if (it == pins.end() || !it->second.present()) return -ENOENT;
  if (attr.empty()) {
    *node = {NodeKind::PinDir, *pin};
    return 0;
  }
  if (!one_of(attr, kPinAttrs)) return -ENOENT;
  *node = {NodeKind::PinAttr, *pin, attr};
  return 0;
}

Board::Impl::Handle *Board::Impl::handle_locked(int handle) {
  const auto it = handles.find(handle);
  return it == handles.end() ? nullptr : &it->second;
}

// A handle stays usable only while its pin is present and still has the generation recorded at
// open. After a re-export, the old descriptor no longer matches even though the pin is present
// again.
bool Board::Impl::handle_alive_locked(const Handle &h) const {
  const auto it = pins.find(h.node.pin);
  return it != pins.end() && it->second.present() && it->second.generation == h.generation;
}

bool Board::Impl::edge_pending_locked(const Handle &h) const {
  if (h.node.kind != NodeKind::PinAttr || h.node.attr != "value") return false;
  // A value file whose pin went away reports an exceptional condition for good.
  if (!handle_alive_locked(h)) return true;
  return h.seen_edges != pins.at(h.node.pin).edges;
}

// The same test as edge_pending_locked, but without its rule for a dead pin: a dead handle is
// never notified.
bool Board::Impl::edge_notified_locked(const Handle &h) const {
  return h.node.kind == NodeKind::PinAttr && h.node.attr == "value" && handle_alive_locked(h) &&
         h.seen_edges != pins.at(h.node.pin).edges;
}

unsigned Board::Impl::irq_pin_locked() const {
  // Compares the variant's first three characters against kQrv. An absent or different variant
  // uses kIrqPinOther.
  return variant_present && variant.compare(0, 3, kQrv) == 0 ? kIrqPinQrv : kIrqPinOther;
}

void Board::Impl::toggle_irq_locked() {
  const unsigned pin = irq_pin_locked();
  // Goes through set_line_locked so the toggle is counted as an edge and reaches the listener.
  set_line_locked(pin, pins[pin].level ^ 1);
}

// pins[pin] creates an entry for an unknown pin. The level is stored even when the pin is not
// present, but edges are counted only for present pins. For example, 0 to 1 with edge "rising"
// increments edges; 1 to 0 with the same setting does not. The listener runs with the board mutex
// held.
void Board::Impl::set_line_locked(unsigned pin, int level) {
  Pin &p = pins[pin];
  if (p.level == level) return;
  const bool rising = p.level == 0;
  p.level = level;
  if (!p.present()) return;
  if (p.edge == "both" || (p.edge == "rising" && rising) || (p.edge == "falling" && !rising)) {
    ++p.edges;
    if (edge_listener) edge_listener();
  }
}

std::string Board::Impl::attr_text_locked(const Handle &h) const {
  const Pin &p = pins.at(h.node.pin);
  // Each attribute text ends in a newline, as sysfs files do. The value is the level in decimal.
  if (h.node.attr == "direction") return p.direction + "\n";
  if (h.node.attr == "edge") return p.edge + "\n";
  return std::to_string(p.level) + "\n";
}

// "high" and "low" set direction "out" and the level in a single write, while "in" keeps the old
// level. A value write needs direction "out", and any nonzero number, such as "0x2", sets level 1.
// Levels set here bypass set_line_locked, so a host write counts no edge.
ssize_t Board::Impl::write_attr_locked(Handle &h, const std::string &text) {
  Pin &p = pins.at(h.node.pin);
  if (h.node.attr == "direction") {
    if (!one_of(text, kDirections)) return -EINVAL;
    p.direction = text == "in" ? "in" : "out";
    if (text == "high" || text == "low") p.level = text == "high";
  } else if (h.node.attr == "edge") {
    if (!one_of(text, kEdges)) return -EINVAL;
    p.edge = text;
  } else {
    if (p.direction != "out") return -EPERM;
    const auto value = sysfs_number(text);
    if (!value) return -EINVAL;
    p.level = *value != 0;
  }
  return 0;
}

ssize_t Board::Impl::write_export_locked(bool do_export, const std::string &text) {
  // export_busy blocks only exports; unexport still works.
  if (do_export && export_busy) return -EBUSY;
  const auto number = sysfs_number(text);
  // Pin numbers must lie in [0, kGpioPinLimit).
  if (!number || *number < 0 || *number >= static_cast<long>(kGpioPinLimit)) return -EINVAL;
  Pin &p = pins[static_cast<unsigned>(*number)];
  if (do_export) {
    if (p.exported) return -EBUSY;
    p.exported = true;
    // An export from this file clears visible_at, gets a fresh grant time, bumps the generation
    // and starts as an input.
    p.visible_at = {};
    p.granted_at = grant_time_locked();
    ++p.generation;
    p.direction = "in";
  } else {
    if (!p.exported) return -EINVAL;
    p.exported = false;
  }
  // Both export and unexport reset edge detection to "none".
  p.edge = "none";
  return 0;
}

BoardClock::time_point Board::Impl::grant_time_locked() const {
  // With no grant delay set, granted_at is the maximum time point. A group member can then never
  // write a pin attribute, while root is not affected.
  if (!grant_after) return BoardClock::time_point::max();
  return BoardClock::now() + *grant_after;
}

// The kernel's modes: device nodes 0600 and the GPIO control files 0200 for
// root, a pin's attribute files 0644; the udev rules make them the group's
// (0660, 0220, 0664 once granted).
int Board::Impl::access_locked(const Node &node, int flags) const {
  // Root passes every check.
  if (caller == Caller::Root) return 0;
  const bool member = caller == Caller::GroupMember;
  switch (node.kind) {
    case NodeKind::Spidev:
    case NodeKind::I2c: return member ? 0 : -EACCES;
    case NodeKind::Export:
    // Export and unexport need a member opening write-only. Opening them O_RDWR is refused because
    // it counts as readable.
    case NodeKind::Unexport: return member && !readable(flags) ? 0 : -EACCES;
    case NodeKind::PinAttr:
      // Read-only opens of pin attributes are open to any caller.
      if (!writable(flags)) return 0;
      return member && BoardClock::now() >= pins.at(node.pin).granted_at ? 0 : -EACCES;
    default: return 0;
  }
}

int Board::Impl::open(const std::string &path, int flags) {
  std::lock_guard<std::mutex> lock(mu);
  // Checks run in this order: injected faults, lookup, directory rules, read-only nodes, then
  // access. A fault therefore fires even on a path that does not exist.
  if (int err = take_fault_locked(Call::Open, path)) return err;
  Node node;
  if (int err = lookup_locked(normalize_path(path), &node)) return err;
  const bool directory = node.kind == NodeKind::GpioRoot || node.kind == NodeKind::PinDir;
  if (directory && writable(flags)) return -EISDIR;
  if (!directory && (flags & O_DIRECTORY)) return -ENOTDIR;
  if ((node.kind == NodeKind::Variant || node.kind == NodeKind::SpidevBufsiz) && writable(flags)) return -EACCES;
  if (int err = access_locked(node, flags)) return err;
  // The handle keeps the path as given, not normalized. Later fault prefixes are matched against
  // that form.
  Handle h{node, path, flags};
  // Records the pin's generation at open, which handle_alive_locked compares against later.
  if (node.kind == NodeKind::PinAttr || node.kind == NodeKind::PinDir) h.generation = pins.at(node.pin).generation;
  const int id = next_handle++;
  handles.emplace(id, std::move(h));
  return id;
}

// Checks no permissions. The struct is zeroed first, so regular files and device nodes report size
// 0.
int Board::Impl::stat(const std::string &path, struct stat *st) {
  std::lock_guard<std::mutex> lock(mu);
  if (int err = take_fault_locked(Call::Stat, path)) return err;
  Node node;
  if (int err = lookup_locked(normalize_path(path), &node)) return err;
  std::memset(st, 0, sizeof *st);
  switch (node.kind) {
    case NodeKind::Variant: st->st_mode = S_IFCHR | 0444; break;
    case NodeKind::Spidev:
    case NodeKind::I2c: st->st_mode = S_IFCHR | 0600; break;
    case NodeKind::GpioRoot:
    case NodeKind::PinDir: st->st_mode = S_IFDIR | 0755; break;
    case NodeKind::Export:
    case NodeKind::Unexport: st->st_mode = S_IFREG | 0200; st->st_size = kSysfsFileSize; break;
    case NodeKind::PinAttr: st->st_mode = S_IFREG | 0644; st->st_size = kSysfsFileSize; break;
    case NodeKind::SpidevBufsiz: st->st_mode = S_IFREG | 0444; st->st_size = kSysfsFileSize; break;
    case NodeKind::Regular: st->st_mode = S_IFREG | 0644; break;
  }
  return 0;
}

ssize_t Board::Impl::read(int handle, uint8_t *buf, size_t count) {
  std::lock_guard<std::mutex> lock(mu);
  Handle *h = handle_locked(handle);
  if (!h) return -EBADF;
  // An injected kEndOfFile fault becomes a 0-byte read rather than an error.
  if (int err = take_fault_locked(Call::Read, h->path)) return err == -Board::kEndOfFile ? 0 : err;
  return read_at_locked(*h, buf, count, &h->offset);
}

// Like the kernel's: the device nodes cannot seek (spidev is a stream, i2c-dev
// reads ignore the offset), files read at the offset given.
ssize_t Board::Impl::pread(int handle, uint8_t *buf, size_t count, off_t offset) {
  std::lock_guard<std::mutex> lock(mu);
  Handle *h = handle_locked(handle);
  if (!h) return -EBADF;
  if (int err = take_fault_locked(Call::Read, h->path)) return err == -Board::kEndOfFile ? 0 : err;
  // The fault check comes before the offset check. pread moves no handle offset, but a value-file
  // pread at 0 still re-arms edges.
  if (offset < 0) return -EINVAL;
  if (h->node.kind == NodeKind::Spidev) return -ESPIPE;
  return read_at_locked(*h, buf, count, &offset);
}

ssize_t Board::Impl::read_at_locked(Handle &h, uint8_t *buf, size_t count, off_t *offset) {
  if (!readable(h.flags)) return -EBADF;
  switch (h.node.kind) {
    case NodeKind::Spidev:
      // More than spidev_bufsiz bytes gives -EMSGSIZE. A zero count returns 0 without touching the
      // link.
      if (count > spidev_bufsiz) return -EMSGSIZE;
      return count == 0 ? 0 : static_cast<ssize_t>(spi.host_read(buf, count, BoardClock::now()));
    case NodeKind::I2c: return -ENXIO;  // no slave address bound: address 0 does not answer
    case NodeKind::Variant: return copy_from(variant, *offset, buf, count);
    case NodeKind::SpidevBufsiz: return copy_from(std::to_string(spidev_bufsiz) + "\n", *offset, buf, count);
    case NodeKind::GpioRoot:
    case NodeKind::PinDir: return -EISDIR;
    case NodeKind::Export:
    case NodeKind::Unexport: return -EIO;
    case NodeKind::PinAttr:
      if (!handle_alive_locked(h)) return -ENODEV;
      // Like sysfs, a read from the start fetches the value afresh and
      // re-arms the edge detection of this descriptor.
      if (*offset == 0 && h.node.attr == "value") h.seen_edges = pins.at(h.node.pin).edges;
      return copy_from(attr_text_locked(h), *offset, buf, count);
    // Regular files always read as empty.
    case NodeKind::Regular: return 0;
  }
  // Reached only for a kind missing from the switch.
  return -EIO;
}

ssize_t Board::Impl::write(int handle, const uint8_t *buf, size_t count) {
  std::lock_guard<std::mutex> lock(mu);
  Handle *h = handle_locked(handle);
  if (!h) return -EBADF;
  // The fault check comes before the access-mode check, so an armed fault fires even on a
  // read-only handle.
  if (int err = take_fault_locked(Call::Write, h->path)) return err;
  if (!writable(h->flags)) return -EBADF;
  ssize_t err = 0;
  switch (h->node.kind) {
    case NodeKind::Spidev:
      if (count > spidev_bufsiz) return -EMSGSIZE;
      return count == 0 ? 0 : static_cast<ssize_t>(spi.host_write(buf, count, BoardClock::now()));
    case NodeKind::I2c: return -ENXIO;
    case NodeKind::Export:
    case NodeKind::Unexport:
      err = write_export_locked(h->node.kind == NodeKind::Export, sysfs_input(buf, count));
      break;
    case NodeKind::PinAttr:
      if (!handle_alive_locked(*h)) return -ENODEV;
      err = write_attr_locked(*h, sysfs_input(buf, count));
      break;
    case NodeKind::Regular: break;
    case NodeKind::Variant:
    case NodeKind::SpidevBufsiz:
    case NodeKind::GpioRoot:
    case NodeKind::PinDir: return -EBADF;
  }
  // Success reports the full count, including a newline that was stripped. Regular files accept
  // and discard the data.
  return err < 0 ? err : static_cast<ssize_t>(count);
}

off_t Board::Impl::lseek(int handle, off_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mu);
  Handle *h = handle_locked(handle);
  if (!h) return -EBADF;
  if (int err = take_fault_locked(Call::Lseek, h->path)) return err;
  // For SEEK_END, only the variant file has a size; every other node, and any unknown whence,
  // leaves target at -1, which gives -EINVAL. For example, on a variant "abc", SEEK_END with -1
  // gives 2. Seeking past the end is allowed, and the next read returns 0.
  if (h->node.kind == NodeKind::Spidev || h->node.kind == NodeKind::I2c) return -ESPIPE;
  off_t target = -1;
  if (whence == SEEK_SET) target = offset;
  if (whence == SEEK_CUR) target = h->offset + offset;
  if (whence == SEEK_END && h->node.kind == NodeKind::Variant) target = static_cast<off_t>(variant.size()) + offset;
  if (target < 0) return -EINVAL;
  h->offset = target;
  return target;
}

int Board::Impl::edge_wait(int handle, bool check_only) {
  std::lock_guard<std::mutex> lock(mu);
  Handle *h = handle_locked(handle);
  if (!h) return -EBADF;
  // A check-only call skips fault injection and the wait counter.
  if (!check_only) {
    if (int err = take_fault_locked(Call::Select, h->path)) return err;
    ++edge_wait_count;
  }
  // Advances the simulation before testing, so an edge due by now is seen.
  advance_locked();
  return edge_pending_locked(*h) ? 1 : 0;
}

bool Board::Impl::edge_notified(int handle) {
  std::lock_guard<std::mutex> lock(mu);
  advance_locked();
  const Handle *h = handle_locked(handle);
  // An unknown handle gives false.
  return h && edge_notified_locked(*h);
}

unsigned Board::Impl::edge_waits() const {
  std::lock_guard<std::mutex> lock(mu);
  return edge_wait_count;
}

void Board::Impl::close(int handle) {
  std::lock_guard<std::mutex> lock(mu);
  // Closing an unknown id does nothing.
  handles.erase(handle);
}

void Board::Impl::set_edge_listener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mu);
  edge_listener = std::move(listener);
}

// --- Board ---------------------------------------------------------------------

namespace {
// Holds the board mutex for the scope of a public call.
using Guard = std::unique_lock<std::mutex>;
}  // namespace

void Board::set_variant(const std::string &contents) {
  const Guard lock(impl_->mu);
  impl_->variant = contents;
  impl_->variant_present = true;
  // The QRV flag is recomputed from the new contents. remove_variant leaves the flag as set here.
  impl_->pic24.functions().qrv = impl_->irq_pin_locked() == kIrqPinQrv;
}

void Board::remove_variant() {
  const Guard lock(impl_->mu);
  impl_->variant_present = false;
}

bool Board::pin_exported(unsigned pin) const {
  const Guard lock(impl_->mu);
  const auto it = impl_->pins.find(pin);
  return it != impl_->pins.end() && it->second.present();
}

// Unlike the attribute files, these values have no trailing newline. An absent pin or an unknown
// name gives "".
std::string Board::pin_attribute(unsigned pin, const std::string &name) const {
  const Guard lock(impl_->mu);
  const auto it = impl_->pins.find(pin);
  if (it == impl_->pins.end() || !it->second.present()) return "";
  if (name == "direction") return it->second.direction;
  if (name == "edge") return it->second.edge;
  if (name == "value") return std::to_string(it->second.level);
  return "";
}

void Board::pull_pin(unsigned pin, int level) {
  const Guard lock(impl_->mu);
  const auto it = impl_->pins.find(pin);
  // A pull is ignored while the pin is present and driven as an output. Otherwise the level is
  // normalized to 0 or 1 and passes through set_line_locked, so edges count.
  if (it != impl_->pins.end() && it->second.present() && it->second.direction == "out") return;
  impl_->set_line_locked(pin, level != 0);
}

void Board::set_caller(Caller caller, std::optional<std::chrono::microseconds> grant_after) {
  const Guard lock(impl_->mu);
  impl_->caller = caller;
  impl_->grant_after.reset();
  // The grant delay is replaced on each call. Pins already exported keep the granted_at set at
  // their export.
  if (grant_after) impl_->grant_after = std::chrono::duration_cast<BoardClock::duration>(*grant_after);
}

void Board::make_regular_file(const std::string &path) {
  const Guard lock(impl_->mu);
  // Stored normalized, matching the form lookup_locked compares against.
  impl_->regular_files.insert(normalize_path(path));
}

std::vector<unsigned> Board::exported_pins() const {
  const Guard lock(impl_->mu);
  std::vector<unsigned> out;
  for (const auto &[pin, state] : impl_->pins)
    if (state.present()) out.push_back(pin);
  return out;
}

// Impl::edge_waits takes the mutex itself, so no Guard is used here.
unsigned Board::edge_waits() const { return impl_->edge_waits(); }

}  // namespace sim
