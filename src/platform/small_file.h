// Reading the program's own small files (settings, ids, markers) without
// trusting what sits at their names. A FIFO would block the open or the read
// for ever, a device such as /dev/zero never ends, and a huge file would be
// read until memory runs out: only a regular file (a symbolic link to one
// counts) of at most `max_bytes` is read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace mirl::platform {

struct SmallFileError {
  int code = 0;             // errno of the failed call, or 0 when the file itself is the reason
  std::string description;  // "No such file or directory", "it is not a regular file", ...

  bool missing() const;  // nothing at the name (ENOENT)
};

// The whole content of the file, or why it was not read.
tl::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace mirl::platform
