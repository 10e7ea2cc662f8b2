#include "platform/process_lifetime.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

namespace mirl {
namespace {

int g_witness_fd = -1;
// Registered before the fast exit, so it would run after it: it must not.
void earlier_exit_handler() { (void)!write(g_witness_fd, "ran", 3); }

TEST(ProcessLifetime, ExitAfterRegistrationEndsAtOnceWithItsStatus) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_witness_fd = fds[1];
    std::atexit(earlier_exit_handler);
    platform::exit_without_native_destructors();
    platform::exit_without_native_destructors();
    std::exit(3);
  }
  close(fds[1]);
  char buf[8];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 0) << "an earlier exit handler ran";
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessLifetime, WithoutRegistrationExitKeepsItsStatus) {
  const pid_t pid = fork();
  if (pid == 0) {
    platform::disable_app_nap();
    std::exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// An exit while a guard lives, the ordinary one or the fast one, is no crash:
// the guarded file goes, and the status stays.
TEST(ProcessLifetime, AnExitDuringAGuardRemovesTheFile) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast exit" : "ordinary exit");
    test::TempDir dir;
    const std::filesystem::path marker = dir.path() / "marker";
    test::write_file(marker, "x");
    const pid_t pid = fork();
    if (pid == 0) {
      if (fast) platform::exit_without_native_destructors();
      const platform::RemoveFileOnTermination guard(marker);
      std::exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// Once the exit has begun (Quit, logout, a fatal start-up error), the markers
// of loads under way are gone and a load that starts meanwhile makes none:
// the exit's wait must not leave a marker behind that reads as a crash.
TEST(ProcessLifetime, OnceTheExitHasBegunNoGuardMakesItsFile) {
  test::TempDir dir;
  const std::filesystem::path before = dir.path() / "before";
  const std::filesystem::path after = dir.path() / "after";
  const pid_t pid = fork();
  if (pid == 0) {
    const auto make = [](const std::filesystem::path& file) {
      return [file] {
        test::write_file(file, "loading");
        return true;
      };
    };
    const platform::RemoveFileOnTermination early(before, make(before));
    if (!early.active() || !std::filesystem::exists(before)) _exit(1);
    platform::begin_exit();
    if (std::filesystem::exists(before)) _exit(2);
    const platform::RemoveFileOnTermination late(after, make(after));
    _exit(late.active() || std::filesystem::exists(after) ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(before));
  EXPECT_FALSE(std::filesystem::exists(after));
}

// Markers guarded while a termination request arrives are gone (two loads
// may be under way at once), and the process still ends by that signal; after
// the guards, the files stay. A signal the process ignores stays ignored, with
// or without a guard, and the files stay too.
TEST(ProcessLifetime, TerminationRemovesGuardedFilesAndStillEndsTheProcess) {
  struct Case {
    int signal_number;
    int guards;  // alive when the signal comes
    bool ignored;
  };
  const Case cases[] = {{SIGTERM, 1, false}, {SIGINT, 1, false}, {SIGHUP, 1, false}, {SIGTERM, 2, false},
                        {SIGTERM, 0, false}, {SIGHUP, 1, true},  {SIGINT, 2, true},   {SIGTERM, 0, true}};
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal_number << ", " << c.guards << " guards"
                                    << (c.ignored ? ", ignored" : ""));
    test::TempDir dir;
    const std::filesystem::path markers[] = {dir.path() / "speech", dir.path() / "summary"};
    for (const auto& marker : markers) test::write_file(marker, "x");
    const pid_t pid = fork();
    if (pid == 0) {
      if (c.ignored) signal(c.signal_number, SIG_IGN);
      {
        platform::RemoveFileOnTermination speech(markers[0]);
        {
          platform::RemoveFileOnTermination summary(markers[1]);
          if (c.guards == 2) raise(c.signal_number);
        }
        if (c.guards == 1) raise(c.signal_number);
      }
      raise(c.signal_number);
      _exit(9);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.ignored) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 9);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.signal_number);
    }
    const bool removed = !c.ignored && c.guards > 0;
    EXPECT_EQ(std::filesystem::exists(markers[0]), !removed);
    EXPECT_EQ(std::filesystem::exists(markers[1]), !(removed && c.guards == 2));
  }
}

// A marker names the process that loads; only a process that still runs
// holds it. One killed but not yet reaped (a zombie, under a parent that does
// not reap at once) keeps its id and start time, but runs no load any more;
// nor does a later process that was given the same id.
TEST(ProcessLifetime, OnlyAProcessThatStillRunsCountsAsRunning) {
  const platform::ProcessIdentity self = platform::own_process();
  ASSERT_GT(self.start_ticks, 0u);
  EXPECT_TRUE(platform::is_running(self));
  EXPECT_FALSE(platform::is_running({self.pid, self.start_ticks + 1})) << "an id reused since";
  EXPECT_FALSE(platform::is_running({0, 0}));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const platform::ProcessIdentity me = platform::own_process();
    (void)!write(ready[1], &me, sizeof me);
    pause();
    _exit(0);
  }
  close(ready[1]);
  platform::ProcessIdentity child;
  ASSERT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(ready[0]);
  EXPECT_TRUE(platform::is_running(child)) << "a child that waits";

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  siginfo_t info{};
  // Waited for without reaping it: it stays a zombie.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(platform::is_running(child)) << "killed, not yet reaped";

  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(platform::is_running(child)) << "reaped";
}

}  // namespace
}  // namespace mirl
