// Recording fakes of the desktop services and the application handle.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/services.h"

namespace mirl::test {

class FakeShortcutService : public GlobalShortcutService {
 public:
  Expected<void> register_shortcut(const KeyCombination& combo) override {
    calls.push_back("register " + describe(combo));
    if (refuse.count(combo.code)) return fail("Unable to register hotkey: refused " + combo.code);
    if (registered.count(describe(combo))) return fail("HotKey already registered: " + describe(combo));
    registered.insert(describe(combo));
    return {};
  }
  Expected<void> unregister_shortcut(const KeyCombination& combo) override {
    calls.push_back("unregister " + describe(combo));
    registered.erase(describe(combo));
    return {};
  }
  bool is_registered(const KeyCombination& combo) const override { return registered.count(describe(combo)) > 0; }

  std::set<std::string> registered;  // describe() of each registered combination
  std::set<std::string> refuse;      // key codes the "system" refuses
  std::vector<std::string> calls;
};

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

class FakeApp : public AppHandle {
 public:
  AppState& state() override { return app_state; }
  GlobalShortcutService& global_shortcut() override { return shortcuts; }
  LaunchAtLoginService& launch_at_login() override { return autostart; }

  AppState app_state;
  FakeShortcutService shortcuts;
  FakeLaunchAtLogin autostart;
};

}  // namespace mirl::test
