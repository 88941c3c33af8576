#include "qvserver/src/store/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string_view>

#include "qvserver/src/lib/test_setting.hpp"

namespace qv::store_detail {

namespace {

// How long a statement waits for another connection's lock: 5 s, or for tests the environment
// variable QV_TEST_STORE_BUSY_MS (at most 5 s), read once.
int busy_timeout_ms() {
  static const int ms = static_cast<int>(
      std::min(test_milliseconds("QV_TEST_STORE_BUSY_MS", std::chrono::seconds(5)), std::chrono::milliseconds(5000)).count());
  return ms;
}

// SQLite makes a missing database file with the process's default file mode; the store holds
// password hashes, so a missing file is made owner-only first (its journal takes the same mode).
void precreate_owner_only(const std::string& path) {
  if (path.starts_with("file:")) return;  // a URI name; SQLite resolves it itself
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// SQLite's memory statistics put one process-wide mutex around every allocation it makes, and
// each connection allocates a great deal reading the schema; the server opens a connection per
// call on many threads at once and never reads the statistics. Set before SQLite's first use;
// once SQLite is initialized the call is refused and changes nothing.
void configure_sqlite_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Error store_error(sqlite3* db) { return Error(std::string("the node's store: ") + sqlite3_errmsg(db)); }
Error store_error(std::string_view message) { return Error("the node's store: " + std::string(message)); }

Result<void> Statement::bind(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail(store_error("string or blob too big"));
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return fail(store_error(db_));
  }
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(store_error(db_));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(store_error(db_));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
  }
}

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<Connection> Connection::open(const std::filesystem::path& path, bool create) {
  const std::string name = path.string();
  if (name.find('\0') != std::string::npos) return fail(name + ": the path is not valid text");
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (create) {
    flags |= SQLITE_OPEN_CREATE;
    precreate_owner_only(name);
  }
  configure_sqlite_once();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(name + ": " + message);
  }
  Connection conn(db);
  if (sqlite3_busy_timeout(db, busy_timeout_ms()) != SQLITE_OK) return fail(store_error(db));
  return conn;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(store_error(db_));
  }
  return Statement(db_, stmt);
}

Result<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error e = store_error(message != nullptr ? std::string_view(message) : std::string_view(sqlite3_errmsg(db_)));
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return {};
}

Result<Transaction> Transaction::begin(Connection& conn) {
  auto r = conn.exec("BEGIN IMMEDIATE");
  if (!r) return fail(std::move(r.error()));
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr && sqlite3_get_autocommit(conn_->handle()) == 0) {
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<void> Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  if (!r) return r;  // the destructor rolls back what is still open
  conn_ = nullptr;
  return {};
}

}  // namespace qv::store_detail
