// The rows of bank.list: every live account, or every account in the trash, opened one by one,
// with its cards and log-ins beside it and one search text. An account that can't be opened
// still has its row, marked damaged.
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/bank/bank.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/store/log.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {
namespace {

using qv::Json;

// Has the same members as a readable row, plus "damaged", so that a reader of the list finds each
// one in either kind of row. A member added to bank_account_list_item belongs here too.
Json damaged_row(std::int64_t id, std::string updated) {
  Json row{{"id", id},
           {"label", "(this account can't be read)"},
           {"due_day", nullptr},
           {"cards", Json::array()},
           {"logins", Json::array()},
           {"updated", std::move(updated)},
           {"damaged", true}};
  for (const char* k : {"bank", "kind", "kind_text", "holder", "routing", "last4", "phone", "status", "tags", "search"})
    row[k] = "";
  return row;
}

}  // namespace

// An id without an entry and an entry in the trash look the same to the caller: no reference.
std::optional<Json> login_reference(const EntryTitles& titles, std::int64_t entry) {
  auto found = titles.find(entry);
  if (found == titles.end() || found->second.trashed) return std::nullopt;
  return Json{{"id", entry}, {"title", found->second.title}};
}

// Ids without a live entry are left out without a gap and the order is kept: for ids 4, 9 and 12
// with 9 in the trash, the answer links 4 and then 12.
Json account_login_links(const std::vector<std::int64_t>& ids, const EntryTitles& titles) {
  Json out = Json::array();
  for (std::int64_t id : ids) {
    if (auto link = login_reference(titles, id)) out.push_back(std::move(*link));
  }
  return out;
}

std::vector<std::string> login_titles(const Json& logins) {
  std::vector<std::string> out;
  for (const Json& login : logins) {
    const Json& title = member_or_null(login, "title");
    if (title.is_string()) out.push_back(title.get<std::string>());
  }
  return out;
}

// Each card gives two texts, empty or not, so two cards give four: label, last4, label, last4.
std::vector<std::string> card_search_texts(const Json& cards) {
  std::vector<std::string> out;
  for (const Json& card : cards) {
    out.emplace_back(member_text(card, "label"));
    out.emplace_back(member_text(card, "last4"));
  }
  return out;
}

// Two kinds of failure part ways here. A column that can't be read ends the whole list with an
// error, while a record that won't open costs only its own row's content. The column numbers 0 to
// 3 follow the order of the SELECT in list_bank_accounts.
DbResult<Json> bank_account_list_item(BankListContext& context, const Statement& st) {
  auto id = st.read_integer(0);
  if (!id) return std::unexpected(std::move(id.error()));
  // Read before the record is opened, because the damaged row shows this time as well.
  auto updated = st.read_text(3);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto payload = st.read_bytes(1);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto nonce = st.read_bytes(2);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto record = open_bank_account(*context.opener, *id, *payload, *nonce);
  if (!record) {
    log_line("bank account " + std::to_string(*id) + " can't be read with this key");
    return damaged_row(*id, std::move(*updated));
  }
  // `r` refers into `record`, so what the row needs is copied out through it before the wipe at
  // the end.
  const Json& r = *record;
  std::string label = bank_account_label(r);
  std::string last4 = last_four(r);
  std::string tags = account_tags_text(r);
  std::string kind(member_text(r, "kind"));
  std::string kind_text(account_kind_label(kind));
  std::string bank = context.banks->of(r);
  std::string holder(member_text(r, "holder"));
  // The summaries are moved out, not copied, so a context serves one pass over the accounts; a
  // second call for the same id can't count on finding its cards.
  auto found = context.cards.find(*id);
  // Each id is one account's, so its summaries are needed only here.
  Json cards = found == context.cards.end() ? Json::array() : Json(std::move(found->second));
  Json logins = account_login_links(account_login_ids(r), context.titles);
  // Built while the texts are still whole, since the lines below move them into the item. Of the
  // account number it takes in the last four digits' text, not the number itself, so the full
  // number can't be found by searching.
  const std::string search = join_texts({label, bank, kind_text, holder, last4, tags,
                                         join_texts(card_search_texts(cards), " "),
                                         join_texts(login_titles(logins), " ")},
                                        " ");
  Json item = Json::object();
  item["id"] = *id;
  item["routing"] = std::string(member_text(r, "routing"));
  item["phone"] = std::string(member_text(r, "phone"));
  item["status"] = std::string(member_text(r, "status"));
  item["due_day"] = member_or_null(r, "due_day");
  item["updated"] = std::move(*updated);
  item["search"] = search;
  item["label"] = std::move(label);
  item["bank"] = std::move(bank);
  item["kind"] = std::move(kind);
  item["kind_text"] = std::move(kind_text);
  item["holder"] = std::move(holder);
  item["last4"] = std::move(last4);
  item["tags"] = std::move(tags);
  item["cards"] = std::move(cards);
  item["logins"] = std::move(logins);
  // Comes after the last read through `r`; an earlier wipe would put emptied texts in the row.
  wipe_account_secrets(*record);
  return item;
}

// The context points at `opener` and `banks`, which live in this function. That holds because
// list_rows has its finished answer before they go out of scope.
DbResult<Json> list_bank_accounts(const Database& db, const DataKey& key, bool deleted) {
  SealOpener opener(key);
  BankNames banks(db);
  BankListContext context{&db, &opener, &banks, {}, {}};
  // The card summaries and the entry titles are read once, ahead of the rows, so that no row has
  // to open cards or vault entries again. If either read fails there is no list at all, rather
  // than rows with links silently left out.
  auto cards = card_summaries_by_account(db, key);
  if (!cards) return std::unexpected(std::move(cards.error()));
  context.cards = std::move(*cards);
  auto titles = vault_entry_titles(db, key);
  if (!titles) return std::unexpected(std::move(titles.error()));
  context.titles = std::move(*titles);
  // The comparison in brackets gives 0 or 1 and is matched against the flag: with `deleted` false,
  // a live row gives 0 = 0 and is listed, and a trashed one gives 1 = 0 and is not.
  return list_rows(db, "SELECT id, payload, nonce, updated FROM bank WHERE (deleted_at IS NOT NULL) = ?1", deleted,
                   [&](const Statement& st) { return bank_account_list_item(context, st); });
}

}  // namespace jix
