// Desktop notifications (org.freedesktop.Notifications), titled "Mirl".
// Main thread. A message is sent without waiting for the service's answer,
// so a service that does not answer holds nothing up; the messages reach it
// in the order they were shown. Failures are ignored.
#pragma once

#include <string_view>

namespace mirl::shell {

// Opens the session bus the messages go over, once; without one no
// notification is shown.
void init_notifications();
void show_notification(std::string_view message);

}  // namespace mirl::shell
