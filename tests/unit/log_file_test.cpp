#include "platform/log_file.h"
#include "platform/process_lifetime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "core/log.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked child after redirecting its standard error, closes
// descriptor 2 so the log thread sees the end of input, waits until the log
// holds `expected_lines` entries, and returns the child's exit status. The test
// runner's own standard error is never touched.
int run_redirected(const std::filesystem::path& log, std::size_t expected_lines, void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    platform::redirect_stderr_to_log();
    body();
    std::fflush(stderr);
    test::wait_until([&] {
      const std::string text = test::read_file(log);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected_lines;
    }, 5s);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the log ends with a line feed";
  return lines;
}

TEST(LogFile, TimeOfDayIsCutNotRounded) {
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(9 * 3600 + 5 * 60 + 3)) +
                 std::chrono::microseconds(27900);
  EXPECT_EQ(platform::format_log_time(t), "09:05:03.027");
  EXPECT_EQ(platform::format_log_time(t + 972ms), "09:05:03.999");
}

TEST(LogFile, LinesAreStampedAndWrittenWhole) {
  test::ScopedHome home;
  const auto log = home.log_file();
  test::write_file(log, "entries of the previous launch\n");
  ASSERT_EQ(run_redirected(log, 6, [] {
              std::fputs("abc\n", stderr);
              std::fputs("dos line\r\n", stderr);
              std::fputs("\n", stderr);
              std::fputs((std::string(20000, 'x') + "\n").c_str(), stderr);
              std::fflush(stderr);
              // A child process inherits standard error.
              std::system("echo from-a-child >&2");
              std::fputs("no line end at exit", stderr);
              std::fflush(stderr);
              close(STDERR_FILENO);
            }),
            0);

  const auto lines = lines_of(test::read_file(log));
  ASSERT_EQ(lines.size(), 6u);
  const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line.substr(0, 40);
  EXPECT_EQ(lines[0].substr(15), "abc");
  EXPECT_EQ(lines[1].substr(15), "dos line");
  EXPECT_EQ(lines[2].size(), 15u);
  EXPECT_EQ(lines[3].substr(15), std::string(20000, 'x'));
  EXPECT_EQ(lines[4].substr(15), "from-a-child");
  EXPECT_EQ(lines[5].substr(15), "no line end at exit");
}

// An exit right after a line, as a fatal error at start-up makes, leaves the
// line in the log although the log thread had not copied it yet, also when a
// loaded model has the exit skip the exit handlers; the exit does not wait
// for a child still holding standard error either.
TEST(LogFile, TheLastLineBeforeAnExitIsKept) {
  for (int run = 0; run < 20; ++run) {
    test::ScopedHome home;
    std::fflush(nullptr);  // nothing buffered is written twice by the child
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      platform::redirect_stderr_to_log();
      if (run % 2 == 1) platform::exit_without_native_destructors();
      if (run == 0) std::system("sleep 5 >/dev/null &");  // inherits standard error
      std::fputs("FATAL: the reason\n", stderr);
      std::exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Not held until the child's 5 s are over (a hang check, with room to spare).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "run " << run;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const auto lines = lines_of(test::read_file(home.log_file()));
    ASSERT_EQ(lines.size(), 1u) << "run " << run;
    EXPECT_EQ(lines[0].substr(15), "FATAL: the reason");
  }
}

bool ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & events) != 0;
}

// Up to `size` bytes from `fd`, as many as arrive within a few seconds.
std::string read_some(int fd, std::size_t size) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  char buf[4096];
  while (got.size() < size && std::chrono::steady_clock::now() < deadline && ready(fd, POLLIN, 100ms)) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, size - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// All `fd` gives until its end (every writer gone), or what came within ten
// seconds.
std::string read_to_end(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[65536];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !ready(fd, POLLIN, left)) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the child `pid` has ended, leaving it to be reaped.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The program's original standard error, taking no output for now: a
// terminal whose user pressed Ctrl-S, or a pipe (the journal) nobody reads
// any more, full.
enum class Stall { kPausedTerminal, kFullPipe };

struct Stalled {
  platform::UniqueFd user_side;  // the terminal's master, or the pipe's reading end
  platform::UniqueFd program_side;
  std::string before;  // what the user side holds before the program's lines
  std::string line_end;
};

Stalled stalled(Stall kind) {
  Stalled out;
  if (kind == Stall::kPausedTerminal) {
    out.user_side.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(out.user_side.valid() && grantpt(out.user_side.get()) == 0 && unlockpt(out.user_side.get()) == 0);
    out.program_side.reset(open(ptsname(out.user_side.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_EQ(write(out.user_side.get(), "\x13", 1), 1);  // Ctrl-S
    EXPECT_TRUE(test::wait_until([&] { return !ready(out.program_side.get(), POLLOUT, 0ms); }, 5s));
    out.line_end = "\r\n";  // as a terminal shows a line end
    return out;
  }
  test::FullPipe full = test::full_pipe();
  out.user_side = std::move(full.reader);
  out.program_side = std::move(full.writer);
  out.before = std::move(full.held);
  out.line_end = "\n";
  return out;
}

// The terminal's user pressed Ctrl-Q, or the reader reads again.
void resume(Stall kind, Stalled& out) {
  if (kind == Stall::kPausedTerminal) {
    EXPECT_EQ(write(out.user_side.get(), "\x11", 1), 1);
  } else {
    EXPECT_EQ(read_some(out.user_side.get(), out.before.size()), out.before);
  }
}

// A caller of log_and_print (the main loop) never waits on the terminal the
// program was started from; the lines reach it whole and in order once it
// takes output again, also when the program ends right after them (as a fatal
// start does), and a terminal that never does so holds the exit only briefly.
// Without a log file, where every line of the log goes there, the same holds,
// and what waits for the reader is bounded: a reader that stops for hours
// costs at most a mebibyte of lines, the oldest, and the later ones are lost.
TEST(LogFile, LinesForTheOriginalStandardErrorNeverWaitForIt) {
  const std::vector<std::string> said = {"first", std::string(5000, 'l'), "third", "fourth", "fifth"};
  const std::string flood_line(1023, 'f');
  constexpr std::size_t kWaitingBound = 1 << 20;
  const struct {
    const char* name;
    Stall kind;
    bool resumed;
    bool log_file = true;     // false: a folder stands at mirl.log's name
    std::size_t flooded = 0;  // bytes of lines logged after those said, while the reader takes nothing
  } cases[] = {
      {"terminal paused, then resumed", Stall::kPausedTerminal, true},
      {"full pipe, then read", Stall::kFullPipe, true},
      {"terminal paused for good", Stall::kPausedTerminal, false},
      {"no log file, full pipe, then read", Stall::kFullPipe, true, false},
      {"no log file, full pipe, four mebibytes logged, then read", Stall::kFullPipe, true, false, 4 * kWaitingBound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedHome home;
    std::string expected;
    if (!c.log_file) {
      std::filesystem::create_directories(home.log_file());
      expected = "Cannot write the log file " + home.log_file().string() +
                 " (Is a directory): the log stays on standard error\n";
    }
    Stalled out = stalled(c.kind);
    int report[2];
    int go[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const platform::UniqueFd report_in(report[0]), report_out(report[1]), go_in(go[0]), go_out(go[1]);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out.program_side.get(), STDERR_FILENO);
      platform::redirect_stderr_to_log();
      const auto start = std::chrono::steady_clock::now();
      for (const auto& line : said) log_and_print(line);
      const char quick = std::chrono::steady_clock::now() - start < 100ms ? 'y' : 'n';
      for (std::size_t n = 0; n < c.flooded; n += flood_line.size() + 1) log_and_print(flood_line);
      (void)write(report_out.get(), &quick, 1);
      char ignored;
      (void)read(go_in.get(), &ignored, 1);
      std::exit(0);
    }
    // The reader's end only ends with the child.
    if (c.flooded > 0) out.program_side.reset();
    if (!ready(report_in.get(), POLLIN, 5s)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "log_and_print waits while the terminal takes nothing";
      continue;
    }
    char quick = 0;
    EXPECT_EQ(read(report_in.get(), &quick, 1), 1);
    EXPECT_EQ(quick, 'y') << "log_and_print took 100 ms or more";

    for (const auto& line : said) expected += line + out.line_end;
    // The child exits at once; its exit waits a while for the terminal, which
    // takes output again only then.
    EXPECT_EQ(write(go_out.get(), "g", 1), 1);
    EXPECT_FALSE(test::wait_until([&] { return has_ended(pid); }, 300ms)) << "the exit left its lines behind";
    if (c.resumed) resume(c.kind, out);
    if (c.resumed && c.flooded == 0) {
      const std::string got = read_some(out.user_side.get(), expected.size());
      EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes of " << expected.size() << ": "
                                   << got.substr(0, 40);
    } else if (c.resumed) {
      // The lines said first, then whole flood lines up to the bound; beyond
      // it only what the program's own pipe and the line being written held.
      const std::string got = read_to_end(out.user_side.get());
      EXPECT_TRUE(got.starts_with(expected)) << got.substr(0, 40);
      EXPECT_GE(got.size(), kWaitingBound - flood_line.size());
      EXPECT_LE(got.size(), kWaitingBound + (128u << 10)) << "the lines waiting for the reader are not bounded";
      const std::string rest = got.substr(std::min(expected.size(), got.size()));
      EXPECT_EQ(rest.size() % (flood_line.size() + 1), 0u) << "a line was cut";
      EXPECT_EQ(rest.find_first_not_of("f\n"), std::string::npos);
    }
    // Not held while the terminal stays paused (a hang check, with room to spare).
    const bool ended = test::wait_until([&] { return has_ended(pid); }, 4s);
    if (!ended) kill(pid, SIGKILL);
    EXPECT_TRUE(ended) << "the exit waits on the terminal";
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Without a log file the lines go on to standard error as they are, after
// one line that says why.
TEST(LogFile, AnUnusableFolderLeavesTheLinesOnStandardError) {
  test::ScopedHome home;
  // A plain file where the folder should be: not even root can create it.
  test::write_file(home.home() / ".local/state", "not a folder");
  const auto terminal = home.home() / "terminal.txt";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const platform::UniqueFd shown(open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    dup2(shown.get(), STDERR_FILENO);
    platform::redirect_stderr_to_log();
    std::fputs("a line\n", stderr);
    std::exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(terminal), "Cannot write the log file " + home.log_file().string() +
                                           " (Not a directory): the log stays on standard error\na line\n");
}

}  // namespace
}  // namespace mirl
