// The card record: opening a row's seal, the readers of an opened card (label, last four, kind,
// the expiry shown, tags) and the view of one row.
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"

namespace jix {

using qv::Json;

std::optional<Json> open_card(const DataKey& key, std::int64_t id, std::string_view payload, std::string_view nonce) {
  return open_record(key, RecordKind::card, id, payload, nonce);
}

std::optional<Json> open_card(SealOpener& opener, std::int64_t id, std::string_view payload,
                              std::string_view nonce) {
  return opener.open_record(RecordKind::card, id, payload, nonce);
}

std::string card_label(const Json& payload) {
  // The three members are read as views into the payload and passed on, so this card and any
  // caller that already holds the separate texts get the same label.
  return card_label_of(member_text(payload, "nickname"), member_text(payload, "issuer"),
                       member_text(payload, "network"));
}

std::string card_label_of(std::string_view nickname, std::string_view issuer, std::string_view network) {
  if (!nickname.empty()) return std::string(nickname);
  std::string label(issuer);
  // The blank goes in only when both sides have text: issuer "North" with network "Plus" gives
  // "North Plus", while either one alone gives no stray blank.
  if (!label.empty() && !network.empty()) label += ' ';
  label += network;
  return label;
}

std::string card_last_four(const Json& payload) {
  // The same cut as an account number's.
  return last_four(payload);
}

// Both results are literals, so the returned view stays valid after the payload is gone.
std::string_view card_kind(const Json& payload) { return member_text(payload, "kind") == "debit" ? "debit" : "credit"; }

std::string card_expiry_shown(std::string_view expires) {
  if (expires.size() != 7) return "";
  // The cuts below count bytes, so a character of several bytes could be split into invalid text.
  // Refusing every byte from 0x80 up rules that out.
  for (char c : expires) {
    if (static_cast<unsigned char>(c) >= 0x80) return "";
  }
  // For "2027-04", bytes 5 and 6 give "04" and bytes 2 and 3 give "27", which makes "04/27".
  std::string out(expires.substr(5, 2));
  out += '/';
  out += expires.substr(2, 2);
  return out;
}

std::string card_tags_text(const Json& payload) {
  return join_texts(json_array_texts(member_or_null(payload, "tags")), ", ");
}

void wipe_card_secrets(Json& record) { wipe_json_secrets(record, {"number", "cvc", "pin"}); }

DbResult<std::optional<Json>> card_view(const Database& db, const DataKey& key, std::int64_t id) {
  auto st = prepare_with(db, "SELECT payload, nonce, created, updated, deleted_at FROM card WHERE id = ?1", {id});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row is a success holding no value, so callers can tell it from a database error.
  if (!*row) return std::optional<Json>();
  auto view = read_sealed_view(*st, [&](std::string_view payload, std::string_view nonce) {
    return open_card(key, id, payload, nonce);
  });
  if (!view) return std::unexpected(std::move(view.error()));
  // An unreadable row is an error and not "none". save_card relies on this: it stops here before
  // it could seal a new record over secrets it failed to read.
  if (!*view) return std::unexpected(DbError::text(std::string(kUnreadableCard)));
  (**view)["id"] = id;
  return view;
}

}  // namespace jix
