// The clipboard through the real xclip on a private X server, and through fake
// tools where the test needs a tool to misbehave.
#include "platform/clipboard.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;

// "ok", or the error text.
std::string outcome(const Expected<void>& result) { return result ? "ok" : result.error(); }
// Shortens each copy result to "ok" or its error text.
std::string copy(std::string_view text) { return outcome(platform::copy_to_clipboard(text)); }

// What another X client pastes from the clipboard, byte for byte.
std::string paste() {
  const test::TempDir dir;
  // The output path is passed as `$0` rather than spliced into the script, so its characters need
  // no quoting.
  test::run_command({"sh", "-c", "xclip -selection clipboard -o >\"$0\"", (dir / "pasted").string()});
  return test::read_file(dir / "pasted");
}

// Several megabytes of mixed ASCII and multi-byte UTF-8.
std::string large_text() {
  const std::string pieces[] = {"word ", "\xC3\xA9t\xC3\xA9 ", "\xE2\x80\x94", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                "\n"};
  // The fixed seed makes the text the same on every run.
  std::mt19937 random(42);
  std::string text;
  while (text.size() < 5'000'000) text += pieces[random() % std::size(pieces)];
  return text;
}

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  // `owner_all` makes the script executable for its owner only.
  fs::permissions(path, fs::perms::owner_all);
}

bool has_children() {
  int status = 0;
  // `waitpid` fails with ECHILD only when the process has no child at all, so any child, running
  // or exited, gives true.
  return !(waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

class ClipboardTest : public ::testing::Test {
 protected:
  // One X server serves the whole suite; each test gets only a fresh `dir_`.
  static void SetUpTestSuite() { rig_.reset(new test::Rig{"x"}); }
  static void TearDownTestSuite() { rig_.reset(); }

  static inline std::unique_ptr<test::Rig> rig_;
  test::TempDir dir_;
};

TEST_F(ClipboardTest, OtherClientsPasteTheTextAfterTheCallReturned) {
  for (const std::string& text : {std::string("Grüße \xE2\x80\x94 \xF0\x9F\x98\x80\nno line end"),
                                  std::string(), large_text()}) {
    ASSERT_EQ(copy(text), "ok");
    // Compared with `==` so that a failure does not print megabytes of text.
    EXPECT_TRUE(paste() == text) << "pasted text differs (" << text.size() << " bytes copied)";
  }
}

TEST_F(ClipboardTest, MissingToolGivesTheSystemErrorAndLeavesNoChild) {
  // With PATH set to an empty folder, no clipboard tool can be found.
  const test::ScopedEnv path("PATH", dir_.path().string());
  EXPECT_EQ(copy("text"), "No such file or directory");
  EXPECT_FALSE(has_children());
}

TEST_F(ClipboardTest, ToolIsChosenBySessionAndItsExitStatusIsIgnored) {
  const struct {
    const char* tool;
    const char* display;
    const char* wayland;
    const char* args;
  } cases[] = {
      {"xclip", ":0", nullptr, "-selection clipboard"},
      {"xclip", ":0", "wayland-0", "-selection clipboard"},  // XWayland: the X clipboard is shared
      {"wl-copy", nullptr, "wayland-0", ""},
  };
  const test::ScopedEnv path("PATH", dir_.path().string());
  for (const auto& c : cases) {
    // A null entry unsets the variable for this case.
    const test::ScopedEnv display("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
    const test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland ? std::optional<std::string>(c.wayland) : std::nullopt);
    // The folder is emptied so that an earlier case's fake tool cannot be picked up instead of
    // this one's.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    const fs::path out = dir_ / "out";
    // The fake tool records its arguments and its input, then exits 1. The copy must still report
    // "ok".
    write_script(dir_ / c.tool, "echo \"$*\" >'" + (dir_ / "args").string() + "'\n/bin/cat >'" + out.string() +
                                    "'\nexit 1\n");
    EXPECT_EQ(copy("copied \xE2\x80\x94 text"), "ok") << c.tool;
    EXPECT_EQ(test::read_file(out), "copied \xE2\x80\x94 text") << c.tool;
    // `echo "$*"` joins the arguments with spaces, so a tool called without any writes a lone
    // newline.
    EXPECT_EQ(test::read_file(dir_ / "args"), std::string(c.args) + "\n") << c.tool;
  }
}

TEST_F(ClipboardTest, ToolThatStopsReadingIsAWriteErrorNotASignal) {
  // This fake xclip exits without reading its input, so a write of 5 MB finds the pipe closed and
  // must come back as the EPIPE text rather than as a signal.
  write_script(dir_ / "xclip", "exit 0\n");
  const test::ScopedEnv path("PATH", dir_.path().string());
  EXPECT_EQ(copy(large_text()), "Broken pipe");
  EXPECT_FALSE(has_children());
}

}  // namespace
}  // namespace mirl
