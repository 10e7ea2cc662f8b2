#include "core/settings.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/analytics.h"
#include "core/shortcut.h"
#include "support/fake_app.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;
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
      // Written by editors that mark UTF-8 so.
      {"\xEF\xBB\xBF{}", d},
      {"\xEF\xBB\xBF{\"analytics\": false}", MirlSettings{1, "Shift+Alt+D", "en", false, false}},
      {"{\xEF\xBB\xBF}", std::nullopt},
      {R"({"language": "\ud800"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(settings::from_file_text(c.text), c.expected);
  }
}

// The defaults in effect while settings.json cannot be read: the user may
// have turned analytics off in it.
const MirlSettings kUnreadableDefaults{1, "Shift+Alt+D", "en", false, false};

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A file that cannot be used stays as it is, and a second name for it is kept
// beside it (so with its permission bits), which the next save, a new file
// renamed over settings.json, leaves alone. A later start keeps the same name
// again and nothing else. The log says why.
TEST_F(SettingsTest, UnusableFileLoadsDefaultsWithoutAnalyticsAndIsKept) {
  const fs::path copy = file().string() + ".unreadable";
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {R"({"version": 1, "version": 1})", "(\"version\" is given twice)"},
      {R"({"language": null})", "(\"language\" is not a string)"},
      {R"({"version": 0} trailing)", "(it is not valid JSON: parse error at line 1, column 18: "},
      {"{\"version\": 1,\n}", "(it is not valid JSON: parse error at line 2, column 1: "},
      {"\xff\xfe{}", "(it is not UTF-8 text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove(copy);
    write_file(file(), c.text);
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings::load_settings(), kUnreadableDefaults);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.starts_with(std::string("Cannot read settings.json ") + c.why)) << logged;
    EXPECT_TRUE(logged.ends_with("): using the default settings with usage analytics off until the settings are "
                                 "saved; kept a copy as settings.json.unreadable\n"))
        << logged;
    EXPECT_EQ(read_file(file()), c.text);
    EXPECT_EQ(read_file(copy), c.text);
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(stat_of(copy).st_ino, stat_of(file()).st_ino);
    EXPECT_EQ(stat_of(copy).st_nlink, 2u);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(settings::load_settings(), kUnreadableDefaults);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().ends_with("; kept a copy as settings.json.unreadable\n"));
  EXPECT_EQ(stat_of(copy).st_nlink, 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 2);

  ASSERT_TRUE(settings::write_settings(MirlSettings{}));
  EXPECT_EQ(read_file(copy), cases[std::size(cases) - 1].text);
  EXPECT_EQ(stat_of(copy).st_nlink, 1u);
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
  EXPECT_EQ(settings::load_settings(), kUnreadableDefaults);

  std::string big(10 * 1024 * 1024, '[');
  write_file(file(), big);
  EXPECT_EQ(settings::load_settings(), kUnreadableDefaults);

  // Usable JSON, but far beyond what a settings file can be.
  std::string huge_object = R"({"analytics": false, "pad": ")" + std::string(10 * 1024 * 1024, 'x') + "\"}";
  write_file(file(), huge_object);
  EXPECT_EQ(settings::load_settings(), kUnreadableDefaults);
}

// Runs load_settings in a child process that may neither wait nor eat memory
// for long: a load that blocks is ended by the alarm, one that reads without
// end by the memory limit. The loaded record's file text, or nullopt when the
// child did not finish.
std::optional<std::string> load_in_child() {
  int ends[2];
  if (pipe(ends) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    alarm(5);
    const rlimit memory{512u << 20, 512u << 20};
    setrlimit(RLIMIT_DATA, &memory);
    const std::string text = settings::to_file_text(settings::load_settings());
    const bool sent = write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(sent ? 0 : 1);
  }
  close(ends[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A settings text of exactly `size` bytes that turns analytics off.
std::string padded_text(std::size_t size) {
  const std::string head = R"({"analytics": false, "pad": ")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Only a regular file, or a link to one, of at most 1 MiB is read; anything
// else gives the defaults without analytics at once and stays as it is. A
// link that leads nowhere is no file.
TEST_F(SettingsTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const MirlSettings no_analytics{1, "Shift+Alt+D", "en", false, false};
  const fs::path elsewhere = home_.home() / "elsewhere.json";
  write_file(elsewhere, R"({"analytics": false})");
  struct Case {
    const char* name;
    std::function<void()> place;
    MirlSettings expected;
    bool copied = false;  // kept as settings.json.unreadable: only a file has content worth a copy
  };
  const Case cases[] = {
      {"FIFO without a writer", [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); }, kUnreadableDefaults},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }, kUnreadableDefaults},
      {"directory", [&] { fs::create_directories(file()); }, kUnreadableDefaults},
      {"dangling link", [&] { fs::create_symlink(home_.home() / "missing.json", file()); }, MirlSettings{}},
      {"one byte over 1 MiB", [&] { write_file(file(), padded_text((1u << 20) + 1)); }, kUnreadableDefaults, true},
      {"exactly 1 MiB", [&] { write_file(file(), padded_text(1u << 20)); }, no_analytics},
      {"link to a regular file", [&] { fs::create_symlink(elsewhere, file()); }, no_analytics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file());
    fs::remove(file().string() + ".unreadable");
    fs::create_directories(file().parent_path());
    c.place();
    const auto type = fs::symlink_status(file()).type();
    const std::string content = type == fs::file_type::regular ? read_file(file()) : "";

    EXPECT_EQ(load_in_child(), settings::to_file_text(c.expected));

    EXPECT_EQ(fs::symlink_status(file()).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(read_file(file()), content);
    }
    EXPECT_EQ(fs::exists(file().string() + ".unreadable"), c.copied);
  }
  EXPECT_EQ(read_file(elsewhere), R"({"analytics": false})");
}

// Where no second name can be made (here settings.json leads to a file on
// another file system), a copy is kept, of at most 1 MiB, with the file's
// permission bits.
TEST_F(SettingsTest, AFileNoSecondNameCanBeMadeForIsCopiedUpToOneMebibyte) {
  test::ScopedEnv shm("TMPDIR", "/dev/shm");
  const test::TempDir elsewhere;
  const fs::path target = elsewhere / "settings.json";
  const fs::path copy = file().string() + ".unreadable";
  fs::create_directories(file().parent_path());
  if (stat_of(elsewhere.path()).st_dev == stat_of(file().parent_path()).st_dev) {
    GTEST_SKIP() << "/dev/shm is on the file system of the temporary folder";
  }
  fs::create_symlink(target, file());
  const std::string too_large = padded_text((1u << 20) + 1);
  const struct {
    std::string text;
    std::string kept;
    std::string logged;  // the end of the log line
  } cases[] = {
      {"{\"version\": 1,\n}", "{\"version\": 1,\n}", "; kept a copy as settings.json.unreadable\n"},
      {too_large, too_large.substr(0, 1u << 20),
       "; kept a copy of its first 1048576 bytes as settings.json.unreadable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    write_file(target, c.text);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings::load_settings(), kUnreadableDefaults);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.ends_with(c.logged)) << logged;
    EXPECT_EQ(fs::symlink_status(copy).type(), fs::file_type::regular);
    EXPECT_TRUE(read_file(copy) == c.kept);
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(target), c.text);
  }
}

// What the folder holds besides settings.json after a write.
std::vector<std::string> other_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "settings.json") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SettingsTest, WriteReplacesTheFileWithTheWrittenForm) {
  const MirlSettings s{1, "Ctrl+K", "de", true, false};
  const mode_t mask = umask(022);
  umask(mask);
  // Creates the folder and the file.
  ASSERT_TRUE(settings::write_settings(s));
  EXPECT_EQ(read_file(file()), settings::to_file_text(s));
  EXPECT_EQ(fs::status(file()).permissions(), static_cast<fs::perms>(0666 & ~mask));

  // Replaces a longer file whole. A leftover temporary file of a killed save
  // is a link to somewhere else: nothing is written through it.
  const fs::path outside = home_.home() / "outside.txt";
  write_file(outside, "keep");
  fs::create_symlink(outside, file().string() + ".tmp");
  write_file(file(), std::string(4096, ' ') + settings::to_file_text(MirlSettings{}));
  ASSERT_TRUE(settings::write_settings(s));
  EXPECT_EQ(read_file(file()), settings::to_file_text(s));
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(other_entries(file().parent_path()), std::vector<std::string>{});
}

// A save keeps what the user made of the file: a link to it (kept with their
// other configuration, say) stays a link and the file it leads to gets the
// new text, written beside it; a private file stays private. A link to
// anything but a file is replaced like whatever else sits at the name.
TEST_F(SettingsTest, WriteKeepsALinkToTheFileAndItsPermissionBits) {
  const MirlSettings s{1, "Ctrl+K", "de", true, false};
  const mode_t mask = umask(022);
  umask(mask);
  const fs::path dotfiles = home_.home() / "dotfiles";
  const fs::path target = dotfiles / "mirl.json";
  const fs::path hop = home_.home() / "hop.json";
  const fs::path folder = home_.home() / "folder";
  const auto private_target = [&](fs::perms perms) {
    write_file(target, "previous");
    fs::permissions(target, perms);
  };
  const fs::perms owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    const char* name;
    std::function<void()> place;
    fs::path written;
    fs::perms perms;
    fs::file_type type;  // of settings.json afterwards
  };
  const Case cases[] = {
      {"private file",
       [&] {
         write_file(file(), "previous");
         fs::permissions(file(), owner_rw);
       },
       file(), owner_rw, fs::file_type::regular},
      {"link to a private file",
       [&] {
         private_target(owner_rw);
         fs::create_symlink(target, file());
       },
       target, owner_rw, fs::file_type::symlink},
      {"relative link to a link to a file",
       [&] {
         private_target(owner_rw | fs::perms::group_read);
         fs::create_symlink(target, hop);
         fs::create_symlink("../../../hop.json", file());
       },
       target, owner_rw | fs::perms::group_read, fs::file_type::symlink},
      {"link to a folder", [&] { fs::create_symlink(folder, file()); }, file(),
       static_cast<fs::perms>(0666 & ~mask), fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {file(), target, hop}) fs::remove(p);
    fs::create_directories(file().parent_path());
    fs::create_directories(dotfiles);
    fs::create_directories(folder);
    c.place();

    ASSERT_TRUE(settings::write_settings(s));
    EXPECT_EQ(fs::symlink_status(file()).type(), c.type);
    EXPECT_EQ(read_file(file()), settings::to_file_text(s));
    EXPECT_EQ(read_file(c.written), settings::to_file_text(s));
    EXPECT_EQ(fs::status(c.written).permissions(), c.perms);
    EXPECT_EQ(other_entries(file().parent_path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

TEST_F(SettingsTest, FailedWriteIsTheSystemDescriptionAndLeavesNoTrace) {
  struct Case {
    const char* name;
    std::function<void()> obstruct;
    std::string error;
    std::vector<std::string> left;  // entries beside settings.json afterwards
  };
  std::vector<Case> cases = {
      // A folder where the file should be: the rename fails.
      {"folder as settings.json", [&] { fs::create_directories(file()); }, "Is a directory", {}},
      // A folder where the temporary file should be: it cannot be made.
      {"folder as the temporary file",
       [&] {
         write_file(file(), "previous");
         fs::create_directories(file().string() + ".tmp");
       },
       "File exists", {"settings.json.tmp"}},
  };
  if (geteuid() != 0) {  // root writes into any folder
    cases.push_back({"read-only folder",
                     [&] {
                       write_file(file(), "previous");
                       fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
                     },
                     "Permission denied", {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code missing;
    fs::permissions(home_.support_dir(), fs::perms::owner_all, fs::perm_options::add, missing);
    fs::remove_all(home_.support_dir());
    fs::create_directories(home_.support_dir());
    c.obstruct();
    const auto type = fs::symlink_status(file()).type();
    const std::string before = type == fs::file_type::regular ? read_file(file()) : "";

    auto r = settings::write_settings(MirlSettings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(fs::symlink_status(file()).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(read_file(file()), before);
    }
    EXPECT_EQ(other_entries(home_.support_dir()), c.left);
  }
}

// A save killed at any moment leaves the previous file or the new one, whole.
TEST_F(SettingsTest, KillDuringSaveLeavesOneOfTheTwoRecords) {
  const MirlSettings a{1, "Shift+Alt+D", "en", false, true};
  const MirlSettings b{1, "Ctrl+Shift+F12", "auto", true, false};
  const std::string text_a = settings::to_file_text(a);
  const std::string text_b = settings::to_file_text(b);
  ASSERT_TRUE(settings::write_settings(a));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      // The first save is done before the parent starts its clock.
      (void)settings::write_settings(b);
      (void)!write(ready[1], "x", 1);
      for (bool first = true;; first = !first) (void)settings::write_settings(first ? a : b);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    const std::string text = read_file(file());
    ASSERT_TRUE(text == text_a || text == text_b) << "[" << text << "]";
    const MirlSettings loaded = settings::load_settings();
    EXPECT_TRUE(loaded == a || loaded == b);
  }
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

// A save that fails at any step changes nothing: the previous shortcut stays
// registered, launch at login, the analytics switch, the record and the file
// stay as they were.
TEST_F(SaveSettingsTest, FailedSaveChangesNothing) {
  struct Case {
    std::string shortcut;
    std::function<void()> obstruct;
    std::string error;  // the start of it
    std::string language = "de";
  };
  // Parses, but is longer than any shortcut a person types.
  const std::string spaced_shortcut = "Ctrl +" + std::string(200, ' ') + "K";
  const Case cases[] = {
      {"Shift+Return", [] {}, "Invalid shortcut 'Shift+Return': Couldn't recognize \"Return\""},
      {"Ctrl+K", [&] { app_.shortcuts.refuse.insert("KeyK"); },
       "Failed to register shortcut: Unable to register hotkey: refused KeyK"},
      {"Ctrl+K", [&] { fs::create_directories(file()); }, "Is a directory"},
      {"Shift+Alt+D", [&] { fs::create_directories(file()); }, "Is a directory"},
      // Values the file would not give back: over its size cap, or changed.
      {"Ctrl+K", [] {}, "Language code is too long: at most 32 characters", std::string(33, 'a')},
      {"Ctrl+K", [] {}, "Language code is too long: at most 32 characters", std::string(2 << 20, 'a')},
      {"Ctrl+K", [] {}, "Language code is not valid UTF-8 text", "de\xff"},
      {spaced_shortcut, [] {}, "Shortcut is too long: at most 128 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(c.language.size()));
    app_.shortcuts.refuse.clear();
    app_.shortcuts.calls.clear();
    app_.autostart.calls.clear();
    fs::remove_all(file());
    c.obstruct();

    testing::internal::CaptureStderr();
    auto r = settings::save_settings(c.shortcut, c.language, /*launch=*/true, /*analytics=*/false, app_.app_state,
                                     app_);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(app_.shortcuts.registered, std::set<std::string>{"Shift+Alt+KeyD"});
    EXPECT_TRUE(app_.autostart.calls.empty());
    EXPECT_TRUE(analytics::ENABLED);
    EXPECT_EQ(settings::get_settings(app_.app_state), MirlSettings{});
    EXPECT_FALSE(fs::is_regular_file(file()));
    EXPECT_EQ(logged, "");
  }
}

// The longest values a save takes are read back whole at the next start; a
// long shortcut read from the file is not refused when it is saved unchanged.
TEST_F(SaveSettingsTest, TheLongestValuesASaveTakesAreReadBack) {
  const std::string language = "\u00e9\u65e5" + std::string(30, 'x');  // 32 characters
  const std::string long_shortcut = "Shift +" + std::string(200, ' ') + "Alt+D";
  app_.app_state.app_settings->lock()->shortcut = long_shortcut;
  ASSERT_TRUE(settings::save_settings(long_shortcut, language, false, true, app_.app_state, app_));
  EXPECT_EQ(settings::load_settings(), (MirlSettings{1, long_shortcut, language, false, true}));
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
