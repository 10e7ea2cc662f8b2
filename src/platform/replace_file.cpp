#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace mirl::platform {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::strerror(code); }

// What a replacement puts in place, and with which permission bits (none:
// those of a new file).
struct Destination {
  fs::path path;
  std::optional<mode_t> mode;
};

// A link to the user's file (kept with their other configuration, say) must
// stay a link, and a file the user made private must stay private.
Destination destination_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {path, std::nullopt};
  const mode_t mode = st.st_mode & 07777;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return {path, mode};
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) return {path, std::nullopt};
  return {std::move(target), mode};
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// 0, or the errno of the failed read or write. Stops after `max_bytes`.
int copy_start(int from, int to, std::size_t max_bytes) {
  std::array<char, 65536> buf{};
  while (max_bytes > 0) {
    const ssize_t n = ::read(from, buf.data(), std::min(buf.size(), max_bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int error = write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return error;
    max_bytes -= static_cast<std::size_t>(n);
  }
  return 0;
}

fs::path temp_beside(const fs::path& path) { return fs::path(path).concat(".tmp"); }

// The rename itself reaches the disk with the folder. A folder that cannot be
// synced only leaves the rename less durable: the new file is in place, so
// that is not reported.
void sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

Expected<void> rename_into_place(const fs::path& temp, const fs::path& path) {
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(os_error(error));
  }
  sync_folder(path.parent_path());
  return {};
}

// Fills a fresh temporary file beside the destination with `fill` (0 or an
// errno), syncs it and renames it over the destination.
Expected<void> put_in_place(const Destination& dest, const std::function<int(int)>& fill) {
  const fs::path temp = temp_beside(dest.path);
  // A save killed earlier may have left its temporary file. O_EXCL and
  // O_NOFOLLOW: the text never goes through whatever else sits at that name.
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_error(errno));
  int error = fill(fd.get());
  // A file system without permission bits cannot keep them either; the
  // content matters more.
  if (error == 0 && dest.mode) (void)::fchmod(fd.get(), *dest.mode);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(os_error(error));
  }
  return rename_into_place(temp, dest.path);
}

// Whether `path` itself (not a link there) is a name of the file `st` describes.
bool names_file(const fs::path& path, const struct stat& st) {
  struct stat own {};
  return ::lstat(path.c_str(), &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino;
}

// A second name for the file `from` (`st`, a link followed) keeps its content
// when the first name is replaced by a new file. It reads and writes nothing,
// so it costs the same for a file of any size, and needs no right to read it.
Expected<void> keep_second_name(const fs::path& from, const struct stat& st, const fs::path& to) {
  // Kept so by an earlier start. A rename between two names of one file does
  // nothing, and would leave the temporary name behind.
  if (names_file(to, st)) return {};
  const fs::path temp = temp_beside(to);
  ::unlink(temp.c_str());
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail(os_error(errno));
  return rename_into_place(temp, to);
}

Expected<KeptAs> keep_copy_of_start(const fs::path& from, const fs::path& to, std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO put there meanwhile does not hold the open; it is refused below.
  const UniqueFd source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source.valid()) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  auto copied = put_in_place(Destination{to, st.st_mode & 07777},
                             [&](int fd) { return copy_start(source.get(), fd, max_bytes); });
  if (!copied) return fail(copied.error());
  return static_cast<std::uint64_t>(st.st_size) > max_bytes ? KeptAs::kCutCopy : KeptAs::kCopy;
}

}  // namespace

Expected<void> replace_file(const fs::path& path, std::string_view text) {
  return put_in_place(destination_of(path), [text](int fd) { return write_all(fd, text); });
}

Expected<KeptAs> keep_copy(const fs::path& from, const fs::path& to, std::size_t max_bytes) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (keep_second_name(from, st, to)) return KeptAs::kSecondName;
  // The file behind a link on another file system, or a file system without
  // hard links: only a copy can keep it.
  return keep_copy_of_start(from, to, max_bytes);
}

}  // namespace mirl::platform
