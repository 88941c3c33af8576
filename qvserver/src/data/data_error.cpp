/*
 * Maps each error kind to a string literal, so the returned view never dangles; a value outside
 * the enumerators reads as DatabaseFailure, the kind a DataError starts with.
 */
#include "qvserver/src/data/data_error.hpp"

namespace qv {

std::string_view data_error_kind_name(DataErrorKind kind) {
  switch (kind) {
    case DataErrorKind::BadRequest: return "BadRequest";
    case DataErrorKind::NotFound: return "NotFound";
    case DataErrorKind::Forbidden: return "Forbidden";
    case DataErrorKind::SchemaMismatch: return "SchemaMismatch";
    case DataErrorKind::Conflict: return "Conflict";
    case DataErrorKind::NotImplemented: return "NotImplemented";
    case DataErrorKind::DatabaseFailure: return "DatabaseFailure";
  }
  return "DatabaseFailure";
}

}  // namespace qv
