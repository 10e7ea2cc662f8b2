/*
 * Picks the per-user support folder, falling back to the temporary directory.
 */
#include "core/support_dir.h"

#include "platform/user_dirs.h"

namespace mirl::models {

std::filesystem::path support_dir() {
  if (auto data = platform::data_home()) return *data / "Mirl";
  return platform::temp_dir() / "Mirl";
}

}  // namespace mirl::models
