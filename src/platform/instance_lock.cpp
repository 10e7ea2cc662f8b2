#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace mirl::platform {

InstanceLock::InstanceLock(const std::filesystem::path& file) {
  // Read-only is enough for flock. O_NONBLOCK: whatever sits at that name, a
  // FIFO included, the open does not wait. O_CLOEXEC: a child process that
  // outlives the program must not keep the lock.
  fd_.reset(::open(file.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd_.valid()) {
    failure_ = std::strerror(errno);
    return;
  }
  // A lock on a device would be shared with whatever else locks that device.
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    failure_ = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    failure_ = "it is not a regular file";
  }
  if (failure_) {
    fd_.reset();
    return;
  }
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return;
  held_elsewhere_ = errno == EWOULDBLOCK;
  if (!held_elsewhere_) failure_ = std::strerror(errno);
  fd_.reset();
}

}  // namespace mirl::platform
