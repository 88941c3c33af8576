// The worker database: one SQLite file, the connection kinds and their settings, bringing the
// schema up to date, the integrity checks, and the `meta` and `audit` tables.
//
// Paths are the worker's own (lettered, "E:\JIX\jix.db"); they are turned into folders of this
// machine only when a file is opened, made or removed (qv::platform::native_path).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace jix {

// A database error: an SQLite failure, "no row" from a single-row query, or one of this
// layer's own texts (a damaged file, a schema newer than the program).
struct DbError {
  enum class Kind { sqlite, no_row, text };
  Kind kind = Kind::sqlite;
  int code = 0;         // SQLite's extended result code (sqlite kind only)
  std::string message;  // SQLite's message, or the text of a text error

  static DbError sqlite(int code, std::string message);
  static DbError no_row();
  static DbError text(std::string message);

  // SQLite's primary result code (0 for the other kinds).
  [[nodiscard]] int primary() const { return kind == Kind::sqlite ? (code & 0xff) : 0; }
  // The error as it is shown in logs and answers.
  [[nodiscard]] std::string display() const;
};

template <class T>
using DbResult = std::expected<T, DbError>;

inline constexpr int kSchemaVersion = 16;

// One open connection and the path of its file (empty for the in-memory copy). Closed when it
// ends. Used from one thread at a time (the App's lock guards every use).
class Database {
 public:
  Database() = default;
  Database(std::string path, sqlite3* connection) : path_(std::move(path)), db_(connection) {}
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] sqlite3* handle() const { return db_; }
  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs every statement of `sql` in order; the first failure ends the batch.
  DbResult<void> execute(std::string_view sql) const;
  // The last error of this connection as a database error with `code`.
  [[nodiscard]] DbError last_error(int code) const;

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalized when it ends.
class Statement {
 public:
  static DbResult<Statement> prepare(const Database& db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  DbResult<void> bind_text(int index, std::string_view text);
  DbResult<void> bind_int(int index, std::int64_t value);
  DbResult<void> bind_blob(int index, std::string_view bytes);
  DbResult<void> bind_null(int index);
  // An integer, or NULL for none.
  DbResult<void> bind_optional_int(int index, std::optional<std::int64_t> value);
  // True while a row is there, false when done.
  DbResult<bool> step();
  // Makes the statement ready to run again with new bindings (an error of the last step was
  // already given by step).
  void reset();
  // Steps a statement that gives no row; its count of changed rows.
  DbResult<std::int64_t> run();
  // Reads that convert whatever the column holds (NULL gives "" or 0).
  [[nodiscard]] std::string column_text(int index) const;
  [[nodiscard]] std::int64_t column_int(int index) const;
  [[nodiscard]] bool column_is_null(int index) const;

  // Typed reads: a column holding another type than the one asked for is a database error
  // ("datatype mismatch"); the optional forms also take NULL.
  [[nodiscard]] DbResult<std::int64_t> read_integer(int index) const;
  [[nodiscard]] DbResult<std::optional<std::int64_t>> read_optional_integer(int index) const;
  [[nodiscard]] DbResult<std::string> read_text(int index) const;
  [[nodiscard]] DbResult<std::optional<std::string>> read_optional_text(int index) const;
  // The same two reads without a copy: the text lives in the statement's row and stays valid
  // until the next step or reset.
  [[nodiscard]] DbResult<std::string_view> read_text_view(int index) const;
  [[nodiscard]] DbResult<std::optional<std::string_view>> read_optional_text_view(int index) const;
  [[nodiscard]] DbResult<std::string> read_bytes(int index) const;
  // An integer column; any value other than 0 is true.
  [[nodiscard]] DbResult<bool> read_boolean(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A value for a numbered parameter: an integer, a text, or NULL (also for an absent optional).
class SqlParam {
 public:
  enum class Kind { null, integer, text };
  SqlParam(std::nullptr_t) {}  // NOLINT: implicit on purpose, so calls read as value lists
  SqlParam(std::int64_t v) : kind_(Kind::integer), integer_(v) {}  // NOLINT
  SqlParam(std::optional<std::int64_t> v)  // NOLINT
      : kind_(v ? Kind::integer : Kind::null), integer_(v.value_or(0)) {}
  SqlParam(std::string_view v) : kind_(Kind::text), text_(v) {}  // NOLINT
  SqlParam(const std::string& v) : kind_(Kind::text), text_(v) {}  // NOLINT
  SqlParam(const char* v) : kind_(Kind::text), text_(v) {}  // NOLINT
  DbResult<void> bind(Statement& st, int index) const;

 private:
  Kind kind_ = Kind::null;
  std::int64_t integer_ = 0;
  std::string_view text_;
};

// `sql` prepared with `params` bound to ?1, ?2, … in order.
DbResult<Statement> prepare_with(const Database& db, std::string_view sql, std::initializer_list<SqlParam> params);
// Runs a statement that gives no row, with its parameters; its count of changed rows.
DbResult<std::int64_t> execute_with(const Database& db, std::string_view sql, std::initializer_list<SqlParam> params);

// The first column of every row of `sql` as text (a column of another type is an error).
DbResult<std::vector<std::string>> read_texts(const Database& db, std::string_view sql,
                                              std::initializer_list<SqlParam> params);
// The first column of every row of `sql` as an integer (a column of another type is an error).
DbResult<std::vector<std::int64_t>> read_integers(const Database& db, std::string_view sql,
                                                 std::initializer_list<SqlParam> params);
// The first column of a one-row query as an integer; no row is DbError::no_row.
DbResult<std::int64_t> single_integer(const Database& db, std::string_view sql, std::initializer_list<SqlParam> params);

// Whether the connection's path still names the file it opened: false once another file was
// renamed over it, or the path names nothing now (asked of SQLite, which knows the file's inode).
bool path_names_open_file(const Database& db);

// The database's pages as the connection sees them now, inside its open transaction too; none
// when they can't be read.
std::optional<std::string> database_image(const Database& db);
// Whether two images hold the same database page for page (the counters in the header that every
// commit and copy moves aside).
bool same_pages(std::string_view a, std::string_view b);
// Whether the file under the path holds the image's pages, read in pieces (same_pages' rule).
bool file_holds_pages(std::string_view path, std::string_view image);

// The connection's last inserted rowid, and whether it is inside a transaction.
std::int64_t last_insert_id(const Database& db);
bool in_transaction(const Database& db);

// Opening and settings.
DbResult<Database> open_database_file(std::string_view path, int flags);
DbResult<void> apply_connection_settings(const Database& db);
DbResult<Database> open_drive_database(std::string_view path);
DbResult<Database> open_memory_database();
DbResult<void> copy_database(const Database& destination, const Database& source);

// Schema and checks.
DbResult<int> schema_version(const Database& db);
DbResult<void> migrate(const Database& db);
DbResult<void> quick_check(const Database& db);
DbResult<Database> create_database(std::string_view path, std::string_view id);
DbResult<Database> open_ready_drive_file(std::string_view path, std::chrono::milliseconds wait);
DbResult<void> write_database_copy(std::string_view path, const Database& source);
// The whole check of a database (every page, every index against its table): the damaged error
// with the first problem found. SQLite's backup copies pages without looking at them, so a copy
// is checked with this before it is trusted or written anywhere.
DbResult<void> check_whole(const Database& db);

enum class FileVerdict { good, bad, unreadable };
FileVerdict check_database_file(std::string_view path);
bool is_damaged(const DbError& error);
// The not-ready group: the file is there but its drive isn't ready for it.
bool is_not_ready(const DbError& error);

// Looking into a file without keeping it open; any failure gives none.
std::optional<std::string> read_db_id(std::string_view path);
std::optional<std::string> read_meta_from_file(std::string_view path, std::string_view key);

// What tells this worker's own states of a drive file from anyone else's: the meta row that every
// write of the worker sets to a fresh random value, the file's change counter (SQLite's count of
// committed transactions in the file's header) and the database's id.
struct DriveMark {
  std::string mark;  // meta "drive_mark"; empty when the file has none
  std::uint32_t counter = 0;
  std::string db_id;
  bool operator==(const DriveMark&) const = default;
};
inline constexpr std::string_view kDriveMarkKey = "drive_mark";

// The change counter of the connection's file, read through the connection's own file handle;
// the caller holds a lock on the file (inside a transaction that has read it).
DbResult<std::uint32_t> file_change_counter(const Database& db);
// The mark of the connection's file, read in one read transaction (a savepoint inside one that
// is open already).
DbResult<DriveMark> read_drive_mark(const Database& db);
// The same for a file opened read-only for the purpose; any failure gives none.
std::optional<DriveMark> read_drive_mark_from_file(std::string_view path);

// Meta and audit.
DbResult<std::optional<std::string>> meta_get(const Database& db, std::string_view key);
DbResult<void> meta_set(const Database& db, std::string_view key, std::string_view value);
DbResult<void> insert_audit(const Database& db, std::string_view action, std::string_view detail);

struct AuditRow {
  std::string at;
  std::string action;
  std::string detail;
};
DbResult<std::vector<AuditRow>> list_audit(const Database& db, std::int64_t limit);

}  // namespace jix
