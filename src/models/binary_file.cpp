#include "models/binary_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace mirl::models {

namespace {

FileProblem unreadable(int code) { return {"it cannot be read: " + std::string(std::strerror(code)), false}; }

}  // namespace

std::optional<BinaryFile> BinaryFile::open(const std::filesystem::path& path, FileProblem& problem) {
  // O_NONBLOCK only keeps the open of a FIFO from waiting for a writer; the
  // type is checked on what was opened.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    problem = unreadable(errno);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    problem = {"it is not a regular file", true};
    return std::nullopt;
  }
  std::unique_ptr<std::FILE, Closer> file(::fdopen(fd.get(), "rb"));
  if (!file) {
    problem = unreadable(errno);
    return std::nullopt;
  }
  fd.release();  // the stream owns it now
  return BinaryFile(std::move(file), static_cast<std::uint64_t>(info.st_size));
}

void BinaryFile::note_read_error() {
  const int code = errno;
  if (read_error_) return;
  // Without a stream error the file has shrunk since fstat: what is missing
  // now says nothing about the file that will be loaded either.
  read_error_ = std::ferror(file_.get()) != 0 ? unreadable(code) : FileProblem{"it changed while it was read", false};
}

bool BinaryFile::read(void* out, std::size_t count) {
  if (count > remaining()) return false;
  if (std::fread(out, 1, count, file_.get()) != count) {
    note_read_error();
    return false;
  }
  position_ += count;
  return true;
}

bool BinaryFile::skip(std::uint64_t count) {
  if (count > remaining()) return false;
  // Short steps (vocabulary entries, small tensors) stay in the stream's
  // buffer; a seek would cost a system call each.
  if (count <= scratch_.size()) return read(scratch_.data(), static_cast<std::size_t>(count));
  if (::fseeko(file_.get(), static_cast<off_t>(position_ + count), SEEK_SET) != 0) {
    if (!read_error_) read_error_ = unreadable(errno);
    return false;
  }
  position_ += count;
  return true;
}

std::optional<FileProblem> open_with_magic(const std::filesystem::path& path, std::string_view magic,
                                           std::string_view kind, std::optional<BinaryFile>& file) {
  FileProblem problem;
  file = BinaryFile::open(path, problem);
  if (!file) return problem;
  if (file->size() == 0) return FileProblem{"it is empty"};
  std::array<char, 8> start{};
  if (!file->read(start.data(), magic.size()) || std::string_view(start.data(), magic.size()) != magic) {
    return unless_unreadable(*file, FileProblem{"it is not " + std::string(kind)});
  }
  return std::nullopt;
}

std::optional<FileProblem> unless_unreadable(const BinaryFile& file, std::optional<FileProblem> problem) {
  if (problem && file.read_error()) return file.read_error();
  return problem;
}

}  // namespace mirl::models
