#include "platform/log_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/support_dir.h"
#include "core/threads.h"
#include "platform/sigpipe_guard.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"

namespace mirl::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferSize = 8192;

// Written to standard error at exit, behind everything written before it;
// the log thread answers when it reaches it, so the last lines (a fatal
// error above all) are in the file before the process is gone. The control
// characters keep it from meeting a real line. It is never logged.
constexpr std::string_view kDrainMark = "\x1e\x1fmirl: log drained\x1f\x1e";
constexpr int kDrainWaitMs = 1000;

// Shared by the exit handler and the log thread. Made once and never freed:
// the log thread runs until the process is gone.
struct DrainSignal {
  std::mutex mutex;
  std::condition_variable reached;
  std::uint64_t marks = 0;
};

DrainSignal* drain_signal = nullptr;  // set once, before the exit handler is registered

// Lines for the standard error the process was started with. A terminal
// paused with Ctrl-S, or a pipe nobody reads once it is full, holds a write
// there for as long as it likes, so a thread of its own writes them and no
// caller (the main loop above all) ever waits on it. The descriptor stays
// blocking: its file description is shared with the shell and the other
// processes of the terminal.
constexpr std::size_t kTerminalQueueLines = 32;
constexpr int kTerminalWaitMs = 1000;

// Shared by the callers, the writer and the exits. Made once, when the log
// takes descriptor 2, and never freed: the writer runs until the process is
// gone.
struct TerminalLines {
  std::mutex mutex;
  std::condition_variable queued;   // to the writer
  std::condition_variable written;  // to an exit waiting for the last lines
  std::deque<std::string> lines;    // each with its line end
  std::size_t bytes = 0;            // of the lines waiting
  bool writing = false;
  // Without a log file every line of standard error comes this way, so
  // those the program prints for the terminal are there already.
  std::atomic<bool> carries_log{false};
};

TerminalLines* terminal_lines = nullptr;  // set once, before anything is queued

// Without a log file the whole log waits here while the terminal takes
// nothing: enough that one that reads never loses a line, and a bound to the
// memory one that does not read can cost.
constexpr std::size_t kLogQueueBytes = 1 << 20;

// Queues `entry` (with its line end) unless `max_lines` or `max_bytes` are
// waiting already: a queue that full means the terminal has taken nothing
// for a while (paused, or a reader that stopped reading), so the line is
// dropped rather than waited for, and the queue does not grow without end.
void queue_line(TerminalLines& terminal, std::string entry, std::size_t max_lines, std::size_t max_bytes) {
  {
    const std::lock_guard lock(terminal.mutex);
    if (terminal.lines.size() >= max_lines || terminal.bytes + entry.size() > max_bytes) return;
    terminal.bytes += entry.size();
    terminal.lines.push_back(std::move(entry));
  }
  terminal.queued.notify_one();
}

// Writes all of `data`; false when the file refuses it.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_entry(int file, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string entry;
  entry.reserve(line.size() + 16);
  entry += '[';
  entry += format_log_time(std::chrono::system_clock::now());
  entry += "] ";
  entry += line;
  entry += '\n';
  // A lost entry is not worth more than skipping it: the next one may succeed.
  (void)write_all(file, entry);
}

std::string with_line_end(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line);
  entry.push_back('\n');
  return entry;
}

// Where the log thread puts each line: stamped into the log file, or, when
// there is none, as it is to the original standard error through its writer.
class LineSink {
 public:
  explicit LineSink(UniqueFd file) : file_(std::move(file)) {}
  explicit LineSink(TerminalLines* terminal) : terminal_(terminal) {}

  void put(std::string_view line) const {
    if (file_.valid()) return write_entry(file_.get(), line);
    if (terminal_ != nullptr) {
      queue_line(*terminal_, with_line_end(line), std::numeric_limits<std::size_t>::max(), kLogQueueBytes);
    }
  }

 private:
  UniqueFd file_;
  TerminalLines* terminal_ = nullptr;
};

void mark_reached(DrainSignal& signal) {
  {
    const std::lock_guard lock(signal.mutex);
    ++signal.marks;
  }
  signal.reached.notify_all();
}

// One line from the pipe: an entry, or the exit handler's mark (after the
// start of a line some other writer left unfinished, which is kept).
void copy_line(const LineSink& sink, std::string_view line, DrainSignal& signal) {
  if (!line.ends_with(kDrainMark)) {
    sink.put(line);
    return;
  }
  line.remove_suffix(kDrainMark.size());
  if (!line.empty()) sink.put(line);
  mark_reached(signal);
}

// Copies the pipe into the sink line by line until every writer is gone.
void copy_lines(UniqueFd pipe, LineSink sink, DrainSignal& signal) {
  std::string pending;
  char buf[kBufferSize];
  while (true) {
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Keep standard error usable for the writers whatever happens here.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      copy_line(sink, std::string_view(pending).substr(start, nl - start), signal);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) sink.put(pending);
}

void drain_at_exit() { drain_log(); }

// Writes the queued lines in order into `fd` (the original standard error,
// close-on-exec: children write to the log), for the life of the process.
void write_terminal_lines(int fd, TerminalLines& terminal) {
  std::unique_lock lock(terminal.mutex);
  while (true) {
    terminal.queued.wait(lock, [&] { return !terminal.lines.empty(); });
    const std::string line = std::move(terminal.lines.front());
    terminal.lines.pop_front();
    terminal.bytes -= line.size();
    terminal.writing = true;
    lock.unlock();
    {
      // A reader that has gone (a closed terminal, a pipe nobody reads) must
      // not end the program; the line is then lost there.
      const SigpipeGuard guard;
      (void)write_all(fd, line);
    }
    lock.lock();
    terminal.writing = false;
    if (terminal.lines.empty()) terminal.written.notify_all();
  }
}

void start_terminal_writer(UniqueFd original) {
  terminal_lines = new TerminalLines;
  spawn_detached([fd = original.release(), terminal = terminal_lines] { write_terminal_lines(fd, *terminal); });
}

// The lines queued before an exit reach a terminal that takes them; one that
// stays paused holds the exit no longer than this wait.
void wait_for_terminal_lines() {
  if (terminal_lines == nullptr) return;
  TerminalLines& terminal = *terminal_lines;
  std::unique_lock lock(terminal.mutex);
  terminal.written.wait_for(lock, std::chrono::milliseconds(kTerminalWaitMs),
                            [&] { return terminal.lines.empty() && !terminal.writing; });
}

// Waits until the log thread has written what standard error has been given
// so far, or gives up (see drain_log).
void drain_log_pipe() {
  if (drain_signal == nullptr) return;  // standard error is not the log
  std::fflush(stderr);
  DrainSignal& signal = *drain_signal;
  std::unique_lock lock(signal.mutex);
  const std::uint64_t before = signal.marks;
  lock.unlock();
  // A pipe that cannot take the mark at once has a stalled reader.
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, kDrainWaitMs) != 1 || (out.revents & POLLOUT) == 0) return;
  if (!write_all(STDERR_FILENO, std::string(kDrainMark) + '\n')) return;
  lock.lock();
  signal.reached.wait_for(lock, std::chrono::milliseconds(kDrainWaitMs), [&] { return signal.marks > before; });
}

}  // namespace

// Without it the lines written just before an exit, such as the reason of a
// fatal one, were lost with the log thread and the terminal's writer.
void drain_log() {
  drain_log_pipe();
  wait_for_terminal_lines();
}

void print_to_original_stderr(std::string_view line) {
  if (terminal_lines == nullptr || terminal_lines->carries_log) return;
  queue_line(*terminal_lines, with_line_end(line), kTerminalQueueLines, std::numeric_limits<std::size_t>::max());
}

fs::path log_dir() {
  if (auto state = state_home()) return *state / "Mirl";
  return models::support_dir();
}

std::string format_log_time(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, "%H:%M:%S", &local);
  std::snprintf(out + n, sizeof out - n, ".%03d", static_cast<int>(millis));
  return out;
}

namespace {

// Turns standard error into the writing end of a new pipe and returns its
// reading end; what standard error was goes to the terminal's writer (the
// first time).
std::optional<UniqueFd> take_stderr() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Make sure nothing buffered so far goes into the pipe out of order.
  std::fflush(stderr);
  UniqueFd original(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (::dup2(write_end.get(), STDERR_FILENO) < 0) return std::nullopt;
  write_end.reset();  // descriptor 2 is now the only writing end
  if (terminal_lines == nullptr && original.valid()) start_terminal_writer(std::move(original));
  return read_end;
}

void start_log_thread(UniqueFd read_end, LineSink sink) {
  const bool first = drain_signal == nullptr;
  if (first) drain_signal = new DrainSignal;
  try {
    std::thread(copy_lines, std::move(read_end), std::move(sink), std::ref(*drain_signal)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  if (first) std::atexit(drain_at_exit);
}

// Without a log file the lines still go to the standard error the program
// was started with, but through the terminal's writer, so that no caller
// waits on its reader (a full pipe, a terminal paused with Ctrl-S). Where no
// pipe can be made they go there directly, as they always did.
void keep_lines_on_stderr() {
  auto read_end = take_stderr();
  if (!read_end) return;
  if (terminal_lines != nullptr) terminal_lines->carries_log = true;
  start_log_thread(std::move(*read_end), LineSink(terminal_lines));
}

}  // namespace

void redirect_stderr_to_log() {
  const fs::path dir = log_dir();
  std::error_code ignored;
  fs::create_directories(dir, ignored);

  // Only a regular file: a FIFO there would hold the start (or every line)
  // until someone read it, and a device is no log.
  const fs::path path = dir / "mirl.log";
  auto opened = open_for_rewrite(path);
  if (!opened) {
    keep_lines_on_stderr();
    // Said where the lines stay.
    std::fprintf(stderr, "Cannot write the log file %s (%s): the log stays on standard error\n", path.c_str(),
                 opened.error().description.c_str());
    return;
  }
  auto read_end = take_stderr();
  if (!read_end) return;
  start_log_thread(std::move(*read_end), LineSink(std::move(*opened)));
}

}  // namespace mirl::platform
