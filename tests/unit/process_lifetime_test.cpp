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

// A marker guarded while a termination request arrives is gone, and the
// process still ends by that signal; after the guard, the file stays.
TEST(ProcessLifetime, TerminationRemovesAGuardedFileAndStillEndsTheProcess) {
  struct Case {
    int signal_number;
    bool guarded;
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal_number << (c.guarded ? " guarded" : " after the guard"));
    test::TempDir dir;
    const std::filesystem::path marker = dir.path() / "marker";
    test::write_file(marker, "x");
    const pid_t pid = fork();
    if (pid == 0) {
      {
        platform::RemoveFileOnTermination guard(marker);
        if (c.guarded) raise(c.signal_number);
      }
      raise(c.signal_number);
      _exit(9);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    EXPECT_EQ(std::filesystem::exists(marker), !c.guarded);
  }
}

}  // namespace
}  // namespace mirl
