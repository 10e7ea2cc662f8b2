#include "models/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/support_dir.h"
#include "mirl/build_config.h"
#include "models/download.h"
#include "models/file_check.h"
#include "models/model_load.h"
#include "models/models.h"
#include "models/onboarding.h"
#include "models/zip_entry.h"

namespace mirl::models {

namespace fs = std::filesystem;

std::atomic<bool> DOWNLOADING{false};

namespace {

constexpr std::string_view kStagingDir = ".encoder-staging";
constexpr std::string_view kProgressEvent = "download-progress";
constexpr std::size_t kCopyBufferSize = 262144;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string model_url(std::string_view account, std::string_view path) {
  std::string url(build_config::kModelHost);
  return url.append("/").append(account).append(path);
}

// --- Unpacking -----------------------------------------------------------------

struct ZipCloser {
  // The archive is only read: nothing to write back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the close's errno when it fails.
  int close() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

Expected<ZipArchive> open_archive(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("Cannot open zip: " + errno_text(errno));
  int code = ZIP_ER_OK;
  ZipArchive archive(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
  if (!archive) return fail("Cannot read zip: " + zip_error_text(code));
  fd.release();  // the archive owns it now
  return archive;
}

// The entry's name as a path relative to the target folder that cannot leave
// it: nothing absolute, no NUL, ".." only inside what the name itself built.
// Both slash kinds separate components, as archives made on Windows use '\'.
std::optional<std::vector<std::string_view>> safe_components(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const auto end = name.find_first_of("/\\");
    const std::string_view part = name.substr(0, end);
    name = end == std::string_view::npos ? std::string_view() : name.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      return std::nullopt;
    } else {
      parts.pop_back();
    }
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// A link entry would let a later entry write through it to anywhere.
bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

Expected<void> copy_out(ZipEntryReader& entry, const fs::path& out) {
  FileDescriptor fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return fail("Cannot create " + out.string() + ": " + errno_text(errno));
  const auto extract_error = [&](const std::string& why) {
    return fail("Cannot extract " + out.string() + ": " + why);
  };
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto n = entry.read(buffer.data(), buffer.size());
    if (!n) return extract_error(n.error());
    if (*n == 0) break;
    for (std::size_t done = 0; done < *n;) {
      const ssize_t w = ::write(fd.get(), buffer.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return extract_error(errno_text(w < 0 ? errno : ENOSPC));
      done += static_cast<std::size_t>(w);
    }
  }
  if (const int err = fd.close()) return extract_error(errno_text(err));
  return {};
}

Expected<void> extract_entry(zip_t* archive, zip_uint64_t index, bool name_has_nul, const fs::path& staging) {
  auto entry = ZipEntryReader::open(archive, index);
  if (!entry) return fail("Zip entry error: " + entry.error());
  const char* raw_name = zip_get_name(archive, index, 0);  // UTF-8; CP437 names converted
  if (raw_name == nullptr || name_has_nul || is_symlink_entry(archive, index)) return {};
  const std::string_view name(raw_name);
  const auto parts = safe_components(name);
  if (!parts) return {};
  fs::path out = staging;
  for (const auto part : *parts) {
    if (part == "__MACOSX") return {};  // Finder's resource forks, not part of the encoder
    out /= part;
  }
  std::error_code ignored;
  if (name.back() == '/' || name.back() == '\\') {
    fs::create_directories(out, ignored);
    return {};
  }
  fs::create_directories(out.parent_path(), ignored);
  return copy_out(*entry, out);
}

Expected<void> extract_all(const fs::path& archive_path, zip_t* archive, const fs::path& staging) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  const auto with_nul = entries_named_with_nul(archive_path, static_cast<zip_uint64_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (auto done = extract_entry(archive, index, with_nul[index], staging); !done) return done;
  }
  return {};
}

// --- The run -------------------------------------------------------------------

std::string download_failed_notice(std::string_view error) {
  return "Mirl could not download its speech model: " + std::string(error) +
         ". Quit Mirl and start it again to retry the download.";
}

// A failed step ends the run. The onboarding page shows it ("download-error")
// and offers a retry; once onboarding is done the run goes on in the
// background with no page, so the user is told by a notification, once per
// failed run. Either way the log says why, and a press of the shortcut can
// say that the model is not coming rather than that it is still loading.
bool step_succeeded(AppHandle& app, const Expected<void>& step) {
  if (step) return true;
  log_line("[model] download failed: " + step.error());
  *app.state().speech_model_download_error->lock() = step.error();
  app.emit("download-error", Json(step.error()));
  if (entry_exists(support_dir() / kOnboardingMarker)) app.notify(download_failed_notice(step.error()));
  return false;
}

bool fetch_model_file(AppHandle& app) {
  app.emit("download-step", Json("bin"));
  if (!step_succeeded(app, download::download_file(app, whisper_model_url(), whisper_model_path(), "model",
                                                   kProgressEvent, download_size_cap(WHISPER_MODEL_BYTES),
                                                   whisper_model_problem))) {
    return false;
  }
  app.state().speech_model_load_failed->store(false);  // a new file: nothing has failed to load it yet
  return true;
}

bool fetch_and_install_encoder(AppHandle& app) {
  app.emit("download-step", Json("encoder"));
  if (!step_succeeded(app, download::download_file(app, encoder_zip_url(), encoder_zip_path(), "encoder",
                                                   kProgressEvent, download_size_cap(COREML_ENCODER_ZIP_BYTES),
                                                   zip_problem))) {
    return false;
  }
  app.emit("download-step", Json("unzip"));
  log_line("Unzipping Core ML encoder...");
  return step_succeeded(app, unzip_encoder());
}

// A retry fetches again only what is missing or failed (see
// choose_for_retry). One held back is put back, since the user asked for it.
void retry(AppHandle& app) {
  const GuardedModel model = speech_model(support_dir());
  if (is_held_back(model)) {
    if (auto back = put_back(model); !back) log_line("[model] " + back.error());
  }
  const RetryChoice choice = choose_for_retry(model, app.state().speech_model_load_failed->load());
  if (choice != RetryChoice::kKeep) {
    std::error_code ignored;
    fs::remove_all(encoder_dir_path(), ignored);
    fs::remove(encoder_zip_path(), ignored);
  }
  download_model(app, kUsesCoreMlEncoder, choice == RetryChoice::kReplace);
}

}  // namespace

std::string whisper_model_url() {
  return model_url(build_config::kSpeechModelAccount, "/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin");
}

std::string encoder_zip_url() {
  return model_url(build_config::kSpeechModelAccount,
                   "/whisper.cpp/resolve/main/ggml-large-v3-turbo-encoder.mlmodelc.zip");
}

std::string summary_model_url() {
  return model_url(build_config::kSummaryModelAccount,
                   "/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf");
}

fs::path encoder_zip_path() { return support_dir() / (std::string(COREML_ENCODER_DIR) + ".zip"); }

void spawn_model_download(const std::shared_ptr<AppHandle>& app) {
  spawn_single_flight(DOWNLOADING, [app] { download_model(*app); });
}

bool retry_model_download(const std::shared_ptr<AppHandle>& app) {
  return spawn_single_flight(DOWNLOADING, [app] { retry(*app); });
}

void download_model(AppHandle& app) { download_model(app, kUsesCoreMlEncoder); }

void download_model(AppHandle& app, bool with_encoder, bool replace_model) {
  const bool model_missing = replace_model || !entry_exists(whisper_model_path());
  const bool encoder_missing = with_encoder && !entry_exists(encoder_dir_path());
  if (!model_missing && !encoder_missing) {
    log_line("All model files present, skipping download.");
    app.emit("download-complete", Json());
    return;
  }
  app.emit("download-started", Json());
  app.state().speech_model_download_error->lock()->reset();
  if (model_missing && !fetch_model_file(app)) return;
  if (encoder_missing && !fetch_and_install_encoder(app)) return;
  app.emit("download-complete", Json());
}

Expected<void> unzip_encoder() {
  const fs::path staging = support_dir() / kStagingDir;
  std::error_code ignored;
  fs::remove_all(staging, ignored);

  const fs::path archive_path = encoder_zip_path();
  auto archive = open_archive(archive_path);
  if (!archive) return fail(archive.error());
  if (auto extracted = extract_all(archive_path, archive->get(), staging); !extracted) return extracted;

  const fs::path staged = staging / COREML_ENCODER_DIR;
  if (!entry_exists(staged)) return fail(std::string(COREML_ENCODER_DIR) + " missing from encoder archive");
  const fs::path target = encoder_dir_path();
  fs::remove_all(target, ignored);
  std::error_code ec;
  fs::rename(staged, target, ec);
  if (ec) return fail("Cannot install encoder: " + ec.message());

  // Whatever else the archive held goes with the staging directory.
  fs::remove_all(staging, ignored);
  archive->reset();
  fs::remove(archive_path, ignored);
  log_line("Encoder ready at " + target.string());
  return {};
}

}  // namespace mirl::models
