// Unpacking the encoder archive, on archives written byte by byte here so that
// every compression method and every hostile name can be tried.
#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "mirl/build_config.h"
#include "models/model_download.h"
#include "models/models.h"
#include "support/fake_app.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// --- A ZIP writer ------------------------------------------------------------

constexpr std::uint16_t kStore = 0;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kBzip2 = 12;
// No encoder below handles this method, so compress falls to its default and writes the raw bytes
// under this code; the failure test relies on that for its unsupported-method case.
constexpr std::uint16_t kLzma = 14;
constexpr std::uint16_t kZstd = 93;
constexpr std::uint16_t kXz = 95;

// One member as make_zip should write it; the two optional fields replace what make_zip would
// otherwise compute, so a test can plant a wrong CRC or damaged compressed bytes.
struct Entry {
  Entry(std::string name_bytes, std::string content, std::uint16_t how = kDeflate,
        std::uint32_t mode_bits = S_IFREG | 0644)
      : name(std::move(name_bytes)), data(std::move(content)), method(how), mode(mode_bits) {}

  std::string name;  // raw bytes, NUL included
  std::string data;  // uncompressed
  std::uint16_t method;
  // Unix type and permission bits, written into the upper half of the central directory's external
  // attributes.
  std::uint32_t mode;
  std::optional<std::uint32_t> stored_crc;  // to write a wrong one
  std::optional<std::string> stored_data;   // compressed bytes as stored, to corrupt them
};

// A directory member: no data, stored, with S_IFDIR in its mode; callers pass names ending in a
// slash.
Entry folder(std::string name) { return {std::move(name), "", kStore, S_IFDIR | 0755}; }

// Window bits of -15 make zlib write raw deflate with no zlib header or trailer, which is the form
// a ZIP member holds.
std::string deflate_raw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The output is sized by deflateBound, so a single Z_FINISH call is expected to end the stream,
  // and the EXPECT_EQ below checks that.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(const std::string& data) {
  // Capacity is the input plus 1% plus 700 bytes; for 90000 bytes that is 90000 + 900 + 700 =
  // 91600. The call reads size as the capacity and overwrites it with the length written.
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
  std::string out(size, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

std::string xz(const std::string& data) {
  // The capacity is the library's worst case for one .xz stream at preset 6 with a CRC64 check;
  // the encoder advances size to the bytes it wrote.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t size = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                    data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size()),
            LZMA_OK);
  out.resize(size);
  return out;
}

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // Level 3; the result is either the written length or an error code, which ZSTD_isError tells
  // apart.
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// Chooses the encoder by the entry's method; make_zip calls it unless stored_data is set, and the
// corrupt lambda calls it to get bytes to cut.
std::string compress(const Entry& e) {
  switch (e.method) {
    case kDeflate: return deflate_raw(e.data);
    case kBzip2: return bzip2(e.data);
    case kXz: return xz(e.data);
    case kZstd: return zstd(e.data);
    default: return e.data;  // stored, or bytes no reader should try to decode
  }
}

// Appends value little-endian in the given number of bytes, as ZIP fields are; higher bytes are
// dropped, so put(out, 0x04034b50, 4) appends 50 4b 03 04.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// Local header, data, then the central directory, as Unix zip tools write it.
std::string make_zip(const std::vector<Entry>& entries) {
  // Local headers and data go into archive, while central entries collect in directory, which is
  // appended only once every data offset is known.
  std::string archive;
  std::string directory;
  for (const auto& e : entries) {
    const std::string stored = e.stored_data ? *e.stored_data : compress(e);
    // CRC-32 of the uncompressed data, started from 0: the value a reader compares after decoding.
    const auto real_crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    const std::uint32_t crc = e.stored_crc ? *e.stored_crc : static_cast<std::uint32_t>(real_crc);
    // Start of this member's local header, recorded in its central entry so a reader can find it.
    const std::uint64_t offset = archive.size();
    // Fields shared, in the same order, by the local and central headers, from version-needed to
    // extra-field length, so both headers agree. Sizes and offsets are 32-bit with no ZIP64
    // records.
    auto common = [&](std::string& out) {
      put(out, 63, 2);  // version needed: enough for every method here
      put(out, 0, 2);   // flags
      put(out, e.method, 2);
      put(out, 0, 2);                // time
      put(out, (1 << 5) | 1, 2);     // 1980-01-01
      put(out, crc, 4);
      put(out, stored.size(), 4);
      put(out, e.data.size(), 4);
      put(out, e.name.size(), 2);
      put(out, 0, 2);  // extra field
    };
    // Local file header signature.
    put(archive, 0x04034b50, 4);
    common(archive);
    archive += e.name + stored;

    // Central directory entry signature; unlike the local header, this entry also carries the
    // attributes and the offset.
    put(directory, 0x02014b50, 4);
    put(directory, 3 << 8 | 63, 2);  // made on Unix: the mode sits in the external attributes
    common(directory);
    put(directory, 0, 2);  // comment
    put(directory, 0, 2);  // disk
    put(directory, 0, 2);  // internal attributes
    // The mode goes in the high 16 bits: S_IFREG | 0644, which is 0x81A4, becomes 0x81A40000.
    put(directory, static_cast<std::uint64_t>(e.mode) << 16, 4);
    put(directory, offset, 4);
    directory += e.name;
  }
  // The end-of-central-directory record follows the directory: disk numbers, the entry count on
  // this disk and in total, then the directory's size, its offset and a zero comment length.
  const std::uint64_t directory_offset = archive.size();
  archive += directory;
  put(archive, 0x06054b50, 4);
  // The two 16-bit disk numbers, both zero, written as one 4-byte field.
  put(archive, 0, 4);
  put(archive, entries.size(), 2);
  put(archive, entries.size(), 2);
  put(archive, directory.size(), 4);
  put(archive, directory_offset, 4);
  put(archive, 0, 2);
  return archive;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so the expected map and the archived data
  // agree.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() % 16);  // compressible, but not trivially
  return bytes;
}

// Every file below `dir`, relative, with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // Only regular files are kept, so folders, including empty ones, never appear; keys are paths
  // relative to dir.
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (item.is_regular_file()) files[fs::relative(item.path(), dir).string()] = test::read_file(item.path());
  }
  return files;
}

// Name of the top-level folder that holds the encoder; members outside it are not expected to be
// installed.
const std::string kEncoder(models::COREML_ENCODER_DIR);

class EncoderInstall : public ::testing::Test {
 protected:
  // Each test runs under its own ScopedHome and makes the support directory before any archive is
  // written there.
  void SetUp() override { fs::create_directories(home_.support_dir()); }

  // Tests check that this folder is gone after an install, and one fills it beforehand as an
  // interrupted run would leave it.
  fs::path staging() const { return home_.support_dir() / ".encoder-staging"; }
  void write_archive(const std::vector<Entry>& entries) {
    test::write_file(models::encoder_zip_path(), make_zip(entries));
  }

  test::ScopedHome home_;
};

TEST_F(EncoderInstall, InstallsEveryMethodByteExactAndCleansUp) {
  const std::map<std::string, std::string> expected = {
      {"model.mil", random_bytes(700000, 1)},         // larger than any buffer on the way
      {"weights/weight.bin", random_bytes(90000, 2)},  // a folder without its own entry
      {"coremldata.bin", random_bytes(300000, 3)},
      {"metadata.json", random_bytes(500000, 4)},
      {"analytics/stored.bin", "stored as is"},
      {"empty.bin", ""},
  };
  // The entries mix folder entries, a file whose folder has no entry of its own, every supported
  // method, an empty zstd member, and two members outside the encoder folder.
  write_archive({
      folder(kEncoder + "/"),
      {kEncoder + "/model.mil", expected.at("model.mil"), kDeflate},
      {kEncoder + "/weights/weight.bin", expected.at("weights/weight.bin"), kBzip2},
      {kEncoder + "/coremldata.bin", expected.at("coremldata.bin"), kXz},
      {kEncoder + "/metadata.json", expected.at("metadata.json"), kZstd},
      folder(kEncoder + "/analytics/"),
      {kEncoder + "/analytics/stored.bin", "stored as is", kStore},
      {kEncoder + "/empty.bin", "", kZstd},
      {"__MACOSX/" + kEncoder + "/._model.mil", "resource fork"},
      {"README.txt", "not part of the encoder"},
  });
  // Leftovers of an older encoder and of an interrupted unpacking.
  test::write_file(models::encoder_dir_path() / "old.bin", "old");
  test::write_file(staging() / "junk" / "file", "junk");
  // Standard error is captured only around unzip_encoder, so the log holds just its one line.
  testing::internal::CaptureStderr();

  const auto result = models::unzip_encoder();

  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  // Exact equality of the map also shows that old.bin was removed and that neither the __MACOSX
  // copy nor the README was installed.
  EXPECT_EQ(tree(models::encoder_dir_path()), expected);
  EXPECT_EQ(log, "Encoder ready at " + models::encoder_dir_path().string() + "\n");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(models::encoder_zip_path()));
  EXPECT_FALSE(fs::exists(home_.support_dir() / "README.txt"));
}

TEST_F(EncoderInstall, WritesNothingForUnsafeOrLinkEntries) {
  test::TempDir outside;
  const fs::path escaped = home_.support_dir() / "escaped.txt";  // the staging folder's parent
  write_archive({
      {kEncoder + "/model.mil", "model"},
      // Joined naively these would land outside; clamped at the top, inside
      // the encoder. Either would be wrong.
      {"../escaped.txt", "climbs out"},
      {kEncoder + "/../../escaped.txt", "climbs out after a step in"},
      {"..\\escaped.txt", "climbs out, Windows style"},
      {"../" + kEncoder + "/climbed.txt", "climbs out and back in"},
      {(outside / "absolute.txt").string(), "absolute"},
      {"/" + kEncoder + "/absolute.txt", "absolute"},
      {kEncoder + std::string("/nul\0name.txt", 13), "a name with NUL"},
      {kEncoder + "/link", outside.path().string(), kStore, S_IFLNK | 0777},
      {kEncoder + "/link/through.txt", "through the link"},
      {kEncoder + "/./sub/../kept.txt", "stays inside"},
  });

  const auto result = models::unzip_encoder();

  // These entries are skipped, not treated as errors: the install as a whole still succeeds.
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::exists(escaped));
  EXPECT_FALSE(fs::exists(outside / "absolute.txt"));
  EXPECT_FALSE(fs::exists(outside / "through.txt"));
  EXPECT_FALSE(fs::is_symlink(models::encoder_dir_path() / "link"));
  // The link entry is skipped; the entry after it is an ordinary file inside.
  EXPECT_EQ(tree(models::encoder_dir_path()),
            (std::map<std::string, std::string>{{"model.mil", "model"},
                                                {"link/through.txt", "through the link"},
                                                {"kept.txt", "stays inside"}}));
}

// A failed unpacking keeps the archive; the next run starts from scratch.
TEST_F(EncoderInstall, FailuresKeepTheArchive) {
  const std::string data = random_bytes(100000, 5);
  // The expected messages name the member's path under the staging folder.
  const std::string member = (staging() / kEncoder / "model.mil").string();
  // The data compresses normally but the headers claim a CRC of 0x1234, so only the check after
  // decoding can catch it.
  auto bad_crc = [&](std::uint16_t method) {
    Entry e{kEncoder + "/model.mil", data, method};
    e.stored_crc = 0x1234u;
    return e;
  };
  // Only the first half of the compressed stream is kept, while the headers still state the full
  // sizes.
  auto corrupt = [&](std::uint16_t method) {
    Entry e{kEncoder + "/model.mil", data, method};
    std::string stored = compress(e);
    stored.resize(stored.size() / 2);
    e.stored_data = stored;
    return e;
  };
  struct Case {
    std::string what;
    std::optional<std::string> archive;  // none: no archive at all
    std::string error;
  };
  const Case cases[] = {
      {"no archive", std::nullopt, "Cannot open zip: No such file or directory"},
      {"not a zip", "just some text", "Cannot read zip: Not a zip archive"},
      {"only Finder's folder", make_zip({{"__MACOSX/" + kEncoder + "/model.mil", "x"}}),
       kEncoder + " missing from encoder archive"},
      {"no encoder folder", make_zip({{"other/model.mil", "x"}}), kEncoder + " missing from encoder archive"},
      {"unknown method", make_zip({{kEncoder + "/model.mil", "x", kLzma}}),
       "Zip entry error: Compression method not supported"},
      {"deflate, wrong CRC", make_zip({bad_crc(kDeflate)}), "Cannot extract " + member + ": CRC error"},
      {"bzip2, wrong CRC", make_zip({bad_crc(kBzip2)}), "Cannot extract " + member + ": CRC error"},
      {"xz, wrong CRC", make_zip({bad_crc(kXz)}), "Cannot extract " + member + ": CRC error"},
      {"zstd, wrong CRC", make_zip({bad_crc(kZstd)}), "Cannot extract " + member + ": CRC error"},
      {"xz, cut short", make_zip({corrupt(kXz)}), "Cannot extract " + member + ": Compressed data invalid"},
      {"zstd, cut short", make_zip({corrupt(kZstd)}), "Cannot extract " + member + ": Compressed data invalid"},
  };
  // Each case removes the archive first, so a case with no archive never sees the file a previous
  // case left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(models::encoder_zip_path());
    if (c.archive) test::write_file(models::encoder_zip_path(), *c.archive);

    const auto result = models::unzip_encoder();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The archive remains exactly when one was written, which includes every failure that happens
    // after it was opened.
    EXPECT_EQ(fs::exists(models::encoder_zip_path()), c.archive.has_value());
    // The encoder folder is never created or left behind after any of these failures.
    EXPECT_FALSE(fs::exists(models::encoder_dir_path()));
  }
}

// --- The whole run with the encoder, on the build's model host ---------------

std::optional<int> model_host_port() {
  const std::string_view host = build_config::kModelHost;
  const std::string_view local = "http://127.0.0.1:";
  if (host.rfind(local, 0) != 0) return std::nullopt;
  return std::stoi(std::string(host.substr(local.size())));
}

class EncoderDownload : public EncoderInstall {
 protected:
  void SetUp() override {
    // The skip comes before the base SetUp, so a skipped test creates no directories.
    if (!model_host_port()) GTEST_SKIP() << "the model host of this build is not local";
    EncoderInstall::SetUp();
    fs::create_directories(model_.parent_path());
    fixtures::write_whisper_model(model_);
    test::write_file(archive_, make_zip({{kEncoder + "/model.mil", "encoder", kZstd}}));
  }

  test::TempDir root_;
  // Both files sit under root_ at these relative paths, which the test server then serves.
  fs::path model_ = root_ / "ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  fs::path archive_ = root_ / "ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-encoder.mlmodelc.zip";
  test::FakeApp app_;
};

// Progress events are dropped because their number depends on timing; a string payload is appended
// to the event's name.
std::vector<std::string> steps(test::FakeApp& app) {
  std::vector<std::string> result;
  for (const auto& e : app.snapshot()) {
    if (e.name == "download-progress") continue;
    result.push_back(e.payload.is_string() ? e.name + " " + e.payload.get<std::string>() : e.name);
  }
  return result;
}

TEST_F(EncoderDownload, AFreshRunFetchesBothAndInstallsTheEncoder) {
  // The server listens on the port taken from the build's model host, so downloads reach it.
  test::HttpServer host(test::HttpServer::Options::serving(root_.path(), *model_host_port()));
  testing::internal::CaptureStderr();

  models::download_model(app_, /*with_encoder=*/true);

  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(steps(app_), ElementsAre("download-started", "download-step bin", "download-step encoder",
                                       "download-step unzip", "download-complete"));
  EXPECT_THAT(log, ::testing::HasSubstr("Unzipping Core ML encoder...\n"));
  EXPECT_TRUE(test::read_file(models::whisper_model_path()) == test::read_file(model_));
  EXPECT_EQ(test::read_file(models::encoder_dir_path() / "model.mil"), "encoder");
  EXPECT_FALSE(fs::exists(models::encoder_zip_path()));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(EncoderDownload, OnlyTheMissingPartIsFetched) {
  test::HttpServer host(test::HttpServer::Options::serving(root_.path(), *model_host_port()));
  // A model file already present is not fetched again, even with arbitrary content; only the
  // encoder is.
  test::write_file(models::whisper_model_path(), "present");

  models::download_model(app_, /*with_encoder=*/true);
  EXPECT_THAT(steps(app_), ElementsAre("download-started", "download-step encoder", "download-step unzip",
                                       "download-complete"));
  EXPECT_EQ(test::read_file(models::whisper_model_path()), "present");

  // Where the encoder is not used, its absence does not count.
  fs::remove_all(models::encoder_dir_path());
  // A fresh app, so the second run's events are not mixed with the first's.
  test::FakeApp other;
  models::download_model(other, /*with_encoder=*/false);
  EXPECT_THAT(other.event_names(), ElementsAre("download-complete"));
}

TEST_F(EncoderDownload, AnUnpackingFailureEndsTheRunWithOneError) {
  // It starts like an archive, but its central directory is cut off.
  const std::string archive = make_zip({{kEncoder + "/model.mil", "encoder", kStore}});
  // Half of the bytes still begin with a local header, so the file gets past the download but
  // fails when unpacking, with no end record to read.
  test::write_file(archive_, archive.substr(0, archive.size() / 2));
  test::HttpServer host(test::HttpServer::Options::serving(root_.path(), *model_host_port()));

  models::download_model(app_, /*with_encoder=*/true);

  EXPECT_THAT(steps(app_), ElementsAre("download-started", "download-step bin", "download-step encoder",
                                       "download-step unzip", "download-error Cannot read zip: Not a zip archive"));
  EXPECT_TRUE(fs::exists(models::encoder_zip_path()));
}

TEST_F(EncoderDownload, AReplyThatIsNoArchiveIsNotKept) {
  // The reply is served at the archive's path, so the download receives HTML in place of a ZIP.
  test::write_file(archive_, "<!doctype html><title>Not found</title>");
  test::HttpServer host(test::HttpServer::Options::serving(root_.path(), *model_host_port()));

  models::download_model(app_, /*with_encoder=*/true);

  EXPECT_THAT(steps(app_), ElementsAre("download-started", "download-step bin", "download-step encoder",
                                       "download-error Invalid file for encoder: it is not a ZIP archive"));
  EXPECT_FALSE(fs::exists(models::encoder_zip_path()));
  // The model fetched earlier in the same run is kept, even though the run ended with an error.
  EXPECT_TRUE(fs::exists(models::whisper_model_path()));
}

}  // namespace
}  // namespace mirl
