#include "platform/log_file.h"
#include "platform/process_lifetime.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>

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

TEST(LogFile, UnusableFolderLeavesStandardErrorAlone) {
  test::ScopedHome home;
  // A plain file where the folder should be: not even root can create it.
  test::write_file(home.home() / ".local/state", "not a folder");
  const pid_t pid = fork();
  if (pid == 0) {
    struct stat before {};
    fstat(STDERR_FILENO, &before);
    platform::redirect_stderr_to_log();
    struct stat after {};
    fstat(STDERR_FILENO, &after);
    _exit(before.st_ino == after.st_ino && before.st_dev == after.st_dev ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mirl
