/*
 * Keeps meetings and their transcript segments in an SQLite file. MeetingDb::open creates or
 * updates the schema on each open and owns the connection until it is destroyed. Every query goes
 * through prepare, which binds arguments to ?1, ?2, ... in order. execute then runs statements
 * that return no rows, and for_each_row walks result sets. RowReader checks each column's storage
 * type and keeps the first mismatch as the error. Rows become Meeting, Segment or
 * UnfinishedMeeting values, which the *_json functions turn into JSON, and rfc3339_utc formats the
 * timestamps stored as text.
 */
#include "meeting/db.h"

#include <sqlite3.h>

#include <cstdio>
#include <memory>

#include "core/log.h"

namespace mirl::db {
namespace {

// 13 blanks before each statement, 17 before each column line.
constexpr char kSchemaText[] =
    "PRAGMA foreign_keys = ON;\n"
    "             PRAGMA journal_mode = WAL;\n"
    "             CREATE TABLE IF NOT EXISTS meetings (\n"
    "                 id           INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                 title        TEXT NOT NULL DEFAULT '',\n"
    "                 started_at   TEXT NOT NULL,\n"
    "                 ended_at     TEXT,\n"
    "                 transcript   TEXT NOT NULL DEFAULT '',\n"
    "                 summary      TEXT,\n"
    "                 action_items TEXT,\n"
    "                 created_at   DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS idx_meetings_started_at ON meetings(started_at DESC);\n"
    "             CREATE TABLE IF NOT EXISTS meeting_segments (\n"
    "                 id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                 meeting_id  INTEGER NOT NULL,\n"
    "                 speaker     TEXT NOT NULL DEFAULT '',\n"
    "                 text        TEXT NOT NULL DEFAULT '',\n"
    "                 created_at  DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "                 FOREIGN KEY(meeting_id) REFERENCES meetings(id) ON DELETE CASCADE\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS idx_segments_meeting_id ON meeting_segments(meeting_id);\n"
    "             -- Segments orphaned before foreign keys were enforced.\n"
    "             DELETE FROM meeting_segments WHERE meeting_id NOT IN (SELECT id FROM meetings);";

// NOMUTEX puts the connection in SQLite's multi-thread mode, where the connection has no internal
// lock, so one MeetingDb must not be used from two threads at once. URI lets the path be a file:
// name.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// This column order fixes the indices Meeting::from_row reads: 0 is id through 6, which is
// action_items.
constexpr std::string_view kSelectMeetings =
    "SELECT id, title, started_at, ended_at, transcript, summary, action_items FROM meetings";

// Deleter for Statement. unique_ptr calls it only for a non-null handle, so every prepared
// statement is finalized when it goes out of scope.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Copies the message, because SQLite may overwrite the returned text on the next call on the
// connection.
std::string error_of(sqlite3* connection) { return sqlite3_errmsg(connection); }

int bind_one(sqlite3_stmt* statement, int index, std::int64_t value) {
  return sqlite3_bind_int64(statement, index, value);
}

// Values outlive the statement, which every call finalizes before returning,
// so SQLite need not copy them. An empty text must not bind a null pointer:
// SQLite would store NULL instead of ''.
int bind_one(sqlite3_stmt* statement, int index, std::string_view value) {
  const char* data = value.empty() ? "" : value.data();
  return sqlite3_bind_text64(statement, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Prepares `sql` and binds `args` to ?1, ?2, ... in order.
template <typename... Args>
Expected<Statement> prepare(sqlite3* connection, std::string_view sql, Args... args) {
  // raw stays null when sqlite3_prepare_v2 fails. Only the first statement in sql is compiled, and
  // any text after it is ignored.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return fail(error_of(connection));
  }
  // Wrapped before binding, so a bind failure still finalizes the statement on return.
  Statement statement(raw);
  int index = 0;
  // The fold below binds each argument to the next index, pre-incremented from 0. After the first
  // failure, rc keeps that code and the remaining binds are skipped. Example: prepare(c, sql,
  // title, id) binds ?1 = title and ?2 = id.
  int rc = SQLITE_OK;
  ((rc = rc == SQLITE_OK ? bind_one(raw, ++index, args) : rc), ...);
  if (rc != SQLITE_OK) return fail(error_of(connection));
  return statement;
}

// Runs a statement that returns no rows.
template <typename... Args>
Expected<void> execute(sqlite3* connection, std::string_view sql, Args... args) {
  // Only SQLITE_DONE counts as success, so a statement that yields a row is reported as a failure.
  auto statement = prepare(connection, sql, args...);
  if (!statement) return fail(statement.error());
  if (sqlite3_step(statement->get()) != SQLITE_DONE) return fail(error_of(connection));
  return {};
}

// Steps through every row, handing each to `on_row` (which returns
// Expected<void>); stops at the first error.
template <typename OnRow>
Expected<void> for_each_row(sqlite3* connection, sqlite3_stmt* statement, OnRow on_row) {
  int rc;
  // on_row takes no arguments; callers read the current row through the statement they captured.
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (auto handled = on_row(); !handled) return handled;
  }
  // Any step result other than ROW or DONE, such as a busy or constraint error, becomes the
  // connection's error message.
  if (rc != SQLITE_DONE) return fail(error_of(connection));
  return {};
}

// These names appear only in RowReader's type-error text; any other code, SQLITE_NULL included,
// reads as Null.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Reads typed columns of the current row, keeping the first type error.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* row) : row_(row) {}

  // Checks the stored type rather than converting it, so a TEXT value "5" is a type error and
  // yields 0.
  std::int64_t integer(int index) {
    if (!expect(index, SQLITE_INTEGER)) return 0;
    return sqlite3_column_int64(row_, index);
  }

  std::string text(int index) {
    if (!expect(index, SQLITE_TEXT)) return {};
    return raw_text(index);
  }

  // NULL gives nullopt without an error; any other non-text type is recorded as an error through
  // text.
  std::optional<std::string> optional_text(int index) {
    if (sqlite3_column_type(row_, index) == SQLITE_NULL) return std::nullopt;
    return text(index);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Records only the first mismatch. Later mismatches still return false, so the accessors return
  // defaults.
  bool expect(int index, int wanted) {
    const int type = sqlite3_column_type(row_, index);
    if (type == wanted) return true;
    if (!error_) {
      const char* name = sqlite3_column_name(row_, index);
      error_ = std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(index) +
               ", name: " + (name ? name : "");
    }
    return false;
  }

  std::string raw_text(int index) {
    // Text first, then its size: the size refers to the converted value.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row_, index));
    const int size = sqlite3_column_bytes(row_, index);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
  }

  sqlite3_stmt* row_;
  std::optional<std::string> error_;
};

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Uses the shortest of 3, 6 or 9 digits that loses nothing. For example, 500000000 ns gives
// ".500", 123456000 gives ".123456", 5 gives ".000000005", and 0 gives no fraction at all.
std::string fraction_text(long long nanos) {
  char buffer[24];
  if (nanos == 0) return {};
  if (nanos % 1000000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%03lld", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", nanos / 1000);
  } else {
    std::snprintf(buffer, sizeof buffer, ".%09lld", nanos);
  }
  return buffer;
}

}  // namespace

// The schema text without the array's terminating NUL.
const std::string_view MEETING_SCHEMA{kSchemaText, sizeof kSchemaText - 1};

// Column types are checked, not converted. On any mismatch the partly read Meeting is dropped and
// only the first error is returned.
Expected<Meeting> Meeting::from_row(sqlite3_stmt* row) {
  RowReader read(row);
  // Braced initialisation evaluates left to right: the first bad column wins.
  Meeting meeting{read.integer(0), read.text(1),          read.text(2),          read.optional_text(3),
                  read.text(4),    read.optional_text(5), read.optional_text(6)};
  if (read.error()) return fail(*read.error());
  return meeting;
}

// The keys match the column names, and absent optional fields become JSON null rather than missing
// keys.
Json meeting_json(const Meeting& meeting) {
  Json json = Json::object();
  json["id"] = meeting.id;
  json["title"] = meeting.title;
  json["started_at"] = meeting.started_at;
  json["ended_at"] = optional_json(meeting.ended_at);
  json["transcript"] = meeting.transcript;
  json["summary"] = optional_json(meeting.summary);
  json["action_items"] = optional_json(meeting.action_items);
  return json;
}

Json meetings_json(const std::vector<Meeting>& meetings) {
  Json json = Json::array();
  for (const auto& meeting : meetings) json.push_back(meeting_json(meeting));
  return json;
}

Json segments_json(const std::vector<Segment>& segments) {
  Json json = Json::array();
  // Each segment becomes a two-element array [speaker, text], not an object.
  for (const auto& [speaker, text] : segments) json.push_back(Json::array({speaker, text}));
  return json;
}

// Formats the UTC calendar date and time of day, followed by the fraction from fraction_text.
// floor keeps time - second non-negative for times before 1970. Example: 1.25 s after a midnight
// gives "…T00:00:01.250+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const auto second = floor<seconds>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{second - day};
  char buffer[96];  // room for any int the compiler cannot rule out
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return buffer + fraction_text(static_cast<long long>(duration_cast<nanoseconds>(time - second).count())) +
         "+00:00";
}

// sqlite3_open_v2 can hand back a connection even when it fails, so store takes it before the
// check and closes it on every early return.
Expected<MeetingDb> MeetingDb::open(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kFileName;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, kOpenFlags, nullptr);
  MeetingDb store(raw);  // closes the connection on every failure below
  if (rc != SQLITE_OK) return fail(raw ? error_of(raw) : sqlite3_errstr(rc));
  // Extended codes give finer result codes from later calls. The busy timeout makes a locked file
  // wait up to kBusyTimeout instead of failing at once.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  // The whole schema runs on every open. IF NOT EXISTS makes the creates harmless on an existing
  // file, foreign_keys is a per-connection setting that must be set each time, and the orphan
  // cleanup runs again.
  if (sqlite3_exec(raw, kSchemaText, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error_of(raw));
  log_line("Meeting DB ready at " + file.string());
  return store;
}

// A moved-from MeetingDb holds null, which sqlite3_close_v2 accepts as a no-op.
MeetingDb::~MeetingDb() { sqlite3_close_v2(connection_); }

MeetingDb::MeetingDb(MeetingDb&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

// Closes its own connection before taking the other one's.
MeetingDb& MeetingDb::operator=(MeetingDb&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

// last_insert_rowid is per connection, so this is the new meeting's id as long as nothing else
// inserts on this connection in between.
Expected<std::int64_t> MeetingDb::create_meeting(std::string_view started_at) {
  auto inserted = execute(connection_, "INSERT INTO meetings (started_at, transcript) VALUES (?1, '')", started_at);
  if (!inserted) return fail(inserted.error());
  return sqlite3_last_insert_rowid(connection_);
}

// The transcript grows by the chunk plus one space, so chunks "hi" and "there" leave "hi there ".
// Both writes sit in one transaction. For an unknown meeting_id the UPDATE changes nothing, the
// INSERT fails the foreign key check, and the rollback below undoes everything.
Expected<void> MeetingDb::append_chunk(std::int64_t meeting_id, std::string_view speaker, std::string_view text) {
  Expected<void> result = execute(connection_, "BEGIN DEFERRED");
  if (result) {
    result = execute(connection_, "UPDATE meetings SET transcript = transcript || ?1 || ' ' WHERE id = ?2", text,
                     meeting_id);
  }
  if (result) {
    result = execute(connection_, "INSERT INTO meeting_segments (meeting_id, speaker, text) VALUES (?1, ?2, ?3)",
                     meeting_id, speaker, text);
  }
  if (result) result = execute(connection_, "COMMIT");
  // A failed step (a failed COMMIT included) can leave the transaction open
  // with the transcript already changed; undo it so neither change remains.
  if (sqlite3_get_autocommit(connection_) == 0) sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

// A missing row gives an empty optional, not an error; a row with bad column types is an error.
Expected<std::optional<Meeting>> MeetingDb::get_meeting(std::int64_t id) {
  auto statement = prepare(connection_, std::string(kSelectMeetings) + " WHERE id = ?1", id);
  if (!statement) return fail(statement.error());
  const int rc = sqlite3_step(statement->get());
  if (rc == SQLITE_DONE) return std::optional<Meeting>();
  if (rc != SQLITE_ROW) return fail(error_of(connection_));
  auto meeting = Meeting::from_row(statement->get());
  if (!meeting) return fail(meeting.error());
  return std::optional<Meeting>(std::move(*meeting));
}

Expected<std::vector<Segment>> MeetingDb::get_segments(std::int64_t meeting_id) {
  auto statement =
      prepare(connection_, "SELECT speaker, text FROM meeting_segments WHERE meeting_id = ?1 ORDER BY id", meeting_id);
  if (!statement) return fail(statement.error());
  std::vector<Segment> segments;
  auto read = for_each_row(connection_, statement->get(), [&]() -> Expected<void> {
    RowReader row(statement->get());
    Segment segment{row.text(0), row.text(1)};
    if (row.error()) return fail(*row.error());
    segments.push_back(std::move(segment));
    return {};
  });
  if (!read) return fail(read.error());
  return segments;
}

Expected<std::vector<Meeting>> MeetingDb::list_meetings() {
  auto statement = prepare(connection_, std::string(kSelectMeetings) + " ORDER BY started_at DESC");
  if (!statement) return fail(statement.error());
  std::vector<Meeting> meetings;
  // Only step errors end this loop; a row that fails from_row is logged and skipped.
  auto read = for_each_row(connection_, statement->get(), [&]() -> Expected<void> {
    auto meeting = Meeting::from_row(statement->get());
    if (meeting) {
      meetings.push_back(std::move(*meeting));
    } else {
      // One damaged row must not hide every other meeting. The id is the
      // rowid, which SQLite always reads as an integer.
      log_line("[meeting] Meeting " + std::to_string(sqlite3_column_int64(statement->get(), 0)) +
               " cannot be read and is left out of the list: " + meeting.error());
    }
    return {};
  });
  if (!read) return fail(read.error());
  return meetings;
}

Expected<void> MeetingDb::delete_meeting(std::int64_t id) {
  // The meeting's segments are removed too by ON DELETE CASCADE, which works because open turns
  // foreign_keys on for this connection.
  return execute(connection_, "DELETE FROM meetings WHERE id = ?1", id);
}

Expected<void> MeetingDb::update_title(std::int64_t id, std::string_view title) {
  return execute(connection_, "UPDATE meetings SET title = ?1 WHERE id = ?2", title, id);
}

Expected<void> MeetingDb::finish_meeting(std::int64_t id, std::string_view title, std::string_view ended_at) {
  return execute(connection_, "UPDATE meetings SET title = ?1, ended_at = ?2 WHERE id = ?3", title, ended_at, id);
}

// Returns false when no meeting has this id, since sqlite3_changes counts matched rows even when
// the values stay the same.
Expected<bool> MeetingDb::update_summary(std::int64_t id, std::string_view summary, std::string_view action_items) {
  auto updated = execute(connection_, "UPDATE meetings SET summary = ?1, action_items = ?2 WHERE id = ?3", summary,
                         action_items, id);
  if (!updated) return fail(updated.error());
  return sqlite3_changes(connection_) > 0;
}

Expected<std::vector<UnfinishedMeeting>> MeetingDb::unfinished_meetings() {
  // Segments carry SQLite's insertion time ("YYYY-MM-DD HH:MM:SS", UTC);
  // strftime turns it into the layout of started_at, or NULL when a row holds
  // something else there.
  auto statement = prepare(connection_,
                           "SELECT m.id, m.started_at, m.transcript,"
                           " (SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', s.created_at) FROM meeting_segments s"
                           " WHERE s.meeting_id = m.id ORDER BY s.id DESC LIMIT 1)"
                           " FROM meetings m WHERE m.ended_at IS NULL ORDER BY m.id");
  if (!statement) return fail(statement.error());
  std::vector<UnfinishedMeeting> meetings;
  auto read = for_each_row(connection_, statement->get(), [&]() -> Expected<void> {
    RowReader row(statement->get());
    // Column 3 is NULL, and so nullopt, when the meeting has no segments or its last created_at is
    // not a time strftime can read.
    UnfinishedMeeting meeting{row.integer(0), row.text(1), row.text(2), row.optional_text(3)};
    if (row.error()) return fail(*row.error());
    meetings.push_back(std::move(meeting));
    return {};
  });
  if (!read) return fail(read.error());
  return meetings;
}

}  // namespace mirl::db
