// The meeting store: every recorded meeting, its running transcript and its
// transcribed chunks (segments) in one SQLite file, "meetings.db".
//
// MeetingDb has no lock of its own and its connection is opened without
// SQLite's per-connection mutex: callers serialise every use through the
// mutex of the handle that owns the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirl::db {

inline constexpr std::string_view kFileName = "meetings.db";
// How long a statement waits for another connection's lock before it fails
// with "database is locked".
inline constexpr std::chrono::milliseconds kBusyTimeout(5000);

// Run as one batch at every open: enforces foreign keys on the connection,
// switches to write-ahead logging, creates what is missing and drops segments
// whose meeting is gone. There are no schema versions. The indentation is
// kept byte for byte because SQLite stores each CREATE text as written.
extern const std::string_view MEETING_SCHEMA;

// One `meetings` row, without its never-read created_at.
struct Meeting {
  std::int64_t id = 0;
  std::string title;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string transcript;
  std::optional<std::string> summary;
  std::optional<std::string> action_items;

  // Maps the current row of a statement selecting the seven columns in field
  // order. A NULL in a non-optional column or a value of another type fails
  // the read of the row with a type error.
  static Expected<Meeting> from_row(sqlite3_stmt* row);

  friend bool operator==(const Meeting&, const Meeting&) = default;
};

// A meeting whose end was never written, with what is needed to close it.
struct UnfinishedMeeting {
  std::int64_t id = 0;
  std::string started_at;
  std::string transcript;
  // When its newest segment was stored, in the started_at form (whole
  // seconds); none without segments.
  std::optional<std::string> last_segment_at;

  friend bool operator==(const UnfinishedMeeting&, const UnfinishedMeeting&) = default;
};

// (speaker, text) of one transcribed chunk.
using Segment = std::pair<std::string, std::string>;

// JSON object with the keys in field order; an absent optional is null.
Json meeting_json(const Meeting& meeting);
// JSON array of meeting objects.
Json meetings_json(const std::vector<Meeting>& meetings);
// JSON array of [speaker, text] arrays.
Json segments_json(const std::vector<Segment>& segments);

// RFC 3339 in UTC with the offset written +00:00, e.g.
// "2024-05-06T07:08:09.120+00:00". The fraction has 0, 3, 6 or 9 digits: the
// fewest that show every non-zero digit. Text order is time order.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// Owner of the open connection. Every operation prepares its statements
// afresh, binds parameters by position, and on failure returns SQLite's
// message for the failing call.
class MeetingDb {
 public:
  // Opens (creating as needed) dir/meetings.db and runs MEETING_SCHEMA.
  static Expected<MeetingDb> open(const std::filesystem::path& dir);

  ~MeetingDb();
  MeetingDb(MeetingDb&& other) noexcept;
  MeetingDb& operator=(MeetingDb&& other) noexcept;
  MeetingDb(const MeetingDb&) = delete;
  MeetingDb& operator=(const MeetingDb&) = delete;

  // The raw connection, for statements that other modules run themselves.
  sqlite3* connection() const { return connection_; }

  // New row with the given start time and an empty title and transcript.
  Expected<std::int64_t> create_meeting(std::string_view started_at);
  // Appends text plus one blank to the transcript and stores the segment, in
  // one transaction: on failure neither change remains.
  Expected<void> append_chunk(std::int64_t meeting_id, std::string_view speaker, std::string_view text);
  Expected<std::optional<Meeting>> get_meeting(std::int64_t id);
  // In insertion order; empty for an id without segments.
  Expected<std::vector<Segment>> get_segments(std::int64_t meeting_id);
  // Newest started_at first. A row that cannot be read is left out, with a
  // log line naming its id.
  Expected<std::vector<Meeting>> list_meetings();
  // The meeting's segments go with it. An id without a row succeeds.
  Expected<void> delete_meeting(std::int64_t id);

  // The writes other modules make; an id without a row succeeds and changes
  // nothing. Texts are stored exactly as given.
  Expected<void> update_title(std::int64_t id, std::string_view title);
  Expected<void> finish_meeting(std::int64_t id, std::string_view title, std::string_view ended_at);
  // True when the meeting's row was there to be changed.
  Expected<bool> update_summary(std::int64_t id, std::string_view summary, std::string_view action_items);

  // Meetings without an end time, oldest first: the program stopped while it
  // recorded them.
  Expected<std::vector<UnfinishedMeeting>> unfinished_meetings();

 private:
  explicit MeetingDb(sqlite3* connection) : connection_(connection) {}

  sqlite3* connection_ = nullptr;
};

}  // namespace mirl::db
