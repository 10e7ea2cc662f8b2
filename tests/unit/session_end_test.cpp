// Termination requests through the shell's watch, in forked processes: the
// first runs the quit, a second one while the quit is under way ends the
// process at once (also when a model load's marker guard was in the way), a
// request during a model load's marker guard loses the marker and still runs
// the quit, and a signal ignored at start stays ignored.
#include "shell/session_end.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace mirl {
namespace {

constexpr int kQuitReturned = 5;
constexpr int kNeverQuit = 9;

// Runs the child's main loop for about `iterations` times 10 ms.
void pump_main_loop(int iterations) {
  for (int i = 0; i < iterations; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    usleep(10000);
  }
}

// The child's main loop for a second; a request never served ends it with
// kNeverQuit.
[[noreturn]] void serve_main_loop() {
  pump_main_loop(100);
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

// `nohup mirl &` starts the program with SIGHUP ignored, a shell's background
// job with SIGINT ignored: the user asked it to survive those. The watch
// leaves such a signal alone, and so does a model load's marker guard, whose
// marker then stays too.
TEST(SessionEnd, ASignalIgnoredAtStartStaysIgnored) {
  for (const int number : platform::kTerminationSignals) {
    for (const bool loading : {false, true}) {
      SCOPED_TRACE(testing::Message() << "signal " << number << (loading ? " during a model load" : ""));
      test::TempDir dir;
      const std::filesystem::path marker = dir.path() / "marker";
      test::write_file(marker, "x");
      const Ended ended = run_forked([&marker, number, loading](int out) {
        (void)signal(number, SIG_IGN);  // as the program was started
        platform::note_start_signal_actions();
        const shell::SessionEndWatch watch(nullptr, [out] {
          (void)!write(out, "quit", 4);
          _exit(kQuitReturned);
        });
        {
          std::optional<platform::RemoveFileOnTermination> guard;
          if (loading) guard.emplace(marker);
          raise(number);
          pump_main_loop(20);
        }
        struct sigaction now {};
        (void)sigaction(number, nullptr, &now);
        if (now.sa_handler == SIG_IGN) (void)!write(out, "still ignored", 13);
        _exit(kNeverQuit);
      });
      EXPECT_EQ(ended.said, "still ignored");
      ASSERT_TRUE(WIFEXITED(ended.status)) << "killed by signal " << WTERMSIG(ended.status);
      EXPECT_EQ(WEXITSTATUS(ended.status), kNeverQuit);
      EXPECT_TRUE(std::filesystem::exists(marker));
    }
  }
}

// The first request arrives while a model loads: the marker guard removes its
// marker and hands the request to the watch, which starts the quit. A second
// request must then end the process at once, whether the load is still under
// way or has ended meanwhile (and put back the action it found).
TEST(SessionEnd, ASecondRequestEndsTheProcessAtOnceWhileOrAfterAModelLoads) {
  struct Case {
    int second;
    bool load_ended;  // before the second request
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGTERM, false}, Case{SIGINT, true}, Case{SIGHUP, false}}) {
    SCOPED_TRACE(testing::Message() << "then signal " << c.second << (c.load_ended ? " after" : " during")
                                    << " the load");
    test::TempDir dir;
    const std::filesystem::path marker = dir.path() / "marker";
    test::write_file(marker, "x");
    const Ended ended = run_forked([&marker, c](int out) {
      std::optional<platform::RemoveFileOnTermination> load;
      const shell::SessionEndWatch watch(nullptr, [out, &load, c] {
        (void)!write(out, "quit", 4);
        if (c.load_ended) load.reset();
        raise(c.second);
        _exit(kQuitReturned);
      });
      load.emplace(marker);
      raise(SIGTERM);
      serve_main_loop();
    });
    EXPECT_EQ(ended.said, "quit");
    ASSERT_TRUE(WIFSIGNALED(ended.status)) << "exit status " << WEXITSTATUS(ended.status);
    EXPECT_EQ(WTERMSIG(ended.status), c.second);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

}  // namespace
}  // namespace mirl
