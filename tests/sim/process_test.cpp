// The board across processes: fcntl locks between processes, and the
// pic24_sim program serving a board to unmodified programs that run with the
// preload library.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "board_fixture.h"

namespace simtest {
namespace {

using sim_process = SimBoard;

// Asks without waiting for a write lock on the whole file; zeroed l_start and l_len cover the
// whole file. Only EAGAIN or EACCES, the two errors a conflicting lock may give, count as refused;
// any other failure returns false.
bool lock_refused(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return os().fcntl_lock(fd, F_SETLK, &lock) == -1 && (errno == EAGAIN || errno == EACCES);
}

// The default command F_SETLK fails at once when the lock conflicts; passing F_SETLKW waits for it
// instead.
int set_lock(int fd, short type, int command = F_SETLK) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return os().fcntl_lock(fd, command, &lock);
}

// Gives shell-style codes: the exit status, 128 plus the signal number when the child was killed
// (SIGKILL gives 128 + 9 = 137), or -1 if waitpid fails.
int exit_code(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As the kernel does, closing any descriptor of a file drops the process's
// record locks on it, also a descriptor that took no lock and one opened
// under another spelling of the path.
TEST_F(sim_process, ClosingAnyDescriptorOfTheFileDropsTheLock) {
  // Each pair names the same device twice, the second time under an equivalent spelling.
  const std::pair<const char *, const char *> cases[] = {{"/dev/spidev0.2", "/dev/spidev0.2"},
                                                         {"/dev/spidev0.2", "/dev//spidev0.2"},
                                                         {"/dev/i2c-0", "/dev/i2c-0"},
                                                         {"/dev/i2c-0", "/dev/./i2c-0"}};
  for (const auto &[path, other_path] : cases) {
    SCOPED_TRACE(other_path);
    const int locked = open(path, O_RDWR);
    const int other = open(other_path, O_RDWR);
    ASSERT_GE(locked, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(set_lock(locked, F_WRLCK), 0) << strerror(errno);
    pid_t child = fork();
    // The forked child inherits the descriptor but not the lock, because record locks belong to a
    // process, so its request conflicts with the parent's lock.
    if (child == 0) _exit(lock_refused(locked) ? 0 : 1);
    ASSERT_EQ(exit_code(child), 0) << "held while both are open";
    // other never took a lock, yet closing it must drop the lock taken through locked.
    close(other);
    child = fork();
    // The child's lock is released when the child exits, so the next iteration starts with no lock
    // held.
    if (child == 0) _exit(set_lock(locked, F_WRLCK) == 0 ? 0 : 1);
    EXPECT_EQ(exit_code(child), 0) << "dropped by the close of the other descriptor";
    close(locked);
  }
}

// Both buses: the SPI device of the PIC24 and the I2C bus of the KX_PIC24.
TEST_F(sim_process, FcntlLockKeepsProcessesApart) {
  for (const char *device : {"/dev/spidev0.2", "/dev/i2c-0"}) {
    SCOPED_TRACE(device);
    const int bus = open(device, O_RDWR);
    ASSERT_GE(bus, 0);
    ASSERT_EQ(set_lock(bus, F_WRLCK), 0) << strerror(errno);
    // A process never conflicts with its own lock, so taking the same lock again succeeds.
    ASSERT_EQ(set_lock(bus, F_WRLCK), 0) << "a process may take its own lock again";

    // Another process is refused, on the inherited descriptor as on its own,
    // and sees who holds the lock.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int own = os().open(device, O_RDWR | O_CLOEXEC, 0);
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      // F_GETLK reports the conflicting lock in probe, including its owner's pid, which must be
      // the parent's.
      const bool holder_seen = os().fcntl_lock(own, F_GETLK, &probe) == 0 && probe.l_pid == getppid();
      _exit(lock_refused(bus) && lock_refused(own) && holder_seen ? 0 : 1);
    }
    EXPECT_EQ(exit_code(child), 0);

    // Released, another process takes it; when that process dies holding it,
    // the kernel releases it.
    ASSERT_EQ(set_lock(bus, F_UNLCK), 0);
    // The pipe lets the parent wait until the child really holds the lock before checking that the
    // lock is refused.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int own = os().open(device, O_RDWR | O_CLOEXEC, 0);
      // F_SETLKW blocks until the parent's lock is gone; the single byte on the pipe tells the
      // parent the lock has been taken.
      if (set_lock(own, F_WRLCK, F_SETLKW) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
      // pause keeps the child alive, still holding the lock, until the SIGKILL below.
      pause();
      _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(lock_refused(bus));
    kill(child, SIGKILL);
    EXPECT_EQ(exit_code(child), 128 + SIGKILL);
    // Only the kernel's cleanup when the child died can have freed the lock here, since the child
    // never unlocked it.
    EXPECT_EQ(set_lock(bus, F_WRLCK), 0) << strerror(errno);
    ::close(ready[0]);
    ::close(ready[1]);
    close(bus);
  }
}

// --- The pic24_sim program and the preload library --------------------------

struct Outcome {
  // Stays -1 when the program could not be started.
  int status = -1;
  std::string out;
};

using test_support::read_all;

// Starts a program with its standard output on a pipe; returns the pid.
pid_t start(const std::vector<std::string> &args, const std::string &board_dir, int *out) {
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; the dup2 copy on descriptor 1 does
  // not carry the flag, so the program writes only through standard output.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], 1);
    // These variables are set before execv, so the preloaded library finds them in the new
    // program's environment; with no board directory the program runs unmodified.
    if (!board_dir.empty()) {
      setenv("LD_PRELOAD", SIM_PRELOAD, 1);
      setenv("PIC24_SIM_DIR", board_dir.c_str(), 1);
      setenv("PIC24_SIM_SLEEP_SCALE", "0", 1);
    }
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; 127 is then the child's exit status.
    _exit(127);
  }
  ::close(pipe_fds[1]);
  *out = pipe_fds[0];
  return child;
}

Outcome run(const std::vector<std::string> &args, const std::string &board_dir = "") {
  Outcome result;
  int out = -1;
  const pid_t child = start(args, board_dir, &out);
  if (child < 0) return result;
  // The output is collected before the child is reaped, so a child that fills the pipe is not left
  // blocked while the parent waits for it.
  result.out = read_all(out);
  ::close(out);
  result.status = exit_code(child);
  return result;
}

// Each test gets a fresh temporary board directory; TearDown kills and reaps any server still
// running and closes its output pipe.
class sim_program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  void TearDown() override {
    // Tests that reap the server themselves set server_ to -1 so that it is not killed or waited
    // on a second time.
    if (server_ > 0) {
      kill(server_, SIGKILL);
      exit_code(server_);
    }
    if (server_out_ >= 0) ::close(server_out_);
  }

  // Starts "pic24_sim serve" and waits for it to listen.
  void serve(std::vector<std::string> options) {
    // Puts the program path, the serve command and the board directory in front of the caller's
    // options.
    options.insert(options.begin(), {SIM_PROGRAM, "serve", dir_});
    server_ = start(options, "", &server_out_);
    ASSERT_GT(server_, 0);
    std::string line;
    pollfd ready{server_out_, POLLIN, 0};
    char ch;
    // Reads one byte at a time, so nothing past the first line is taken, and waits at most five
    // seconds for each byte; a timeout or EOF ends the loop and the assertion below then fails.
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 5000) == 1 && read(server_out_, &ch, 1) == 1)
      line += ch;
    ASSERT_EQ(line, "serving " + dir_ + "\n");
  }

  Outcome probe(const std::vector<std::string> &requests) {
    std::vector<std::string> args{SIM_PROBE};
    args.insert(args.end(), requests.begin(), requests.end());
    return run(args, dir_);
  }
  // Control commands run without the preload library and speak to the server through the board
  // directory alone.
  Outcome control(const std::string &command) { return run({SIM_PROGRAM, command, dir_}); }

  test_support::TempDir temp_{"pic24-sim-program"};
  std::string dir_;
  pid_t server_ = -1;
  int server_out_ = -1;
};

TEST_F(sim_program, BoardStateOutlivesTheProgramsThatUseIt) {
  const std::string transcript_file = dir_ + "/frames.log";
  ASSERT_NO_FATAL_FAILURE(serve(
      {"--variant", "XYZ", "--firmware-version", "3.4.5", "--preexported", "17", "--time-scale", "0", "--transcript",
       transcript_file}));

  // Without a :N suffix the probe reads only the three-byte acknowledgement for each request.
  Outcome r = probe({"07", "01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "variant XYZ pin 17\n07 BC 6D -> 9E BF 3B\n01 BC 79 -> 9E BF 3B\n");
  // 06:3 and 08:6 also read a data frame of 3 and 6 bytes after the acknowledgement.
  r = probe({"06:3", "08:6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "variant XYZ pin 17\n06 3C 68 -> 9E BF 3B | 02 BC 73\n08 BC 4F -> 9E BF 3B | 05 04 03 00 C5 65\n");

  r = control("state");
  EXPECT_EQ(r.status, 0);
  // Pin 17 was pre-exported, so the probe found its directory and neither exported nor unexported
  // it.
  EXPECT_EQ(r.out, "run mode 2 (program)\nexported pins: 17\n");

  r = control("transcript");
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::vector<std::string> frames;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Each line holds a timestamp with six decimals, the bus, a direction (host to device or
    // device to host) and the frame bytes; only the direction and the bytes are kept for
    // comparison.
    ASSERT_TRUE(std::regex_match(line, m, std::regex("[0-9]+\\.[0-9]{6} spi (H>D|D>H) (.*)"))) << line;
    frames.push_back(m[1].str() + " " + m[2].str());
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"H>D 07 BC 6D", "D>H 9E BF 3B", "H>D 01 BC 79", "D>H 9E BF 3B",
                                              "H>D 06 3C 68", "D>H 9E BF 3B", "D>H 02 BC 73", "H>D 08 BC 4F",
                                              "D>H 9E BF 3B", "D>H 05 04 03 00 C5 65"}));
  std::ifstream file(transcript_file);
  std::stringstream logged;
  logged << file.rdbuf();
  // The file given to --transcript must match the transcript command's output byte for byte.
  EXPECT_EQ(logged.str(), r.out) << "the transcript file follows the frames as they happen";

  EXPECT_EQ(control("stop").status, 0);
  EXPECT_EQ(exit_code(server_), 0);
  // The server has already been reaped, so TearDown must not wait on it again.
  server_ = -1;
  // With no server running, the state command exits with status 1.
  EXPECT_EQ(control("state").status, 1) << "nothing serves the directory any more";
}

TEST_F(sim_program, BoardOptions) {
  ASSERT_NO_FATAL_FAILURE(serve({"--no-program"}));
  Outcome r = probe({"01", "06:3"});
  EXPECT_EQ(r.status, 0);
  // The board defaults to variant QRV, which the probe maps to pin 16; without the program
  // running, request 01 gets a different reply from the acknowledgement seen elsewhere.
  EXPECT_EQ(r.out, "variant QRV pin 16\n01 BC 79 -> 86 BF 6B\n06 3C 68 -> 9E BF 3B | 01 BC 79\n");
  // Pin 16 was not pre-exported, so the probe exported it itself and unexported it before exiting.
  EXPECT_EQ(control("state").out, "run mode 1 (loader)\nexported pins:\n") << "the probe unexported its pin";
  EXPECT_EQ(control("stop").status, 0);
  EXPECT_EQ(exit_code(server_), 0);

  ASSERT_NO_FATAL_FAILURE(serve({"--no-variant"}));
  // With no variant file the probe fails its first step and exits 1.
  EXPECT_EQ(probe({"07"}).status, 1);
  kill(server_, SIGTERM);
  EXPECT_EQ(exit_code(server_), 0) << "SIGTERM stops the server cleanly";
  server_ = -1;

  // The test expects status 1 for this value of --loader-version, and status 2 for an unknown
  // option or an unknown command.
  EXPECT_EQ(run({SIM_PROGRAM, "serve", dir_, "--loader-version", "1.2"}).status, 1);
  EXPECT_EQ(run({SIM_PROGRAM, "serve", dir_, "--bogus"}).status, 2);
  EXPECT_EQ(run({SIM_PROGRAM, "fly", dir_}).status, 2);
}

}  // namespace
}  // namespace simtest
