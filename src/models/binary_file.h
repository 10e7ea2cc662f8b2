// Sequential little-endian reads of a model file with the bytes left always
// known, so that no count found in the file makes a check read or allocate
// beyond its end. Shared by the model file checks.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "models/file_check.h"

namespace mirl::models {

class BinaryFile {
 public:
  // The regular file at `path`, or why it cannot be read. Opening never waits
  // (a FIFO at the name is refused, not read).
  static std::optional<BinaryFile> open(const std::filesystem::path& path, FileProblem& problem);

  std::uint64_t size() const { return size_; }
  std::uint64_t remaining() const { return size_ - position_; }

  // False when fewer than `count` bytes remain or the system fails the read
  // (then read_error() says so).
  bool read(void* out, std::size_t count);
  template <typename T>
  bool read(T& value) {
    return read(&value, sizeof value);
  }
  bool skip(std::uint64_t count);

  // Set once a read or seek failed for another reason than the file's end:
  // what the check concluded from the missing bytes says nothing then.
  const std::optional<FileProblem>& read_error() const { return read_error_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  BinaryFile(std::unique_ptr<std::FILE, Closer> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  void note_read_error();

  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::optional<FileProblem> read_error_;
  std::array<char, 4096> scratch_{};
};

// Opens `path` into `file` and compares its first bytes with `magic`; `kind`
// names what the file should be ("a GGUF file").
std::optional<FileProblem> open_with_magic(const std::filesystem::path& path, std::string_view magic,
                                           std::string_view kind, std::optional<BinaryFile>& file);

// The content-based problem, unless reading failed on the way: then the read
// error, since the content was never seen whole.
std::optional<FileProblem> unless_unreadable(const BinaryFile& file, std::optional<FileProblem> problem);

}  // namespace mirl::models
