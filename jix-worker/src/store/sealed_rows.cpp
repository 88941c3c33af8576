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

}  // namespace jix
