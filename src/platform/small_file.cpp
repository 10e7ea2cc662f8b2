#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mirl::platform {

namespace {

tl::unexpected<SmallFileError> system_error(int code) {
  return tl::unexpected<SmallFileError>(SmallFileError{code, std::strerror(code)});
}

tl::unexpected<SmallFileError> file_error(std::string description) {
  return tl::unexpected<SmallFileError>(SmallFileError{0, std::move(description)});
}

std::string too_large(std::size_t max_bytes) {
  return "it is larger than " + std::to_string(max_bytes) + " bytes";
}

const char* const kNotRegular = "it is not a regular file";

}  // namespace

bool SmallFileError::missing() const { return code == ENOENT; }

tl::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK only keeps the open of a FIFO from waiting for a writer; the
  // type is checked on what was opened, so nothing is read from one.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return file_error(kNotRegular);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return file_error(too_large(max_bytes));
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 8192> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    // The file may have grown since fstat.
    if (text.size() > max_bytes) return file_error(too_large(max_bytes));
  }
  return text;
}

tl::expected<UniqueFd, SmallFileError> open_for_rewrite(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO without a reader fails the open at once instead of
  // waiting for one, and one with a reader is refused below. No O_TRUNC
  // before the type is known: only a regular file is emptied.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.valid()) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return file_error(kNotRegular);
  if (::ftruncate(fd.get(), 0) != 0) return system_error(errno);
  return fd;
}

tl::expected<void, SmallFileError> write_small_file(const std::filesystem::path& path, std::string_view text) {
  auto fd = open_for_rewrite(path);
  if (!fd) return tl::unexpected(fd.error());
  while (!text.empty()) {
    const ssize_t n = ::write(fd->get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) return system_error(EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace mirl::platform
