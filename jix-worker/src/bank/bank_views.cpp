// One account's details, the accounts of a contact, and linking log-ins to an account: the
// bank bodies that show or check vault entries.
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/bank/bank.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"

namespace jix {

using qv::Json;

// Answers for an account in the trash as well; only a missing row gives none.
DbResult<std::optional<Json>> bank_account_details(const Database& db, const DataKey& key, std::int64_t id) {
  auto view = bank_account_view(db, key, id);
  // Passes on both the storage error and the empty result, so below this line the view is there.
  if (!view || !*view) return view;
  Json details = std::move(**view);
  // The derived members come first: has_number can only be told while the number is still in the
  // object.
  details["last4"] = last_four(details);
  details["label"] = bank_account_label(details);
  details["has_number"] = !member_text(details, "number").empty();
  // Wiped and then erased, since erasing alone gives the memory back without overwriting the
  // digits.
  wipe_json_secrets(details, {"number"});
  details.erase("number");
  Json holders = Json::array();
  for (const AccountHolder& h : account_holders(details)) {
    auto link = contact_link(db, Json(h.contact));
    if (!link) return std::unexpected(std::move(link.error()));
    // A null name means there is no contact to show, so the holder is left out of this answer. The
    // stored record isn't touched and still names the contact.
    if ((*link)["name"].is_null()) continue;
    (*link)["role"] = h.role;
    (*link)["role_text"] = std::string(holder_role_label(h.role));
    holders.push_back(std::move(*link));
  }
  details["holders"] = std::move(holders);
  auto bank = contact_link(db, member_or_null(details, "bank_contact"));
  if (!bank) return std::unexpected(std::move(bank.error()));
  details["bank_link"] = std::move(*bank);
  Json logins = Json::array();
  for (std::int64_t entry : account_login_ids(details)) {
    auto link = vault_entry_link(db, key, Json(entry));
    if (!link) return std::unexpected(std::move(link.error()));
    // An entry is listed only when the link exists and has a title. The stored log-in ids stay as
    // they are, as with the holders.
    if (*link && !(**link)["title"].is_null()) logins.push_back(std::move(**link));
  }
  details["logins"] = std::move(logins);
  auto cards = account_card_summaries(db, key, id);
  if (!cards) return std::unexpected(std::move(cards.error()));
  details["cards"] = std::move(*cards);
  return std::optional<Json>(std::move(details));
}

// An account can give two rows, one as "holder" and one as "bank", when the contact is both.
DbResult<Json> bank_accounts_for_contact(const Database& db, const DataKey& key, std::int64_t contact) {
  auto titles = vault_entry_titles(db, key);
  if (!titles) return std::unexpected(std::move(titles.error()));
  std::vector<Json> rows;
  // The holders and the bank's contact are inside the sealed payload, so SQL can't pick the
  // matching accounts; each live one has to be opened and looked at.
  auto st = Statement::prepare(db, "SELECT id, payload, nonce FROM bank WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(std::move(st.error()));
  SealOpener opener(key);
  JIX_TRY(each_sealed_row(*st, [&](const Statement&, SealedRow&& row) -> DbResult<void> {
    auto record = open_bank_account(opener, row.id, row.payload, row.nonce);
    // An unreadable account is skipped, so one damaged record doesn't cost the contact its other
    // accounts.
    if (!record) return {};
    const Json& r = *record;
    const std::vector<AccountHolder> holders = account_holders(r);
    // Takes the first match, so a contact that stands twice among the holders still gives one
    // holder row.
    auto holder = std::find_if(holders.begin(), holders.end(), [&](const AccountHolder& h) { return h.contact == contact; });
    auto make_row = [&](std::string_view role) {
      return Json{{"id", row.id},
                  {"label", bank_account_label(r)},
                  {"last4", last_four(r)},
                  {"role", role},
                  {"closed", member_text(r, "status") == "closed"},
                  {"logins", account_login_links(account_login_ids(r), *titles)}};
    };
    if (holder != holders.end()) {
      Json item = make_row("holder");
      item["holder_role"] = holder->role;
      item["holder_role_text"] = std::string(holder_role_label(holder->role));
      rows.push_back(std::move(item));
    }
    // An account without a bank contact gives an empty optional, which equals no contact id.
    if (whole_number_member(r, "bank_contact") == contact) rows.push_back(make_row("bank"));
    wipe_account_secrets(*record);
    return {};
  }));
  sort_rows(rows, "label", IdTieBreak::none);
  return Json{{"accounts", std::move(rows)}};
}

// The answers of false all come before the first write, so leaving without a commit loses nothing.
DbResult<bool> set_account_login(const Database& db, const DataKey& key, std::int64_t id, std::int64_t entry, bool on) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto view = bank_account_view(db, key, id);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return false;
  Json record = std::move(**view);
  // By now the record holds the open number, so the false exits below go through this wipe.
  auto not_found = [&record]() {
    wipe_account_secrets(record);
    return false;
  };
  if (!record["deleted_at"].is_null()) return not_found();
  // Looked up only when linking. Taking a log-in off must also work for an entry that is trashed
  // or gone.
  if (on) {
    auto link = vault_entry_link(db, key, Json(entry));
    if (!link) return std::unexpected(std::move(link.error()));
    if (!*link || (**link)["title"].is_null()) return not_found();
  }
  std::vector<std::int64_t> ids = account_login_ids(record);
  // Erasing first keeps an id from standing twice, and moves a log-in that is added again to the
  // end: with 5, 8, 9 stored, adding 5 gives 8, 9, 5 and taking it off gives 8, 9. The order
  // counts, because save_bank_account writes the first id as "password_entry".
  std::erase(ids, entry);
  if (on) ids.push_back(entry);
  JIX_TRY(store_account_logins(db, key, id, std::move(record), ids, true));
  // In the same transaction as the change, so that the commit below covers the change and its
  // audit row together.
  JIX_TRY(audit_bank_account(db, on ? "log-in added to a bank account" : "log-in taken off a bank account", id));
  JIX_TRY(tx->commit());
  return true;
}

}  // namespace jix
