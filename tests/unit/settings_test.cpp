#include "core/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>

#include "core/analytics.h"
#include "core/shortcut.h"
#include "support/fake_app.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using test::read_file;
using test::write_file;

constexpr const char* kDefaultFile =
    "{\n"
    "  \"version\": 1,\n"
    "  \"shortcut\": \"Shift+Alt+D\",\n"
    "  \"language\": \"en\",\n"
    "  \"launch_at_login\": false,\n"
    "  \"analytics\": true\n"
    "}";

class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.support_dir() / "settings.json"; }
  test::ScopedHome home_;
};

TEST_F(SettingsTest, WrittenFormIsByteExact) {
  EXPECT_EQ(settings::to_file_text(MirlSettings{}), kDefaultFile);

  MirlSettings odd{1, "Ctrl+\"Q\"", "de\\\n\x01\u00e9", true, false};
  EXPECT_EQ(settings::to_file_text(odd),
            "{\n  \"version\": 1,\n  \"shortcut\": \"Ctrl+\\\"Q\\\"\",\n"
            "  \"language\": \"de\\\\\\n\\u0001\u00e9\",\n  \"launch_at_login\": true,\n"
            "  \"analytics\": false\n}");
  EXPECT_EQ(settings::from_file_text(settings::to_file_text(odd)), odd);
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(settings::load_settings(), MirlSettings{});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsTest, ReadFormTable) {
  const MirlSettings d{};
  struct Case {
    const char* text;
    std::optional<MirlSettings> expected;  // nullopt: unusable
  };
  const Case cases[] = {
      {R"({"analytics": false})", MirlSettings{1, "Shift+Alt+D", "en", false, false}},
      {R"({"version": 7, "language": "auto"})", MirlSettings{7, "Shift+Alt+D", "auto", false, true}},
      {R"(  {"shortcut": "Ctrl+K", "extra": null, "nested": {"version": "x", "version": 1}}  )",
       MirlSettings{1, "Ctrl+K", "en", false, true}},
      {R"({"extra": 1, "extra": 2})", d},
      {R"({"version": -0})", MirlSettings{0, "Shift+Alt+D", "en", false, true}},
      {R"({"version": 4294967295})", MirlSettings{4294967295u, "Shift+Alt+D", "en", false, true}},
      {R"({"version": 1, "version": 1})", std::nullopt},
      {R"({"analytics": true, "analytics": false})", std::nullopt},
      {R"({"language": null})", std::nullopt},
      {R"({"version": -1})", std::nullopt},
      {R"({"version": 1.5})", std::nullopt},
      {R"({"version": 1.0})", std::nullopt},
      {R"({"version": "1"})", std::nullopt},
      {R"({"version": 4294967296})", std::nullopt},
      {R"({"shortcut": 5})", std::nullopt},
      {R"({"launch_at_login": 0})", std::nullopt},
      {R"({} x)", std::nullopt},
      {R"({}{})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"version": 1,})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"({"language": "\ud800"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(settings::from_file_text(c.text), c.expected);
  }
}

TEST_F(SettingsTest, UnusableFileLoadsDefaultsAndStaysUntouched) {
  for (const char* text : {R"({"version": 1, "version": 1})", R"({"language": null})",
                           R"({"version": 0} trailing)", "\xff\xfe{}"}) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    EXPECT_EQ(settings::load_settings(), MirlSettings{});
    EXPECT_EQ(read_file(file()), text);
  }
}

TEST_F(SettingsTest, VersionZeroIsRaisedAndRewritten) {
  write_file(file(), R"({"version": 0, "shortcut": "Ctrl+K", "unknown": [1], "analytics": false})");
  const MirlSettings loaded = settings::load_settings();
  EXPECT_EQ(loaded, (MirlSettings{1, "Ctrl+K", "en", false, false}));
  EXPECT_EQ(read_file(file()), settings::to_file_text(loaded));
}

TEST_F(SettingsTest, OtherVersionsAndPartialFilesAreNotRewritten) {
  const std::string text = R"({"version": 7, "analytics": false})";
  write_file(file(), text);
  EXPECT_EQ(settings::load_settings().version, 7u);
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(SettingsTest, BadInputNeverCrashes) {
  std::mt19937 rng(42);
  std::string random(4096, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  write_file(file(), random);
  EXPECT_EQ(settings::load_settings(), MirlSettings{});

  std::string big(10 * 1024 * 1024, '[');
  write_file(file(), big);
  EXPECT_EQ(settings::load_settings(), MirlSettings{});

  std::string huge_object = R"({"analytics": false, "pad": ")" + std::string(10 * 1024 * 1024, 'x') + "\"}";
  write_file(file(), huge_object);
  EXPECT_FALSE(settings::load_settings().analytics);
}

TEST_F(SettingsTest, WriteErrorIsTheSystemDescription) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  auto r = settings::write_settings(MirlSettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
}

class SaveSettingsTest : public SettingsTest {
 protected:
  void SetUp() override {
    app_.shortcuts.registered.insert(describe(*settings::parse_shortcut("Shift+Alt+D")));
    analytics::ENABLED = true;
  }
  Expected<void> save(const char* shortcut, bool launch = false, bool analytics = true) {
    return settings::save_settings(shortcut, "de", launch, analytics, app_.app_state, app_);
  }
  test::FakeApp app_;
};

TEST_F(SaveSettingsTest, SameShortcutTextTouchesNoShortcutAndWritesTheFile) {
  ASSERT_TRUE(save("Shift+Alt+D", true, false));
  EXPECT_TRUE(app_.shortcuts.calls.empty());
  EXPECT_EQ(app_.autostart.calls, std::vector<std::string>{"enable"});
  EXPECT_FALSE(analytics::ENABLED);
  const MirlSettings expected{1, "Shift+Alt+D", "de", true, false};
  EXPECT_EQ(settings::get_settings(app_.app_state), expected);
  EXPECT_EQ(read_file(file()), settings::to_file_text(expected));
}

TEST_F(SaveSettingsTest, RespelledShortcutIsRegisteredAgain) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save("Alt+Shift+D"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Shortcut changed: Shift+Alt+D \u2192 Alt+Shift+D\n");
  EXPECT_EQ(app_.shortcuts.calls,
            (std::vector<std::string>{"unregister Shift+Alt+KeyD", "register Shift+Alt+KeyD"}));
  EXPECT_EQ(app_.autostart.calls, std::vector<std::string>{"disable"});
  EXPECT_EQ(settings::get_settings(app_.app_state).shortcut, "Alt+Shift+D");
}

TEST_F(SaveSettingsTest, UnparsableShortcutLeavesNoShortcutAndChangesNothingElse) {
  auto r = save("Shift+Return");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Invalid shortcut 'Shift+Return': Couldn't recognize \"Return\""));
  EXPECT_TRUE(app_.shortcuts.registered.empty());
  EXPECT_TRUE(app_.autostart.calls.empty());
  EXPECT_EQ(settings::get_settings(app_.app_state), MirlSettings{});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SaveSettingsTest, RefusedShortcutIsReported) {
  app_.shortcuts.refuse.insert("KeyK");
  auto r = save("Ctrl+K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to register shortcut: Unable to register hotkey: refused KeyK");
  EXPECT_TRUE(app_.shortcuts.registered.empty());
  EXPECT_EQ(settings::get_settings(app_.app_state), MirlSettings{});
}

TEST_F(SaveSettingsTest, FailedWriteKeepsRecordAndSwitchButNotTheShortcut) {
  std::filesystem::create_directories(file());
  auto r = save("Ctrl+K", true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_TRUE(app_.shortcuts.registered.count("Control+KeyK"));
  EXPECT_EQ(app_.autostart.calls, std::vector<std::string>{"enable"});
  EXPECT_TRUE(analytics::ENABLED);
  EXPECT_EQ(settings::get_settings(app_.app_state), MirlSettings{});
}

TEST_F(SaveSettingsTest, ValidateShortcut) {
  // The live combination in any spelling: ok without a trial registration.
  EXPECT_EQ(settings::validate_shortcut("alt + SHIFT + keyd", app_).dump(), R"({"ok":true})");
  EXPECT_TRUE(app_.shortcuts.calls.empty());

  // A free combination: registered as a trial and released again.
  EXPECT_EQ(settings::validate_shortcut("Ctrl+F5", app_).dump(), R"({"ok":true})");
  EXPECT_EQ(app_.shortcuts.calls, (std::vector<std::string>{"register Control+F5", "unregister Control+F5"}));
  EXPECT_FALSE(app_.shortcuts.registered.count("Control+F5"));

  app_.shortcuts.refuse.insert("F6");
  EXPECT_EQ(settings::validate_shortcut("F6", app_).dump(),
            R"({"error":"Unable to register hotkey: refused F6","ok":false})");

  const Json bad = settings::validate_shortcut("Shift+Return", app_);
  EXPECT_EQ(bad.begin().key(), "error");
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with(
      "Invalid shortcut 'Shift+Return': Couldn't recognize \"Return\" as a valid key"));
}

TEST_F(SettingsTest, PageFormIsCompactInFieldOrder) {
  EXPECT_EQ(settings::to_json(MirlSettings{}).dump(),
            R"({"version":1,"shortcut":"Shift+Alt+D","language":"en","launch_at_login":false,"analytics":true})");
}

}  // namespace
}  // namespace mirl
