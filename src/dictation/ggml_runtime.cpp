/*
 * Loads ggml's backend modules from the build-time folder, once per process however often it is
 * called.
 */
#include "dictation/ggml_runtime.h"

#include <mutex>
#include <string>

#include <ggml-backend.h>

#include "mirl/build_config.h"

namespace mirl {

void load_ggml_backends() {
  static std::once_flag once;
  // Callers arriving during the load wait until it finishes.
  std::call_once(once, [] {
    const std::string dir(build_config::kGgmlBackendDir);
    ggml_backend_load_all_from_path(dir.c_str());
  });
}

}  // namespace mirl
