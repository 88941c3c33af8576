// The one way the worker opens a transaction: at the top level "BEGIN DEFERRED" … "COMMIT";
// inside a transaction already open on the connection (an import that saves records through the
// same writers) a savepoint, released on commit, so the outer transaction decides. Left without
// a commit, the guard rolls back: the whole transaction at the top level, only its own savepoint
// when nested.
#pragma once

#include "jix-worker/src/store/database.hpp"

namespace jix {

class Transaction {
 public:
  static DbResult<Transaction> begin(const Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  DbResult<void> commit();
  [[nodiscard]] bool nested() const { return nested_; }

 private:
  Transaction(const Database& db, bool nested) : db_(&db), nested_(nested) {}
  const Database* db_;
  bool nested_;
  bool open_ = true;
};

}  // namespace jix
