#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace mirl::platform {

InstanceLock::InstanceLock(const std::filesystem::path& file) {
  // Read-only is enough for flock. O_NONBLOCK: whatever sits at that name, a
  // FIFO included, the open does not wait. O_CLOEXEC: a child process that
  // outlives the program must not keep the lock.
  fd_.reset(::open(file.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd_.valid()) return;
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return;
  held_elsewhere_ = errno == EWOULDBLOCK;
  fd_.reset();
}

}  // namespace mirl::platform
