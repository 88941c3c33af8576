/*
 * Chooses between a real transaction and a savepoint once, in begin; commit and the destructor
 * then follow that choice.
 */
#include "jix-worker/src/store/transaction.hpp"

#include <utility>

namespace jix {

namespace {
constexpr const char* kSavepoint = "SAVEPOINT jix_nested";
constexpr const char* kRelease = "RELEASE jix_nested";
// ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE has to follow.
constexpr const char* kRollbackNested = "ROLLBACK TO jix_nested; RELEASE jix_nested";
}  // namespace

DbResult<Transaction> Transaction::begin(const Database& db) {
  const bool nested = in_transaction(db);
  if (auto r = db.execute(nested ? kSavepoint : "BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(db, nested);
}

// Closes the moved-from guard, so its destructor doesn't roll back.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), nested_(other.nested_), open_(std::exchange(other.open_, false)) {}

DbResult<void> Transaction::commit() {
  auto r = db_->execute(nested_ ? kRelease : "COMMIT");
  // After a failed commit the guard stays open and the destructor still rolls back.
  if (r) open_ = false;
  return r;
}

Transaction::~Transaction() {
  if (!open_) return;
  if (nested_) {
    (void)db_->execute(kRollbackNested);
  } else if (in_transaction(*db_)) {
    (void)db_->execute("ROLLBACK");
  }
}

}  // namespace jix
