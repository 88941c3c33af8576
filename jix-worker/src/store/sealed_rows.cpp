/*
 * Reads single rows of sealed records, leaving the payload sealed; the first column that fails to
 * read ends the call with its error.
 */
#include "jix-worker/src/store/sealed_rows.hpp"

namespace jix {

DbResult<SealedRow> read_sealed_row(const Statement& st) {
  auto id = st.read_integer(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto payload = st.read_bytes(1);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto nonce = st.read_bytes(2);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  return SealedRow{*id, std::move(*payload), std::move(*nonce)};
}

// Steps the statement itself, whereas read_sealed_row needs one already on a row.
DbResult<std::optional<SealedLinkRow>> read_link_row(Statement& st) {
  auto row = st.step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row is a success with an empty optional, which keeps it apart from a database error.
  if (!*row) return std::optional<SealedLinkRow>();
  auto payload = st.read_bytes(0);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto nonce = st.read_bytes(1);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto trashed = st.read_boolean(2);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  return std::optional<SealedLinkRow>(SealedLinkRow{std::move(*payload), std::move(*nonce), *trashed});
}

}  // namespace jix
