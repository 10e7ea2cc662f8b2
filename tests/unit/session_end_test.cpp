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

struct Ended {
  std::string said;  // what the child wrote into the pipe
  int status = -1;   // its raw wait status
};

// Runs `child` in a forked process, handing it the writing end of a pipe.
template <typename Child>
Ended run_forked(Child child) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(kNeverQuit);
  }
  close(fds[1]);
  Ended ended;
  char buf[64];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) ended.said.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, &ended.status, 0);
  return ended;
}

TEST(SessionEnd, ARequestQuitsAndASecondOneEndsTheProcessAtOnce) {
  for (const int number : platform::kTerminationSignals) {
    SCOPED_TRACE(testing::Message() << "signal " << number);
    const Ended ended = run_forked([number](int out) {
      const shell::SessionEndWatch watch(nullptr, [out, number] {
        (void)!write(out, "quit", 4);
        raise(number);
        _exit(kQuitReturned);
      });
      raise(number);
      serve_main_loop();
    });
    EXPECT_EQ(ended.said, "quit");
    ASSERT_TRUE(WIFSIGNALED(ended.status)) << "exit status " << WEXITSTATUS(ended.status);
    EXPECT_EQ(WTERMSIG(ended.status), number);
  }
}

TEST(SessionEnd, ARequestDuringAMarkerGuardRemovesTheMarkerAndStillQuits) {
  test::TempDir dir;
  const std::filesystem::path marker = dir.path() / "marker";
  test::write_file(marker, "x");
  const Ended ended = run_forked([&marker](int out) {
    const shell::SessionEndWatch watch(nullptr, [out] {
      (void)!write(out, "quit", 4);
      _exit(kQuitReturned);
    });
    const platform::RemoveFileOnTermination guard(marker);
    raise(SIGTERM);
    serve_main_loop();
  });
  EXPECT_EQ(ended.said, "quit");
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), kQuitReturned);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace mirl
