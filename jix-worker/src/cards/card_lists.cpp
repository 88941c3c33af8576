// The reading side of cards: the list and its rows, one card's details, the cards of a contact
// and the card summaries that bank accounts show.
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/crypto/seal_opener.hpp"
#include "jix-worker/src/store/log.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/store/try.hpp"

#include <initializer_list>

namespace jix {
namespace {

using qv::Json;

// Every live card that opens, in the order of the query; the others are left out.
template <class F>
DbResult<void> each_live_card(const Database& db, const DataKey& key, F&& visit) {
  auto st = Statement::prepare(db, "SELECT id, payload, nonce FROM card WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(std::move(st.error()));
  // One opener serves the whole walk, instead of one being set up for each card.
  SealOpener opener(key);
  return each_sealed_row(*st, [&](const Statement&, SealedRow&& row) -> DbResult<void> {
    auto record = open_card(opener, row.id, row.payload, row.nonce);
    if (!record) return {};
    visit(row.id, *record);
    // The record is wiped as soon as `visit` returns, so a visitor must copy what it wants to
    // keep.
    wipe_card_secrets(*record);
    return {};
  });
}

// Stands in for a card that doesn't open, so that it still appears in the list. The text members
// are empty strings, and the label sorts among those of the other cards.
Json damaged_row(std::int64_t id, std::string updated) {
  Json row{{"id", id}, {"label", "(this card can't be read)"}, {"updated", std::move(updated)}, {"damaged", true}};
  for (const char* k : {"kind", "issuer", "network", "holder", "last4", "expires", "status", "tags", "search"})
    row[k] = "";
  return row;
}

}  // namespace

// Reads columns by position: id, payload, nonce, updated, the order list_cards selects them in. A
// column that can't be read is an error and ends the list, while a record that doesn't open just
// becomes a damaged row.
DbResult<Json> card_list_item(const Statement& st, SealOpener& opener) {
  auto id = st.read_integer(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto updated = st.read_text(3);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto payload = st.read_bytes(1);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto nonce = st.read_bytes(2);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto record = open_card(opener, *id, *payload, *nonce);
  if (!record) {
    log_line("card " + std::to_string(*id) + " can't be read with this key");
    return damaged_row(*id, std::move(*updated));
  }
  const Json& r = *record;
  std::string label = card_label(r);
  std::string last4 = card_last_four(r);
  std::string tags = card_tags_text(r);
  std::string issuer(member_text(r, "issuer"));
  std::string network(member_text(r, "network"));
  std::string holder(member_text(r, "holder"));
  // Joined before the texts are moved into the item below; built later, it would be made of
  // moved-from strings. Of the number it holds just the last four.
  const std::string search = join_texts({label, issuer, network, holder, last4, tags}, " ");
  Json item = Json::object();
  item["id"] = *id;
  item["kind"] = std::string(card_kind(r));
  item["bank_account"] = member_or_null(r, "bank_account");
  item["expires"] = card_expiry_shown(member_text(r, "expires"));
  item["status"] = std::string(member_text(r, "status"));
  item["updated"] = std::move(*updated);
  item["search"] = search;
  item["label"] = std::move(label);
  item["issuer"] = std::move(issuer);
  item["network"] = std::move(network);
  item["holder"] = std::move(holder);
  item["last4"] = std::move(last4);
  item["tags"] = std::move(tags);
  wipe_card_secrets(*record);
  return item;
}

// `sql` must take one parameter, 1 for trashed rows and 0 for live ones. The first error from
// `item` ends the walk and is returned in place of a partial list.
DbResult<Json> list_rows(const Database& db, std::string_view sql, bool deleted,
                         const std::function<DbResult<Json>(const Statement&)>& item) {
  auto st = prepare_with(db, sql, {std::int64_t{deleted ? 1 : 0}});
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<Json> rows;
  JIX_TRY(each_row(*st, [&](const Statement& s) -> DbResult<void> {
    auto row = item(s);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
    return {};
  }));
  // Equal labels are ordered by id, so the result doesn't depend on the order in which the query
  // gives the rows.
  sort_rows(rows, "label", IdTieBreak::id);
  return Json{{"rows", std::move(rows)}};
}

DbResult<Json> list_cards(const Database& db, const DataKey& key, bool deleted) {
  // Kept outside the callback, which borrows it for each row, so the whole list shares one opener.
  SealOpener opener(key);
  return list_rows(db, "SELECT id, payload, nonce, updated FROM card WHERE (deleted_at IS NOT NULL) = ?1", deleted,
                   [&](const Statement& st) { return card_list_item(st, opener); });
}

DbResult<std::optional<Json>> card_details(const Database& db, const DataKey& key, std::int64_t id) {
  auto view = card_view(db, key, id);
  // An error and a missing card both go back unchanged; below this line there is a record.
  if (!view || !*view) return view;
  Json details = std::move(**view);
  // The last four and the two flags are read from the number and PIN, so they must be set before
  // those are wiped and erased.
  details["last4"] = card_last_four(details);
  details["label"] = card_label(details);
  details["has_number"] = !member_text(details, "number").empty();
  details["has_pin"] = !member_text(details, "pin").empty();
  // Erasing a member just frees its memory, so the text is overwritten first.
  wipe_json_secrets(details, {"number", "pin"});
  details.erase("number");
  details.erase("pin");
  auto holder = contact_link(db, member_or_null(details, "holder_contact"));
  if (!holder) return std::unexpected(std::move(holder.error()));
  details["holder_link"] = std::move(*holder);
  auto issuer = contact_link(db, member_or_null(details, "issuer_contact"));
  if (!issuer) return std::unexpected(std::move(issuer.error()));
  details["issuer_link"] = std::move(*issuer);
  details["kind"] = std::string(card_kind(details));
  // The account's label and last four are sealed in its own row, so this link needs the key,
  // unlike the contact links above.
  auto bank = bank_account_link(db, key, member_or_null(details, "bank_account"));
  if (!bank) return std::unexpected(std::move(bank.error()));
  details["bank_link"] = std::move(*bank);
  return std::optional<Json>(std::move(details));
}

DbResult<Json> cards_for_contact(const Database& db, const DataKey& key, std::int64_t contact) {
  std::vector<Json> cards;
  JIX_TRY(each_live_card(db, key, [&](std::int64_t id, const Json& r) {
    // Each card is tested for both roles, so one that names contact 5 as holder and as issuer
    // gives two rows, told apart by "role".
    for (auto [member, role] : {std::pair{"holder_contact", "holder"}, std::pair{"issuer_contact", "issuer"}}) {
      // A card without the member gives an empty optional, which is unequal to any contact id.
      if (whole_number_member(r, member) != contact) continue;
      cards.push_back(Json{{"id", id},
                           {"label", card_label(r)},
                           {"last4", card_last_four(r)},
                           {"role", role},
                           {"closed", member_text(r, "status") == "closed"}});
    }
  }));
  sort_rows(cards, "label", IdTieBreak::none);
  return Json{{"cards", std::move(cards)}};
}

// Opens every live card once and groups the summaries by the account each one names, so a list of
// accounts needs a single walk over the cards.
DbResult<CardSummaries> card_summaries_by_account(const Database& db, const DataKey& key) {
  CardSummaries by_account;
  auto st = Statement::prepare(db, "SELECT id, payload, nonce FROM card WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(std::move(st.error()));
  SealOpener opener(key);
  // Only the members a summary shows are read of each card, as its text is parsed, without making
  // the record: the number is wiped once its last four are taken, and the other secrets are never
  // copied.
  enum : std::size_t { kAccount, kNickname, kIssuer, kNetwork, kKind, kNumber, kExpires, kStatus };
  RecordMembers record{"bank_account", "nickname", "issuer", "network", "kind", "number", "expires", "status"};
  JIX_TRY(each_sealed_row(*st, [&](const Statement&, SealedRow&& row) -> DbResult<void> {
    if (!opener.open_members(RecordKind::card, row.id, row.payload, row.nonce, record)) return {};
    std::string last4 = last_four_of(record[kNumber].text);
    // Wiped before the account is looked at, so a card that belongs to no account has its number
    // wiped too.
    wipe_text(record[kNumber].text);
    const std::optional<std::int64_t> account = record[kAccount].integer;
    if (!account) return {};
    Json summary(Json::value_t::object);
    auto& members = summary.get_ref<Json::object_t&>();
    // Each name goes in with a hint at the end of the map, which saves the search as long as names
    // arrive in ascending order: closed, expires, id, kind, label, last4. A new member belongs at
    // its alphabetical place.
    auto put = [&members](const char* name, Json value) { members.emplace_hint(members.end(), name, std::move(value)); };
    put("closed", record[kStatus].text == "closed");
    put("expires", card_expiry_shown(record[kExpires].text));
    put("id", row.id);
    // Any kind other than "debit", an empty one included, is shown as credit.
    put("kind", record[kKind].text == "debit" ? "debit" : "credit");
    put("label", card_label_of(record[kNickname].text, record[kIssuer].text, record[kNetwork].text));
    put("last4", std::move(last4));
    by_account[*account].push_back(std::move(summary));
    return {};
  }));
  for (auto& [account, list] : by_account) sort_rows(list, "label", IdTieBreak::none);
  return by_account;
}

// The account id is inside the sealed card, so finding one account's cards costs the same full
// walk. For several accounts, call card_summaries_by_account once instead.
DbResult<Json> account_card_summaries(const Database& db, const DataKey& key, std::int64_t account) {
  auto all = card_summaries_by_account(db, key);
  if (!all) return std::unexpected(std::move(all.error()));
  auto found = all->find(account);
  // An account without cards gets an empty list, so callers can go through the result without
  // testing for null.
  if (found == all->end()) return Json::array();
  return Json(std::move(found->second));
}

namespace {

// The views of the ids `sql` gives, each without the members `drop`, by the label `label` makes
// of each, stably.
template <class View, class Label>
DbResult<Json> all_live(const Database& db, std::string_view sql, std::initializer_list<const char*> drop,
                        View&& view, Label&& label) {
  // All ids are read before the first view, so no statement is still stepping while `view` runs
  // its own queries.
  auto ids = read_integers(db, sql, {});
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<Json> records;
  for (std::int64_t id : *ids) {
    auto one = view(db, id);
    if (!one) return std::unexpected(std::move(one.error()));
    // An id whose row is no longer found is left out; an error from `view` ends the whole export.
    if (!*one) continue;
    for (const char* member : drop) (**one).erase(member);
    records.push_back(std::move(**one));
  }
  // Runs after the members in `drop` are gone, so `label` can't rely on any of them.
  sort_by_text(records, [&](const Json& r) { return label(r); });
  return Json(std::move(records));
}

}  // namespace

// Nothing names a card, so an exported card has no id; an account keeps its own, which the
// cards name in `bank_account`.
DbResult<Json> all_cards(const Database& db, const DataKey& key) {
  // Uses card_view, not card_details, so the exported records keep the number and PIN.
  return all_live(
      db, "SELECT id FROM card WHERE deleted_at IS NULL ORDER BY id", {"id", "deleted_at"},
      [&](const Database& d, std::int64_t id) { return card_view(d, key, id); }, card_label);
}

DbResult<Json> all_bank_accounts(const Database& db, const DataKey& key) {
  // An account that doesn't open makes bank_account_view fail and with it the export, where the
  // walks for lists pass over such rows. The caller thus gets an error instead of an export with
  // an account missing.
  return all_live(
      db, "SELECT id FROM bank WHERE deleted_at IS NULL ORDER BY id", {"deleted_at"},
      [&](const Database& d, std::int64_t id) { return bank_account_view(d, key, id); }, bank_account_label);
}

}  // namespace jix
