// The error of the data-layer runners (models, queries, object methods): a kind with the text
// shown to the caller, or the database's error carried unchanged. The page calls choose the
// HTTP status from the kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qvserver/src/pg/pg_error.hpp"

namespace qv {

enum class DataErrorKind {
  BadRequest,
  NotFound,
  Forbidden,
  SchemaMismatch,  // the definition doesn't match the database; the message is for the log
  Conflict,
  NotImplemented,
  DatabaseFailure,  // `database` holds the failed query's error
};

struct DataError {
  DataErrorKind kind = DataErrorKind::DatabaseFailure;
  std::string message;  // empty for DatabaseFailure
  PgError database;     // only for DatabaseFailure

  friend bool operator==(const DataError& a, const DataError& b) {
    return a.kind == b.kind && a.message == b.message && a.database.code == b.database.code &&
           a.database.message == b.database.message && a.database.detail == b.database.detail;
  }
};

template <class T>
using DataResult = std::expected<T, DataError>;

inline std::unexpected<DataError> data_error(DataErrorKind kind, std::string message) {
  return std::unexpected(DataError{kind, std::move(message), {}});
}

inline std::unexpected<DataError> database_failure(PgError error) {
  return std::unexpected(DataError{DataErrorKind::DatabaseFailure, {}, std::move(error)});
}

// "BadRequest", "NotFound", ...: the kind's name, for logs and test output.
std::string_view data_error_kind_name(DataErrorKind kind);

}  // namespace qv
