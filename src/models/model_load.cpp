#include "models/model_load.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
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

// The marker's content: a load under way ("loading", with the process that
// loads), or the count an interrupted one left for the next load ("ended").
struct LoadRecord {
  bool loading = true;
  std::optional<FileIdentity> identity;  // unknown in a marker that does not read
  int abnormal_ends = 0;                 // earlier loads of that file that ended with the process
  std::optional<platform::ProcessIdentity> loader;  // markers of older programs do not name it
};

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Counts a field that parsed.
bool counted(bool parsed, int& count) {
  if (parsed) ++count;
  return parsed;
}

// Takes the first line off `text`.
std::string_view take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

std::pair<std::string_view, std::string_view> key_and_value(std::string_view line) {
  const std::size_t space = line.find(' ');
  return {line.substr(0, space), space == std::string_view::npos ? std::string_view() : line.substr(space + 1)};
}

std::string identity_text(const FileIdentity& identity) {
  return "size " + std::to_string(identity.size) + "\nmtime " + std::to_string(identity.mtime_ns) + "\n";
}

// One "key value" line of a record; false when it is not one.
bool parse_field(std::string_view key, std::string_view value, LoadRecord& record, FileIdentity& identity,
                 platform::ProcessIdentity& loader, int& fields, int& loader_fields) {
  if (key == "size") return counted(parse_number(value, identity.size), fields);
  if (key == "mtime") return counted(parse_number(value, identity.mtime_ns), fields);
  if (key == "abnormal_ends") {
    return counted(parse_number(value, record.abnormal_ends) && record.abnormal_ends >= 0, fields);
  }
  if (key == "pid") return counted(parse_number(value, loader.pid), loader_fields);
  if (key == "started") return counted(parse_number(value, loader.start_ticks), loader_fields);
  return false;
}

// A marker that does not read as ours (an older program's, a garbled write)
// still tells of a load that did not end: one of an unknown file.
LoadRecord parse_record(std::string_view text) {
  LoadRecord record;
  FileIdentity identity;
  platform::ProcessIdentity loader;
  int fields = 0;
  int loader_fields = 0;
  const std::string_view state = take_line(text);
  if (state != "loading" && state != "ended") return LoadRecord{};
  record.loading = state == "loading";
  while (!text.empty()) {
    const auto [key, value] = key_and_value(take_line(text));
    if (!parse_field(key, value, record, identity, loader, fields, loader_fields)) return LoadRecord{};
  }
  if (fields != 3 || (loader_fields != 0 && loader_fields != 2)) return LoadRecord{};
  record.identity = identity;
  if (loader_fields == 2) record.loader = loader;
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

std::string record_text(const LoadRecord& record) {
  std::string text = record.loading ? "loading\n" : "ended\n";
  if (record.identity) {
    text += identity_text(*record.identity) + "abnormal_ends " + std::to_string(record.abnormal_ends) + "\n";
  }
  if (record.loader) {
    text += "pid " + std::to_string(record.loader->pid) + "\nstarted " + std::to_string(record.loader->start_ticks) +
            "\n";
  }
  return text;
}

// Never waits: a FIFO at the name fails the open (no reader) instead.
bool write_file_text(const fs::path& path, const std::string& text) {
  const platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    log_line("Cannot write " + path.filename().string() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

bool write_record(const fs::path& marker, const LoadRecord& record) {
  return write_file_text(marker, record_text(record));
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

// The layout check, which must not end the start it runs in: a failure of
// its own (no memory for what it reads) proves nothing against the file.
std::optional<FileProblem> checked(const GuardedModel& model) {
  try {
    return model.check(model.file);
  } catch (const std::exception& e) {
    return FileProblem{std::string("it could not be checked: ") + e.what(), false};
  }
}

// The record beside a model set aside: "held back", or "set aside" with the
// size and modification time of the "<name>.broken" that this episode set
// aside. Either lasts until a load of the model ends well.
constexpr std::string_view kHeldBackRecord = "held back\n";
constexpr std::string_view kSetAside = "set aside";

struct AsideRecord {
  std::optional<FileIdentity> set_aside;  // of a record that says "set aside"; none: held back
};

std::optional<FileIdentity> parse_set_aside(std::string_view text) {
  if (take_line(text) != kSetAside) return std::nullopt;
  const auto [size_key, size] = key_and_value(take_line(text));
  const auto [mtime_key, mtime] = key_and_value(take_line(text));
  FileIdentity identity;
  if (size_key != "size" || mtime_key != "mtime" || !text.empty() || !parse_number(size, identity.size) ||
      !parse_number(mtime, identity.mtime_ns)) {
    return std::nullopt;
  }
  return identity;
}

// What stands at the record's name. Anything there but a "set aside" record
// (an older program's, one that does not read) holds the model back, as any
// entry there always did.
std::optional<AsideRecord> read_aside_record(const GuardedModel& model) {
  auto text = platform::read_small_file(model.held_back, kMaxRecordBytes);
  if (!text) {
    if (text.error().missing()) return std::nullopt;
    return AsideRecord{};
  }
  return AsideRecord{parse_set_aside(*text)};
}

bool record_holds_back(const GuardedModel& model) {
  const auto record = read_aside_record(model);
  return record && !record->set_aside;
}

// The "<name>.broken" there now is the one this episode set aside: no load of
// the model has ended well since. An older one, whose new download loaded
// fine, tells nothing about this machine any more.
bool set_aside_in_this_episode(const GuardedModel& model) {
  const auto record = read_aside_record(model);
  return record && record->set_aside && *record->set_aside == identity_of(model.set_aside());
}

// The episode ends: the record goes, the "<name>.broken" stays where the
// user was told it is.
void end_episode(const GuardedModel& model) { remove_quietly(model.held_back); }

// Loading it ends the program on this machine: it stays set aside, neither
// loaded at start nor downloaded again, until the user asks for it.
void hold_back(const GuardedModel& model, AppHandle& app, const std::string& why) {
  const std::string aside = model.set_aside().filename().string();
  std::error_code ec;
  fs::rename(model.file, model.set_aside(), ec);  // the same size: the same download
  if (ec) {
    log_line("[startup] " + why + "; cannot rename it to " + aside + ": " + ec.message());
    return;
  }
  remove_quietly(model.marker);
  (void)write_file_text(model.held_back, std::string(kHeldBackRecord));
  const std::string asked_for_by(model.asked_for_by);
  log_line("[startup] " + why + ": the machine rather than the file ends the load. Kept it set aside as " + aside +
           "; it is neither loaded at start nor downloaded again until " + asked_for_by + " asks for it");
  app.notify("Loading its " + std::string(model.kind) + " ends Mirl, likely for lack of memory. Mirl keeps it set " +
             "aside as " + aside + " and does not load it at start; " + asked_for_by + " tries it again.");
}

bool same_size(const fs::path& a, const fs::path& b) {
  const auto first = identity_of(a);
  const auto second = identity_of(b);
  return first && second && first->size == second->size;
}

void set_aside(const GuardedModel& model, AppHandle& app, const LoadRecord& counted) {
  const std::string name = model.file.filename().string();
  const fs::path aside = model.set_aside();
  const std::string twice = "the program ended twice in a row while it loaded " + name;
  if (same_size(model.file, aside) && set_aside_in_this_episode(model)) {
    // The file set aside last time came back whole from the download and
    // ends the load again, with no load that ended well in between.
    return hold_back(model, app, twice + ", as it did with the earlier " + aside.filename().string());
  }
  std::error_code ec;
  fs::rename(model.file, aside, ec);  // replaces an earlier one
  if (ec) {
    // Counted on: the next end of its load tries again.
    write_record(model.marker, counted);
    log_line("[startup] " + twice + "; cannot rename it to " + aside.filename().string() + ": " + ec.message());
    return;
  }
  remove_quietly(model.marker);
  // The episode opens: until a load ends well, this "<name>.broken" tells
  // what the download that follows brings back.
  if (const auto set_aside = identity_of(aside)) {
    (void)write_file_text(model.held_back, std::string(kSetAside) + "\n" + identity_text(*set_aside));
  }
  log_line("[startup] " + twice + "; renamed it to " + aside.filename().string() + " to download it again");
  app.notify("Mirl ended twice while loading its " + std::string(model.kind) + ". The file was set aside as " +
             aside.filename().string() + " and is downloaded again.");
}

// Another program loads it now (one started without the single-instance
// lock): that load is not over, and says nothing about this program's.
bool loaded_elsewhere(const LoadRecord& record) {
  return record.loader && !(*record.loader == platform::own_process()) && platform::is_running(*record.loader);
}

void review(const GuardedModel& model, AppHandle& app) {
  const auto record = read_record(model.marker);
  if (!record || !record->loading || loaded_elsewhere(*record)) return;
  const std::string name = model.file.filename().string();
  const auto now = identity_of(model.file);
  if (!now || (record->identity && record->identity != now)) {
    // Nothing there, or another file than the one that was loading.
    remove_quietly(model.marker);
    return;
  }
  if (const auto problem = checked(model); problem && problem->broken) {
    remove_quietly(model.file);
    remove_quietly(model.marker);
    log_line("[startup] the program ended while it loaded " + name + " last time, and it does not load (" +
             problem->why + "); removed it to download it again");
    return;
  }
  if (record_holds_back(model)) {
    // The user asked for it again, and the machine ended that load too.
    return hold_back(model, app, "the program ended again while it loaded " + name);
  }
  const LoadRecord counted{false, now, record->abnormal_ends + 1, std::nullopt};
  if (counted.abnormal_ends >= kAbnormalEndsToSetAside) return set_aside(model, app, counted);
  write_record(model.marker, counted);
  log_line("[startup] the program ended while it loaded " + name + " last time; loading it again");
}

}  // namespace

GuardedModel speech_model(const fs::path& dir) {
  return {dir / WHISPER_MODEL_FILE, dir / kSpeechModelLoadingMarker, dir / kSpeechModelHeldBack, "speech model",
          "a dictation press", check_whisper_model};
}

GuardedModel summary_model(const fs::path& dir) {
  return {dir / SUMMARY_MODEL_FILE, dir / kSummaryModelLoadingMarker, dir / kSummaryModelHeldBack, "summary model",
          "a summary", check_gguf};
}

LoadMarker::LoadMarker(const GuardedModel& model)
    : model_(model), on_termination_(model.marker, [&model] {
        const LoadRecord record{true, identity_of(model.file), earlier_abnormal_ends(model), platform::own_process()};
        return write_record(model.marker, record);
      }) {}

LoadMarker::~LoadMarker() {
  if (on_termination_.active()) remove_quietly(model_.marker);
  // Only now has all of it passed on this machine.
  if (ended_well_) end_episode(model_);
}

void review_interrupted_loads(AppHandle& app) {
  const fs::path dir = support_dir();
  review(speech_model(dir), app);
  review(summary_model(dir), app);
}

bool is_held_back(const GuardedModel& model) {
  return record_holds_back(model) && !entry_exists(model.file) && entry_exists(model.set_aside());
}

Expected<void> put_back(const GuardedModel& model) {
  if (entry_exists(model.file)) return {};
  std::error_code ec;
  fs::rename(model.set_aside(), model.file, ec);
  if (ec) return fail("cannot rename " + model.set_aside().filename().string() + " back: " + ec.message());
  log_line("Put " + model.set_aside().filename().string() + " back as " + model.file.filename().string() +
           " to load it again");
  return {};
}

RetryChoice choose_for_retry(const GuardedModel& model, bool failed_to_load) {
  const std::string name = model.file.filename().string();
  if (!entry_exists(model.file)) return RetryChoice::kFetch;
  const auto problem = checked(model);
  if (problem && problem->broken) {
    remove_quietly(model.file);
    log_line("Retry removes " + name + ", which does not load (" + problem->why + "), to fetch it again");
    return RetryChoice::kFetch;
  }
  if (failed_to_load) {
    log_line("Retry fetches " + name + " again, since it did not load; it stays until the new one is whole");
    return RetryChoice::kReplace;
  }
  // A read that fails just now proves nothing against the file.
  log_line("Retry keeps " + name + ": " +
           (problem ? "it cannot be checked now (" + problem->why + ")" : "it is whole and has not failed to load"));
  return RetryChoice::kKeep;
}

std::string held_back_notice(const GuardedModel& model) {
  return "Loading the " + std::string(model.kind) + " ended Mirl, likely for lack of memory, so it is set aside as " +
         model.set_aside().filename().string() + ". Retry loads it again.";
}

}  // namespace mirl::models
