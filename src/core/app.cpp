#include "core/app.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/analytics.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/shortcut.h"
#include "core/support_dir.h"
#include "core/threads.h"
#include "dictation/dictation.h"
#include "meeting/db.h"
#include "meeting/meeting.h"
#include "models/model_download.h"
#include "models/model_load.h"
#include "models/models.h"
#include "models/onboarding.h"
#include "models/summary_download.h"
#include "platform/audio_input.h"
#include "platform/instance_lock.h"
#include "platform/log_file.h"
#include "platform/process_lifetime.h"

namespace mirl {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
// How long Quit gives a meeting's thread to store its last chunk.
constexpr std::chrono::milliseconds kMeetingExitWait(10000);

// The reason goes to the log and to the terminal the program was started
// from: a start that ends at once must not end in silence there.
[[noreturn]] void fatal(const std::string& line, int status) {
  log_and_print(line);
  platform::begin_exit();
  std::exit(status);
}

// The generated configuration is assembled on a thread with a large stack,
// which the main thread waits for.
AppContext make_app_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  AppContext ctx;
  pthread_t thread;
  auto body = [](void* out) -> void* {
    *static_cast<AppContext*>(out) = app_context();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return ctx;
}

// The stored shortcut, or the default one for this run when it does not parse.
KeyCombination effective_shortcut(MirlSettings& s) {
  auto combo = settings::parse_shortcut(s.shortcut);
  if (combo) return *combo;
  log_line(combo.error() + " — falling back to the default shortcut");
  s.shortcut = MirlSettings{}.shortcut;
  return *settings::parse_shortcut(s.shortcut);
}

// A model held back (loading it ends the program on this machine) is not
// fetched again: the same bytes would end the program the same way.
using DownloadStart = void (*)(const std::shared_ptr<AppHandle>&);

void download_unless_held_back(const std::shared_ptr<AppHandle>& app, const models::GuardedModel& model,
                               DownloadStart start) {
  if (!models::is_held_back(model)) return start(app);
  log_line("[startup] " + model.file.filename().string() + " is held back: loading it ends Mirl; not downloading it");
}

void download_missing_models(const std::shared_ptr<AppHandle>& app, const fs::path& dir) {
  download_unless_held_back(app, models::speech_model(dir), models::spawn_model_download);
  download_unless_held_back(app, models::summary_model(dir), summarizer::spawn_summary_download);
}

void hide_on_close(const std::shared_ptr<AppHandle>& app, std::string_view label) {
  std::weak_ptr<AppHandle> weak = app;
  app->on_close_requested(label, [weak, name = std::string(label)] {
    if (auto a = weak.lock()) (void)a->hide_window(name);
    return true;  // the close itself is cancelled
  });
}

}  // namespace

namespace app {

void show_window(AppHandle& app, std::string_view label) { (void)app.show_window(label, /*focus=*/true); }

Expected<void> setup(const std::shared_ptr<AppHandle>& app, const std::optional<std::string>& startup_notice) {
  app->track("app_launched");
  platform::disable_app_nap();
  std::error_code ec;
  const fs::path dir = models::support_dir();
  const bool onboarded = fs::exists(dir / models::kOnboardingMarker, ec);
  // A model whose load took the last run down is judged before anyone asks
  // whether the files are there: a broken one is fetched again.
  models::review_interrupted_loads(*app);
  const bool models_ready = models::all_models_ready();
  fs::remove(dir / ".permissions_complete", ec);

  if (!onboarded) {
    show_window(*app, "onboarding");
  } else if (!models_ready) {
    log_line("[startup] onboarding done but models missing — downloading in background");
    download_missing_models(app, dir);
  }

  (void)app->emit("model-loading", nullptr);
  AppState& state = app->state();
  spawn_detached([app, ctx = state.whisper_context, st = state.whisper_state] {
    dictation::run_model_loader(app, ctx, st);
  });
  spawn_detached([st = state.whisper_state, lu = state.last_model_use, rec = state.is_recording] {
    dictation::run_cool_down(st, lu, rec);
  });

  TrayConfig tray;
  tray.menu = {{"meeting", "Meeting Mode"}, {"settings", "Settings"}, {"quit", "Quit"}};
  tray.tooltip = "Mirl";
  std::weak_ptr<AppHandle> weak = app;
  tray.on_menu = [weak](const std::string& id) {
    if (auto a = weak.lock()) on_tray_menu_event(a, id);
  };
  tray.on_event = [weak](const TrayEvent& event) {
    if (auto a = weak.lock()) on_tray_event(*a, event);
  };
  if (auto built = app->create_tray(std::move(tray)); !built) return built;

  for (const char* label : {"settings", "meeting"}) {
    if (app->window_exists(label)) hide_on_close(app, label);
  }
  if (startup_notice) app->notify(*startup_notice);
  return {};
}

void on_tray_menu_event(const std::shared_ptr<AppHandle>& app, const std::string& id) {
  if (id == "meeting") {
    app->track("meeting_mode_opened");
    show_window(*app, "meeting");
  } else if (id == "settings") {
    app->track("settings_opened");
    show_window(*app, "settings");
  } else if (id == "quit") {
    app->request_exit(0);
  }
}

void on_tray_event(AppHandle& app, const TrayEvent& event) {
  if (event.kind != TrayEvent::Kind::kClick || event.button != TrayEvent::Button::kLeft ||
      event.state != TrayEvent::ButtonState::kUp) {
    return;
  }
  if (!app.window_exists("indicator")) return;
  if (app.is_window_visible("indicator").value_or(false)) {
    (void)app.hide_window("indicator");
  } else {
    (void)app.show_window("indicator", /*focus=*/false);
  }
}

void exit_callback(const std::shared_ptr<AppHandle>& app, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::kExitRequested) return;
  AppState& state = app->state();
  if (auto stream = state.mic_stream->try_lock()) (*stream)->reset();
  state.is_recording->store(false);
  // From here on no model load marks itself: an exit says nothing against a
  // file, and the markers of loads under way go now.
  platform::begin_exit();
  meeting::finish_for_exit(state, kMeetingExitWait);
  (void)commands::wait_for_store_commands(db::kBusyTimeout);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  _exit(0);
}

}  // namespace app

int run(Shell& shell) {
  setenv("GGML_METAL_RESIDENCY_KEEP_ALIVE_S", "604800", 1);
  // A file-size limit (ulimit -f) below a model's size must fail the write
  // that passes it, as a full disk does, rather than end the program.
  std::signal(SIGXFSZ, SIG_IGN);
  const fs::path dir = models::support_dir();
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  // Taken before the log is opened, which truncates it: a second start must
  // leave the running program's log, shortcut and files alone. Held until
  // the process ends.
  const fs::path lock_file = dir / ".lock";
  const platform::InstanceLock instance(lock_file);
  if (instance.held_elsewhere()) {
    std::fputs("Mirl is already running.\n", stderr);
    return 0;
  }
  platform::redirect_stderr_to_log();

  auto db = db::MeetingDb::open(dir);
  if (!db) fatal("FATAL: Failed to open meeting database: " + db.error(), 1);
  // Said once the support folder is known to work (an unusable one fails
  // both, and then only the fatal reason counts). Running on is what the
  // program did before the lock existed; not starting at all would cost a
  // user on a file system without locks every start.
  if (instance.failure()) {
    log_and_print("Cannot take the single-instance lock " + lock_file.string() + " (" + *instance.failure() +
                  "): running without it, so a second start will not be refused");
  }
  meeting::close_unfinished_meetings(*db);

  MirlSettings loaded = settings::load_settings();
  analytics::ENABLED.store(loaded.analytics);
  const KeyCombination shortcut = effective_shortcut(loaded);
  log_line("Settings loaded: shortcut=" + loaded.shortcut + ", language=" + loaded.language);

  auto state = std::make_shared<AppState>();
  *state->app_settings->lock() = loaded;
  state->meeting_db = std::make_shared<Mutex<db::MeetingDb>>(std::move(*db));
  state->meeting_capture = std::make_shared<Mutex<meeting_capture::MeetingAudioCapture>>(
      std::in_place, std::shared_ptr<platform::AudioHost>(platform::make_pulse_host()));

  ShellRegistrations reg;
  reg.state = state;
  reg.shortcut = shortcut;
  reg.on_shortcut = dictation::queued_shortcut_handler();
  // A stored shortcut the system refuses leaves the program without a
  // push-to-talk shortcut; the user hears about it once, when the loop runs.
  auto notice = std::make_shared<std::optional<std::string>>();
  reg.setup = [notice](const std::shared_ptr<AppHandle>& app) { return app::setup(app, *notice); };
  reg.dispatcher = commands::dispatch;
  reg.exit_callback = app::exit_callback;

  auto built = shell.build(std::move(reg), make_app_context());
  if (!built) fatal("error while running application: " + built.error(), 1);
  if (built->shortcut_error) {
    log_line("Push-to-talk shortcut " + loaded.shortcut + " could not be registered: " + *built->shortcut_error);
    *notice = "Mirl could not register its shortcut " + loaded.shortcut + ". Choose another one in Settings.";
  }
  return shell.run();
}

}  // namespace mirl
