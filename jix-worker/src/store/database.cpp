/*
 * Wraps SQLite connections and statements so that failures come back as DbError values, and builds
 * on them the opening, checking, migrating, copying and comparing of database files. Database and
 * Statement each own one SQLite handle and pass it on when moved. Small queries go through
 * prepare_with, which binds the parameters, and then either run or a loop over step with the read
 * functions, which check a column's type. A file opened for use goes through open_database_file,
 * the connection settings, a check and the migration, in that order. The error kinds matter beyond
 * their text: is_not_ready decides whether opening is tried again, and is_damaged whether a file
 * is judged bad.
 */
#include "jix-worker/src/store/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>

#include "jix-worker/src/store/log.hpp"
#include "jix-worker/src/store/schema.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "platform/drives.hpp"

namespace jix {
namespace {

// This is an SQL expression, spliced into statements; bound as a parameter it would be stored as
// literal text.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
// is_damaged looks for this wording in an error's text, so damaged() must go on building its
// message from this constant.
constexpr std::string_view kDamaged = "the database is damaged";

DbError misuse() { return DbError::sqlite(SQLITE_MISUSE, "the database isn't open"); }

// The first row's text of a single-row query.
DbResult<std::string> query_text(const Database& db, std::string_view sql) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError::no_row());
  return st->column_text(0);
}

DbResult<std::int64_t> query_int(const Database& db, std::string_view sql) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError::no_row());
  return st->column_int(0);
}

DbError damaged(std::string_view detail) { return DbError::text(std::string(kDamaged) + ": " + std::string(detail)); }

// The line SQLite's check puts before the first problem it finds in a schema, such as
// "*** in database main ***".
bool is_report_heading(std::string_view line) {
  return line.starts_with("*** in database ") && line.ends_with(" ***");
}

// A check ("PRAGMA quick_check" or "PRAGMA integrity_check") gives "ok", or the damaged text
// error with the first line of its report. A row of the report may hold several lines, the first
// of them only the heading, so the first line after the headings is the one taken. On a damaged
// file reading on past the first row may fail; the rows read by then stand.
DbResult<void> run_check(const Database& db, std::string_view pragma) {
  auto st = Statement::prepare(db, pragma);
  if (!st) return std::unexpected(st.error());
  std::optional<std::string> first;  // the report's first line, should nothing follow a heading
  for (;;) {
    auto row = st->step();
    // A read error is the outcome only while no line of the report has been seen; after that, the
    // next line ends the loop and the report so far decides.
    if (!row && !first) return std::unexpected(row.error());
    if (!row || !*row) break;
    const std::string text = st->column_text(0);
    // "ok" means a sound file only as the first row.
    if (!first && text == "ok") return {};
    for (auto part : std::views::split(std::string_view(text), '\n')) {
      const std::string_view line(part.begin(), part.end());
      // The first line is kept even if it's a heading, so a report with nothing but headings still
      // comes out as damage. For a row "*** in database main ***" followed by "Page 3 is never
      // used", the heading is kept and the second line becomes the error.
      if (!first) first.emplace(line);
      if (!line.empty() && !is_report_heading(line)) return std::unexpected(damaged(line));
    }
  }
  if (!first) return std::unexpected(DbError::no_row());
  return std::unexpected(damaged(*first));
}

}  // namespace

DbError DbError::sqlite(int code, std::string message) {
  DbError e;
  e.kind = Kind::sqlite;
  e.code = code;
  e.message = std::move(message);
  return e;
}

DbError DbError::no_row() {
  DbError e;
  e.kind = Kind::no_row;
  return e;
}

DbError DbError::text(std::string message) {
  DbError e;
  e.kind = Kind::text;
  e.message = std::move(message);
  return e;
}

// Only SQLite errors carry a code in their text. An empty message falls back on SQLite's own
// wording, so code 14 reads "unable to open database file (code 14)".
std::string DbError::display() const {
  switch (kind) {
    case Kind::no_row:
      return "no row";
    case Kind::text:
      return message;
    case Kind::sqlite:
      break;
  }
  std::string m = message.empty() ? std::string(sqlite3_errstr(code)) : message;
  return m + " (code " + std::to_string(code) + ")";
}

// --- Database -------------------------------------------------------------------------------

Database::Database(Database&& other) noexcept
    : path_(std::move(other.path_)), db_(std::exchange(other.db_, nullptr)) {}

// The handle held so far is closed before the other one is taken over. The source is left with
// null, so exactly one object closes each handle.
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (db_ != nullptr) {
    // Unlike sqlite3_close, the v2 form accepts a connection that still has unfinalized statements
    // and frees it once the last of them is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Call this right after the failing call, since the connection remembers only its latest error.
// The low byte of an extended code is its primary code: 266 & 0xff is 10, so 266 refines a plain
// 10. If the low bytes differ, the remembered error belongs to something else and the given code
// stands.
DbError Database::last_error(int code) const {
  if (db_ == nullptr) return DbError::sqlite(code, {});
  int ext = sqlite3_extended_errcode(db_);
  if ((ext & 0xff) != (code & 0xff)) ext = code;
  return DbError::sqlite(ext, sqlite3_errmsg(db_));
}

// Runs a batch of statements separated by semicolons and stops at the first failure, leaving a
// transaction the batch began still open. Result rows are dropped.
DbResult<void> Database::execute(std::string_view sql) const {
  if (db_ == nullptr) return std::unexpected(misuse());
  // sqlite3_exec needs text that ends in a zero byte, which a view doesn't promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied into the string before the buffer SQLite allocated is freed.
    std::string message = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    int ext = sqlite3_extended_errcode(db_);
    if ((ext & 0xff) != (rc & 0xff)) ext = rc;
    return std::unexpected(DbError::sqlite(ext, std::move(message)));
  }
  return {};
}

// --- Statement ------------------------------------------------------------------------------

DbResult<Statement> Statement::prepare(const Database& db, std::string_view sql) {
  if (!db.is_open()) return std::unexpected(misuse());
  sqlite3_stmt* stmt = nullptr;
  // The length is passed along, so the view needs no closing zero. Only the first statement of the
  // text is compiled; a batch belongs in Database::execute.
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db.last_error(rc));
  }
  // SQLite reports success with no statement for blank text or a lone comment. Refusing it here
  // keeps a null handle out of the later calls.
  if (stmt == nullptr) return std::unexpected(DbError::sqlite(SQLITE_MISUSE, "empty statement"));
  return Statement(db.handle(), stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// Finalizing null does nothing, so a moved-from statement can be destroyed like another.
Statement::~Statement() { sqlite3_finalize(stmt_); }

// Parameters count from 1, while columns count from 0. SQLITE_TRANSIENT makes SQLite take its own
// copy, so the caller's buffer may go right after the call.
DbResult<void> Statement::bind_text(int index, std::string_view text) {
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, sqlite3_errmsg(db_)));
  return {};
}

DbResult<void> Statement::bind_int(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, sqlite3_errmsg(db_)));
  return {};
}

// True means a row is ready to read and false that the statement has finished. An error is
// neither, so callers test the result before the value.
DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  int ext = sqlite3_extended_errcode(db_);
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return std::unexpected(DbError::sqlite(ext, sqlite3_errmsg(db_)));
}

// Reads leniently: NULL comes back as empty text and a number as its digits. Use read_text where
// the stored type matters.
std::string Statement::column_text(int index) const {
  const auto* p = sqlite3_column_text(stmt_, index);
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size.
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// SQLite converts here: NULL gives 0, and so does text that doesn't start with a number.
std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

DbResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  // An empty blob keeps its type: a null pointer would bind NULL.
  static const char empty = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, sqlite3_errmsg(db_)));
  return {};
}

DbResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, sqlite3_errmsg(db_)));
  return {};
}

DbResult<void> Statement::bind_optional_int(int index, std::optional<std::int64_t> value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

// After this a parameter that isn't bound again is NULL, so one round's value can't slip into the
// next. The result of sqlite3_reset only repeats the error of the last step, which step has
// already given.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Steps once, which completes an INSERT, UPDATE or DELETE that returns no rows. SQLite's count is
// that of the latest such statement on the connection, so after other kinds of statement it tells
// nothing about them.
DbResult<std::int64_t> Statement::run() {
  auto row = step();
  if (!row) return std::unexpected(row.error());
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "bytes";
    default: return "NULL";
  }
}


// The column's type when it is `wanted` (or NULL where `null_ok`), else the mismatch error.
DbResult<int> column_of_type(sqlite3_stmt* stmt, int index, int wanted, bool null_ok) {
  // The type has to be asked before a column is fetched as text, since SQLite leaves it undefined
  // after a conversion. A NULL where text is wanted in column 1 gives "column 1 holds NULL, not
  // text".
  const int type = sqlite3_column_type(stmt, index);
  if (type == wanted || (null_ok && type == SQLITE_NULL)) return type;
  return std::unexpected(DbError::sqlite(SQLITE_MISMATCH, "column " + std::to_string(index) + " holds " +
                                                              type_name(type) + ", not " + type_name(wanted)));
}

// The bytes of a text column, in the statement's row.
std::string_view column_view(sqlite3_stmt* stmt, int index) {
  const auto* p = sqlite3_column_text(stmt, index);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, index))};
}
}  // namespace

DbResult<std::int64_t> Statement::read_integer(int index) const {
  auto t = column_of_type(stmt_, index, SQLITE_INTEGER, false);
  if (!t) return std::unexpected(t.error());
  return sqlite3_column_int64(stmt_, index);
}

DbResult<std::optional<std::int64_t>> Statement::read_optional_integer(int index) const {
  auto t = column_of_type(stmt_, index, SQLITE_INTEGER, true);
  if (!t) return std::unexpected(t.error());
  if (*t == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// Copies the view, so the text outlives the row.
DbResult<std::string> Statement::read_text(int index) const {
  auto v = read_text_view(index);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

DbResult<std::optional<std::string>> Statement::read_optional_text(int index) const {
  auto v = read_optional_text_view(index);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**v));
}

// The view points into SQLite's memory and holds only until the statement is stepped, reset or
// finalized; copy it to keep it longer.
DbResult<std::string_view> Statement::read_text_view(int index) const {
  auto t = column_of_type(stmt_, index, SQLITE_TEXT, false);
  if (!t) return std::unexpected(t.error());
  return column_view(stmt_, index);
}

DbResult<std::optional<std::string_view>> Statement::read_optional_text_view(int index) const {
  auto t = column_of_type(stmt_, index, SQLITE_TEXT, true);
  if (!t) return std::unexpected(t.error());
  // An empty optional stands for NULL, while stored empty text comes back as a present, empty
  // view.
  if (*t == SQLITE_NULL) return std::optional<std::string_view>();
  return std::optional<std::string_view>(column_view(stmt_, index));
}

DbResult<std::string> Statement::read_bytes(int index) const {
  auto t = column_of_type(stmt_, index, SQLITE_BLOB, false);
  if (!t) return std::unexpected(t.error());
  const void* p = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  // SQLite gives a null pointer for a blob of no bytes. The type check has already ruled out NULL,
  // so this is a real, empty value.
  if (p == nullptr) return std::string();
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// Any integer but 0 counts as true; NULL and other types are errors, not false.
DbResult<bool> Statement::read_boolean(int index) const {
  auto v = read_integer(index);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

DbResult<void> SqlParam::bind(Statement& st, int index) const {
  switch (kind_) {
    case Kind::integer: return st.bind_int(index, integer_);
    case Kind::text: return st.bind_text(index, text_);
    case Kind::null: break;
  }
  return st.bind_null(index);
}

// Parameters take their numbers from their place in the list: {7, "a"} binds 7 to ?1 and "a" to
// ?2. A list that is too short leaves the remaining parameters NULL, and one that is too long
// fails with SQLite's range error. Text is copied while binding, so the statement may outlive the
// list.
DbResult<Statement> prepare_with(const Database& db, std::string_view sql, std::initializer_list<SqlParam> params) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  int index = 1;
  for (const SqlParam& p : params) {
    if (auto r = p.bind(*st, index++); !r) return std::unexpected(r.error());
  }
  return st;
}

DbResult<std::int64_t> execute_with(const Database& db, std::string_view sql, std::initializer_list<SqlParam> params) {
  auto st = prepare_with(db, sql, params);
  if (!st) return std::unexpected(st.error());
  return st->run();
}

// Reads the first column of all rows into memory and finalizes the statement on return, so the
// caller can change the same table while going through the result. One NULL or non-text value
// fails the whole read.
DbResult<std::vector<std::string>> read_texts(const Database& db, std::string_view sql,
                                              std::initializer_list<SqlParam> params) {
  auto st = prepare_with(db, sql, params);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> texts;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return texts;
    auto text = st->read_text(0);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
}

DbResult<std::vector<std::int64_t>> read_integers(const Database& db, std::string_view sql,
                                                 std::initializer_list<SqlParam> params) {
  auto st = prepare_with(db, sql, params);
  if (!st) return std::unexpected(st.error());
  std::vector<std::int64_t> values;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return values;
    auto value = st->read_integer(0);
    if (!value) return std::unexpected(value.error());
    values.push_back(*value);
  }
}

// Takes the first row and ignores further ones. A max() over an empty table does give a row,
// holding NULL, so it ends in the type error and not in no_row.
DbResult<std::int64_t> single_integer(const Database& db, std::string_view sql,
                                      std::initializer_list<SqlParam> params) {
  auto st = prepare_with(db, sql, params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError::no_row());
  return st->read_integer(0);
}

// SQLite keeps this per connection, and an insert that adds nothing leaves the earlier id in
// place. Read it directly after the insert it belongs to.
std::int64_t last_insert_id(const Database& db) {
  return db.is_open() ? sqlite3_last_insert_rowid(db.handle()) : 0;
}

bool path_names_open_file(const Database& db) {
  if (!db.is_open()) return false;
  // Starts as moved, and a failed query also answers false, so true is given only when SQLite
  // confirms that the path still names the file it has open.
  int moved = 1;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved == 0;
}

// Holds the whole database in memory, briefly twice: once in SQLite's buffer, which is freed here,
// and once in the string.
std::optional<std::string> database_image(const Database& db) {
  if (!db.is_open()) return std::nullopt;
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db.handle(), "main", &size, 0);
  if (bytes == nullptr) return std::nullopt;
  std::string image(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  sqlite3_free(bytes);
  return image;
}

bool same_pages(std::string_view a, std::string_view b) {
  // The header fields that a commit or a copy moves without changing what the database holds: the
  // change counter (24), the schema cookie (40) and the version they were written with (92).
  constexpr std::size_t kHeader = 100;
  // Anything shorter than the header is refused, so even two identical short images compare as
  // different.
  if (a.size() != b.size() || a.size() < kHeader) return false;
  auto equal = [&](std::size_t from, std::size_t to) { return a.substr(from, to - from) == b.substr(from, to - from); };
  // The ranges leave out bytes 24 to 27, 40 to 43 and 92 to 99; the rest of the header and all
  // that follows it must match exactly.
  return equal(0, 24) && equal(28, 40) && equal(44, 92) && equal(kHeader, a.size());
}

// Compares the file with the image piece by piece, without loading it whole. A path with no drive,
// a failed open or a failed read all give false, so false doesn't prove that the contents differ.
bool file_holds_pages(std::string_view path, std::string_view image) {
  auto native = qv::platform::native_path(path);
  if (!native) return false;
  const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The sizes are compared first; without that, a longer file that starts with the image would
  // pass.
  bool same = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == image.size();
  // Reads go in pieces of up to 65536 bytes: an image of 81920 bytes takes one of 65536 and one of
  // 16384, if no read comes back short.
  std::string chunk(std::size_t{1} << 16, '\0');
  for (std::size_t at = 0; same && at < image.size();) {
    const std::size_t want = std::min(chunk.size(), image.size() - at);
    const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
    if (got <= 0) {
      // An interrupted read is repeated at the same offset. A read of 0 bytes means the file ended
      // early, so it doesn't match.
      if (got < 0 && errno == EINTR) continue;
      same = false;
      break;
    }
    const auto n = static_cast<std::size_t>(got);
    const std::string_view read(chunk.data(), n);
    const std::string_view expected = image.substr(at, n);
    // Only the piece at the start holds the header, so only there may the moving fields differ. A
    // first read under 100 bytes can't go through same_pages and has to match byte for byte.
    same = at == 0 && n >= 100 ? same_pages(read, expected) : read == expected;
    at += n;
  }
  ::close(fd);
  return same;
}

// SQLite turns autocommit off between BEGIN and the end of the transaction; a closed database
// counts as not in one.
bool in_transaction(const Database& db) {
  return db.is_open() && sqlite3_get_autocommit(db.handle()) == 0;
}

// --- Opening --------------------------------------------------------------------------------

DbResult<Database> open_database_file(std::string_view path, int flags) {
  std::string native;
  // SQLite's name for a database in memory is no path, so it skips the lookup of a drive.
  if (path == ":memory:") {
    native = std::string(path);
  } else {
    auto n = qv::platform::native_path(path);
    if (!n) {
      return std::unexpected(DbError::sqlite(
          SQLITE_CANTOPEN, "unable to open database file: no drive holds " + std::string(path)));
    }
    native = std::move(*n);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = DbError::sqlite(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open may still hand back a handle. Its message and extended code have to be read
    // before it's closed, and it must be closed or it leaks.
    if (db != nullptr) {
      int ext = sqlite3_extended_errcode(db);
      if ((ext & 0xff) == (rc & 0xff)) e.code = ext;
    }
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on SQLite's calls return extended codes directly, which is why comparisons with
  // primary codes mask the low byte.
  sqlite3_extended_result_codes(db, 1);
  return Database(path == ":memory:" ? std::string() : std::string(path), db);
}

// Foreign keys, the sync level and the busy timeout belong to the connection, not the file, so a
// newly opened connection needs them set again. Call this outside a transaction: there SQLite
// ignores the foreign key setting and refuses to change the sync level.
DbResult<void> apply_connection_settings(const Database& db) {
  if (!db.is_open()) return std::unexpected(misuse());
  // Set first, so that the statements below already wait up to 5000 ms for a lock instead of
  // failing at once.
  int rc = sqlite3_busy_timeout(db.handle(), 5000);
  if (rc != SQLITE_OK) return std::unexpected(db.last_error(rc));
  for (std::string_view sql : {"PRAGMA journal_mode = DELETE", "PRAGMA synchronous = FULL",
                               "PRAGMA foreign_keys = ON"}) {
    if (auto r = db.execute(sql); !r) return r;
  }
  return {};
}

DbResult<Database> open_drive_database(std::string_view path) {
  // Without the create flag a missing file is an error, not a new, empty database. No check or
  // migration runs on this path.
  auto db = open_database_file(path, SQLITE_OPEN_READWRITE);
  if (!db) return db;
  if (auto r = apply_connection_settings(*db); !r) return std::unexpected(r.error());
  return db;
}

// Each call gives a separate, empty database without a schema. NOMUTEX drops SQLite's own locking,
// so two threads mustn't use the connection at the same time.
DbResult<Database> open_memory_database() {
  auto db = open_database_file(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  if (auto r = db->execute("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  return db;
}

// Replaces the whole content of the destination, page by page, through SQLite's backup interface.
DbResult<void> copy_database(const Database& destination, const Database& source) {
  if (!destination.is_open() || !source.is_open()) return std::unexpected(misuse());
  sqlite3_backup* b = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (b == nullptr) return std::unexpected(destination.last_error(sqlite3_errcode(destination.handle())));
  int rc = SQLITE_OK;
  do {
    // A step returns OK while pages remain and DONE after the last. A source of 10000 pages takes
    // three: 4096, 8192, then the rest. A busy or locked database also ends the loop and is
    // reported, not retried.
    rc = sqlite3_backup_step(b, 4096);
  } while (rc == SQLITE_OK);
  // Finish runs whatever the steps gave, as it frees the backup and leaves the error on the
  // destination connection, where last_error reads it.
  int done = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return std::unexpected(destination.last_error(rc));
  if (done != SQLITE_OK) return std::unexpected(destination.last_error(done));
  return {};
}

// --- Schema and checks ----------------------------------------------------------------------

DbResult<int> schema_version(const Database& db) {
  // SQLite reports 0 for a database that has not had its version set, so migrate begins a new file
  // with script 1.
  auto v = query_int(db, "PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  return static_cast<int>(*v);
}

DbResult<void> migrate(const Database& db) {
  auto version = schema_version(db);
  if (!version) return std::unexpected(version.error());
  // A newer file is refused before anything is written, since this program doesn't know its
  // layout.
  if (*version > kSchemaVersion) {
    return std::unexpected(DbError::text("the database is at schema " + std::to_string(*version) +
        ", newer than this program (" + std::to_string(kSchemaVersion) + "); update Ondrel"));
  }
  // Each version gets its own transaction, and the version number is part of it. From 3 to 5 it
  // runs script 4, then 5; if 5 fails, the file stays a complete version 4 and a later call goes
  // on from there. The batch begins its own transaction, so the caller mustn't have one open.
  for (int n = *version + 1; n <= kSchemaVersion; ++n) {
    std::string batch = "BEGIN IMMEDIATE; " + std::string(schema_script(n)) +
                        "; PRAGMA user_version = " + std::to_string(n) + "; COMMIT;";
    // A failing statement stops the batch before its COMMIT, so the transaction has to be rolled
    // back by hand. SQLite may have rolled it back already, so the result of that is ignored.
    if (auto r = db.execute(batch); !r) {
      (void)db.execute("ROLLBACK");
      return r;
    }
    log_line("schema brought to version " + std::to_string(n));
  }
  return {};
}

// More than a check: it also sets up the connection and may change the schema. The migration comes
// last so that its scripts don't run on a file that failed the check.
DbResult<void> quick_check(const Database& db) {
  if (auto r = apply_connection_settings(db); !r) return r;
  if (auto r = run_check(db, "PRAGMA quick_check"); !r) return r;
  return migrate(db);
}

DbResult<Database> create_database(std::string_view path, std::string_view id) {
  if (auto native = qv::platform::native_path(path)) {
    auto parent = std::filesystem::path(*native).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);  // the open below reports a failure
    }
  }
  auto db = open_database_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return db;
  // On a new file this runs the schema scripts; the rows written to meta below need them to have
  // run.
  if (auto r = quick_check(*db); !r) return std::unexpected(r.error());
  if (auto r = meta_set(*db, "db_id", id); !r) return std::unexpected(r.error());
  if (auto r = db->execute("INSERT INTO meta VALUES ('created', " + std::string(kNow) + ")"); !r) {
    return std::unexpected(r.error());
  }
  return db;
}

DbResult<Database> open_ready_drive_file(std::string_view path, std::chrono::milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Declared outside the inner block so the reason survives it, while the connection is closed
    // before the wait and the next try.
    DbError failure;
    {
      auto db = open_database_file(path, SQLITE_OPEN_READWRITE);
      if (db) {
        auto checked = quick_check(*db);
        if (checked) return db;
        failure = checked.error();
      } else {
        failure = db.error();
      }
    }  // whatever was opened is closed here
    // Another try needs all of these: a not-ready error, a path that still exists and time left.
    // Damage reported by the check is a text error, so it ends the loop at once.
    bool retry = failure.kind == DbError::Kind::sqlite && is_not_ready(failure) &&
                 qv::platform::path_exists(path) &&
                 std::chrono::steady_clock::now() - start < wait;
    if (!retry) return std::unexpected(std::move(failure));
    log_line("the database isn't ready yet (" + failure.display() + "); trying again");
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
  }
}

// The copy is read back by the check at the end, so only a success from here says that the file
// holds a usable database.
DbResult<void> write_database_copy(std::string_view path, const Database& source) {
  if (auto native = qv::platform::native_path(path)) {
    std::error_code ec;
    std::filesystem::remove(*native, ec);  // no file there, or one in use: the open decides
  }
  auto db = open_database_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return std::unexpected(db.error());
  // Applied before the copy, so that its pages are written with the full sync level.
  if (auto r = apply_connection_settings(*db); !r) return r;
  if (auto r = copy_database(*db, source); !r) return r;
  return run_check(*db, "PRAGMA quick_check");
}

// Slower than the quick check, as it also compares the indexes with their tables.
DbResult<void> check_whole(const Database& db) { return run_check(db, "PRAGMA integrity_check"); }

// Opens the file read-only, so judging it neither creates, migrates nor repairs anything.
FileVerdict check_database_file(std::string_view path) {
  auto judge = [](const DbError& e) {
    // Damage is tested first. The codes listed below are about reaching the file and say nothing
    // of its content, which is why they get a verdict of their own.
    if (is_damaged(e)) return FileVerdict::bad;
    if (e.kind == DbError::Kind::sqlite) {
      switch (e.primary()) {
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
          return FileVerdict::unreadable;
        default:
          break;
      }
    }
    return FileVerdict::bad;
  };
  auto db = open_database_file(path, SQLITE_OPEN_READONLY);
  if (!db) return judge(db.error());
  auto text = query_text(*db, "PRAGMA quick_check");
  if (!text) return judge(text.error());
  auto count = query_int(*db, "SELECT count(*) FROM meta WHERE key = 'db_id'");
  if (!count) return judge(count.error());
  // A sound SQLite file isn't enough: it must also hold exactly one db_id row. If the meta table
  // is missing, the count fails and judge gives bad.
  return (*text == "ok" && *count == 1) ? FileVerdict::good : FileVerdict::bad;
}

bool is_damaged(const DbError& error) {
  if (error.kind == DbError::Kind::sqlite &&
      (error.primary() == SQLITE_CORRUPT || error.primary() == SQLITE_NOTADB)) {
    return true;
  }
  // Errors from run_check are plain text without a SQLite code, so they can only be told by their
  // wording.
  return error.display().find(kDamaged) != std::string::npos;
}

bool is_not_ready(const DbError& error) {
  if (error.kind != DbError::Kind::sqlite) return false;
  switch (error.primary()) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    // is_damaged counts this code too, so the two answers overlap: while opening it's worth
    // another try, but in a verdict on a file it's damage.
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// --- Looking into a file --------------------------------------------------------------------

std::optional<std::string> read_meta_from_file(std::string_view path, std::string_view key) {
  auto db = open_database_file(path, SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  auto value = meta_get(*db, key);
  // A missing file, a failed read and a missing key all come out as nullopt; the caller can't tell
  // them apart.
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> read_db_id(std::string_view path) {
  return read_meta_from_file(path, "db_id");
}

// Reads the header through SQLite's own file handle, past the page cache. The caller should hold a
// read transaction, as read_drive_mark does, so that no writer changes the bytes meanwhile.
DbResult<std::uint32_t> file_change_counter(const Database& db) {
  if (!db.is_open()) return std::unexpected(misuse());
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr) {
    return std::unexpected(DbError::sqlite(SQLITE_IOERR_READ, "the file's header can't be read"));
  }
  unsigned char bytes[4] = {};
  // The counter is four bytes at offset 24, the highest first: 00 00 01 02 gives 1 × 256 + 2 =
  // 258.
  rc = file->pMethods->xRead(file, bytes, sizeof bytes, 24);
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, "the file's header can't be read"));
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

DbResult<DriveMark> read_drive_mark(const Database& db) {
  // One transaction around the three reads makes the mark, the id and the counter belong to the
  // same committed state.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto mark = meta_get(db, kDriveMarkKey);  // the read that takes the lock the header needs
  if (!mark) return std::unexpected(mark.error());
  auto id = meta_get(db, "db_id");
  if (!id) return std::unexpected(id.error());
  auto counter = file_change_counter(db);
  if (!counter) return std::unexpected(counter.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  // A key that isn't in meta becomes empty text, so it looks the same as one stored empty.
  return DriveMark{mark->value_or(""), *counter, id->value_or("")};
}

std::optional<DriveMark> read_drive_mark_from_file(std::string_view path) {
  auto db = open_database_file(path, SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  auto mark = read_drive_mark(*db);
  if (!mark) return std::nullopt;
  return *mark;
}

// --- Meta and audit -------------------------------------------------------------------------

DbResult<std::optional<std::string>> meta_get(const Database& db, std::string_view key) {
  auto st = Statement::prepare(db, "SELECT value FROM meta WHERE key = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, key); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // A missing key is a success holding an empty optional; only a failed query is an error.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

// Adds the key or replaces its value in one statement, so no lookup is needed first. It returns no
// rows, so a single step completes it.
DbResult<void> meta_set(const Database& db, std::string_view key, std::string_view value) {
  auto st = Statement::prepare(db,
                               "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) "
                               "DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, key); !r) return r;
  if (auto r = st->bind_text(2, value); !r) return r;
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return {};
}

// Joins the caller's transaction if one is open, so the audit row is rolled back together with the
// change it describes; otherwise it commits by itself.
DbResult<void> insert_audit(const Database& db, std::string_view action, std::string_view detail) {
  auto st = Statement::prepare(
      db, "INSERT INTO audit (at, action, detail) VALUES (" + std::string(kNow) + ", ?1, ?2)");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, action); !r) return r;
  if (auto r = st->bind_text(2, detail); !r) return r;
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return {};
}

DbResult<std::vector<AuditRow>> list_audit(const Database& db, std::int64_t limit) {
  // Sorting by id and not by time keeps rows of the same second in a fixed order, newest first.
  // SQLite takes a negative limit as no limit.
  auto st = Statement::prepare(db, "SELECT at, action, detail FROM audit ORDER BY id DESC LIMIT ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_int(1, limit); !r) return std::unexpected(r.error());
  std::vector<AuditRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
  }
  return rows;
}

}  // namespace jix
