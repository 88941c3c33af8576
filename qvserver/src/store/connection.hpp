// One SQLite connection on node.db and its prepared statements, for the store's own operations.
// Every statement is prepared with numbered parameters and bound values; errors read
// "the node's store: {}" with SQLite's message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qv::store_detail {

Error store_error(sqlite3* db);
Error store_error(std::string_view message);

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Parameters are numbered from 1.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);

  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> r;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }

  // True while a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that gives no rows.
  Result<void> run();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens the store file for reading and writing (creating it owner-only when `create` and it is
  // missing), URI names allowed, without SQLite's connection mutex, with the busy time-out.
  static Result<Connection> open(const std::filesystem::path& path, bool create = true);

  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }

  Result<Statement> prepare(std::string_view sql);
  // A fixed batch of statements of our own (no outside input).
  Result<void> exec(const char* sql);
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// BEGIN IMMEDIATE (the write lock at once, waiting up to the busy time-out); rolled back when it
// ends without commit().
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace qv::store_detail
