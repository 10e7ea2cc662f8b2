// The GTK/WebKit shell in a real X session: pages served from the page scheme
// into real web views, page calls and events over the script bridge, the
// shell's own commands, window behaviour and the exit request. The shell runs
// on the test's main thread; a driver thread works the pages through the
// test build's evaluation hook.
#include "shell/breathing_dot.h"
#include "shell/gtk_shell.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "core/page_assets.h"
#include "core/page_policy.h"
#include "mirl/build_config.h"
#include "shell/shell_commands.h"
#include "support/hook_client.h"
#include "support/http_server.h"
#include "support/rig.h"
#include "support/test_support.h"

// Last: Xlib defines macros (None, Bool, ...) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace mirl {
namespace {

using namespace std::chrono_literals;
using test::HookClient;

// Every window shows this page. The shared module script is loaded the way
// the real pages load theirs, and calls the core as soon as it runs.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8">
<script type="module" crossorigin src="/assets/shared.js"></script>
</head><body><script>
window.received = [];
window.loadedWhile = document.visibilityState;
window.ticks = 0;
setInterval(() => window.ticks++, 50);
mirl.listen('tick', (e) => window.received.push(e));
</script></body></html>
)";

// Top-level await keeps the module from finishing until the core answers echo, so
// window.sharedAnswer is set only if the module ran and its call went all the way through the
// bridge.
constexpr std::string_view kSharedScript = R"(
window.sharedAnswer = await mirl.invoke('echo', { from: 'shared' });
)";

// Sizes the buffer to the encoder's worst case for this input, compresses at quality 5 with a
// 2^22-byte window in text mode, then shrinks the buffer to the bytes actually written. Throws
// when the encoder fails.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  if (!ok) throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// A page table like the generated one: the files under their keys, each
// page's inline scripts named by their hashes (unless `unhashed` says
// otherwise), so that the pages' policy lets them run.
class TestPages {
 public:
  // One file to serve: key is the path the page scheme looks up. When hash_inline_scripts is
  // false, the page's inline scripts get no hashes, so its policy lets none of them run.
  struct File {
    std::string key;
    std::string_view text;
    bool hash_inline_scripts = true;
  };

  // The first loop compresses each file and, for .html files only, hashes every inline script. The
  // second loop runs only after the sort, because hash_views are string_views into hashes and must
  // point into each Stored at its final place; the table's lists are built from those views.
  explicit TestPages(std::vector<File> files) {
    for (const auto& file : files) {
      files_.push_back({file.key, brotli(file.text), {}, {}});
      if (!file.key.ends_with(".html") || !file.hash_inline_scripts) continue;
      for (const auto& script : inline_scripts(file.text)) files_.back().hashes.push_back(script_hash(script));
    }
    // Sorted by key, like the generated table.
    std::ranges::sort(files_, {}, &Stored::key);
    for (auto& file : files_) {
      entries_.push_back({file.key, file.stream});
      file.hash_views.assign(file.hashes.begin(), file.hashes.end());
      // Only a page with at least one hash gets an entry in the script-hash list, so script files
      // and unhashed pages name no hash in their policy.
      if (!file.hash_views.empty()) page_scripts_.push_back({file.key, file.hash_views});
    }
    table_.entries = entries_;
    table_.inline_script_hashes = page_scripts_;
  }
  // The default table: the shared module and the page every window shows.
  TestPages() : TestPages({{"/assets/shared.js", kSharedScript}, {"/page.html", kPage}}) {}
  // A copy would bring hash_views still pointing into the source object's strings, so copying is
  // refused.
  TestPages(const TestPages&) = delete;
  TestPages& operator=(const TestPages&) = delete;

  const PageAssets& table() const { return table_; }

 private:
  // Owns the compressed bytes and the hash strings, and keeps the views of those hashes that the
  // public table lists.
  struct Stored {
    std::string key;
    std::vector<std::uint8_t> stream;
    std::vector<std::string> hashes;
    std::vector<std::string_view> hash_views;
  };
  std::vector<Stored> files_;
  std::vector<PageAsset> entries_;
  std::vector<PageScriptHashes> page_scripts_;
  PageAssets table_;
};

// A normal 400 × 300 window at (40, 40) showing page.html, titled by its label; visible says
// whether it starts shown.
WindowDefinition plain_window(std::string label, bool visible) {
  WindowDefinition d;
  d.label = std::move(label);
  d.page = "page.html";
  d.title = d.label;
  d.width = 400;
  d.height = 300;
  d.x = 40;
  d.y = 40;
  d.visible = visible;
  return d;
}

// Shaped like the recording indicator.
WindowDefinition pill_window() {
  // Starts from a visible plain window at 100 × 32 and (200, 200), then makes it refuse focus,
  // fixed in size, undecorated, transparent without a shadow, above other windows and on every
  // workspace.
  WindowDefinition d = plain_window("pill", true);
  d.width = 100;
  d.height = 32;
  d.x = 200;
  d.y = 200;
  d.focus = false;
  d.resizable = false;
  d.decorations = false;
  d.transparent = true;
  d.shadow = false;
  d.always_on_top = true;
  d.visible_on_all_workspaces = true;
  return d;
}

// Returns nullptr when no window in the hook's list has the label.
const Json* window_named(const Json& windows, const std::string& label) {
  for (const auto& w : windows) {
    if (w.at("label") == label) return &w;
  }
  return nullptr;
}

// The process owning the window manager's active window (_NET_WM_PID).
std::optional<long> active_window_pid() {
  // Uses its own display connection, closed before returning; gives nullopt when the display
  // cannot be opened, no window is active, or the active window has no PID.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  // Reads the first 32-bit item of a property; Xlib hands format-32 data back as an array of long,
  // hence the unsigned long read. A missing property, another format or a count other than one
  // gives nullopt, and the buffer is freed in every case.
  auto read_cardinal = [&](Window window, const char* name) -> std::optional<unsigned long> {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
      value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  };
  std::optional<long> pid;
  // An active window of 0 means none is active, so no PID is read.
  if (auto active = read_cardinal(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW"); active && *active != 0) {
    if (auto owner = read_cardinal(static_cast<Window>(*active), "_NET_WM_PID")) pid = static_cast<long>(*owner);
  }
  XCloseDisplay(display);
  return pid;
}

// The hook's values come from WebKit without their key order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Left-button actions of the user's pointer at screen positions.
class Pointer {
 public:
  // A display connection of its own for injected input: events sent through XTEST reach the window
  // manager as if a real pointer made them.
  Pointer() : display_(XOpenDisplay(nullptr)) {}
  ~Pointer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  // Screen number -1 means the current screen.
  void move(int x, int y) { send([&] { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); }); }
  void press() { send([&] { XTestFakeButtonEvent(display_, 1, True, CurrentTime); }); }
  void release() { send([&] { XTestFakeButtonEvent(display_, 1, False, CurrentTime); }); }
  // Moves first so press and release land at the target; each step is synced before the next one
  // is sent.
  void click_at(int x, int y) {
    move(x, y);
    press();
    release();
  }

 private:
  // XSync waits until the server has processed the request, so a following check of window state
  // sees its effect. A failed ASSERT here only returns from send, not from the test.
  template <typename F>
  void send(F&& request) {
    ASSERT_NE(display_, nullptr);
    request();
    XSync(display_, False);
  }
  Display* display_;
};

// exit_code stays -1 when the shell fails to build and run() is never called.
struct Outcome {
  std::vector<RunEvent> run_events;
  int exit_code = -1;
};

class ShellTest : public ::testing::Test {
 protected:
  // A single X server, window manager and message bus serve every test of the suite and are
  // stopped after the last one.
  static void SetUpTestSuite() { rig_ = std::make_unique<test::Rig>(std::initializer_list<std::string>{"x", "wm", "dbus"}); }
  static void TearDownTestSuite() { rig_.reset(); }

  using Body = std::function<void(HookClient&, AppHandle&)>;

  // Builds the shell with `windows`, runs its loop on this thread and, once
  // setup has run (`on_setup` first), `body` on a driver thread; then the
  // driver asks the shell to exit with code 7.
  Outcome run_shell(std::vector<WindowDefinition> windows, const Body& body,
                    const std::function<void(AppHandle&)>& on_setup = nullptr) {
    // Every window label is added to the permission's window list, so each granted command is
    // allowed in each window; a command outside granted, such as set_title, is refused by name.
    AppContext context;
    context.product_name = "Mirl";
    context.windows = std::move(windows);
    for (const auto& w : context.windows) context.permissions.windows.push_back(w.label);
    context.permissions.granted = {"plugin:event|listen",       "plugin:window|hide",
                                   "plugin:window|set_size",    "plugin:window|set_position",
                                   "plugin:window|close",       "plugin:window|start_dragging",
                                   "plugin:window|set_breathing_dot", "plugin:app|version"};
    context.assets = assets_;

    Outcome outcome;
    std::thread driver;
    ShellRegistrations registrations;
    // Page calls the shell does not handle itself reach dispatch; a false return makes the shell
    // answer that the command was not found, which is what plugin:app|version gets despite being
    // granted.
    registrations.dispatcher = [this](const std::shared_ptr<AppHandle>&, PageCall& call) { return dispatch(call); };
    // The driver captures locals of run_shell by reference; they stay alive because run() blocks
    // until exit and the driver is joined before this function returns.
    registrations.setup = [&](const std::shared_ptr<AppHandle>& app) -> Expected<void> {
      if (on_setup) on_setup(*app);
      // app is captured by value, so the handle stays valid on the driver thread after setup
      // returns.
      driver = std::thread([&, app] {
        // An exception from the body, such as a hook that cannot connect, becomes a test failure
        // instead of an uncaught exception on a thread, which would end the process.
        try {
          HookClient hook(hook_path_);
          body(hook, *app);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        // Reached even after a failed ASSERT in the body, since that only returns from the body;
        // so the loop always ends, and run() returns 7.
        app->request_exit(7);
      });
      return {};
    };
    // Collects run events in arrival order; the first test expects kReady followed by
    // kExitRequested.
    registrations.exit_callback = [&](const std::shared_ptr<AppHandle>&, const RunEvent& event) {
      outcome.run_events.push_back(event);
    };

    auto shell = make_gtk_shell();
    auto built = shell->build(std::move(registrations), std::move(context));
    // A failed build is reported and returns an outcome with no run events and exit_code -1,
    // without starting the loop.
    EXPECT_TRUE(built) << built.error();
    if (!built) return outcome;
    // Blocks until the exit request; the driver that made the request is joined first, then the
    // workers whose answers may still be outstanding.
    outcome.exit_code = shell->run();
    if (driver.joinable()) driver.join();
    join_workers();
    return outcome;
  }

  // Application commands of the tests. "echo" and "fail" answer from another
  // thread, as task commands do; "drop" never answers.
  bool dispatch(PageCall& call) {
    {
      // Recorded before any answer, under the same mutex the top-frame test takes when it reads
      // the list after run_shell.
      const std::lock_guard<std::mutex> lock(workers_mutex_);
      commands_.push_back(call.command);
    }
    if (call.command == "get_settings") {
      // Answers settings_, so a test can turn the stored pages' analytics on before running the
      // shell.
      call.reply.ok(settings_);
    } else if (call.command == "echo") {
      // The worker holds its own copy of call and answers after dispatch has returned; the answer
      // carries the args and the calling window's label.
      answer_later([call] { call.reply.ok(Json{{"args", call.args}, {"window", call.window}}); });
    } else if (call.command == "fail") {
      answer_later([call] { call.reply.error("it failed: " + call.args.value("reason", "")); });
    } else if (call.command == "sync") {
      // Answered at once on the shell's thread, unlike echo and fail.
      call.reply.ok(42);
    } else if (call.command != "drop") {
      // Any other unknown command returns false; drop falls through to true and is never answered,
      // which the shell reports as ending without an answer.
      return false;
    }
    return true;
  }

  // Starts the worker at once; the thread is kept to be joined after the shell exits.
  void answer_later(std::function<void()> work) {
    const std::lock_guard<std::mutex> lock(workers_mutex_);
    workers_.emplace_back(std::move(work));
  }

  // Called only after run() has returned, when no dispatch can add another worker.
  void join_workers() {
    const std::lock_guard<std::mutex> lock(workers_mutex_);
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  // Static: one rig serves every ShellTest.
  static std::unique_ptr<test::Rig> rig_;
  test::TempDir dir_;
  // Built from dir_, and hook_env_ from this, so these members must keep their declaration order.
  std::string hook_path_ = (dir_ / "hook.sock").string();
  // HookClient connects to this same path, which the variable exports for the duration of the
  // test.
  test::ScopedEnv hook_env_{"MIRL_TEST_HOOK", hook_path_};
  TestPages pages_;
  // The page table the next run_shell serves.
  const PageAssets* assets_ = &pages_.table();
  // What get_settings answers.
  Json settings_ = Json{{"analytics", false}};
  // Every application command the pages called, in order (under workers_mutex_).
  std::vector<std::string> commands_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

// Definition of the static member, empty until SetUpTestSuite.
std::unique_ptr<test::Rig> ShellTest::rig_;

TEST_F(ShellTest, PagesComeFromThePageSchemeRunWhileHiddenAndTheLoopEndsOnAnExitRequest) {
  Json shown, hidden, fetches;
  std::vector<std::string> loaded_at_start;
  Json hidden_when_shown;
  const auto outcome = run_shell({plain_window("main", true), plain_window("hidden", false)}, [&](HookClient& hook,
                                                                                                    AppHandle& app) {
    // Waits for main only; loaded_at_start then shows whether hidden had loaded too.
    ASSERT_TRUE(hook.wait_loaded({"main"}));
    // A window created hidden loads its page at its first show and appears
    // with the page in it; hidden again, the page runs on.
    loaded_at_start = hook.loaded();
    // The second argument is false: shown without asking for focus.
    EXPECT_TRUE(app.show_window("hidden", false));
    ASSERT_TRUE(test::wait_until([&] { return (*window_named(hook.windows(), "hidden"))["visible"].get<bool>(); }));
    // Waits for the page itself to report visible, since the window's state can change before the
    // page's.
    test::wait_until([&] { return hook.eval("hidden", "return document.visibilityState;") == "visible"; });
    hidden_when_shown = hook.eval("hidden", "return [window.loadedWhile, document.visibilityState];");
    EXPECT_TRUE(app.hide_window("hidden"));
    ASSERT_TRUE(test::wait_until([&] { return !(*window_named(hook.windows(), "hidden"))["visible"].get<bool>(); }));
    // The probe waits 600 ms while counting ticks, so it also measures whether timers keep running
    // in a hidden window.
    const std::string probe = R"(
      const start = window.ticks;
      await new Promise((r) => setTimeout(r, 600));
      return { href: location.href, secure: window.isSecureContext, shared: window.sharedAnswer ?? null,
               ticked: window.ticks - start };)";
    shown = hook.eval("main", probe);
    hidden = hook.eval("hidden", probe);
    // Fetches through the page scheme: a table file, the bare root, a missing page, a different
    // case and a percent-encoded dot, giving the content type or "failed" for each.
    fetches = hook.eval("main", R"(
      const status = async (path) => {
        try {
          const r = await fetch(path);
          return r.headers.get('content-type');
        } catch (e) {
          return 'failed';
        }
      };
      return [await status('/assets/shared.js'), await status('/'), await status('/missing.html'),
              await status('/Page.html'), await status('/page%2Ehtml')];)");
  });

  // Only main had loaded before the first show of hidden.
  EXPECT_EQ(loaded_at_start, std::vector<std::string>{"main"});
  EXPECT_EQ(hidden_when_shown, (Json{"hidden", "visible"}));
  EXPECT_EQ(shown["href"], "mirl://localhost/page.html");
  EXPECT_EQ(shown["secure"], true);  // what the clipboard API asks of a page
  EXPECT_EQ(unordered(shown["shared"]), (nlohmann::json{{"args", {{"from", "shared"}}}, {"window", "main"}}));
  EXPECT_EQ(unordered(hidden["shared"]), (nlohmann::json{{"args", {{"from", "shared"}}}, {"window", "hidden"}}));
  // A 50 ms interval over 600 ms: a hidden page keeps its timers running.
  EXPECT_GE(hidden["ticked"].get<int>(), 6) << hidden;
  // Only exact table keys are served, after percent-decoding: the root, a missing key and a wrong
  // case all fail, while page%2Ehtml decodes to page.html.
  EXPECT_EQ(fetches, (Json{"text/javascript", "failed", "failed", "failed", "text/html"}));

  // Exactly two run events: ready, then the exit request with the driver's code 7, which run()
  // also returns.
  ASSERT_EQ(outcome.run_events.size(), 2u);
  EXPECT_EQ(outcome.run_events[0].kind, RunEvent::Kind::kReady);
  EXPECT_EQ(outcome.run_events[1].kind, RunEvent::Kind::kExitRequested);
  EXPECT_EQ(outcome.run_events[1].code, 7);
  EXPECT_EQ(outcome.exit_code, 7);
}

// `levels` arrays, each holding the next; the innermost is empty.
nlohmann::json nested_arrays(int levels) {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 1; i < levels; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

TEST_F(ShellTest, EveryPageCallIsAnsweredOnceWithItsResultOrErrorText) {
  Json answers, parallel, windows_after_calls, windows_after_hide;
  run_shell({plain_window("main", true), plain_window("other", true)}, [&](HookClient& hook, AppHandle&) {
    ASSERT_TRUE(hook.wait_loaded({"main", "other"}));
    // Each call is wrapped so a rejection becomes {error} and the test gets every answer, in
    // order, in one array.
    answers = hook.eval("main", R"(
      const outcome = async (call) => {
        try {
          return { ok: await call() };
        } catch (e) {
          return { error: e };
        }
      };
      const nested = (levels) => {
        let value = [];
        for (let i = 1; i < levels; i++) value = [value];
        return value;
      };
      // A call the page API could not even write (the script engine refuses
      // to stringify 50,000 levels), sent the way the API sends its calls.
      let rawId = 1e9;
      const raw = (text) => new Promise((resolve, reject) => {
        const id = String(rawId++);
        const onAnswer = (e) => {
          const detail = String(e.detail);
          if (!detail.startsWith(`${id}:`)) return;
          document.removeEventListener('mirl:answer', onAnswer);
          const reply = JSON.parse(detail.slice(id.length + 1));
          if (reply.ok) resolve(reply.value);
          else reject(reply.error);
        };
        document.addEventListener('mirl:answer', onAnswer);
        document.dispatchEvent(new CustomEvent('mirl:call', { detail: `${id}:${text}` }));
      });
      const deep = '['.repeat(50000) + ']'.repeat(50000);
      return [
        await outcome(() => mirl.invoke('echo', { a: 1 })),
        await outcome(() => mirl.invoke('echo', 5)),
        await outcome(() => mirl.invoke('echo')),
        await outcome(() => mirl.invoke('fail', { reason: 'disk full' })),
        await outcome(() => mirl.invoke('sync')),
        await outcome(() => mirl.invoke('nope')),
        await outcome(() => mirl.invoke('drop')),
        await outcome(() => mirl.invoke('plugin:window|set_title', { title: 'x' })),
        await outcome(() => mirl.invoke('plugin:app|version')),
        await outcome(() => mirl.invoke('plugin:window|set_size', { width: 'wide' })),
        await outcome(async () => typeof (await mirl.listen('tick', () => {}))),
        // The call's object and its arguments are two of the 32 levels.
        await outcome(() => mirl.invoke('echo', { deep: nested(30) })),
        await outcome(() => mirl.invoke('echo', { deep: nested(31) })),
        await outcome(() => raw(`{"command":"echo","args":{"fine":1,"deep":${deep}}}`)),
        await outcome(() => raw(`{"command":"plugin:window|hide","args":{"deep":${deep}}}`)),
        await outcome(() => raw(`{"command":"echo","args":{},"other":${deep}}`)),
      ];)");
    // Taken after the calls, to show none of them changed main's visibility.
    windows_after_calls = hook.windows();
    // 40 calls at once, alternately to fail and echo, answered from worker threads in any order;
    // each promise must still get its own answer.
    parallel = hook.eval("other", R"(
      const calls = [...Array(40).keys()].map((i) => mirl.invoke(i % 2 ? 'echo' : 'fail', { i, reason: String(i) })
          .then((v) => v.args.i, (e) => e));
      return await Promise.all(calls);)");

    // Hides through the page API, which the granted plugin:window|hide allows.
    hook.eval("main", "await mirl.window.hide(); return null;");
    ASSERT_TRUE(test::wait_until([&] { return !(*window_named(hook.windows(), "main"))["visible"].get<bool>(); }));
    windows_after_hide = hook.windows();
  });

  // echo with 5 or no arguments answers an empty object. Depth counts the call object and its
  // args, so nested(30) reaches 32 levels and passes while nested(31) fails. The raw calls show
  // the limit on a named argument even beside a fine one, and on a field outside args, where no
  // argument can be named.
  const nlohmann::json expected = nlohmann::json::array({
      {{"ok", {{"args", {{"a", 1}}}, {"window", "main"}}}},
      {{"ok", {{"args", nlohmann::json::object()}, {"window", "main"}}}},
      {{"ok", {{"args", nlohmann::json::object()}, {"window", "main"}}}},
      {{"error", "it failed: disk full"}},
      {{"ok", 42}},
      {{"error", "Command nope not found"}},
      {{"error", "Command drop ended without an answer"}},
      {{"error", "plugin:window|set_title not allowed on window `main`"}},
      {{"error", "Command plugin:app|version not found"}},
      {{"error", "invalid args for plugin:window|set_size: `width` and `height` must be positive numbers"}},
      {{"ok", "function"}},  // listen resolves to its unlisten function
      {{"ok", {{"args", {{"deep", nested_arrays(30)}}}, {"window", "main"}}}},
      {{"error", "invalid args `deep` for command `echo`: nested deeper than 32 levels"}},
      {{"error", "invalid args `deep` for command `echo`: nested deeper than 32 levels"}},
      {{"error", "invalid args `deep` for command `plugin:window|hide`: nested deeper than 32 levels"}},
      {{"error", "invalid page call: nested deeper than 32 levels"}},
  });
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(unordered(answers[i]), expected[i]) << "case " << i;

  ASSERT_EQ(parallel.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    // Odd i went to echo and answers its index; even i went to fail and answers the error built
    // from its reason.
    EXPECT_EQ(parallel[i], i % 2 ? Json(i) : Json("it failed: " + std::to_string(i))) << i;
  }
  EXPECT_TRUE((*window_named(windows_after_calls, "main"))["visible"].get<bool>());
  EXPECT_FALSE((*window_named(windows_after_hide, "main"))["visible"].get<bool>());
  // Hiding from main's page hides main only; other stays shown.
  EXPECT_TRUE((*window_named(windows_after_hide, "other"))["visible"].get<bool>());
}

// The hidden window's page loads only when the window is first shown, after
// the events were sent: it gets them then, in order, even behind a flood of
// others that no page listens to.
TEST_F(ShellTest, EventsFromSeveralThreadsReachEveryPageInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  // 1500 events no page listens to, sent before any tick, which the later ticks must get past.
  constexpr int kFlood = 1500;
  std::map<std::string, Json> received;
  run_shell({plain_window("main", true), plain_window("hidden", false)}, [&](HookClient& hook, AppHandle& app) {
    ASSERT_TRUE(hook.wait_loaded({"main"}));
    for (int n = 0; n < kFlood; ++n) EXPECT_TRUE(app.emit("untracked", Json{{"n", n}}));
    std::vector<std::thread> senders;
    // The four threads send interleaved; only each thread's own order is promised, so the check
    // keeps a next index per thread.
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&app, t] {
        for (int n = 0; n < kPerThread; ++n) EXPECT_TRUE(app.emit("tick", Json{{"thread", t}, {"n", n}}));
      });
    }
    for (auto& s : senders) s.join();
    // One more untracked event after every tick, with a null payload.
    EXPECT_TRUE(app.emit("untracked", nullptr));
    EXPECT_TRUE(app.show_window("hidden", false));
    ASSERT_TRUE(hook.wait_loaded({"main", "hidden"}));
    for (const char* label : {"main", "hidden"}) {
      // Polls up to 10 s until the page holds 200 ticks, 4 threads × 50.
      received[label] = hook.eval(label, R"(
        const end = Date.now() + 10000;
        while (window.received.length < 200 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
        return window.received;)");
    }
  });

  for (const auto& [label, events] : received) {
    // Exactly 200 in each page: no untracked event and no duplicate.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kPerThread)) << label;
    std::vector<int> next(kThreads, 0);
    for (const auto& e : events) {
      ASSERT_EQ(e["event"], "tick");
      const int t = e["payload"]["thread"];
      // next[t] counts thread t's events seen so far and each payload n must equal it, so thread
      // t's 50 arrive as 0, 1, …, 49 however the threads interleave.
      EXPECT_EQ(e["payload"]["n"], next[t]++) << label << " thread " << t;
    }
  }
}

TEST_F(ShellTest, IndicatorWindowNeverTakesTheFocusAndSitsAtItsPlaceAndSize) {
  // A separate program opens an ordinary window and prints READY; the active window's PID then
  // shows whether anything took focus from it.
  test::ChildProcess probe({MIRL_PROBE_WINDOW, (dir_ / "typed.txt").string()},
                           test::ChildProcess::Streams::kStdoutCaptured);
  ASSERT_EQ(probe.read_line(60s), "READY");
  // Waits until the probe's window is the active one, so every later reading compares against it.
  ASSERT_TRUE(test::wait_until([&] { return active_window_pid() == probe.pid(); }));

  Json pill, after_resize, after_drag;
  std::vector<std::optional<long>> active;  // after: mapping, a click on it, a show asking for focus
  // Both start at the opposite of what the test expects, so a body that stops early cannot pass by
  // default.
  bool pill_focused = true, main_focused = false;
  run_shell({plain_window("main", false), pill_window()}, [&](HookClient& hook, AppHandle& app) {
    ASSERT_TRUE(hook.wait_loaded({"pill"}));
    const auto settle = [] { std::this_thread::sleep_for(300ms); };  // let the window manager act
    settle();
    pill = *window_named(hook.windows(), "pill");
    active.push_back(active_window_pid());
    Pointer pointer;
    // (210, 210) lies inside the pill, which covers x 200–300 and y 200–232.
    pointer.click_at(210, 210);
    settle();
    active.push_back(active_window_pid());
    // Hidden and shown again with focus asked for: the pill must still not take it.
    app.hide_window("pill");
    EXPECT_TRUE(app.show_window("pill", true));
    settle();
    active.push_back(active_window_pid());
    pill_focused = (*window_named(hook.windows(), "pill"))["focused"].get<bool>();

    // A page may resize its own fixed-size window.
    hook.eval("pill", "await mirl.window.setSize(120, 40); return null;");
    test::wait_until([&] { return (*window_named(hook.windows(), "pill"))["width"] == 120; });
    after_resize = *window_named(hook.windows(), "pill");

    // The page hands a press to the window manager, which moves the window.
    hook.eval("pill", "window.addEventListener('mousedown', () => mirl.window.startDragging()); return null;");
    pointer.move(210, 210);
    pointer.press();
    settle();
    // Ten moves of 6 and 4 pixels take the pointer from (210, 210) to (270, 250), so a window
    // dragged along moves by 60 and 40, from (200, 200) to (260, 240).
    for (int step = 1; step <= 10; ++step) pointer.move(210 + 6 * step, 210 + 4 * step);
    pointer.release();
    // Waits up to 3 s for the dragged x.
    test::wait_until([&] { return (*window_named(hook.windows(), "pill"))["x"] == 260; }, 3s);
    after_drag = *window_named(hook.windows(), "pill");

    // An ordinary window shown with focus does take it.
    EXPECT_TRUE(app.show_window("main", true));
    // main_focused is the wait's own result: true once main reports focus.
    main_focused = test::wait_until([&] { return (*window_named(hook.windows(), "main"))["focused"].get<bool>(); });
  });

  EXPECT_EQ(pill["visible"], true);
  EXPECT_EQ(pill["x"], 200);
  EXPECT_EQ(pill["y"], 200);
  EXPECT_EQ(pill["width"], 100);
  EXPECT_EQ(pill["height"], 32);
  // All three readings, after mapping, after the click and after the focused show, must still name
  // the probe.
  EXPECT_EQ(active, (std::vector<std::optional<long>>(3, probe.pid())))
      << "the indicator took the focus from the active application";
  EXPECT_FALSE(pill_focused);
  EXPECT_EQ(after_resize["width"], 120);
  EXPECT_EQ(after_resize["height"], 40);
  EXPECT_EQ(after_drag["x"], 260);
  EXPECT_EQ(after_drag["y"], 240);
  EXPECT_TRUE(main_focused);
}

TEST_F(ShellTest, CloseRequestKeepsAWindowWhoseHandlerCancelsItAndDestroysAnyOther) {
  int close_requests = 0;
  Json windows_after;
  bool exists_after = true, shown_after = true;
  run_shell(
      {plain_window("main", true), plain_window("other", true)},
      [&](HookClient& hook, AppHandle& app) {
        ASSERT_TRUE(hook.wait_loaded({"main", "other"}));
        for (const char* label : {"main", "other"}) {
          // Both pages ask to close their own window after 50 ms, so both requests arrive while
          // the loop runs.
          hook.eval(label, "setTimeout(() => mirl.invoke('plugin:window|close'), 50); return null;");
        }
        // other has no close handler and is destroyed.
        ASSERT_TRUE(test::wait_until([&] { return !app.window_exists("other"); }));
        // main's handler hides it instead of letting it close.
        ASSERT_TRUE(test::wait_until([&] { return app.is_window_visible("main") == false; }));
        windows_after = hook.windows();
        exists_after = app.window_exists("other");
        // Showing a destroyed window fails.
        shown_after = app.show_window("other", true);
      },
      [&](AppHandle& app) {
        // Registered in on_setup, before the driver starts, so it is in place before any close
        // request; returning true cancels the close, after the handler has hidden main.
        app.on_close_requested("main", [&] {
          ++close_requests;
          EXPECT_TRUE(app.hide_window("main"));
          return true;
        });
      });

  EXPECT_EQ(close_requests, 1);
  ASSERT_EQ(windows_after.size(), 1u);
  EXPECT_EQ(windows_after[0]["label"], "main");
  EXPECT_EQ(windows_after[0]["visible"], false);
  EXPECT_FALSE(exists_after);
  EXPECT_FALSE(shown_after);
}

// A window asked for appears even when its page fails to load (here a page
// the page table does not hold, which fails before anything is committed),
// and the log says why its page is missing.
TEST_F(ShellTest, AWindowWhosePageFailsToLoadIsStillShown) {
  // Hidden at start, so its page is first asked for at its show, which also asks for focus.
  WindowDefinition broken = plain_window("broken", false);
  broken.page = "missing.html";
  bool shown = false;
  std::vector<std::string> loaded;
  // Stderr is captured around the whole run, since the shell logs the load failure there.
  testing::internal::CaptureStderr();
  run_shell({plain_window("main", true), broken}, [&](HookClient& hook, AppHandle& app) {
    ASSERT_TRUE(hook.wait_loaded({"main"}));
    EXPECT_TRUE(app.show_window("broken", true));
    shown = test::wait_until([&] { return (*window_named(hook.windows(), "broken"))["visible"].get<bool>(); }, 10s);
    loaded = hook.loaded();
  });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown);
  // broken never reports a loaded page.
  EXPECT_EQ(loaded, std::vector<std::string>{"main"});
  EXPECT_NE(log.find("Page mirl://localhost/missing.html of window `broken` failed to load: no page at "
                     "mirl://localhost/missing.html"),
            std::string::npos)
      << log;
}

// What a page script tries from a foreign origin: the shell's channel, the
// page's API through its parent and a shell command.
constexpr std::string_view kForeignFrame = R"(<!doctype html><html><body><script>
try { webkit.messageHandlers.mirl.postMessage(JSON.stringify({ command: 'delete_meeting', args: { id: 1 } })); } catch {}
try { parent.mirl.invoke('delete_meeting', { id: 1 }); } catch {}
try { top.mirl.window.hide(); } catch {}
fetch('/reached');
</script></body></html>
)";

// Files of a foreign site, served by a local HTTP server.
struct ForeignSite {
  // serve() writes the site's files before the server is built from the options it returns.
  explicit ForeignSite(const std::filesystem::path& root) : server(serve(root)) {}
  static test::HttpServer::Options serve(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    // frame.html and top.html hold the same foreign script; the names only say how a test uses
    // them.
    test::write_file(root / "frame.html", kForeignFrame);
    test::write_file(root / "top.html", kForeignFrame);
    test::write_file(root / "evil.js", "window.evilRan = true;\n");
    test::write_file(root / "data.json", "{}\n");
    return test::HttpServer::Options::serving(root);
  }
  // The paths the server was asked for; the tests expect none, so nothing a page tried reached the
  // site.
  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    return paths;
  }
  test::HttpServer server;
};

// Replaces "SERVER" in a script with the site's address.
std::string with_server(std::string script, const std::string& url) {
  for (auto at = script.find("SERVER"); at != std::string::npos; at = script.find("SERVER", at + url.size())) {
    script.replace(at, 6, url);
  }
  return script;
}

TEST_F(ShellTest, PagesRunOnlyTheScriptsOfThePageTableUnderTheirPolicy) {
  // The default pages plus a copy of the page whose inline script the table does not name.
  const TestPages pages({{"/assets/shared.js", kSharedScript},
                         {"/page.html", kPage},
                         {"/unhashed.html", kPage, /*hash_inline_scripts=*/false}});
  // pages outlives run_shell, which serves from it.
  assets_ = &pages.table();
  ForeignSite site(dir_ / "site");
  WindowDefinition unhashed = plain_window("unhashed", true);
  unhashed.page = "unhashed.html";
  Json main, bare;
  run_shell({plain_window("main", true), unhashed}, [&](HookClient& hook, AppHandle&) {
    ASSERT_TRUE(hook.wait_loaded({"main", "unhashed"}));
    // Waits up to 100 × 20 ms for the shared module's answer.
    const std::string shared_ran = R"(
      for (let i = 0; i < 100 && !window.sharedAnswer; i++) await new Promise((r) => setTimeout(r, 20));
      const shared = window.sharedAnswer?.args?.from ?? null;)";
    // Reads the policy headers, then tries an injected inline script, an inline event handler, a
    // foreign script, eval, a foreign fetch and a foreign frame; a second later it reports which
    // of them ran.
    main = hook.eval("main", shared_ran + with_server(R"(
      const policy = async (path) => (await fetch(path)).headers.get('content-security-policy');
      const inline = document.createElement('script');
      inline.textContent = 'window.injectedRan = true;';
      document.head.append(inline);
      const holder = document.createElement('div');
      holder.innerHTML = '<img src="/missing.png" onerror="window.handlerRan = true">';
      document.body.append(holder);
      const foreign = document.createElement('script');
      foreign.src = 'SERVER/evil.js';
      document.head.append(foreign);
      let evaluated;
      try {
        evaluated = eval('"evaluated"');
      } catch (e) {
        evaluated = e.name;
      }
      const fetched = await fetch('SERVER/data.json').then(() => 'fetched', () => 'refused');
      const frame = document.createElement('iframe');
      frame.src = 'SERVER/frame.html';
      document.body.append(frame);
      await new Promise((r) => setTimeout(r, 1000));
      return { page: await policy('/page.html'), script: await policy('/assets/shared.js'), shared,
               pageScript: window.ticks > 0, evaluated, fetched,
               ran: [window.injectedRan ?? false, window.handlerRan ?? false, window.evilRan ?? false] };)",
                                                      site.server.url()));
    bare = hook.eval("unhashed", shared_ran + "return { shared, pageScript: window.ticks ?? null };");
  });

  const std::string host(build_config::kAnalyticsHost);
  // Everything after script-src is the same for every file; only connect-src adds this build's
  // analytics host.
  const std::string rest = "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
                           "connect-src 'self' " + host + "; frame-src 'self'; frame-ancestors 'none'; "
                           "base-uri 'none'; form-action 'none'";
  const auto page_scripts = inline_scripts(kPage);
  ASSERT_EQ(page_scripts.size(), 1u);
  // The page's policy names the hash of its one inline script; the script file's policy names
  // none.
  EXPECT_EQ(main["page"], "default-src 'none'; script-src 'self' " + script_hash(page_scripts[0]) + rest);
  EXPECT_EQ(main["script"], "default-src 'none'; script-src 'self'" + rest);
  EXPECT_EQ(main["shared"], "shared");
  EXPECT_EQ(main["pageScript"], true);
  EXPECT_EQ(main["ran"], (Json{false, false, false}));
  EXPECT_EQ(main["evaluated"], "EvalError");
  EXPECT_EQ(main["fetched"], "refused");
  // The foreign frame, script and fetch never reached the server.
  EXPECT_EQ(site.requested(), std::vector<std::string>{});
  // A page's inline script runs only when the table names it.
  EXPECT_EQ(unordered(bare), (nlohmann::json{{"shared", "shared"}, {"pageScript", nullptr}}));
}

TEST_F(ShellTest, OnlyTheApplicationsOwnPageInItsTopFrameReachesTheShell) {
  // other.html is a second page of the table: an own-origin target the view must still refuse to
  // navigate to.
  const TestPages pages(
      {{"/assets/shared.js", kSharedScript}, {"/page.html", kPage}, {"/other.html", kPage}});
  assets_ = &pages.table();
  ForeignSite site(dir_ / "site");
  Json isolation, after_frame, after_navigations, still_served;
  bool shown_after = false;
  run_shell({plain_window("main", true)}, [&](HookClient& hook, AppHandle& app) {
    ASSERT_TRUE(hook.wait_loaded({"main"}));
    // The channel to the shell is in the bridge's own world: neither the
    // page's scripts nor a frame of the page can reach it.
    isolation = hook.eval("main", R"(
      const blank = document.createElement('iframe');
      document.body.append(blank);
      return [typeof window.webkit, typeof blank.contentWindow.webkit, typeof blank.contentWindow.mirl];)");
    // A foreign frame never loads; a second later its location is still about:blank.
    after_frame = hook.eval("main", with_server(R"(
      const frame = document.createElement('iframe');
      frame.src = 'SERVER/frame.html';
      document.body.append(frame);
      await new Promise((r) => setTimeout(r, 1000));
      return frame.contentWindow.location.href;)", site.server.url()));

    // The view stays on its page, whatever the page asks for.
    hook.eval("main", "window.marker = 'same document'; return null;");
    // Each navigation is set off by a timer and given 1 s; the marker afterwards shows the
    // document was never replaced, not even by a reload of the same page.
    for (const char* target : {"SERVER/top.html", "/other.html", "about:blank"}) {
      hook.eval("main", with_server("setTimeout(() => { location.href = '" + std::string(target) + "'; }, 20);",
                                    site.server.url()) + " return null;");
      std::this_thread::sleep_for(1s);
    }
    // window.open returns null for both a foreign and an own page, so no new view is made.
    after_navigations = hook.eval("main", with_server(R"(
      const opened = [window.open('SERVER/top.html'), window.open('/other.html')];
      await new Promise((r) => setTimeout(r, 500));
      return [location.href, window.marker, opened.map((w) => w === null)];)", site.server.url()));

    // And it still talks to the shell.
    app.emit("tick", Json{{"n", 1}});
    // Waits up to 2 s for the tick emitted just before.
    still_served = hook.eval("main", R"(
      const answer = await mirl.invoke('echo', { after: true });
      for (let i = 0; i < 100 && window.received.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      return [answer.window, window.received];)");
    shown_after = (*window_named(hook.windows(), "main"))["visible"].get<bool>();
  });

  // Neither the page nor a blank frame of its own origin sees the channel, and the frame gets no
  // page API.
  EXPECT_EQ(isolation, (Json{"undefined", "undefined", "undefined"}));
  EXPECT_EQ(after_frame, "about:blank");
  EXPECT_EQ(after_navigations, (Json{"mirl://localhost/page.html", "same document", Json{true, true}}));
  EXPECT_EQ(unordered(still_served),
            (nlohmann::json{"main", {{{"event", "tick"}, {"payload", {{"n", 1}}}}}}));
  EXPECT_TRUE(shown_after);
  EXPECT_EQ(site.requested(), std::vector<std::string>{});
  // commands_ is read under the mutex dispatch writes it under.
  const std::lock_guard<std::mutex> lock(workers_mutex_);
  EXPECT_EQ(commands_, (std::vector<std::string>{"echo", "echo"}));  // the shared script's and the last one
}

TEST(WindowGeometry, PageValuesAreRoundedAndHeldToWhatAWindowCanBe) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double points;
    int size;
    int position;
  };
  // Sizes are rounded and held to 1–16384, positions to -16384–16384; NaN gives size 1 and
  // position 0. Example: 199.5 rounds to 200, while 0.4 gives size 1 but position 0, and -50.4
  // position -50.
  const Case cases[] = {
      {200, 200, 200},          {199.5, 200, 200},          {0.4, 1, 0},
      {-50.4, 1, -50},          {3e9, 16384, 16384},        {-3e9, 1, -16384},
      {1e300, 16384, 16384},    {-1e300, 1, -16384},        {inf, 16384, 16384},
      {-inf, 1, -16384},        {nan, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::window_size(c.points), c.size) << c.points;
    EXPECT_EQ(shell::window_position(c.points), c.position) << c.points;
  }
}

TEST_F(ShellTest, HugeWindowSizesAndPositionsFromAPageAreClamped) {
  Json answers, huge, placed;
  run_shell({plain_window("main", true)}, [&](HookClient& hook, AppHandle&) {
    ASSERT_TRUE(hook.wait_loaded({"main"}));
    // Two calls far out of range and two invalid ones; the first two are accepted and answer null.
    answers = hook.eval("main", R"(
      const outcome = (call) => call.then((v) => v, (e) => `error: ${e}`);
      return [
        await outcome(mirl.invoke('plugin:window|set_size', { width: 3e9, height: 1e300 })),
        await outcome(mirl.invoke('plugin:window|set_position', { x: 1e300, y: -3e9 })),
        await outcome(mirl.invoke('plugin:window|set_size', { width: -5, height: 100 })),
        await outcome(mirl.invoke('plugin:window|set_position', { x: NaN, y: 10 })),
      ];)");
    // Waits until both dimensions have left 400 × 300; the result is then checked only against the
    // screen.
    test::wait_until([&] {
      huge = *window_named(hook.windows(), "main");
      return huge["width"] != 400 && huge["height"] != 300;
    }, 5s);
    // 320.4 and 240.6 round to 320 and 241.
    hook.eval("main", R"(
      await mirl.invoke('plugin:window|set_size', { width: 320.4, height: 240.6 });
      await mirl.invoke('plugin:window|set_position', { x: 60, y: 70 });
      return null;)");
    test::wait_until([&] {
      placed = *window_named(hook.windows(), "main");
      return placed["x"] == 60 && placed["y"] == 70 && placed["width"] == 320;
    }, 5s);
  });

  EXPECT_EQ(answers, (Json{nullptr, nullptr,
                           "error: invalid args for plugin:window|set_size: `width` and `height` must be "
                           "positive numbers",
                           "error: invalid args for plugin:window|set_position: `x` and `y` must be numbers"}));
  // At most as large as the screen (1280 × 800 on the test display).
  EXPECT_GT(huge["width"].get<int>(), 400) << huge;
  EXPECT_LE(huge["width"].get<int>(), 1280) << huge;
  EXPECT_GT(huge["height"].get<int>(), 300) << huge;
  EXPECT_LE(huge["height"].get<int>(), 800) << huge;
  EXPECT_EQ(placed["width"], 320);
  EXPECT_EQ(placed["height"], 241);
  EXPECT_EQ(placed["x"], 60);
  EXPECT_EQ(placed["y"], 70);
}

TEST_F(ShellTest, ABreathingDotIsDrawnOnlyWhereAPageMayPutIt) {
  Json answers, placed, removed;
  run_shell({plain_window("main", true)}, [&](HookClient& hook, AppHandle&) {
    ASSERT_TRUE(hook.wait_loaded({"main"}));
    // The dot needs numbers x, y and size, with size above 0 and at most 64: 0, 65, a string x, a
    // bare number and undefined are refused, while an x of 1e300 is accepted.
    answers = hook.eval("main", R"(
      const outcome = (dot) => mirl.window.setBreathingDot(dot).then((v) => v, (e) => `error: ${e}`);
      return [
        await outcome({ x: 10, y: 20 }),
        await outcome({ x: 10, y: 20, size: 0 }),
        await outcome({ x: 10, y: 20, size: 65 }),
        await outcome({ x: '10', y: 20, size: 5 }),
        await outcome(5),
        await outcome(undefined),
        await outcome({ x: 1e300, y: 20.5, size: 5 }),
      ];)");
    placed = (*window_named(hook.windows(), "main"))["breathing_dot"];
    hook.eval("main", "await mirl.window.setBreathingDot(null); return null;");
    removed = (*window_named(hook.windows(), "main"))["breathing_dot"];
  });

  const Json refused = "error: invalid args for plugin:window|set_breathing_dot: `dot` must be null or have numbers "
                       "`x`, `y` and `size` (above 0, at most 64)";
  EXPECT_EQ(answers, (Json{refused, refused, refused, refused, refused, refused, nullptr}));
  // x 1e300 is held to 16384, like a window position, while y 20.5 keeps its fraction.
  EXPECT_EQ(placed, (Json{{"x", 16384}, {"y", 20.5}, {"size", 5}}));
  // null removes the dot, and the hook then reports none.
  EXPECT_TRUE(removed.is_null());
}

// The breath's curve: ease-in-out up over 1.5 s and back down, in twelfths.
TEST(BreathCurve, StepsATwelfthOfTheWayAtTheTimesTheEasingReachesIt) {
  namespace breath = shell::breath;
  // times[k] is the time in ms at which the rising curve reaches level k/12, for k from 0 to 12.
  const auto& times = breath::step_times();
  // Ease-in-out is symmetric: half way up at a quarter of the breath.
  EXPECT_NEAR(times[6], 750, 1e-6);
  EXPECT_EQ(times[12], 1500);
  const struct {
    double ms;
    double level;
  } cases[] = {{0, 0}, {times[1] - 0.01, 0}, {times[1], 1.0 / 12}, {749.99, 5.0 / 12}, {750.01, 0.5},
               {1500, 1}, {2250.01, 0.5}, {2999.99, 1.0 / 12}, {3000, 0}, {4500, 1}, {-1500, 1}};
  for (const auto& c : cases) EXPECT_NEAR(breath::look_at(c.ms).level, c.level, 1e-9) << c.ms;

  // 24 looks a breath, each a twelfth away from the one before.
  double time = 0;
  // Stepping from 0 with next_step_after gives 12 steps up and 12 down, each changing the level by
  // one twelfth, and ends at 3000 ms, one full breath.
  for (int i = 0; i < 24; ++i) {
    const double next = breath::next_step_after(time);
    ASSERT_GT(next, time);
    EXPECT_NEAR(std::abs(breath::look_at(next).level - breath::look_at(time).level), 1.0 / 12, 1e-9) << next;
    time = next;
  }
  EXPECT_EQ(time, 3000);
  // At rest the dot has opacity 0.4; at full breath it is scaled to 1.1.
  EXPECT_EQ(breath::look_at(0).opacity(), 0.4);
  EXPECT_NEAR(breath::look_at(1500).scale(), 1.1, 1e-12);
}


// What an analytics service could answer to switch on every feature of the
// stored library that loads code (surveys, site apps, exception capture, web
// vitals, logs, recording, product tours, conversations, the toolbar); it
// answers every request with it.
constexpr std::string_view kRemoteCodeConfig = R"({
  "supportedCompression": ["gzip", "gzip-js"], "hasFeatureFlags": true, "featureFlags": {}, "flags": {},
  "surveys": true, "siteApps": [{"id": "1", "url": "/site_app/1/remote-code/"}],
  "autocaptureExceptions": true, "errorTracking": {"autocaptureExceptions": true},
  "capturePerformance": {"web_vitals": true, "network_timing": true}, "captureDeadClicks": true, "heatmaps": true,
  "logs": {"captureConsoleLogs": true}, "sessionRecording": {"endpoint": "/s/"}, "productTours": true,
  "conversations": {"enabled": true, "widgetEnabled": true, "token": "remote"},
  "toolbarParams": {"token": "remote"}, "toolbarVersion": "toolbar", "isAuthenticated": true
})";

TEST_F(ShellTest, TheStoredPagesSendTheirEventButRunNothingTheAnalyticsServiceSends) {
  // The port is whatever follows the last ':' of the host.
  const std::string host(build_config::kAnalyticsHost);
  const auto port = host.substr(host.rfind(':') + 1);
  ASSERT_TRUE(host.starts_with("http://127.0.0.1:")) << "a test build talks to a local analytics host";
  test::write_file(dir_ / "config.json", kRemoteCodeConfig);
  test::HttpServer::Options options;
  options.port = std::stoi(port);
  options.mode = "json";
  options.root = dir_ / "config.json";
  test::HttpServer service(options);

  // The application's own page table, not TestPages, so the stored pages and their analytics code
  // run.
  assets_ = &page_assets();
  // get_settings now answers analytics true.
  settings_ = Json{{"analytics", true}};
  WindowDefinition indicator = plain_window("indicator", true);
  indicator.page = "indicator.html";
  std::vector<test::RecordedRequest> requests;
  run_shell({indicator}, [&](HookClient& hook, AppHandle&) {
    ASSERT_TRUE(hook.wait_loaded({"indicator"}));
    // Done once any request body mentions window_opened.
    const auto event_sent = [&] {
      requests = service.requests();
      return std::ranges::any_of(requests, [](const auto& r) { return r.body.find("window_opened") != std::string::npos; });
    };
    EXPECT_TRUE(test::wait_until(event_sent, 30s));
    std::this_thread::sleep_for(2s);  // time for anything the answers could switch on
    requests = service.requests();
  });

  int events = 0;
  for (const auto& request : requests) {
    // The query is cut off before the path's extension is checked.
    const std::string path = request.path.substr(0, request.path.find('?'));
    EXPECT_FALSE(path.ends_with(".js")) << request.path;
    EXPECT_EQ(request.method, "POST") << request.path << ": the pages ask the service for nothing";
    // Counts each quoted occurrence across every body; exactly one means the event was sent once
    // and never repeated.
    for (auto at = request.body.find("\"window_opened\""); at != std::string::npos;
         at = request.body.find("\"window_opened\"", at + 1)) {
      ++events;
    }
    if (request.body.find("window_opened") != std::string::npos) {
      // The event names the window that opened, indicator.
      EXPECT_NE(request.body.find(R"("window":"indicator")"), std::string::npos) << request.body;
    }
  }
  EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace mirl
