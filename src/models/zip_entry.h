// Reading the data of one ZIP entry with libzip, including the XZ and
// Zstandard methods that older libzip builds cannot decompress themselves.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"

namespace mirl::models {

// libzip's description of one of its error codes, e.g. "CRC error".
std::string zip_error_text(int code);

// For each of the archive's `count` entries, in directory order: whether its
// stored name holds a NUL byte. libzip turns such bytes into blanks while it
// reads the directory, so only the raw bytes tell. All false when the
// directory cannot be walked here (libzip has accepted it all the same).
std::vector<bool> entries_named_with_nul(const std::filesystem::path& archive, zip_uint64_t count);

class RawDecoder;

// The decompressed data of one entry, read in pieces. A read that reaches the
// end fails when the data does not match the entry's size and CRC-32.
class ZipEntryReader {
 public:
  // Opens entry `index`; the error is libzip's description.
  static Expected<ZipEntryReader> open(zip_t* archive, zip_uint64_t index);

  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to `size` bytes into `out`; 0 at the end of the data.
  Expected<std::size_t> read(char* out, std::size_t size);

 private:
  struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
  };
  using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

  ZipEntryReader(ZipFile file, std::unique_ptr<RawDecoder> decoder, zip_stat_t stat);
  Expected<std::size_t> decode(char* out, std::size_t size);
  Expected<void> verify_end() const;

  ZipFile file_;
  // Set when libzip hands over compressed bytes that this class decodes.
  std::unique_ptr<RawDecoder> decoder_;
  zip_stat_t stat_{};
  std::string input_;
  std::size_t input_pos_ = 0;
  bool input_ended_ = false;
  bool done_ = false;
  std::uint64_t produced_ = 0;
  unsigned long crc_ = 0;
};

}  // namespace mirl::models
