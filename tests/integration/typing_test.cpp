// Typing runs against a private X server and lands in a GTK text window of
// another process (mirl-probe-window), as it would in the user's editor.
#include "platform/typing.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, ...) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// Drives platform::type_text_sync against a real X server: the TypingTest suite starts one private
// server with a window manager, and each test launches a probe window process, types text and
// compares the window's reported text with what was sent. Helpers snapshot the core keyboard map,
// press modifier keys through XTest and build UTF-8 from code points. The free-standing tests
// start a server without XTest, or point DISPLAY at nothing, and check the error texts that typing
// and the trust checks give back. Each test body runs only after the probe window has reported
// READY.
constexpr char kNoPermission[] = "the application does not have the permission to simulate input";

// "ok", or the error text.
std::string outcome(const Expected<void>& result) { return result ? "ok" : result.error(); }
std::string type(std::string_view text) { return outcome(platform::type_text_sync(text)); }

// Picks the byte count by range: U+00E9 is below 0x800, so it becomes 0xC0|(0xE9>>6)=0xC3 and
// 0x80|(0xE9&0x3F)=0xA9. Surrogates and values above 0x10FFFF are not checked, and the callers
// here pass only letters.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// About 250 characters drawn from 121 different ones (Latin-1 letters, Greek,
// Cyrillic), far more than the keyboard map has free codes for at once, in an
// order that makes characters come back across batches.
std::string many_distinct_characters() {
  // The three ranges hold 64, 25 and 32 code points, which gives the 121.
  std::vector<char32_t> alphabet;
  for (char32_t c = 0xC0; c <= 0xFF; ++c) alphabet.push_back(c);
  for (char32_t c = 0x3B1; c <= 0x3C9; ++c) alphabet.push_back(c);
  for (char32_t c = 0x430; c <= 0x44F; ++c) alphabet.push_back(c);
  std::string text;
  for (std::size_t round = 0; round < 2; ++round) {
    // Because 7 and 121 share no factor, i*7 mod 121 reaches each letter exactly once per round.
    // In round 1 the offset of 13 starts at a different letter, so the same characters come back
    // in a new order. The result is 2*121 letters plus 2 spaces, 244 characters.
    for (std::size_t i = 0; i < alphabet.size(); ++i) text += utf8(alphabet[(i * 7 + round * 13) % alphabet.size()]);
    text += ' ';
  }
  return text;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The whole core keyboard map, to see that typing gives it back unchanged.
std::vector<KeySym> keyboard_map() {
  // Opens its own connection on the DISPLAY the rig set, so it does not depend on the connection
  // the typing code uses.
  const DisplayPtr d(XOpenDisplay(nullptr));
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(d.get(), &min_code, &max_code);
  // The map holds per_code keysyms for each keycode, so it is (max_code-min_code+1)*per_code long.
  // It is copied before XFree releases it.
  KeySym* map = XGetKeyboardMapping(d.get(), static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  std::vector<KeySym> copy(map, map + (max_code - min_code + 1) * per_code);
  XFree(map);
  return copy;
}

// Holds keys down through XTest, as a user holding the shortcut would.
void fake_keys(const std::vector<KeySym>& keys, bool down) {
  const DisplayPtr d(XOpenDisplay(nullptr));
  for (KeySym key : keys) XTestFakeKeyEvent(d.get(), XKeysymToKeycode(d.get(), key), down ? True : False, CurrentTime);
  // Flushes the fake events, so the keys are held down or released on the server before this
  // returns.
  XSync(d.get(), False);
}

// mirl-probe-window in another process: focused, reporting its text.
class ProbeWindow {
 public:
  explicit ProbeWindow(std::filesystem::path output)
      : output_(std::move(output)),
        process_({MIRL_PROBE_WINDOW, output_.string()}, test::ChildProcess::Streams::kStdoutCaptured) {
    // Blocks for up to 60 s on the child's first output line. Anything other than READY leaves
    // ready_ false, and SetUp then fails the test.
    ready_ = process_.read_line(60s) == "READY";
  }
  bool ready() const { return ready_; }
  // The window's text once it equals `expected`, or whatever it is after 10 s.
  std::string text_once(const std::string& expected) const {
    // Polls until the file matches. After the timeout it returns the text as it is, so the
    // assertion shows what actually arrived.
    test::wait_until([&] { return test::read_file(output_) == expected; }, 10s);
    return test::read_file(output_);
  }

 private:
  std::filesystem::path output_;
  test::ChildProcess process_;
  bool ready_ = false;
};

class TypingTest : public ::testing::Test {
 protected:
  // One server and window manager serve every TypingTest case. The temporary directory and the
  // probe window are created anew for each test.
  static void SetUpTestSuite() { rig_.reset(new test::Rig{"x", "wm"}); }
  static void TearDownTestSuite() { rig_.reset(); }

  void SetUp() override { ASSERT_TRUE(probe_.ready()) << "the probe window did not get the focus"; }

  static inline std::unique_ptr<test::Rig> rig_;
  test::TempDir dir_;
  // Declared after dir_, so by member order the directory exists before the probe is started with
  // a path inside it.
  ProbeWindow probe_{dir_ / "typed.txt"};
};

TEST_F(TypingTest, UnicodeArrivesExactly) {
  const std::vector<std::string> samples = {
      "Crème brûlée, naïve façade: ÆØÅ æøå ß Ünïcödé ABC xyz. ",
      "wait — an em dash, an en dash – and dots… ",
      "日本語 中文 한국어 ",
      "emoji 😀🎉👍🏽 ",
      "line one\nline two\r\n\tindented",
  };
  std::string expected;
  for (const std::string& sample : samples) {
    ASSERT_EQ(type(sample), "ok") << sample;
    for (char c : sample) {
      // The window's text is expected without carriage returns, so "\r\n" is compared as "\n".
      if (c != '\r') expected += c;
    }
    ASSERT_EQ(probe_.text_once(expected), expected) << "after " << sample;
  }
}

TEST_F(TypingTest, ManyBatchesArriveInOrderAndTheKeyboardMapIsRestored) {
  // Typing remaps keycodes for characters the map lacks, so the whole map is compared before and
  // after.
  const std::vector<KeySym> map_before = keyboard_map();
  const std::string text = many_distinct_characters();
  ASSERT_EQ(type(text), "ok");
  EXPECT_EQ(probe_.text_once(text), text);
  EXPECT_EQ(keyboard_map(), map_before);
}

TEST_F(TypingTest, WaitsUntilTheShortcutModifiersAreReleased) {
  const std::vector<KeySym> shortcut = {XK_Control_L, XK_Shift_L};
  // The shortcut keys are down before typing starts, and the thread releases them 300 ms later, so
  // typing has to wait for the release.
  fake_keys(shortcut, true);
  std::atomic<bool> released = false;
  std::thread user([&] {
    std::this_thread::sleep_for(300ms);
    released = true;
    fake_keys(shortcut, false);
  });
  const auto typed = platform::type_text_sync("Hello, World");
  user.join();
  EXPECT_TRUE(released) << "typing started while the modifiers were held";
  ASSERT_EQ(outcome(typed), "ok");
  EXPECT_EQ(probe_.text_once("Hello, World"), "Hello, World");
}

TEST_F(TypingTest, CapsLockDoesNotChangeTheCase) {
  const DisplayPtr d(XOpenDisplay(nullptr));
  XkbLockModifiers(d.get(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(d.get(), False);
  const std::string typed = type("Mixed Case, caps LOCK");
  XkbStateRec state{};
  XkbGetState(d.get(), XkbUseCoreKbd, &state);
  EXPECT_NE(state.locked_mods & LockMask, 0) << "Caps Lock was not switched back on";
  // Caps Lock is switched off again before the assertions, so a failing ASSERT cannot leave it
  // locked for later tests on the shared server.
  XkbLockModifiers(d.get(), XkbUseCoreKbd, LockMask, 0);
  XSync(d.get(), False);
  ASSERT_EQ(typed, "ok");
  EXPECT_EQ(probe_.text_once("Mixed Case, caps LOCK"), "Mixed Case, caps LOCK");
}

TEST_F(TypingTest, InvalidInputIsRefusedBeforeAnythingIsTyped) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"ab\xFF", "invalid UTF-8 at byte 2"},
      {"ab\xC3", "invalid UTF-8 at byte 2"},             // cut short
      {"\xC0\xAF", "invalid UTF-8 at byte 0"},           // overlong '/'
      {"x\xED\xA0\x80", "invalid UTF-8 at byte 1"},      // surrogate
      {"bell\x07", "control character U+0007 at byte 4"},
  };
  for (const auto& c : cases) {
    // Each case names the offset of the first bad byte, or of the control character.
    EXPECT_EQ(type(c.text),
              std::string("you tried to simulate invalid input: (") + c.why + ")")
        << c.text;
  }
  // Only "ok" may reach the window, which shows that none of the refused inputs typed a partial
  // prefix.
  ASSERT_EQ(type("ok"), "ok");
  EXPECT_EQ(probe_.text_once("ok"), "ok");
}

TEST_F(TypingTest, TrustedWithXtest) {
  EXPECT_TRUE(platform::accessibility_trusted());
  EXPECT_TRUE(platform::prompt_for_accessibility());
}

TEST(TypingWithoutXtest, NotTrustedAndRefused) {
  // A separate server without the XTest extension, started only for this test.
  const test::Rig rig{"x-noxtest"};
  EXPECT_FALSE(platform::accessibility_trusted());
  EXPECT_FALSE(platform::prompt_for_accessibility());
  EXPECT_EQ(type("hello"), kNoPermission);
}

TEST(TypingWithoutDisplay, ConnectionErrorNamesTheReason) {
  // Stays set through both cases, so the errors must still be about the X display even with a
  // Wayland variable present. The inner scope unsets DISPLAY, and ":4711" names a display with no
  // server.
  const test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  {
    const test::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(platform::accessibility_trusted());
    EXPECT_EQ(type("hello"),
              "no connection could be established: (no X display is set (DISPLAY is empty))");
  }
  const test::ScopedEnv missing("DISPLAY", ":4711");
  EXPECT_FALSE(platform::accessibility_trusted());
  EXPECT_EQ(type("hello"),
            "no connection could be established: (cannot open X display \":4711\")");
}

}  // namespace
}  // namespace mirl
