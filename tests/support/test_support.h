// Helpers shared by the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

struct sqlite3;

namespace mirl::test {

// A fresh folder under the system's temporary directory, removed with its
// content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Standard error of this process, and so of the programs it starts meanwhile,
// goes to `file` until the end of the scope: what a terminal would show them.
class StderrTo {
 public:
  explicit StderrTo(const std::filesystem::path& file);
  // To the open descriptor `fd` (a pipe's writing end, say), which stays open.
  explicit StderrTo(int fd);
  ~StderrTo();
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_;
};

// A pipe filled to the brim, then blocking again as a journal's pipe is: a
// write to `writer` waits until someone reads `reader`, which first gives
// `held`.
struct FullPipe {
  platform::UniqueFd reader;
  platform::UniqueFd writer;
  std::string held;
};
FullPipe full_pipe();

// Sets (or, with nullopt, unsets) an environment variable and restores the
// previous value at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Points HOME and every XDG base directory into a temporary folder, so the
// program's files land there. The folder is the home directory.
class ScopedHome {
 public:
  ScopedHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path support_dir() const { return dir_.path() / ".local/share/Mirl"; }
  std::filesystem::path log_file() const { return dir_.path() / ".local/state/Mirl/mirl.log"; }

 private:
  TempDir dir_;
  ScopedEnv home_, data_, state_, config_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Another program's connection to a SQLite file holding its write lock
// (BEGIN IMMEDIATE) until release() or the end of the scope; throws
// std::runtime_error when it cannot take it.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file);
  void release();

 private:
  struct Close {
    void operator()(sqlite3* connection) const;
  };
  std::unique_ptr<sqlite3, Close> connection_;
};

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A child process started with posix_spawnp; killed (SIGTERM, then SIGKILL) and
// reaped when the object goes away.
class ChildProcess {
 public:
  // What the child gets as descriptors 0, 1 and 2: this process's, the same
  // with standard output captured (read_line, read_all), or none at all, as
  // `<&- >&- 2>&-` starts a program.
  enum class Streams { kInherited, kStdoutCaptured, kClosed };
  // Starts `argv` with the current environment.
  explicit ChildProcess(std::vector<std::string> argv, Streams streams = Streams::kInherited);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of the child's standard output (without the line end);
  // nullopt at end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads the rest of the child's standard output, exactly, until it closes.
  std::string read_all();
  // Waits for the child to end and returns its exit status (128 + signal when killed).
  int wait();
  void terminate();
  // Records the status of a child reaped elsewhere (waitpid by the caller).
  void mark_reaped(int status) { status_ = status; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// Runs a command to its end and returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv);

// A 16-bit PCM WAV file as mono floats (channels averaged), with its rate.
struct WavAudio {
  std::vector<float> samples;
  unsigned sample_rate = 0;
};
WavAudio read_wav(const std::filesystem::path& path);
// Writes mono floats as a 16-bit PCM WAV file.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, unsigned sample_rate);

// Model code sizes its worker threads by the CPUs it may use, and those
// workers spin at a barrier after every one of a model's many small steps: on
// a machine busy with other tests a preempted worker stalls all the others,
// and a decode of a few milliseconds takes seconds. A test that runs a model
// keeps itself (and the programs it starts) to one of its allowed CPUs, picked
// by its process id so that tests running side by side spread out.
void keep_to_one_processor();

// The Python interpreter of the distribution (its python3-dbus and python3-gi).
inline const char* system_python() { return "/usr/bin/python3"; }

// Path of a file under tests/.
std::filesystem::path test_source(const std::filesystem::path& relative);

}  // namespace mirl::test
