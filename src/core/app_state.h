// AppState: the one record of shared mutable state. Every field is a
// reference-counted handle; threads receive clones of the handles they use.
#pragma once

#include <memory>

#include "core/mutex.h"
#include "core/settings.h"

namespace mirl {

struct AppState {
  std::shared_ptr<Mutex<MirlSettings>> app_settings = std::make_shared<Mutex<MirlSettings>>();
};

}  // namespace mirl
