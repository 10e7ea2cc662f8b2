/*
 * Integration tests for the meeting store, each opening a real SQLite file in a temporary
 * directory through MeetingDb::open and checking the results with raw SQL. The helpers exec,
 * column and value run plain statements on any connection, and OtherConnection opens a second
 * handle that acts like another process: it has no foreign-key enforcement and a busy timeout. The
 * tests cover the schema text, the connection settings, open failures, orphan cleanup on reopen,
 * transaction rollback in append_chunk, AUTOINCREMENT ids, list order, rows with wrong column
 * types, WAL readers during appends, and rfc3339_utc formatting.
 */
#include "meeting/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace mirl::db {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Plain SQL on any connection, for setting up and inspecting files the way
// another process would.
void exec(sqlite3* connection, const std::string& sql) {
  // sqlite3_exec leaves error null on success, and sqlite3_free of a null pointer does nothing, so
  // the free below runs on every path.
  char* error = nullptr;
  const int rc = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
}

// First column of every row, as text ("NULL" for a null value).
std::vector<std::string> column(sqlite3* connection, const std::string& sql) {
  // A length of -1 makes SQLite read the SQL up to its terminating NUL.
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(connection);
  std::vector<std::string> values;
  int rc;
  // Stepping stops at the first result that is not a row; the check after the loop tells normal
  // completion (SQLITE_DONE) apart from an error.
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    values.emplace_back(text ? text : "NULL");
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(connection);
  // Finalizing before returning means no statement stays open on the connection between queries.
  sqlite3_finalize(statement);
  return values;
}

// Returns the first column of the first row, or an empty string when the query returns no rows.
std::string value(sqlite3* connection, const std::string& sql) {
  auto values = column(connection, sql);
  return values.empty() ? "" : values.front();
}

// A second connection to the same file, with SQLite's defaults (foreign keys
// not enforced).
class OtherConnection {
 public:
  // sqlite3_open creates the file if it is missing. The damaged-row test relies on this to build
  // the file before the store sees it. The 5000 ms busy timeout makes this handle wait for the
  // store's locks instead of failing with SQLITE_BUSY.
  explicit OtherConnection(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &connection_), SQLITE_OK);
    sqlite3_busy_timeout(connection_, 5000);
  }
  // Copying is deleted, so each handle is closed exactly once, by its owner.
  ~OtherConnection() { sqlite3_close(connection_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;
  sqlite3* get() const { return connection_; }

 private:
  sqlite3* connection_ = nullptr;
};

// Reports an open error as a test failure with its message, then returns the store.
MeetingDb open_store(const fs::path& dir) {
  auto store = MeetingDb::open(dir);
  if (!store) ADD_FAILURE() << store.error();
  return std::move(store.value());
}

// Checks the exact schema text: 1324 bytes, no final newline, and a fixed indentation per line
// with no trailing blanks.
TEST(MeetingSchema, IsTheBatchByteForByte) {
  EXPECT_EQ(MEETING_SCHEMA.size(), 1324u);
  EXPECT_NE(MEETING_SCHEMA.back(), '\n');
  // Leading blanks of the 24 lines: statements 13, column lines 17.
  const std::vector<std::size_t> blanks = {0,  13, 13, 17, 17, 17, 17, 17, 17, 17, 17, 13,
                                           13, 13, 17, 17, 17, 17, 17, 17, 13, 13, 13, 13};
  std::vector<std::size_t> seen;
  std::size_t start = 0;
  // The condition uses <= so the last line, which has no newline, is still read: find returns
  // npos, min clamps it to size(), and start then becomes size()+1, which ends the loop.
  while (start <= MEETING_SCHEMA.size()) {
    const auto end = std::min(MEETING_SCHEMA.find('\n', start), MEETING_SCHEMA.size());
    const auto line = MEETING_SCHEMA.substr(start, end - start);
    // find_first_not_of gives the number of leading blanks; the first line has none, so it yields
    // 0.
    seen.push_back(line.find_first_not_of(' '));
    EXPECT_NE(line.back(), ' ') << line;
    start = end + 1;
  }
  EXPECT_EQ(seen, blanks);
}

// Capturing stderr checks that a successful open prints exactly one readiness line naming the
// file.
TEST(MeetingDbOpen, FreshDirectoryGetsBothTablesAndIndexesAsWritten) {
  TempDir dir;
  testing::internal::CaptureStderr();
  auto store = open_store(dir.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Meeting DB ready at " + (dir / "meetings.db").string() + "\n");
  ASSERT_TRUE(fs::exists(dir / "meetings.db"));

  sqlite3* connection = store.connection();
  // WAL mode is stored in the file, but foreign_keys and busy_timeout belong to each connection.
  // Reading them here shows the store set them on its own connection.
  EXPECT_EQ(value(connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value(connection, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(value(connection, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(sqlite3_db_readonly(connection, "main"), 0);

  // SQLite drops "IF NOT EXISTS" from the stored text but keeps the rest,
  // indentation included.
  const std::vector<std::string> expected = {
      "CREATE TABLE meetings (\n"
      "                 id           INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "                 title        TEXT NOT NULL DEFAULT '',\n"
      "                 started_at   TEXT NOT NULL,\n"
      "                 ended_at     TEXT,\n"
      "                 transcript   TEXT NOT NULL DEFAULT '',\n"
      "                 summary      TEXT,\n"
      "                 action_items TEXT,\n"
      "                 created_at   DATETIME DEFAULT CURRENT_TIMESTAMP\n"
      "             )",
      "CREATE INDEX idx_meetings_started_at ON meetings(started_at DESC)",
      "CREATE TABLE meeting_segments (\n"
      "                 id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "                 meeting_id  INTEGER NOT NULL,\n"
      "                 speaker     TEXT NOT NULL DEFAULT '',\n"
      "                 text        TEXT NOT NULL DEFAULT '',\n"
      "                 created_at  DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
      "                 FOREIGN KEY(meeting_id) REFERENCES meetings(id) ON DELETE CASCADE\n"
      "             )",
      "CREATE INDEX idx_segments_meeting_id ON meeting_segments(meeting_id)",
  };
  // rowid order in sqlite_master follows creation order. sqlite_sequence is excluded because
  // SQLite creates it on its own for the AUTOINCREMENT table.
  EXPECT_EQ(column(connection, "SELECT sql FROM sqlite_master WHERE name <> 'sqlite_sequence' ORDER BY rowid"),
            expected);
}

TEST(MeetingDbOpen, FailuresReturnSqliteMessage) {
  TempDir dir;
  auto missing = MeetingDb::open(dir / "no" / "such" / "dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  EXPECT_FALSE(fs::exists(dir / "no"));

  // The file opens, but the batch's first statement finds no database.
  test::write_file(dir / "meetings.db", std::string(4096, 'x'));
  auto garbage = MeetingDb::open(dir.path());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "file is not a database");
  EXPECT_EQ(test::read_file(dir / "meetings.db"), std::string(4096, 'x'));
}

TEST(MeetingDbOpen, ReopenKeepsRowsAndDropsOrphanSegments) {
  TempDir dir;
  std::int64_t id = 0;
  {
    auto store = open_store(dir.path());
    id = store.create_meeting("2024-05-06T07:08:09+00:00").value();
    ASSERT_TRUE(store.append_chunk(id, "You", "kept"));
    ASSERT_TRUE(store.update_summary(id, "sum", "- item"));
    // Another writer without foreign-key enforcement leaves a segment behind
    // for a meeting that does not exist.
    OtherConnection other(dir / "meetings.db");
    // This connection has foreign keys off, so a segment pointing at meeting 999 is accepted.
    exec(other.get(), "INSERT INTO meeting_segments (meeting_id, speaker, text) VALUES (999, 'You', 'orphan')");
    // Confirms the orphan really landed before the store is reopened.
    EXPECT_EQ(value(other.get(), "SELECT count(*) FROM meeting_segments"), "2");
  }
  // After the reopen only "kept" remains, so opening removes segments whose meeting does not
  // exist, while the meeting's own row and texts survive.
  auto store = open_store(dir.path());
  EXPECT_EQ(column(store.connection(), "SELECT text FROM meeting_segments"), std::vector<std::string>{"kept"});
  auto meeting = store.get_meeting(id).value();
  ASSERT_TRUE(meeting);
  // Each appended chunk adds its text followed by one space.
  EXPECT_EQ(meeting->transcript, "kept ");
  EXPECT_EQ(meeting->summary, "sum");
  EXPECT_EQ(meeting->action_items, "- item");
}

// The first meeting in a fresh file gets id 1. Its JSON keys follow the Meeting field order: id,
// title, started_at, ended_at, transcript, summary, action_items.
TEST(MeetingDb, NewMeetingAndItsJson) {
  TempDir dir;
  auto store = open_store(dir.path());
  const auto id = store.create_meeting("2024-05-06T07:08:09.120+00:00");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1);

  auto meeting = store.get_meeting(*id).value();
  ASSERT_TRUE(meeting);
  EXPECT_EQ(*meeting, (Meeting{1, "", "2024-05-06T07:08:09.120+00:00", std::nullopt, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(meeting_json(*meeting).dump(),
            R"({"id":1,"title":"","started_at":"2024-05-06T07:08:09.120+00:00","ended_at":null,)"
            R"("transcript":"","summary":null,"action_items":null})");

  // Empty summary texts stay empty texts, not null.
  ASSERT_TRUE(store.finish_meeting(*id, "Weekly sync", "2024-05-06T08:00:00+00:00"));
  // Empty summary and action items are stored as empty texts, not NULL, so the JSON shows ""
  // rather than null.
  ASSERT_TRUE(store.update_summary(*id, "", ""));
  EXPECT_EQ(meetings_json(store.list_meetings().value()).dump(),
            R"([{"id":1,"title":"Weekly sync","started_at":"2024-05-06T07:08:09.120+00:00",)"
            R"("ended_at":"2024-05-06T08:00:00+00:00","transcript":"","summary":"","action_items":""}])");
}

// Segments come back in insertion order as [speaker, text] pairs, and the transcript joins their
// texts with a trailing space each.
TEST(MeetingDb, AppendedChunksBuildTranscriptAndSegmentsInOrder) {
  TempDir dir;
  auto store = open_store(dir.path());
  const auto id = store.create_meeting("2024-05-06T07:08:09+00:00").value();
  ASSERT_TRUE(store.append_chunk(id, "You", "Hello"));
  ASSERT_TRUE(store.append_chunk(id, "Participant", "world"));

  EXPECT_EQ(store.get_meeting(id).value()->transcript, "Hello world ");
  const auto segments = store.get_segments(id);
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(segments_json(*segments).dump(), R"([["You","Hello"],["Participant","world"]])");
}

// Appending to id+1 violates the foreign key. The autocommit check shows the failed transaction
// was closed, and the counts show neither the segment nor the transcript was written.
TEST(MeetingDb, AppendForMissingMeetingStoresNothing) {
  TempDir dir;
  auto store = open_store(dir.path());
  const auto id = store.create_meeting("2024-05-06T07:08:09+00:00").value();

  const auto appended = store.append_chunk(id + 1, "You", "lost");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(sqlite3_get_autocommit(store.connection()), 1) << "transaction left open";
  EXPECT_EQ(value(store.connection(), "SELECT count(*) FROM meeting_segments"), "0");
  EXPECT_EQ(value(store.connection(), "SELECT count(*) FROM meetings"), "1");

  // The store still accepts appends after the failure.
  ASSERT_TRUE(store.append_chunk(id, "You", "next"));
  EXPECT_EQ(store.get_meeting(id).value()->transcript, "next ");
}

TEST(MeetingDb, FailedSegmentInsertRollsBackTranscript) {
  TempDir dir;
  auto store = open_store(dir.path());
  const auto id = store.create_meeting("2024-05-06T07:08:09+00:00").value();
  ASSERT_TRUE(store.append_chunk(id, "You", "Hello"));

  // The transcript update succeeds, then the insert is refused: only the
  // statement is undone by SQLite, the transaction is ours to roll back.
  OtherConnection other(dir / "meetings.db");
  // The trigger is created from the other connection, and the store's connection picks up the
  // changed schema on its next statement.
  exec(other.get(),
       "CREATE TRIGGER refuse BEFORE INSERT ON meeting_segments BEGIN SELECT RAISE(ABORT, 'segment refused'); END");
  const auto appended = store.append_chunk(id, "You", "lost");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "segment refused");
  EXPECT_EQ(sqlite3_get_autocommit(store.connection()), 1) << "transaction left open";
  // The transcript is checked on both connections, so the rollback is visible in the committed
  // file and not only to the store.
  EXPECT_EQ(store.get_meeting(id).value()->transcript, "Hello ");
  EXPECT_EQ(value(other.get(), "SELECT transcript FROM meetings"), "Hello ");

  exec(other.get(), "DROP TRIGGER refuse");
  ASSERT_TRUE(store.append_chunk(id, "Mixed", "world"));
  EXPECT_EQ(store.get_meeting(id).value()->transcript, "Hello world ");
  EXPECT_EQ(store.get_segments(id).value(), (std::vector<Segment>{{"You", "Hello"}, {"Mixed", "world"}}));
}

// AUTOINCREMENT ids are never reused. Trace: first=1 and last=2; deleting 2 and creating again
// gives 3. After ++last makes it 3, deleting everything and reopening still gives 4.
TEST(MeetingDb, DeleteTakesSegmentsAndIdsAreNeverReused) {
  TempDir dir;
  std::int64_t last = 0;
  {
    auto store = open_store(dir.path());
    const auto first = store.create_meeting("2024-01-01T00:00:00+00:00").value();
    last = store.create_meeting("2024-01-02T00:00:00+00:00").value();
    ASSERT_TRUE(store.append_chunk(first, "You", "a"));
    ASSERT_TRUE(store.append_chunk(last, "You", "b"));

    ASSERT_TRUE(store.delete_meeting(last));
    EXPECT_FALSE(store.get_meeting(last).value());
    EXPECT_EQ(column(store.connection(), "SELECT text FROM meeting_segments"), std::vector<std::string>{"a"});
    EXPECT_EQ(store.create_meeting("2024-01-03T00:00:00+00:00").value(), last + 1);
    ++last;
    // This raw DELETE runs on the store's connection, where foreign keys are on, so ON DELETE
    // CASCADE clears every segment.
    exec(store.connection(), "DELETE FROM meetings");
    EXPECT_EQ(value(store.connection(), "SELECT count(*) FROM meeting_segments"), "0");
  }
  auto store = open_store(dir.path());
  EXPECT_EQ(store.create_meeting("2024-01-04T00:00:00+00:00").value(), last + 1);
}

// Listing sorts by started_at as text, newest first. "...09:00:00.500+00:00" sorts above
// "...09:00:00+00:00" because '.' is greater than '+' in ASCII.
TEST(MeetingDb, ListIsNewestStartFirst) {
  TempDir dir;
  auto store = open_store(dir.path());
  EXPECT_EQ(meetings_json(store.list_meetings().value()).dump(), "[]");

  const auto march = store.create_meeting("2024-03-01T09:00:00+00:00").value();
  const auto january = store.create_meeting("2024-01-01T09:00:00+00:00").value();
  const auto later_in_march = store.create_meeting("2024-03-01T09:00:00.500+00:00").value();
  const auto listed = store.list_meetings();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::int64_t> ids;
  for (const auto& meeting : *listed) ids.push_back(meeting.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{later_in_march, march, january}));
}

// Title, finish and delete on an unknown id still report success. Only update_summary returns
// whether a row was changed.
TEST(MeetingDb, MissingIdsSucceedAndChangeNothing) {
  TempDir dir;
  auto store = open_store(dir.path());
  const auto id = store.create_meeting("2024-05-06T07:08:09+00:00").value();
  const auto before = store.get_meeting(id).value();
  const std::int64_t missing = id + 41;

  EXPECT_FALSE(store.get_meeting(missing).value());
  EXPECT_EQ(segments_json(store.get_segments(missing).value()).dump(), "[]");
  EXPECT_TRUE(store.delete_meeting(missing));
  EXPECT_TRUE(store.update_title(missing, "x"));
  EXPECT_TRUE(store.finish_meeting(missing, "x", "2024-05-06T08:00:00+00:00"));
  // The summary write tells whether there was a meeting to write to.
  EXPECT_EQ(store.update_summary(missing, "x", "y").value(), false);
  // The unknown-id writes left the existing meeting exactly as it was.
  EXPECT_EQ(store.get_meeting(id).value(), before);
  EXPECT_EQ(store.update_summary(id, "x", "y").value(), true);
}

// Only meetings without ended_at are returned. A meeting with no segments has no last-chunk time.
TEST(MeetingDb, UnfinishedMeetingsCarryTheTimeOfTheirLastChunk) {
  TempDir dir;
  auto store = open_store(dir.path());
  const auto finished = store.create_meeting("2024-05-06T07:00:00+00:00").value();
  ASSERT_TRUE(store.finish_meeting(finished, "done", "2024-05-06T07:30:00+00:00"));
  const auto silent = store.create_meeting("2024-05-07T07:00:00.120+00:00").value();
  const auto spoken = store.create_meeting("2024-05-08T07:00:00+00:00").value();
  ASSERT_TRUE(store.append_chunk(spoken, "You", "first"));
  ASSERT_TRUE(store.append_chunk(spoken, "You", "last"));
  const auto odd = store.create_meeting("2024-05-09T07:00:00+00:00").value();
  ASSERT_TRUE(store.append_chunk(odd, "You", "x"));
  // The insertion time is SQLite's text; the newest segment is the last one
  // inserted, whatever the clock said.
  exec(store.connection(), "UPDATE meeting_segments SET created_at = '2024-05-08 07:09:10' WHERE text = 'first'");
  exec(store.connection(), "UPDATE meeting_segments SET created_at = '2024-05-08 07:05:06' WHERE text = 'last'");
  // A time that cannot be parsed gives no last-chunk time, and the meeting is still listed.
  exec(store.connection(), "UPDATE meeting_segments SET created_at = 'not a time' WHERE text = 'x'");

  const auto unfinished = store.unfinished_meetings();
  ASSERT_TRUE(unfinished) << unfinished.error();
  const std::vector<UnfinishedMeeting> expected = {
      {silent, "2024-05-07T07:00:00.120+00:00", "", std::nullopt},
      {spoken, "2024-05-08T07:00:00+00:00", "first last ", "2024-05-08T07:05:06+00:00"},
      {odd, "2024-05-09T07:00:00+00:00", "x ", std::nullopt},
  };
  EXPECT_EQ(*unfinished, expected);
}

// Padding, SQL text, placeholder characters, quotes, backslashes, multibyte UTF-8 and control
// characters all round-trip unchanged as title, speaker and segment text.
TEST(MeetingDb, TextsAreStoredVerbatim) {
  TempDir dir;
  auto store = open_store(dir.path());
  const auto id = store.create_meeting("2024-05-06T07:08:09+00:00").value();
  const std::vector<std::string> texts = {
      "  padded title  ",
      "",
      "x'); DROP TABLE meetings; --",
      "?1 ?2 :name @p $v %s \" '' \\",
      "Grüße — 会議 🎙",
      "line\nfeed\ttab",
  };
  for (const auto& text : texts) {
    ASSERT_TRUE(store.update_title(id, text));
    EXPECT_EQ(store.get_meeting(id).value()->title, text);
    ASSERT_TRUE(store.append_chunk(id, text, text));
    EXPECT_EQ(store.get_segments(id).value().back(), (Segment{text, text}));
  }
  std::string transcript;
  for (const auto& text : texts) transcript += text + " ";
  EXPECT_EQ(store.get_meeting(id).value()->transcript, transcript);
  // The empty title is stored as an empty text, not NULL, and the meetings table is still there
  // after the SQL-like title.
  EXPECT_EQ(value(store.connection(), "SELECT count(*) FROM meetings WHERE title IS NULL"), "0");
}

// A file made by someone else, whose meetings table lacks the declared types
// and NOT NULL constraints: the schema batch keeps it (IF NOT EXISTS), so its
// values reach the reader unchecked. Reading the damaged row fails; the list
// leaves it out, says so in the log, and shows every other meeting.
TEST(MeetingDb, ARowOfWrongColumnTypesFailsItsReadAndIsLeftOutOfTheList) {
  // The assignment damages meeting 2; error is the message expected from both listing and
  // get_meeting.
  struct Case {
    std::string assignment;
    std::string error;
  };
  // In the last case two columns are wrong, and only the title at index 1 is reported.
  const std::vector<Case> cases = {
      {"title = NULL", "Invalid column type Null at index: 1, name: title"},
      {"started_at = 7", "Invalid column type Integer at index: 2, name: started_at"},
      {"ended_at = 1.5", "Invalid column type Real at index: 3, name: ended_at"},
      {"ended_at = x'00'", "Invalid column type Blob at index: 3, name: ended_at"},
      {"transcript = NULL", "Invalid column type Null at index: 4, name: transcript"},
      {"summary = x'00ff'", "Invalid column type Blob at index: 5, name: summary"},
      {"action_items = 3, title = NULL", "Invalid column type Null at index: 1, name: title"},
  };
  // Each case gets a fresh directory. The untyped table is created first, so the store's IF NOT
  // EXISTS keeps it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment);
    TempDir dir;
    {
      // The other connection closes at the end of this block, before the store opens the file.
      OtherConnection other(dir / "meetings.db");
      exec(other.get(),
           "CREATE TABLE meetings (id INTEGER PRIMARY KEY AUTOINCREMENT, title, started_at, ended_at, transcript, "
           "summary, action_items, created_at);"
           "INSERT INTO meetings (title, started_at, transcript) VALUES ('good', '2024-01-01T00:00:00+00:00', '');"
           "INSERT INTO meetings (title, started_at, transcript) VALUES ('bad', '2024-02-01T00:00:00+00:00', '');"
           "INSERT INTO meetings (title, started_at, transcript) VALUES ('later', '2024-03-01T00:00:00+00:00', '');"
           "UPDATE meetings SET " + c.assignment + " WHERE id = 2;");
    }
    auto store = open_store(dir.path());
    testing::internal::CaptureStderr();
    const auto listed = store.list_meetings();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[meeting] Meeting 2 cannot be read and is left out of the list: " + c.error + "\n");
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> titles;
    for (const Meeting& m : *listed) titles.push_back(m.title);
    // The damaged meeting is skipped and the others stay newest first: March ("later") comes
    // before January ("good").
    EXPECT_EQ(titles, (std::vector<std::string>{"later", "good"}));
    const auto bad = store.get_meeting(2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), c.error);
    EXPECT_EQ(store.get_meeting(1).value()->title, "good");
  }
}

// A reader on its own connection (another process, say) never waits for the
// writer in WAL mode, and never sees half a chunk: the transcript always
// holds exactly one "w " per stored segment.
TEST(MeetingDb, ReaderSeesWholeChunksWhileAppending) {
  TempDir dir;
  auto store = open_store(dir.path());
  const auto id = store.create_meeting("2024-05-06T07:08:09+00:00").value();
  constexpr int kChunks = 300;

  // The writer sets done after its last append. The reader keeps reading until it has also counted
  // all kChunks segments.
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < kChunks; ++i) EXPECT_TRUE(store.append_chunk(id, "You", "w"));
    done = true;
  });

  OtherConnection reader(dir / "meetings.db");
  const std::string segments = "SELECT count(*) FROM meeting_segments WHERE meeting_id = " + std::to_string(id);
  const std::string transcript = "SELECT length(transcript) FROM meetings WHERE id = " + std::to_string(id);
  int last_count = 0;
  int reads = 0;
  while (!done || last_count < kChunks) {
    // BEGIN and COMMIT put both SELECTs in one read transaction. In WAL mode that pins a single
    // snapshot, so the count and the length describe the same moment.
    exec(reader.get(), "BEGIN");
    const int count = std::stoi(value(reader.get(), segments));
    const int length = std::stoi(value(reader.get(), transcript));
    exec(reader.get(), "COMMIT");
    // Leave the loop on a fault but always join the writer.
    if (length != 2 * count || count < last_count) {
      ADD_FAILURE() << "read " << reads << ": " << count << " segments, transcript length " << length
                    << ", earlier " << last_count << " segments";
      break;
    }
    last_count = count;
    ++reads;
  }
  // The writer is joined even after a failed read, so the thread is never destroyed while still
  // joinable.
  writer.join();
  EXPECT_EQ(last_count, kChunks);
}

// The fraction is printed in groups of 3, 6 or 9 digits, the shortest that holds the last non-zero
// digit. For example, 120 ms gives ".120", 123400 µs gives ".123400", and a whole second gives no
// fraction.
TEST(Rfc3339Utc, FractionHasTheFewestDigitsThatShowEveryNonZeroDigit) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9};
  const struct {
    system_clock::time_point time;
    std::string text;
  } cases[] = {
      {base, "2024-05-06T07:08:09+00:00"},
      {base + milliseconds{1}, "2024-05-06T07:08:09.001+00:00"},
      {base + milliseconds{120}, "2024-05-06T07:08:09.120+00:00"},
      {base + microseconds{1}, "2024-05-06T07:08:09.000001+00:00"},
      {base + microseconds{123400}, "2024-05-06T07:08:09.123400+00:00"},
      {base + nanoseconds{1}, "2024-05-06T07:08:09.000000001+00:00"},
      {base + nanoseconds{999999999}, "2024-05-06T07:08:09.999999999+00:00"},
      {sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500},
       "1999-12-31T23:59:59.500+00:00"},
      {sys_days{year{1969} / 7 / 20} + hours{20} + minutes{17} + seconds{40} + microseconds{250},
       "1969-07-20T20:17:40.000250+00:00"},
  };
  // The 1969 case checks that times before the epoch keep the same layout.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.time), c.text);
}

}  // namespace
}  // namespace mirl::db
