// One running program per user: an exclusive lock on a file in the support
// folder, held for the life of the process. The kernel lets go of it when the
// process ends, however it ends, so a crash leaves no stale lock behind.
#pragma once

#include <filesystem>

#include "platform/unique_fd.h"

namespace mirl::platform {

class InstanceLock {
 public:
  // Takes the lock on `file` (created when missing) without waiting.
  explicit InstanceLock(const std::filesystem::path& file);

  // Another process holds the lock. When the file cannot be opened or locked
  // at all (an unusable folder, a file system without locks) this is false
  // and the lock is not held: the program then runs unguarded, as it would
  // without the lock, rather than not at all.
  bool held_elsewhere() const { return held_elsewhere_; }

 private:
  UniqueFd fd_;  // holds the lock while open
  bool held_elsewhere_ = false;
};

}  // namespace mirl::platform
