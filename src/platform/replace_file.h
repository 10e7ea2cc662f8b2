// Replacing a file of the user's whole, so that a crash or a kill at any
// moment leaves either the previous content or the new one, never an empty or
// torn file: the new content goes to a temporary file beside it, reaches the
// disk, and then takes the file's name in one rename.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/expected.h"

namespace mirl::platform {

// Puts `text` under `path`. A symbolic link that leads to a regular file
// stays a link: the file it leads to is replaced, beside itself. The new file
// keeps the permission bits of the file it replaces; a new one gets 0666 less
// the umask. Anything else at the name (a folder, a FIFO, a link to nothing
// or to a device) is replaced by the name itself, or the rename fails.
// Error: the system's description of the step that failed; the temporary
// file is removed then.
Expected<void> replace_file(const std::filesystem::path& path, std::string_view text);

// Keeps what the regular file `from` holds under the name `to` (replaced
// whole, as above, never written through a link), with its permission bits:
// a copy, or a second name for the same file when `from` cannot be read, so
// that a later replacement of `from` cannot lose it. Error: why not.
Expected<void> keep_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mirl::platform
