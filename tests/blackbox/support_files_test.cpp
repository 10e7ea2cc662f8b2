// The real program against what it finds in its support and log folders: a
// settings file it cannot read must not turn usage analytics back on, and
// special files (FIFOs, devices, folders) at the names of its own files must
// neither hold its start nor feed it without end.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "mirl/build_config.h"
#include "support/http_server.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SupportFilesTest : public ::testing::Test {
 protected:
  fs::path support_dir() const { return home_.path() / ".local/share/Mirl"; }
  fs::path log_dir() const { return home_.path() / ".local/state/Mirl"; }
  void onboarded() { test::write_file(support_dir() / ".onboarding_complete", "1"); }

  test::Rig rig_{"x", "wm", "dbus", "notify", "sni", "pulse"};
  test::TempDir home_;
};

// --- A settings file that cannot be read -------------------------------------

// The local analytics host of the test build, answering every request.
class AnalyticsHost {
 public:
  AnalyticsHost() : server_(options()) {}
  std::vector<test::RecordedRequest> requests() const { return server_.requests(); }
  // Whether an event of this name has arrived (native events and the pages'
  // batches alike carry it in their body).
  bool received(const std::string& event) const {
    const auto all = requests();
    return std::ranges::any_of(all, [&](const auto& r) { return r.body.find(event) != std::string::npos; });
  }

 private:
  test::HttpServer::Options options() {
    const std::string host(build_config::kAnalyticsHost);
    if (!host.starts_with("http://127.0.0.1:")) throw std::runtime_error("a test build talks to a local analytics host");
    test::write_file(dir_ / "config.json", "{}");
    test::HttpServer::Options o;
    o.port = std::stoi(host.substr(host.rfind(':') + 1));
    o.mode = "json";
    o.root = dir_ / "config.json";
    return o;
  }

  test::TempDir dir_;
  test::HttpServer server_;
};

// The settings in effect, as the pages get them; keys in any order.
nlohmann::json get_settings(test::MirlProcess& mirl) {
  return nlohmann::json::parse(mirl.hook().eval("indicator", "return await window.mirl.invoke('get_settings');").dump());
}

// The user's opt-out lives in settings.json. A file that is there but cannot
// be read gives the defaults with analytics off: neither the program nor its
// pages send anything, the file stays and a copy of it is kept, until the
// user saves the settings, which writes what the settings page showed them.
TEST_F(SupportFilesTest, ASettingsFileThatCannotBeReadSendsNoAnalyticsUntilTheSettingsAreSaved) {
  const std::string opted_out = R"({"analytics": false, "language": "de"})";
  const std::string pad = std::string((1u << 20) + 1 - opted_out.size(), ' ');
  const auto in_effect = [](const char* language, bool analytics) {
    return nlohmann::json{{"version", 1}, {"shortcut", "Shift+Alt+D"}, {"language", language},
                          {"launch_at_login", false}, {"analytics", analytics}};
  };
  const nlohmann::json defaults = in_effect("en", true);
  const nlohmann::json kept_out = in_effect("de", false);
  const nlohmann::json unreadable = in_effect("en", false);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // of settings.json; none: no file
    nlohmann::json in_effect;         // get_settings
    const char* why = nullptr;        // in the log, when the file cannot be read
  };
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"valid", opted_out, kept_out},
      {"byte-order mark", "\xEF\xBB\xBF" + opted_out, kept_out},
      {"trailing comma", R"({"analytics": false, "language": "de",})", unreadable,
       "(it is not valid JSON: parse error at line 1, column 39: "},
      {"too large", opted_out + pad, unreadable, "(it is larger than 1048576 bytes)"},
      {"binary", opted_out + std::string("\0\xff\xfe\x01", 4), unreadable, "(it is not UTF-8 text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(support_dir());
    onboarded();
    if (c.text) test::write_file(support_dir() / "settings.json", *c.text);
    const fs::path copy = support_dir() / "settings.json.unreadable";
    const AnalyticsHost host;
    test::MirlProcess mirl(home_.path());
    ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
    ASSERT_TRUE(mirl.wait_log("Settings loaded:"));
    EXPECT_EQ(get_settings(mirl), c.in_effect);

    if (c.in_effect["analytics"] == true) {
      // What the other cases would send by now: the start and the page.
      EXPECT_TRUE(test::wait_until([&] { return host.received("app_launched") && host.received("window_opened"); },
                                   30s));
      continue;
    }
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(host.requests().size(), 0u);
    if (!c.why) {
      EXPECT_FALSE(fs::exists(copy));
      continue;
    }
    const std::string log = mirl.log();
    EXPECT_NE(log.find(std::string("Cannot read settings.json ") + c.why), std::string::npos) << log;
    EXPECT_NE(log.find("): using the default settings with usage analytics off until the settings are saved; "
                       "kept a copy as settings.json.unreadable"),
              std::string::npos)
        << log;
    EXPECT_EQ(test::read_file(support_dir() / "settings.json"), *c.text);
    EXPECT_EQ(test::read_file(copy), *c.text);

    // A save turns it back on, for the program and for a page loaded later.
    EXPECT_EQ(mirl.hook().eval("indicator", "await window.mirl.invoke('save_settings', {shortcut: 'Shift+Alt+D', "
                                            "language: 'en', launchAtLogin: false, analytics: true}); return 'saved';"),
              "saved");
    ASSERT_EQ(test::Rig::tray({"wait", "10"}).status, 0);
    ASSERT_EQ(test::Rig::tray({"click", "Settings"}).status, 0);
    EXPECT_TRUE(test::wait_until([&] { return host.received("settings_opened"); }, 30s));
    EXPECT_TRUE(test::wait_until([&] { return host.received(R"("window":"settings")"); }, 30s));
    EXPECT_EQ(test::read_file(support_dir() / "settings.json"), settings::to_file_text(MirlSettings{}));
    EXPECT_EQ(test::read_file(copy), *c.text);
    // The next case's tray is its own.
    ASSERT_EQ(test::Rig::tray({"click", "Quit"}).status, 0);
    EXPECT_EQ(mirl.wait_exit(10s), 0);
  }
}

// --- Special files at the program's own names --------------------------------

enum class Special { kFifo, kLinkToDevZero, kFolder };

const char* describe(Special kind) {
  switch (kind) {
    case Special::kFifo: return "FIFO";
    case Special::kLinkToDevZero: return "link to /dev/zero";
    case Special::kFolder: return "folder";
  }
  return "?";
}

void place(Special kind, const fs::path& path) {
  switch (kind) {
    case Special::kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case Special::kLinkToDevZero: fs::create_symlink("/dev/zero", path); break;
    case Special::kFolder: fs::create_directory(path); break;
  }
}

fs::file_type type_of(Special kind) {
  switch (kind) {
    case Special::kFifo: return fs::file_type::fifo;
    case Special::kLinkToDevZero: return fs::file_type::symlink;
    case Special::kFolder: return fs::file_type::directory;
  }
  return fs::file_type::none;
}

// The resident memory of a process, in bytes.
std::size_t resident_bytes(pid_t pid) {
  const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

// What the program is started with as its descriptors 0, 1 and 2.
enum class Streams {
  kTerminal,  // standard error a file the test reads as the terminal
  kFullPipe,  // standard error a full pipe that nobody reads (a folder at the name only)
  kClosed,    // none of the three open, as `mirl <&- >&- 2>&-` starts it (nothing at any name)
};

struct ProgramFile {
  const char* name;
  const char* file;                // in the support folder, or in the log folder; none: nothing placed
  bool in_log_folder = false;
  bool removed_at_start = false;   // the start deletes whatever is there
  Streams streams = Streams::kTerminal;
};

void PrintTo(const ProgramFile& f, std::ostream* out) { *out << (f.file ? f.file : f.name); }

class SpecialFileTest : public SupportFilesTest, public ::testing::WithParamInterface<ProgramFile> {
 protected:
  // The same program with the same home, started while `mirl` runs, says so
  // and ends.
  void expect_second_start_refused(const test::MirlProcess& mirl) {
    const auto program = fs::read_symlink("/proc/" + std::to_string(mirl.pid()) + "/exe");
    const auto errors = home_.path() / "second.err";
    const auto second = test::run_command(
        {"timeout", "60", "sh", "-c", "exec \"$0\" 2>\"$1\"", program.string(), errors.string()});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(test::read_file(errors), "Mirl is already running.\n");
  }
};

// Whatever sits at one of the names the program reads, the start completes
// within seconds without eating memory, and a second start is still refused
// while the first runs. A lock that cannot be taken is said in the log and on
// the terminal, and the program runs without it; a log that cannot be written
// leaves the lines on the terminal, and a terminal that takes none of them
// holds neither the start, nor a page call, nor the end on SIGTERM. Started
// with no standard descriptors at all, it still writes its log, keeps its
// lock and ends on SIGTERM.
TEST_P(SpecialFileTest, NeitherHoldsNorFeedsTheStart) {
  const ProgramFile& f = GetParam();
  const std::string_view file = f.file ? f.file : "";
  const bool lock = file == ".lock";
  std::vector<std::optional<Special>> kinds = {Special::kFifo, Special::kLinkToDevZero, Special::kFolder};
  if (f.streams == Streams::kFullPipe) kinds = {Special::kFolder};
  if (f.file == nullptr) kinds = {std::nullopt};
  for (const std::optional<Special> kind : kinds) {
    SCOPED_TRACE(kind ? describe(*kind) : "nothing placed");
    fs::remove_all(support_dir());
    fs::remove_all(log_dir());
    fs::create_directories(support_dir());
    fs::create_directories(log_dir());
    if (file != ".onboarding_complete") onboarded();
    const fs::path path = (f.in_log_folder ? log_dir() : support_dir()) / file;
    if (kind) place(*kind, path);

    const fs::path terminal = home_.path() / "terminal.txt";
    std::optional<test::FullPipe> full;
    std::optional<test::MirlProcess> mirl;
    {
      std::optional<test::StderrTo> redirect;
      if (f.streams == Streams::kFullPipe) {
        full = test::full_pipe();
        redirect.emplace(full->writer.get());
      } else if (f.streams == Streams::kTerminal) {
        redirect.emplace(terminal);
      }
      mirl.emplace(home_.path(), test::MirlProcess::Processors::kOne,
                   f.streams == Streams::kClosed ? test::ChildProcess::Streams::kClosed
                                                 : test::ChildProcess::Streams::kInherited);
    }
    if (f.streams != Streams::kTerminal) {
      ASSERT_TRUE(mirl->hook().wait_loaded({"indicator"}));
      EXPECT_EQ(mirl->hook().eval("indicator", "return 'answering';"), "answering");
      if (f.streams == Streams::kClosed) {
        EXPECT_TRUE(mirl->wait_log("onboarding done but models missing")) << mirl->log();
        expect_second_start_refused(*mirl);
      }
      ASSERT_EQ(kill(mirl->pid(), SIGTERM), 0);
      EXPECT_EQ(mirl->wait_exit(30s), 0) << "SIGTERM is not served while standard error takes nothing";
      if (f.streams == Streams::kClosed) {
        const std::string log = mirl->log();
        const auto quitting = log.find("Quitting: received SIGTERM");
        EXPECT_NE(quitting, std::string::npos) << log;
        EXPECT_LT(log.find("Settings loaded: shortcut=Shift+Alt+D, language=en"), quitting) << log;
      }
      continue;
    }
    // (Whatever is at the log's name is not read here either.)
    const auto output = [&] { return test::read_file(terminal) + (f.in_log_folder ? "" : mirl->log()); };
    // Logged by the start once it has read its files and sent its first event.
    EXPECT_TRUE(test::wait_until(
        [&] { return output().find("onboarding done but models missing") != std::string::npos; }, 20s))
        << output();
    EXPECT_EQ(mirl->hook().eval("indicator", "return 'answering';"), "answering");
    const std::size_t memory = resident_bytes(mirl->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(resident_bytes(mirl->pid()), memory + (64u << 20));
    EXPECT_LT(resident_bytes(mirl->pid()), 1u << 30);
    ASSERT_EQ(mirl->wait_exit(0ms), std::nullopt) << output();

    const std::string shown = test::read_file(terminal);
    if (lock) {
      const std::string line = "Cannot take the single-instance lock " + path.string() + " (";
      EXPECT_NE(shown.find(line), std::string::npos) << shown;
      EXPECT_NE(mirl->log().find(line), std::string::npos);
      EXPECT_NE(shown.find("): running without it, so a second start will not be refused"), std::string::npos);
    } else {
      expect_second_start_refused(*mirl);
    }
    if (f.in_log_folder) {
      EXPECT_NE(shown.find("Cannot write the log file " + path.string() + " ("), std::string::npos) << shown;
      EXPECT_NE(shown.find("Settings loaded:"), std::string::npos) << shown;
    }
    if (f.removed_at_start) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    } else {
      EXPECT_EQ(fs::symlink_status(path).type(), type_of(*kind));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SpecialFileTest,
    testing::Values(ProgramFile{"AnalyticsId", ".analytics_id"}, ProgramFile{"Settings", "settings.json"},
                    ProgramFile{"Log", "mirl.log", /*in_log_folder=*/true},
                    ProgramFile{"LogWithStandardErrorAFullPipe", "mirl.log", true, false, Streams::kFullPipe},
                    ProgramFile{"StandardDescriptorsClosed", nullptr, false, false, Streams::kClosed},
                    ProgramFile{"Lock", ".lock"},
                    ProgramFile{"OnboardingMarker", ".onboarding_complete"},
                    ProgramFile{"PermissionsMarker", ".permissions_complete", false, /*removed_at_start=*/true},
                    ProgramFile{"ModelLoadingMarker", ".whisper_model_loading", false, /*removed_at_start=*/true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirl
