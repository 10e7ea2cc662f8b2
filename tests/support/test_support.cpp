/*
 * Process-level helpers for the tests, most of them scope-bound types whose destructors undo what
 * their constructors set up. They cover temporary folders, standard error redirection, environment
 * overrides, a held SQLite write lock, polling, child processes and 16-bit PCM WAV files.
 * ChildProcess underlies run_command, which reads all output before waiting. terminate() and
 * wait() share the cached status_, so a child is reaped once. A Google Test listener installed
 * during static initialisation turns a run with failed tests into exit status 1.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// environ carries the current environment, including any ScopedEnv changes, to each child
// ChildProcess starts.
extern char** environ;

namespace mirl::test {

namespace fs = std::filesystem;

namespace {

// Loading a model registers the program's fast exit, an exit handler that
// ends the process with status 0. In a test program it would report a run
// with failed tests as passed, so such a run leaves with status 1 before the
// exit handlers.
class FailedRunEndsWithFailure : public ::testing::EmptyTestEventListener {
  // _exit skips atexit handlers and static destructors, so fflush first writes out stdio buffers
  // that would otherwise be lost.
  void OnTestProgramEnd(const ::testing::UnitTest& unit_test) override {
    if (unit_test.Passed()) return;
    std::fflush(nullptr);
    _exit(1);
  }
};

// Runs during static initialisation, before main, so every test program linking this file gets the
// listener; Google Test owns the appended listener.
const bool failed_run_ends_with_failure = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailedRunEndsWithFailure);
  return true;
}();

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X in place and creates the folder with mode 0700, which is why a
  // writable copy of the string is passed.
  std::string templ = (fs::temp_directory_path() / "mirl-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first: some tests make folders read-only.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A read-only folder can be neither entered nor emptied, so each folder gets owner rwx before
    // increment() descends into it. Errors go to ec instead of throwing, since a destructor must
    // not throw.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The top folder is not among the iterator's entries, so it is handled separately.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// The original descriptor 2 is duplicated first so the destructor can put it back. fflush sends
// earlier buffered output to the old target.
StderrTo::StderrTo(const std::filesystem::path& file) : saved_(dup(STDERR_FILENO)) {
  std::fflush(stderr);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // dup2 clears close-on-exec on the new descriptor 2, so children started meanwhile inherit the
  // redirection, and the temporary descriptor can be closed.
  dup2(fd, STDERR_FILENO);
  close(fd);
}

// The writer is made non-blocking so the filling loop ends when the pipe is full, instead of
// hanging. Chunks of 4096 bytes do not exceed PIPE_BUF on Linux, so each write is all or nothing
// and held matches the pipe's content exactly; a 64 KiB pipe takes 16 chunks.
FullPipe full_pipe() {
  FullPipe out;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  out.reader.reset(ends[0]);
  out.writer.reset(ends[1]);
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'f');
  while (write(ends[1], chunk.data(), chunk.size()) > 0) out.held += chunk;
  // Status flags belong to the open file description, so clearing them makes the writer block
  // again.
  fcntl(ends[1], F_SETFL, 0);
  return out;
}

// Unlike the path version, fd is not closed here, so the caller keeps it.
StderrTo::StderrTo(int fd) : saved_(dup(STDERR_FILENO)) {
  std::fflush(stderr);
  dup2(fd, STDERR_FILENO);
}

StderrTo::~StderrTo() {
  std::fflush(stderr);
  // Flushing again sends what is still buffered to the redirected target before descriptor 2 is
  // restored.
  dup2(saved_, STDERR_FILENO);
  close(saved_);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied now, because setenv or unsetenv below may invalidate the pointer
  // getenv returned. An unset variable leaves previous_ empty, so the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Members are built in declaration order, dir_ first, so HOME can take its path. The XDG variables
// are unset, so programs fall back to their defaults under HOME.
ScopedHome::ScopedHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", std::nullopt),
      state_("XDG_STATE_HOME", std::nullopt),
      config_("XDG_CONFIG_HOME", std::nullopt) {}

std::string read_file(const fs::path& path) {
  // A missing file gives an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
  // Parent folders are created first; create_directories throws if it cannot.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

WriteLock::WriteLock(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open(file.c_str(), &raw);
  connection_.reset(raw);
  // BEGIN IMMEDIATE takes the reserved lock at once, so other connections cannot write until it
  // ends. sqlite3_open usually returns a handle even on failure, which is why raw is owned before
  // the check and supplies the error message.
  if (opened != SQLITE_OK || sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("no write lock: ") + sqlite3_errmsg(raw));
  }
}

// The connection's close rolls back what is still open.
void WriteLock::release() { sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }

// unique_ptr calls this only for a non-null connection.
void WriteLock::Close::operator()(sqlite3* connection) const { sqlite3_close(connection); }

// The condition runs before the deadline is checked, so it runs at least once even with a zero
// timeout, and one already true returns at once.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, Streams streams) {
  const bool capture_stdout = streams == Streams::kStdoutCaptured;
  std::vector<char*> args;
  // args points into argv's strings, so argv, taken by value, must stay alive until posix_spawnp
  // returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture_stdout) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Both ends are close-on-exec, and dup2 in the child clears that flag on descriptor 1 only, so
    // the child keeps just its copy of the write end.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  if (streams == Streams::kClosed) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addclose(&actions, fd);
  }
  // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno,
  // hence strerror(rc).
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture_stdout) {
    // The parent drops its write end so that reads see end of file once the child and its
    // descendants close theirs.
    close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
  }
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  terminate();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// A complete line already in pending_ is returned first, so several lines read in one chunk come
// out one per call. A timeout or poll error returns nullopt but keeps pending_ for the next call.
// At end of output a final piece without newline is returned once: pending "abc" gives "abc", then
// nullopt.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    // The time left is recomputed on each pass, so the whole call never waits much past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
      if (!pending_.empty()) {
        std::string rest;
        rest.swap(pending_);
        return rest;
      }
      return std::nullopt;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::read_all() {
  std::string out;
  out.swap(pending_);
  // Blocks with no timeout until every writer closes. EINTR retries, and any other error counts as
  // end of output.
  while (stdout_fd_ >= 0) {
    char buf[65536];
    const ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return -1;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A signalled child gives 128 + signal number, as shells report it, so SIGKILL (9) gives 137.
  // The cached status makes later calls return at once.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

void ChildProcess::terminate() {
  // A child that never started or was already reaped, including through mark_reaped, gets no
  // signal.
  if (pid_ < 0 || status_) return;
  kill(pid_, SIGTERM);
  // Polls 200 times at 10 ms, about two seconds, for an exit after SIGTERM, then sends SIGKILL and
  // reaps through wait().
  for (int i = 0; i < 200; ++i) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  wait();
}

CommandResult run_command(const std::vector<std::string>& argv) {
  // Output is read to its end before waiting, because a child writing more than the pipe holds
  // would block and waitpid would never return.
  ChildProcess child(argv, ChildProcess::Streams::kStdoutCaptured);
  CommandResult result;
  result.output = child.read_all();
  result.status = child.wait();
  return result;
}

WavAudio read_wav(const fs::path& path) {
  const std::string data = read_file(path);
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8);
  };
  // Both helpers read little-endian, low byte and low half first, as RIFF stores numbers.
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path.string());
  }
  WavAudio wav;
  unsigned channels = 1;
  // Walks the chunks after the 12-byte header, taking the format from "fmt " and samples from
  // "data"; other chunks are skipped.
  for (std::size_t at = 12; at + 8 <= data.size();) {
    const std::string id = data.substr(at, 4);
    const std::size_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      // Offsets into the fmt body: 0 format tag (1 is PCM), 2 channels, 4 sample rate, 14 bits per
      // sample.
      if (u16(body) != 1 || u16(body + 14) != 16) throw std::runtime_error("not 16-bit PCM: " + path.string());
      channels = u16(body + 2);
      wav.sample_rate = u32(body + 4);
    } else if (id == "data") {
      // The size is capped at the bytes the file holds, and a partial last frame is dropped: 10
      // bytes of stereo give 10 / 4 = 2 frames.
      const std::size_t frames = std::min(size, data.size() - body) / (2 * channels);
      wav.samples.reserve(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (unsigned c = 0; c < channels; ++c) {
          // The unsigned value is cast to int16_t to restore its sign, then scaled by 32767, so
          // -32768 lands just below -1.0.
          sum += static_cast<float>(static_cast<std::int16_t>(u16(body + 2 * (f * channels + c)))) / 32767.0f;
        }
        wav.samples.push_back(sum / static_cast<float>(channels));
      }
    }
    // An odd-sized chunk is followed by a pad byte: a 7-byte chunk at 12 puts the next one at 12 +
    // 8 + 7 + 1 = 28.
    at = body + size + (size & 1);
  }
  return wav;
}

// Writes a 44-byte header for mono 16-bit PCM: RIFF size 36 + data bytes, byte rate twice the
// sample rate, block align 2.
void write_wav(const fs::path& path, const std::vector<float>& samples, unsigned sample_rate) {
  std::string out;
  auto put16 = [&](unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](unsigned v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const auto bytes = static_cast<unsigned>(samples.size() * 2);
  out += "RIFF";
  put32(36 + bytes);
  out += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(sample_rate);
  put32(sample_rate * 2);
  put16(2);
  put16(16);
  out += "data";
  put32(bytes);
  for (float f : samples) {
    // Clamping and rounding make 1.5 write 32767 and -1.0 write -32767; the & 0xFFFF keeps the
    // two's-complement bits of negative values.
    const float clamped = std::clamp(f, -1.0f, 1.0f);
    put16(static_cast<unsigned>(static_cast<std::int16_t>(std::lround(clamped * 32767.0f))) & 0xFFFF);
  }
  write_file(path, out);
}

// Picks the allowed CPU at index pid modulo their count: CPUs {0, 2, 4, 6} and pid 1001 give 1001
// % 4 = 1, so CPU 2. A failed query or a single allowed CPU leaves the mask as it is; processes
// started later inherit it.
void keep_to_one_processor() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() <= 1) return;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  CPU_SET(cpus[static_cast<std::size_t>(getpid()) % cpus.size()], &chosen);
  sched_setaffinity(0, sizeof chosen, &chosen);
}

// Joins the path to MIRL_TEST_SOURCE_DIR without checking that the file exists.
fs::path test_source(const fs::path& relative) { return fs::path(MIRL_TEST_SOURCE_DIR) / relative; }

}  // namespace mirl::test
