// Recording fakes of the desktop services and the application handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/services.h"
#include "platform/audio_input.h"

namespace mirl::test {

// Each register and unregister call is appended to calls before its outcome is decided, so failed
// attempts are recorded too. A code listed in refuse fails before the duplicate check, and neither
// failure adds to registered.
class FakeShortcutService : public GlobalShortcutService {
 public:
  Expected<void> register_shortcut(const KeyCombination& combo) override {
    calls.push_back("register " + describe(combo));
    if (refuse.count(combo.code)) return fail("Unable to register hotkey: refused " + combo.code);
    if (registered.count(describe(combo))) return fail("HotKey already registered: " + describe(combo));
    registered.insert(describe(combo));
    return {};
  }
  // Unregistering a combination that was never registered still succeeds and is still recorded.
  Expected<void> unregister_shortcut(const KeyCombination& combo) override {
    calls.push_back("unregister " + describe(combo));
    registered.erase(describe(combo));
    return {};
  }
  // Registration is keyed by describe(combo), so two combinations that describe alike count as
  // one.
  bool is_registered(const KeyCombination& combo) const override { return registered.count(describe(combo)) > 0; }

  std::set<std::string> registered;  // describe() of each registered combination
  std::set<std::string> refuse;      // key codes the "system" refuses
  std::vector<std::string> calls;
};

// Both calls always succeed; only their order is kept in calls.
class FakeLaunchAtLogin : public LaunchAtLoginService {
 public:
  Expected<void> enable() override {
    calls.push_back("enable");
    return {};
  }
  Expected<void> disable() override {
    calls.push_back("disable");
    return {};
  }
  std::vector<std::string> calls;
};

// Everything the core tells the desktop, recorded in order. Safe to use from
// any thread; tests wait for what a background thread will report.
class FakeApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  AppState& state() override { return app_state; }
  GlobalShortcutService& global_shortcut() override { return shortcuts; }
  LaunchAtLoginService& launch_at_login() override { return autostart; }
  platform::AudioHost& audio_host() override { return *host; }

  // Every recording override goes through record, so the append happens under mutex and any waiter
  // is woken afterwards.
  bool emit(std::string_view event, const Json& payload) override {
    record([&] { events.push_back({std::string(event), payload}); });
    return true;
  }
  bool show_window(std::string_view label, bool focus) override {
    record([&] { windows_shown.push_back(std::string(label) + (focus ? " focus" : " no-focus")); });
    return true;
  }
  void notify(std::string_view message) override {
    record([&] { notifications.push_back(std::string(message)); });
  }
  // A missing properties object is stored as a null json value, so tracked always holds a pair.
  void track(std::string_view event, std::optional<nlohmann::json> properties) override {
    record([&] { tracked.push_back({std::string(event), properties.value_or(nlohmann::json())}); });
  }

  // Waits until an event of that name has been emitted `count` times.
  bool wait_for_event(const std::string& name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked under the lock before any waiting, so events emitted before this
    // call already count. The result is false only when the timeout passes with fewer than count
    // matches.
    return changed.wait_for(lock, timeout, [&] { return count_locked(name) >= count; });
  }
  std::size_t count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return count_locked(name);
  }
  // Names of the emitted events, in order, leaving out "volume-level".
  std::vector<std::string> event_names() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> names;
    for (const auto& e : events) {
      if (e.name != "volume-level") names.push_back(e.name);
    }
    return names;
  }
  // Returns a copy made under the lock, so the caller can read it while background threads keep
  // emitting.
  std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  AppState app_state;
  FakeShortcutService shortcuts;
  FakeLaunchAtLogin autostart;
  std::unique_ptr<platform::AudioHost> host;

  // record takes this mutex for each append to events, windows_shown, notifications and tracked,
  // and wait_for_event waits on it through changed.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<std::string> windows_shown;
  std::vector<std::string> notifications;
  std::vector<std::pair<std::string, nlohmann::json>> tracked;

 private:
  // f runs while the mutex is held, and notify_all comes after the mutex is released, so a woken
  // waiter can take the lock at once and re-run count_locked.
  template <typename F>
  void record(F&& f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      f();
    }
    changed.notify_all();
  }
  // The caller must already hold mutex. Names are matched exactly, and "volume-level" is counted
  // here even though event_names leaves it out.
  std::size_t count_locked(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
};

}  // namespace mirl::test
