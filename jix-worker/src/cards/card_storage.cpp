// The bodies that change cards: save, trash and restore, and purge, each in one transaction
// that also holds its audit row.
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/store/id_mark.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"

namespace jix {
namespace {

using qv::Json;

// A macro and not a constant, because it is spliced into SQL by joining adjacent string literals.
// The text is UTC with fixed-width fields, so comparing two such times as text also orders them by
// time.
#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

// An absent number is stored as JSON null, so its key is still present in the sealed record.
Json optional_number(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The input's secret when it was given (an empty one too), else the stored one when it is text.
std::string kept_secret(const std::optional<std::string>& given, const Json& stored, std::string_view key) {
  return given ? *given : std::string(member_text(stored, key));
}

}  // namespace

// Opens no transaction of its own. Callers run it before their commit, and a failure here makes
// them return without committing the change it describes.
DbResult<void> audit_card(const Database& db, std::string_view action, std::int64_t id) {
  JIX_TRY(execute_with(db, "INSERT INTO audit (at, action, detail) VALUES (" JIX_NOW ", ?1, ?2)",
                       {action, "card " + std::to_string(id)}));
  return {};
}

// A new card first gets an empty row, an existing one is read for its stored secrets, and then
// both take the same path: build the record, seal it, update the row, audit, commit.
DbResult<std::optional<std::int64_t>> save_card(const Database& db, const DataKey& key, const CardInput& card) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::int64_t id = 0;
  // Stays an empty object for a new card, so there are no stored secrets to fall back on.
  Json stored = Json::object();
  if (card.id) {
    id = *card.id;
    auto view = card_view(db, key, id);
    if (!view) return std::unexpected(std::move(view.error()));
    // A card in the trash counts as not found, so it has to be restored before it can be changed.
    // Returning here leaves the transaction uncommitted.
    if (!*view || !(**view)["deleted_at"].is_null()) return std::optional<std::int64_t>();
    stored = std::move(**view);
  } else {
    // The id comes from the mark, so an id once purged is never handed out again; the empty row
    // is sealed below, before the transaction ends.
    auto next = next_id(db, IdTable::card);
    if (!next) return std::unexpected(std::move(next.error()));
    id = *next;
    // The row has to exist before sealing, because the seal takes the id and the shared UPDATE
    // below needs a row to match. Both times come from one statement, in which SQLite keeps 'now'
    // fixed, so created equals updated.
    JIX_TRY(execute_with(db,
                         "INSERT INTO card (id, payload, nonce, created, updated) VALUES (?1, x'', x'', " JIX_NOW
                         ", " JIX_NOW ")",
                         {id}));
  }
  // The record is rebuilt whole from the input, and only number, cvc and pin can come from the
  // stored one. A member added to the payload elsewhere is lost on the next save unless it is
  // listed here too.
  Json record{{"nickname", card.nickname},
              {"issuer", card.issuer},
              {"kind", card.is_debit ? "debit" : "credit"},
              {"network", card.network},
              {"holder", card.holder},
              {"number", kept_secret(card.number, stored, "number")},
              {"cvc", kept_secret(card.cvc, stored, "cvc")},
              {"pin", kept_secret(card.pin, stored, "pin")},
              {"expires", card.expires},
              {"limit", card.limit},
              {"balance", card.balance},
              {"balance_date", card.balance_date},
              {"statement_day", optional_number(card.statement_day)},
              {"due_day", optional_number(card.due_day)},
              {"due_remind", optional_number(card.due_remind)},
              {"expiry_remind", optional_number(card.expiry_remind)},
              {"phone", card.phone},
              {"url", card.url},
              {"status", card.is_closed ? "closed" : "active"},
              {"notes", card.notes},
              {"tags", card.tags},
              {"holder_contact", optional_number(card.holder_contact)},
              {"issuer_contact", optional_number(card.issuer_contact)},
              {"bank_account", optional_number(card.bank_account)}};
  // Wiped only after the record has taken its own copies of the secrets it keeps.
  wipe_card_secrets(stored);
  const Sealed sealed = seal_record(key, RecordKind::card, id, record);
  // Must follow sealing, or zeros would be sealed in place of the number, cvc and pin.
  wipe_card_secrets(record);
  // SQLite evaluates every SET expression against the old row, so each CASE compares the old
  // values with the new ones even though the same columns are assigned here. Moving due_day from
  // 15 to 20 sets due_reminded to NULL, since the CASE has no ELSE, and saving 15 again keeps it.
  // IS is used for the optional numbers because it treats two NULLs as equal, where "=" would not.
  auto st = Statement::prepare(
      db,
      "UPDATE card SET due_reminded = CASE WHEN due_day IS ?4 AND due_remind IS ?5 THEN due_reminded END,\n"
      "expiry_reminded = CASE WHEN expires = ?6 AND expiry_remind IS ?7 THEN expiry_reminded END,\n"
      "payload = ?1, nonce = ?2, closed = ?3, due_day = ?4, due_remind = ?5, expires = ?6, expiry_remind = ?7, "
      // A new card is one moment: its row, made just above, keeps the time it was made.
      "updated = CASE WHEN ?9 THEN created ELSE " JIX_NOW " END\nWHERE id = ?8");
  if (!st) return std::unexpected(std::move(st.error()));
  JIX_TRY(st->bind_blob(1, as_text(sealed.sealed)));
  JIX_TRY(st->bind_blob(2, as_text(sealed.nonce)));
  // The plain columns repeat values that are also sealed in the payload, so both must be written
  // from the same input to stay in step.
  JIX_TRY(st->bind_int(3, card.is_closed ? 1 : 0));
  JIX_TRY(st->bind_optional_int(4, card.due_day));
  JIX_TRY(st->bind_optional_int(5, card.due_remind));
  JIX_TRY(st->bind_text(6, card.expires));
  JIX_TRY(st->bind_optional_int(7, card.expiry_remind));
  JIX_TRY(st->bind_int(8, id));
  // 1 for a new card, which makes updated copy created; 0 for an existing one, which gets the
  // current time.
  JIX_TRY(st->bind_int(9, card.id ? 0 : 1));
  JIX_TRY(st->run());
  JIX_TRY(audit_card(db, card.id ? "card changed" : "card added", id));
  JIX_TRY(tx->commit());
  return std::optional<std::int64_t>(id);
}

DbResult<bool> trash_or_restore_card(const Database& db, std::int64_t id, bool to_trash) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The condition on deleted_at makes a repeat harmless: trashing a card already in the trash
  // matches no row, so its first trash time stays and no audit row is written.
  auto changed = execute_with(db,
                              to_trash ? "UPDATE card SET deleted_at = " JIX_NOW " WHERE id = ?1 AND deleted_at IS NULL"
                                       : "UPDATE card SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                              {id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 1) JIX_TRY(audit_card(db, to_trash ? "card trashed" : "card restored", id));
  JIX_TRY(tx->commit());
  return *changed == 1;
}

DbResult<bool> purge_card(const Database& db, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Only a card already in the trash matches, so a live card can't be removed in one step.
  auto removed = execute_with(db, "DELETE FROM card WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed == 1) {
    // A database from before the mark learns it here, so the purged id stays used.
    JIX_TRY(raise_id_mark(db, IdTable::card, id));
    JIX_TRY(audit_card(db, "card deleted", id));
  }
  // Also reached when nothing was removed; the transaction then ends with no changes and the
  // answer is false.
  JIX_TRY(tx->commit());
  return *removed == 1;
}

}  // namespace jix
