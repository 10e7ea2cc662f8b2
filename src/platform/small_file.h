// Reading and writing the program's own small files (settings, ids, markers,
// the log) without trusting what sits at their names. A FIFO would block the
// open or the read for ever, a device such as /dev/zero never ends, and a huge
// file would be read until memory runs out: only a regular file (a symbolic
// link to one counts) of at most `max_bytes` is read, and only a regular file
// is written in place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/unique_fd.h"

namespace mirl::platform {

struct SmallFileError {
  int code = 0;             // errno of the failed call, or 0 when the file itself is the reason
  std::string description;  // "No such file or directory", "it is not a regular file", ...

  bool missing() const;  // nothing at the name (ENOENT)
};

// The whole content of the file, or why it was not read.
tl::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// The regular file at `path` (created when nothing is there, 0666 less the
// umask), emptied and open for writing; anything else at the name is left as
// it is and refused.
tl::expected<UniqueFd, SmallFileError> open_for_rewrite(const std::filesystem::path& path);

// Makes `text` the whole content of the regular file at `path` (created when
// missing), in place.
tl::expected<void, SmallFileError> write_small_file(const std::filesystem::path& path, std::string_view text);

}  // namespace mirl::platform
