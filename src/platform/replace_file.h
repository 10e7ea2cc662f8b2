// Replacing a file of the user's whole, so that a crash or a kill at any
// moment leaves either the previous content or the new one, never an empty or
// torn file: the new content goes to a temporary file beside it, reaches the
// disk, and then takes the file's name in one rename.
#pragma once

#include <cstddef>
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

enum class KeptAs {
  kSecondName,  // a hard link: the whole file
  kCopy,        // a copy of the whole file
  kCutCopy,     // a copy of its first `max_bytes` bytes only
};

// Keeps what the regular file `from` (or the file a link there leads to)
// holds under the name `to` (replaced whole, as above, never written through a
// link), so that a later replacement of `from` cannot lose it: a second name
// for the same file (a hard link), or, where the file system cannot give one,
// a copy of its first `max_bytes` bytes with its permission bits. Error: why
// not.
Expected<KeptAs> keep_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::size_t max_bytes);

}  // namespace mirl::platform
