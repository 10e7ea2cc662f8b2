// Termination requests through the shell's watch, in forked processes: the
// first runs the quit, a second one while the quit is under way ends the
// process at once, and a request during a model load's marker guard loses the
// marker and still runs the quit.
#include "shell/session_end.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace mirl {
namespace {

constexpr int kQuitReturned = 5;
constexpr int kNeverQuit = 9;

// The child's main loop for a second; a request never served ends it with
// kNeverQuit.
[[noreturn]] void serve_main_loop() {
  for (int i = 0; i < 100; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    usleep(10000);
  }
  _exit(kNeverQuit);
}

// What the child wrote into `fd` until it ended, and its raw wait status.
int collect(pid_t pid, int fd, std::string& said) {
  char buf[64];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(SessionEnd, ARequestQuitsAndASecondOneEndsTheProcessAtOnce) {
  for (const int number : platform::kTerminationSignals) {
    SCOPED_TRACE(testing::Message() << "signal " << number);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const shell::SessionEndWatch watch(nullptr, [out = fds[1], number] {
        (void)!write(out, "quit", 4);
        raise(number);
        _exit(kQuitReturned);
      });
      raise(number);
      serve_main_loop();
    }
    close(fds[1]);
    std::string said;
    const int status = collect(pid, fds[0], said);
    EXPECT_EQ(said, "quit");
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), number);
  }
}

TEST(SessionEnd, ARequestDuringAMarkerGuardRemovesTheMarkerAndStillQuits) {
  test::TempDir dir;
  const std::filesystem::path marker = dir.path() / "marker";
  test::write_file(marker, "x");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const shell::SessionEndWatch watch(nullptr, [out = fds[1]] {
      (void)!write(out, "quit", 4);
      _exit(kQuitReturned);
    });
    const platform::RemoveFileOnTermination guard(marker);
    raise(SIGTERM);
    serve_main_loop();
  }
  close(fds[1]);
  std::string said;
  const int status = collect(pid, fds[0], said);
  EXPECT_EQ(said, "quit");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kQuitReturned);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace mirl
