// The support directory: the one per-user folder that holds every file of the
// program except the log and the autostart entry.
#pragma once

#include <filesystem>

namespace mirl::models {

// $XDG_DATA_HOME/Mirl, by default ~/.local/share/Mirl; the temporary
// directory's "Mirl" folder when no home directory can be determined.
// Computed afresh on every call; never creates anything.
std::filesystem::path support_dir();

}  // namespace mirl::models
