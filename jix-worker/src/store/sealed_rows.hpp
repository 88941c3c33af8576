// Reading the tables of sealed records (vault entries, cards, bank accounts): each statement
// gives the row's id, sealed payload and nonce as its first three columns, further columns
// after them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "jix-worker/src/store/database.hpp"

namespace jix {

struct SealedRow {
  std::int64_t id = 0;
  std::string payload;
  std::string nonce;
};

// Columns 0 to 2 of the current row (an integer and two blobs; another type is an error).
DbResult<SealedRow> read_sealed_row(const Statement& st);

// Steps `st` to its end and hands each row to visit(const Statement&, SealedRow&&), which gives
// a DbResult<void>; the first error ends the walk.
template <class F>
DbResult<void> each_sealed_row(Statement& st, F&& visit) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto sealed = read_sealed_row(st);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (auto done = visit(st, std::move(*sealed)); !done) return std::unexpected(std::move(done.error()));
  }
}

}  // namespace jix
