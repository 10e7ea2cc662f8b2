// Desktop notifications through libnotify (org.freedesktop.Notifications),
// titled "Mirl". Main thread; failures are ignored.
#pragma once

#include <string_view>

namespace mirl::shell {

void init_notifications();
void show_notification(std::string_view message);

}  // namespace mirl::shell
