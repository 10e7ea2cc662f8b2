// One running program per support folder: an exclusive lock on a file in it,
// held for the life of the process. The kernel lets go of it when the process
// ends, however it ends, so a crash leaves no stale lock behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace mirl::platform {

class InstanceLock {
 public:
  // Takes the lock on `file` (created when missing) without waiting.
  explicit InstanceLock(const std::filesystem::path& file);

  // Another process holds the lock.
  bool held_elsewhere() const { return held_elsewhere_; }

  // Why the lock could not be taken although no other process holds it (an
  // unusable folder, something other than a regular file at the name, a file
  // system without locks); nothing when it is held here or elsewhere. The
  // program then runs unguarded, as it would without the lock, rather than
  // not at all, and says so.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  UniqueFd fd_;  // holds the lock while open
  bool held_elsewhere_ = false;
  std::optional<std::string> failure_;
};

}  // namespace mirl::platform
