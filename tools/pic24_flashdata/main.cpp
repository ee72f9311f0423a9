// pic24_flashdata: checks and summarises flash data files, and makes flash
// data from the Intel HEX files of the PIC24 toolchain.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash_data.h"
#include "flash_hex.h"

namespace {

const char kProgram[] = "pic24_flashdata";

std::string library_text;
void keep_text(const char *text) { library_text = text; }

struct Options {
  std::vector<const char *> operands;
  bool skip_loader_check = false;
  bool omit_reserved = false;
  bool json = false;
  bool help = false;
};

int failure(const std::string &text) {
  fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  return 1;
}

int library_failure(const char *path) { return failure(std::string(path) + ": " + library_text); }

int check(const Options &o) {
  flash_source source = pic24::flash_source_empty(keep_text);
  if (pic24::flash_source_open_file(&source, o.operands[0], o.skip_loader_check) != PIC24_OK)
    return library_failure(o.operands[0]);
  pic24::flash_source_close(&source);
  printf("%s: flash data OK\n", o.operands[0]);
  return 0;
}

int info(const Options &o) {
  flash_source source = pic24::flash_source_empty(keep_text);
  if (pic24::flash_source_open_file(&source, o.operands[0], o.skip_loader_check) != PIC24_OK)
    return library_failure(o.operands[0]);
  pic24::FlashDataInfo i;
  const pic24_status status = pic24::flash_data_info(&source, &i);
  pic24::flash_source_close(&source);
  if (status != PIC24_OK) return library_failure(o.operands[0]);
  const unsigned last = i.rows ? i.end_address - 1 : 0;
  if (o.json)
    printf("{\"pages\": %u, \"rows\": %u, \"end_records\": %u, \"first_address\": %u, \"last_address\": %u, "
           "\"programmed_words\": %u, \"bytes\": %zu}\n",
           i.pages, i.rows, i.end_records, i.first_address, last, i.programmed_words, i.bytes);
  else
    printf("pages: %u\nrows: %u\nend-of-data records: %u\naddress range: 0x%06X-0x%06X\n"
           "programmed words: %u\nsize: %zu bytes\n",
           i.pages, i.rows, i.end_records, i.first_address, last, i.programmed_words, i.bytes);
  return 0;
}

bool read_file(const char *path, std::string &text) {
  FILE *in = fopen(path, "rbe");
  if (!in) return false;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
  const bool ok = !ferror(in);
  fclose(in);
  return ok;
}

bool write_all(int fd, const std::vector<uint8_t> &data) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

// Writes a file of a unique name next to path (no other file is opened or
// followed there) and renames it to path, so that a failure leaves no partial
// file and two runs for the same path do not write into each other's file.
// The file gets the permissions a newly created path would have.
bool replace_file(const std::string &path, const std::vector<uint8_t> &data) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, data);
  int saved = errno;
  if (close(fd) != 0 && ok) ok = false, saved = errno;
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
  if (ok) saved = errno;
  unlink(temporary.c_str());
  errno = saved;
  return false;
}

// Writes into what path names as it stands: a device, a FIFO, or the file of
// another process's descriptor, which, when it is a regular file, gets the
// data at its end. A descriptor of this process's own (/dev/stdout) is
// written itself, at its own offset, so that what the tool prints there after
// the data follows it.
bool write_through(const std::string &path, int own_descriptor, const std::vector<uint8_t> &data) {
  if (own_descriptor >= 0) return write_all(own_descriptor, data);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_END) >= 0) && write_all(fd, data);
  int saved = errno;
  if (close(fd) != 0 && ok) ok = false, saved = errno;
  errno = saved;
  return ok;
}

std::string directory_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool on_proc(const std::string &directory) {
  struct statfs fs{};
  return statfs(directory.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The descriptor N of this process that the link directory/N under /proc
// stands for (/proc/self/fd/N, /dev/fd/N, /proc/thread-self/fd/N), else -1.
int own_descriptor(const std::string &directory, const std::string &path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
  char *resolved = realpath(directory.c_str(), nullptr);
  if (!resolved) return -1;
  const std::string real = resolved;
  free(resolved);
  const std::string process = "/proc/" + std::to_string(getpid());
  const bool own = real == process + "/fd" || (real.compare(0, process.size() + 6, process + "/task/") == 0 &&
                                                ends_with(real, "/fd"));
  return own ? std::stoi(name) : -1;
}

// Where OUT's data goes: the path that OUT's symbolic links lead to, and
// whether it is written through (not a regular file, or a link that the
// kernel keeps under /proc for an open descriptor, such as /dev/stdout's
// /proc/self/fd/1, which names no place in a directory) or replaced whole (a
// regular file, or none yet); own_descriptor is the descriptor of this
// process's that such a link stands for, or -1.
struct Destination {
  std::string path;
  bool through = false;
  int own_descriptor = -1;
};

bool find_destination(const char *out, Destination &d) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit on a path
  std::string path = out;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      d = {path, false, -1};
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      d = {path, !S_ISREG(st.st_mode), -1};
      return true;
    }
    const std::string directory = directory_of(path);
    if (on_proc(directory)) {
      d = {path, true, own_descriptor(directory, path)};
      return true;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) == target.size()) return errno = ENAMETOOLONG, false;
    target.resize(static_cast<size_t>(n));
    path = target[0] == '/' ? target : (directory == "/" ? directory : directory + "/") + target;
  }
  errno = ELOOP;
  return false;
}

// A regular file, or a link to one, is replaced whole; a missing one is
// created whole; anything else is written through, never replaced. to_stdout
// tells whether the data went to standard output.
bool write_file(const char *out, const std::vector<uint8_t> &data, bool *to_stdout) {
  Destination d;
  if (!find_destination(out, d)) return false;
  *to_stdout = d.own_descriptor == STDOUT_FILENO;
  return d.through ? write_through(d.path, d.own_descriptor, data) : replace_file(d.path, data);
}

int from_hex(const Options &o) {
  const char *in = o.operands[0], *out = o.operands[1];
  std::string text;
  if (!read_file(in, text)) return failure(std::string("Can't read hex file '") + in + "': " + strerror(errno));
  pic24::HexConversion result;
  if (pic24::flash_data_from_hex(text.data(), text.size(), o.omit_reserved, &result, keep_text) != PIC24_OK) {
    const int status = library_failure(in);
    if (result.reserved_words > 0 && !o.omit_reserved)
      fprintf(stderr, "%s: --omit-reserved leaves such data out of the flash data\n",
              kProgram);
    return status;
  }
  bool to_stdout = false;
  if (!write_file(out, result.data, &to_stdout)) return failure(std::string("Can't write '") + out + "': " + strerror(errno));
  if (result.reserved_words > 0)
    fprintf(stderr, "%s: left out %u word%s at or above the firmware loader or outside program memory\n", kProgram,
            result.reserved_words, result.reserved_words == 1 ? "" : "s");
  // Flash data on standard output stays flash data: the summary goes beside it.
  fprintf(to_stdout ? stderr : stdout, "%s: %u words, %zu bytes of flash data\n", out, result.words,
          result.data.size());
  return 0;
}

struct Command {
  const char *name;
  unsigned operands;
  int (*run)(const Options &);
  const char *usage;
  const char *help;
};

const Command kCommands[] = {
    {"check", 1, check, "check FILE [--skip-loader-check]",
     "Checks FILE as flash data, as the libraries do before flashing: structure,\n"
     "data words and, unless --skip-loader-check, the firmware loader's limit.\n"},
    {"info", 1, info, "info FILE [--skip-loader-check] [--json]",
     "Checks FILE and shows its pages, rows, end-of-data records, address range\n"
     "(program addresses of the rows), programmed words and size.\n"},
    {"from-hex", 2, from_hex, "from-hex IN.hex OUT [--omit-reserved]",
     "Makes flash data OUT from the Intel HEX file IN.hex of the PIC24 toolchain:\n"
     "rows of 64 words (FF FF FF FF where the file writes nothing), pages of up to\n"
     "8 rows, an end-of-data record; OUT is checked before it is written. Data at\n"
     "or above the firmware loader or outside program memory (configuration\n"
     "words) is refused unless --omit-reserved leaves it out.\n"},
};

void usage(FILE *to) {
  fprintf(to, "Usage: %s COMMAND ARGUMENTS\n       %s COMMAND --help\n       %s --version\nCommands:\n", kProgram,
          kProgram, kProgram);
  for (const Command &c : kCommands) fprintf(to, "  %s\n", c.usage);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return 1;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    usage(stdout);
    return 0;
  }
  if (first == "--version") {
    printf("%s %s\n", kProgram, PIC24_PROJECT_VERSION);
    return 0;
  }
  const Command *command = nullptr;
  for (const Command &c : kCommands)
    if (first == c.name) command = &c;
  if (!command) return failure("unknown command '" + first + "' (see --help)");
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") o.help = true;
    else if (a == "--skip-loader-check" && command->run != from_hex) o.skip_loader_check = true;
    else if (a == "--json" && command->run == info) o.json = true;
    else if (a == "--omit-reserved" && command->run == from_hex) o.omit_reserved = true;
    else if (a.size() > 1 && a[0] == '-') return failure("unknown option '" + a + "' for " + command->name);
    else o.operands.push_back(argv[i]);
  }
  if (o.help) {
    printf("Usage: %s %s\n%s", kProgram, command->usage, command->help);
    return 0;
  }
  if (o.operands.size() != command->operands)
    return failure(std::string("usage: ") + kProgram + " " + command->usage);
  return command->run(o);
}
