#include "models/model_load.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "core/app_handle.h"
#include "core/log.h"
#include "core/support_dir.h"
#include "models/models.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"

namespace mirl::models {

namespace fs = std::filesystem;

namespace {

// Two abnormal ends in a row during loads of one file: not a passing fault.
constexpr int kAbnormalEndsToSetAside = 2;
constexpr std::size_t kMaxRecordBytes = 1024;

struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The marker's content: a load under way ("loading"), or the count an
// interrupted one left for the next load ("ended").
struct LoadRecord {
  bool loading = true;
  std::optional<FileIdentity> identity;  // unknown in a marker that does not read
  int abnormal_ends = 0;                 // earlier loads of that file that ended with the process
};

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// A marker that does not read as ours (an older program's, a garbled write)
// still tells of a load that did not end: one of an unknown file.
LoadRecord parse_record(std::string_view text) {
  LoadRecord record;
  FileIdentity identity;
  int fields = 0;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (line_no++ == 0) {
      if (line != "loading" && line != "ended") return LoadRecord{};
      record.loading = line == "loading";
    } else if (key == "size" && parse_number(value, identity.size)) {
      ++fields;
    } else if (key == "mtime" && parse_number(value, identity.mtime_ns)) {
      ++fields;
    } else if (key == "abnormal_ends" && parse_number(value, record.abnormal_ends) && record.abnormal_ends >= 0) {
      ++fields;
    } else {
      return LoadRecord{};
    }
  }
  if (fields != 3) return LoadRecord{};
  record.identity = identity;
  return record;
}

std::optional<LoadRecord> read_record(const fs::path& marker) {
  auto text = platform::read_small_file(marker, kMaxRecordBytes);
  if (!text) {
    if (text.error().missing()) return std::nullopt;
    return LoadRecord{};  // something stands at the name: a load did not end
  }
  return parse_record(*text);
}

// Never waits: a FIFO at the name fails the open (no reader) instead.
bool write_record(const fs::path& marker, const LoadRecord& record) {
  std::string text = record.loading ? "loading\n" : "ended\n";
  if (record.identity) {
    text += "size " + std::to_string(record.identity->size) + "\nmtime " + std::to_string(record.identity->mtime_ns) +
            "\nabnormal_ends " + std::to_string(record.abnormal_ends) + "\n";
  }
  const platform::UniqueFd fd(
      ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    log_line("Cannot write " + marker.filename().string() + ": " + std::strerror(errno));
    return false;
  }
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    log_line("Cannot write " + marker.filename().string() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The abnormal ends of earlier loads of `file` as it is now.
int earlier_abnormal_ends(const GuardedModel& model) {
  const auto record = read_record(model.marker);
  if (!record || record->loading || !record->identity) return 0;
  return record->identity == identity_of(model.file) ? record->abnormal_ends : 0;
}

void set_aside(const GuardedModel& model, AppHandle& app, const LoadRecord& counted) {
  const std::string name = model.file.filename().string();
  const fs::path aside = model.file.string() + ".broken";
  std::error_code ec;
  fs::rename(model.file, aside, ec);  // replaces an earlier one
  if (ec) {
    // Counted on: the next end of its load tries again.
    write_record(model.marker, counted);
    log_line("[startup] the program ended twice in a row while it loaded " + name + "; cannot rename it to " +
             aside.filename().string() + ": " + ec.message());
    return;
  }
  remove_quietly(model.marker);
  log_line("[startup] the program ended twice in a row while it loaded " + name + "; renamed it to " +
           aside.filename().string() + " to download it again");
  app.notify("Mirl ended twice while loading its " + std::string(model.kind) + ". The file was set aside as " +
             aside.filename().string() + " and is downloaded again.");
}

void review(const GuardedModel& model, AppHandle& app) {
  const auto record = read_record(model.marker);
  if (!record || !record->loading) return;
  const std::string name = model.file.filename().string();
  const auto now = identity_of(model.file);
  if (!now || (record->identity && record->identity != now)) {
    // Nothing there, or another file than the one that was loading.
    remove_quietly(model.marker);
    return;
  }
  if (const auto problem = model.check(model.file); problem && problem->broken) {
    remove_quietly(model.file);
    remove_quietly(model.marker);
    log_line("[startup] the program ended while it loaded " + name + " last time, and it does not load (" +
             problem->why + "); removed it to download it again");
    return;
  }
  const LoadRecord counted{false, now, record->abnormal_ends + 1};
  if (counted.abnormal_ends >= kAbnormalEndsToSetAside) return set_aside(model, app, counted);
  write_record(model.marker, counted);
  log_line("[startup] the program ended while it loaded " + name + " last time; loading it again");
}

}  // namespace

GuardedModel speech_model(const fs::path& dir) {
  return {dir / WHISPER_MODEL_FILE, dir / kSpeechModelLoadingMarker, "speech model", check_whisper_model};
}

GuardedModel summary_model(const fs::path& dir) {
  return {dir / SUMMARY_MODEL_FILE, dir / kSummaryModelLoadingMarker, "summary model", check_gguf};
}

LoadMarker::LoadMarker(const GuardedModel& model) : marker_(model.marker), on_termination_(model.marker) {
  write_record(marker_, LoadRecord{true, identity_of(model.file), earlier_abnormal_ends(model)});
}

LoadMarker::~LoadMarker() { remove_quietly(marker_); }

void review_interrupted_loads(AppHandle& app) {
  const fs::path dir = support_dir();
  review(speech_model(dir), app);
  review(summary_model(dir), app);
}

void forget_loads_under_way() { platform::RemoveFileOnTermination::remove_guarded_files(); }

}  // namespace mirl::models
