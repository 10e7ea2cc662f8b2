// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/Mirl.desktop
// (Type, Name, Exec with the executable's absolute path); disabling deletes it.
#pragma once

#include <filesystem>
#include <string>

#include "core/services.h"

namespace mirl::shell {

class XdgAutostart : public LaunchAtLoginService {
 public:
  // `app_name` names the entry ("Mirl"); `executable` is what it starts.
  XdgAutostart(std::string app_name, std::filesystem::path executable);
  Expected<void> enable() override;
  Expected<void> disable() override;
  std::filesystem::path entry_path() const;

 private:
  std::string app_name_;
  std::filesystem::path executable_;
};

}  // namespace mirl::shell
