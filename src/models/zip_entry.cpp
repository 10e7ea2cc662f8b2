#include "models/zip_entry.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

namespace mirl::models {

namespace {

// Method numbers of the ZIP format; libzip only names them from 1.8 on.
constexpr zip_uint16_t kMethodZstd = 93;
constexpr zip_uint16_t kMethodXz = 95;

// Compressed bytes taken from the archive per step.
constexpr std::size_t kInputChunk = 65536;

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

// --- The raw central directory ------------------------------------------------

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64RecordSize = 56;
constexpr std::size_t kDirectoryHeaderSize = 46;
constexpr std::size_t kMaxCommentSize = 65535;

std::uint64_t little_endian(const char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

bool has_signature(const char* p, char c, char d) { return p[0] == 'P' && p[1] == 'K' && p[2] == c && p[3] == d; }

std::optional<std::string> read_at(std::ifstream& in, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

struct DirectoryPlace {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

// The directory's offset and entry count from the end record at `end` (an
// offset in the file), following the Zip64 locator where the fields overflow.
std::optional<DirectoryPlace> directory_place(std::ifstream& in, std::uint64_t end) {
  const auto record = read_at(in, end, kEndRecordSize);
  if (!record) return std::nullopt;
  DirectoryPlace place{little_endian(record->data() + 16, 4), little_endian(record->data() + 10, 2)};
  if (place.offset != 0xFFFFFFFFu && place.count != 0xFFFFu) return place;
  if (end < kLocatorSize) return std::nullopt;
  const auto locator = read_at(in, end - kLocatorSize, kLocatorSize);
  if (!locator || !has_signature(locator->data(), 6, 7)) return std::nullopt;
  const auto record64 = read_at(in, little_endian(locator->data() + 8, 8), kEnd64RecordSize);
  if (!record64 || !has_signature(record64->data(), 6, 6)) return std::nullopt;
  return DirectoryPlace{little_endian(record64->data() + 48, 8), little_endian(record64->data() + 32, 8)};
}

std::optional<std::vector<bool>> walk_directory(std::ifstream& in, const DirectoryPlace& place) {
  std::vector<bool> with_nul;
  std::uint64_t offset = place.offset;
  for (std::uint64_t i = 0; i < place.count; ++i) {
    const auto header = read_at(in, offset, kDirectoryHeaderSize);
    if (!header || !has_signature(header->data(), 1, 2)) return std::nullopt;
    const std::uint64_t name_size = little_endian(header->data() + 28, 2);
    const auto name = read_at(in, offset + kDirectoryHeaderSize, name_size);
    if (!name) return std::nullopt;
    with_nul.push_back(name->find('\0') != std::string::npos);
    offset += kDirectoryHeaderSize + name_size + little_endian(header->data() + 30, 2) +
              little_endian(header->data() + 32, 2);
  }
  return with_nul;
}

}  // namespace

std::vector<bool> entries_named_with_nul(const std::filesystem::path& archive, zip_uint64_t count) {
  std::vector<bool> none(count, false);
  std::ifstream in(archive, std::ios::binary | std::ios::ate);
  if (!in) return none;
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  if (size < kEndRecordSize) return none;
  // The end record sits before a comment of up to 64 KiB; the last candidate
  // that leads to a directory of the expected size is the one.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndRecordSize + kMaxCommentSize);
  const auto tail = read_at(in, size - tail_size, tail_size);
  if (!tail) return none;
  for (std::size_t at = tail->size() - kEndRecordSize + 1; at-- > 0;) {
    if (!has_signature(tail->data() + at, 5, 6)) continue;
    const auto place = directory_place(in, size - tail_size + at);
    if (!place || place->count != count) continue;
    if (auto found = walk_directory(in, *place)) return *found;
  }
  return none;
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// A streaming decompressor fed with an entry's raw bytes.
class RawDecoder {
 public:
  enum class Status { kProgress, kEnd, kError };
  virtual ~RawDecoder() = default;
  // Decodes from `in` into `out`, reporting what it used and wrote. `finish`
  // says no input follows what is given; the stream must then end.
  virtual Status step(const char* in, std::size_t in_size, std::size_t& used, char* out, std::size_t out_size,
                      std::size_t& written, bool finish) = 0;
};

namespace {

class ZstdDecoder final : public RawDecoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  bool ok() const { return stream_ != nullptr; }

  Status step(const char* in, std::size_t in_size, std::size_t& used, char* out, std::size_t out_size,
              std::size_t& written, bool finish) override {
    ZSTD_inBuffer input{in, in_size, 0};
    ZSTD_outBuffer output{out, out_size, 0};
    const std::size_t hint = ZSTD_decompressStream(stream_, &output, &input);
    used = input.pos;
    written = output.pos;
    if (ZSTD_isError(hint)) return Status::kError;
    // 0 means a frame has been decoded and flushed completely; a call that
    // moves nothing only says what the next frame would need.
    if (used > 0 || written > 0) frame_complete_ = hint == 0;
    if (!finish || input.pos != input.size) return Status::kProgress;
    if (frame_complete_) return Status::kEnd;
    return written > 0 ? Status::kProgress : Status::kError;  // the data stops inside a frame
  }

 private:
  ZSTD_DStream* stream_;
  bool frame_complete_ = false;
};

class XzDecoder final : public RawDecoder {
 public:
  XzDecoder() { ok_ = lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK; }
  ~XzDecoder() override { lzma_end(&stream_); }
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  bool ok() const { return ok_; }

  Status step(const char* in, std::size_t in_size, std::size_t& used, char* out, std::size_t out_size,
              std::size_t& written, bool finish) override {
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(in);
    stream_.avail_in = in_size;
    stream_.next_out = reinterpret_cast<std::uint8_t*>(out);
    stream_.avail_out = out_size;
    const lzma_ret ret = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
    used = in_size - stream_.avail_in;
    written = out_size - stream_.avail_out;
    if (ret == LZMA_STREAM_END) return Status::kEnd;
    if (ret == LZMA_OK) return Status::kProgress;
    // LZMA_BUF_ERROR without `finish` only asks for more input.
    return ret == LZMA_BUF_ERROR && !finish ? Status::kProgress : Status::kError;
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

template <typename Decoder>
std::unique_ptr<RawDecoder> make_if_ok() {
  auto decoder = std::make_unique<Decoder>();
  if (!decoder->ok()) return nullptr;
  return decoder;
}

}  // namespace

Expected<ZipEntryReader> ZipEntryReader::open(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return fail(error_text(zip_get_error(archive)));

  // Where libzip cannot decompress XZ or Zstandard itself, it hands over the
  // compressed bytes and the decoding (and its CRC check) happens here.
  const bool self_decoded = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                            (stat.comp_method == kMethodXz || stat.comp_method == kMethodZstd) &&
                            zip_compression_method_supported(stat.comp_method, 0) == 0;
  std::unique_ptr<RawDecoder> decoder;
  if (self_decoded) {
    decoder = stat.comp_method == kMethodXz ? make_if_ok<XzDecoder>() : make_if_ok<ZstdDecoder>();
    if (!decoder) return fail(zip_error_text(ZIP_ER_MEMORY));
  }
  ZipFile file(zip_fopen_index(archive, index, self_decoded ? ZIP_FL_COMPRESSED : 0));
  if (!file) return fail(error_text(zip_get_error(archive)));
  return ZipEntryReader(std::move(file), std::move(decoder), stat);
}

ZipEntryReader::ZipEntryReader(ZipFile file, std::unique_ptr<RawDecoder> decoder, zip_stat_t stat)
    : file_(std::move(file)), decoder_(std::move(decoder)), stat_(stat), crc_(crc32(0, nullptr, 0)) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Expected<std::size_t> ZipEntryReader::read(char* out, std::size_t size) {
  if (done_ || size == 0) return 0;
  if (decoder_) return decode(out, size);
  // libzip decompresses and checks the CRC-32 at the end by itself.
  const zip_int64_t n = zip_fread(file_.get(), out, size);
  if (n < 0) return fail(error_text(zip_file_get_error(file_.get())));
  done_ = n == 0;
  return static_cast<std::size_t>(n);
}

Expected<std::size_t> ZipEntryReader::decode(char* out, std::size_t size) {
  for (;;) {
    if (input_pos_ == input_.size() && !input_ended_) {
      input_.resize(kInputChunk);
      const zip_int64_t n = zip_fread(file_.get(), input_.data(), input_.size());
      if (n < 0) return fail(error_text(zip_file_get_error(file_.get())));
      input_.resize(static_cast<std::size_t>(n));
      input_pos_ = 0;
      input_ended_ = n == 0;
    }
    std::size_t used = 0;
    std::size_t written = 0;
    const auto status = decoder_->step(input_.data() + input_pos_, input_.size() - input_pos_, used, out, size,
                                       written, input_ended_);
    input_pos_ += used;
    if (status == RawDecoder::Status::kError) return fail(zip_error_text(ZIP_ER_COMPRESSED_DATA));
    produced_ += written;
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(written));
    // Stop early on an entry that inflates beyond its declared size.
    if ((stat_.valid & ZIP_STAT_SIZE) != 0 && produced_ > stat_.size) return fail(zip_error_text(ZIP_ER_INCONS));
    if (status == RawDecoder::Status::kEnd) {
      done_ = true;
      if (auto checked = verify_end(); !checked) return fail(checked.error());
      return written;
    }
    if (written > 0) return written;
    // No output and nothing taken although input is at hand: a stuck stream.
    const bool input_at_hand = input_ended_ || input_pos_ < input_.size();
    if (used == 0 && input_at_hand) return fail(zip_error_text(ZIP_ER_COMPRESSED_DATA));
  }
}

Expected<void> ZipEntryReader::verify_end() const {
  if ((stat_.valid & ZIP_STAT_SIZE) != 0 && produced_ != stat_.size) return fail(zip_error_text(ZIP_ER_INCONS));
  if ((stat_.valid & ZIP_STAT_CRC) != 0 && crc_ != stat_.crc) return fail(zip_error_text(ZIP_ER_CRC));
  return {};
}

}  // namespace mirl::models
