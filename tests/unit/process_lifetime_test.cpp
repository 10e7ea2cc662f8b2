#include "platform/process_lifetime.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace mirl {
namespace {

int g_witness_fd = -1;
// Registered before the fast exit, so it would run after it: it must not.
void earlier_exit_handler() { (void)!write(g_witness_fd, "ran", 3); }

TEST(ProcessLifetime, ExitAfterRegistrationEndsWithStatusZeroAtOnce) {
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
  EXPECT_EQ(WEXITSTATUS(status), 0);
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

}  // namespace
}  // namespace mirl
