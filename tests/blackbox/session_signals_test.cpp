// The real program started the way `nohup mirl &` starts it, with SIGHUP
// ignored: the terminal going away must not end it, while logout (SIGTERM)
// still ends it as Quit does.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// Ignores a signal in this process while it lives; a program started
// meanwhile inherits the ignored disposition.
class ScopedIgnore {
 public:
  explicit ScopedIgnore(int number) : number_(number) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(number_, &ignore, &previous_);
  }
  ~ScopedIgnore() { sigaction(number_, &previous_, nullptr); }
  ScopedIgnore(const ScopedIgnore&) = delete;
  ScopedIgnore& operator=(const ScopedIgnore&) = delete;

 private:
  int number_;
  struct sigaction previous_ {};
};

TEST(SessionSignals, AProgramStartedWithHangupIgnoredOutlivesItsTerminal) {
  test::Rig rig({"x", "wm", "dbus", "notify", "sni", "pulse"});
  test::TempDir home;
  std::unique_ptr<test::MirlProcess> mirl;
  {
    const ScopedIgnore nohup(SIGHUP);
    mirl = std::make_unique<test::MirlProcess>(home.path());
  }
  ASSERT_TRUE(mirl->hook().wait_loaded({"indicator"}));

  ASSERT_EQ(kill(mirl->pid(), SIGHUP), 0);
  EXPECT_FALSE(mirl->wait_exit(2s));
  EXPECT_EQ(mirl->hook().eval("indicator", "return 1 + 1;"), 2);
  EXPECT_EQ(mirl->log().find("Quitting"), std::string::npos) << mirl->log();

  ASSERT_EQ(kill(mirl->pid(), SIGTERM), 0);
  EXPECT_EQ(mirl->wait_exit(30s), 0);
  EXPECT_NE(mirl->log().find("Quitting: received SIGTERM"), std::string::npos) << mirl->log();
}

}  // namespace
}  // namespace mirl
