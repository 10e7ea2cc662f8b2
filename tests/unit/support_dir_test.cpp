/*
 * Checks where the data, log and temporary folders resolve: XDG_DATA_HOME or HOME/.local/share,
 * XDG_STATE_HOME or HOME/.local/state, and TMPDIR or /tmp, with the home folder taken from the
 * user database when HOME is empty. ScopedEnv sets a variable, or unsets it for std::nullopt,
 * within its block.
 */
#include "core/support_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log_file.h"
#include "platform/user_dirs.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using test::ScopedEnv;

TEST(SupportDir, FollowsHomeAndXdgVariables) {
  test::TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  {
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(models::support_dir(), dir.path() / ".local/share/Mirl");
    EXPECT_EQ(platform::log_dir(), dir.path() / ".local/state/Mirl");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    ScopedEnv state("XDG_STATE_HOME", "/srv/state");
    EXPECT_EQ(models::support_dir(), std::filesystem::path("/srv/data/Mirl"));
    EXPECT_EQ(platform::log_dir(), std::filesystem::path("/srv/state/Mirl"));
  }
  {
    // Relative XDG paths are not valid and are ignored.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(models::support_dir(), dir.path() / ".local/share/Mirl");
  }
  EXPECT_FALSE(std::filesystem::exists(models::support_dir()));  // never created by asking
}

TEST(SupportDir, EmptyHomeFallsBackToTheUserDatabase) {
  ScopedEnv home("HOME", "");
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  // The account's home from the user database is the expected value when HOME is empty.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(platform::home_dir(), std::filesystem::path(pw->pw_dir));
  EXPECT_EQ(models::support_dir(), std::filesystem::path(pw->pw_dir) / ".local/share/Mirl");
}

TEST(SupportDir, TempDirFollowsTmpdir) {
  ScopedEnv tmp("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(platform::temp_dir(), std::filesystem::path("/var/tmp/x"));
  // Declared after the first, so from here on TMPDIR is unset and the fallback applies.
  ScopedEnv unset("TMPDIR", std::nullopt);
  EXPECT_EQ(platform::temp_dir(), std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace mirl
