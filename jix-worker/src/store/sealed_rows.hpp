// Reading the tables of sealed records (vault entries, cards, bank accounts): each statement
// gives the row's id, sealed payload and nonce as its first three columns, further columns
// after them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

struct SealedRow {
  std::int64_t id = 0;
  std::string payload;
  std::string nonce;
};

// Columns 0 to 2 of the current row (an integer and two blobs; another type is an error).
DbResult<SealedRow> read_sealed_row(const Statement& st);

// Steps `st` to its end and hands each row to visit(const Statement&), which gives a
// DbResult<void>; the first error ends the walk.
template <class F>
DbResult<void> each_row(Statement& st, F&& visit) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (auto done = visit(static_cast<const Statement&>(st)); !done) return std::unexpected(std::move(done.error()));
  }
}

// Steps `st` to its end and hands each row to visit(const Statement&, SealedRow&&), which gives
// a DbResult<void>; the first error ends the walk.
template <class F>
DbResult<void> each_sealed_row(Statement& st, F&& visit) {
  return each_row(st, [&](const Statement& s) -> DbResult<void> {
    auto sealed = read_sealed_row(s);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return visit(s, std::move(*sealed));
  });
}

// The row of "SELECT payload, nonce, deleted_at IS NOT NULL FROM … WHERE id = ?1" that a link
// object is made from; none when there is no row.
struct SealedLinkRow {
  std::string payload;
  std::string nonce;
  bool trashed = false;
};
DbResult<std::optional<SealedLinkRow>> read_link_row(Statement& st);

// The current row of "SELECT payload, nonce, created, updated, deleted_at FROM … WHERE id = ?1":
// the record that open(payload, nonce) gives (an optional JSON object) with "created",
// "updated" and "deleted_at" (null while live) set in it; none when it doesn't open. A column of
// another type is an error.
template <class Open>
DbResult<std::optional<qv::Json>> read_sealed_view(const Statement& st, Open&& open) {
  auto payload = st.read_bytes(0);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto nonce = st.read_bytes(1);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto created = st.read_text(2);
  if (!created) return std::unexpected(std::move(created.error()));
  auto updated = st.read_text(3);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto deleted = st.read_optional_text(4);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  std::optional<qv::Json> view = open(std::string_view(*payload), std::string_view(*nonce));
  if (!view) return view;
  (*view)["created"] = std::move(*created);
  (*view)["updated"] = std::move(*updated);
  (*view)["deleted_at"] = *deleted ? qv::Json(std::move(**deleted)) : qv::Json(nullptr);
  return view;
}

// Takes the row's columns that a view adds ("id", "created", "updated", "deleted_at") out of it
// again, before the record is sealed.
inline void strip_view_columns(qv::Json& view) {
  for (const char* k : {"id", "created", "updated", "deleted_at"}) view.erase(k);
}

}  // namespace jix
