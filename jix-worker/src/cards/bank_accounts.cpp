#include "jix-worker/src/cards/bank_accounts.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/store/try.hpp"

namespace jix {
namespace {

using qv::Json;

struct KindLabel {
  std::string_view kind;
  std::string_view label;
};

constexpr std::array<KindLabel, 11> kKinds{{
    {"checking", "Checking"},
    {"savings", "Savings"},
    {"money_market", "Money market"},
    {"cd", "CD"},
    {"credit_card", "Credit card"},
    {"brokerage", "Brokerage"},
    {"retirement", "Retirement"},
    {"loan", "Loan"},
    {"mortgage", "Mortgage"},
    {"online", "Online account"},
    {"other", "Other"},
}};

std::string text_of(const Json& payload, std::string_view key) { return std::string(member_text(payload, key)); }

// One readable account row of a statement "SELECT id, payload, nonce FROM bank …".
struct OpenedAccount {
  std::int64_t id = 0;
  Json payload;
};

template <class F>
DbResult<void> each_readable_account(const Database& db, const DataKey& key, std::string_view sql, F&& visit) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return each_sealed_row(*st, [&](const Statement&, SealedRow&& row) -> DbResult<void> {
    auto opened = open_bank_account(key, row.id, row.payload, row.nonce);
    if (!opened) return {};
    return visit(OpenedAccount{row.id, std::move(*opened)});
  });
}

bool names_entry(const std::vector<std::int64_t>& ids, std::int64_t entry) {
  return std::find(ids.begin(), ids.end(), entry) != ids.end();
}

}  // namespace

std::optional<Json> open_bank_account(const DataKey& key, std::int64_t id, std::string_view payload,
                                      std::string_view nonce) {
  return open_record(key, RecordKind::bank_account, id, payload, nonce);
}

std::string_view account_kind_label(std::string_view kind) {
  for (const KindLabel& k : kKinds) {
    if (k.kind == kind) return k.label;
  }
  return "";
}

std::string bank_account_label(const Json& payload) {
  std::string nickname = text_of(payload, "nickname");
  if (!nickname.empty()) return nickname;
  return join_texts(
      present_texts({text_of(payload, "bank"), std::string(account_kind_label(member_text(payload, "kind")))}), " ");
}

std::string last_four(const Json& payload) {
  std::string_view number = member_text(payload, "number");
  if (number.size() <= 4) return std::string(number);
  std::string_view tail = number.substr(number.size() - 4);
  // A continuation byte first means the cut falls inside a character.
  if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) return "";
  return std::string(tail);
}

std::string bank_name(const Database& db, const Json& payload) {
  if (auto contact = whole_number_member(payload, "bank_contact")) {
    auto st = prepare_with(db, "SELECT display_name FROM contact WHERE id = ?1", {*contact});
    if (st) {
      auto row = st->step();
      if (row && *row) {
        if (auto name = st->read_text(0)) return std::move(*name);
      }
    }
  }
  return text_of(payload, "bank");
}

std::vector<std::int64_t> account_login_ids(const Json& payload) {
  const Json& logins = member_or_null(payload, "logins");
  if (logins.is_array()) return integer_list(logins);
  if (auto first = whole_number_member(payload, "password_entry")) return {*first};
  return {};
}

DbResult<std::unordered_map<std::int64_t, std::vector<AccountReference>>> accounts_by_login(const Database& db,
                                                                                           const DataKey& key) {
  std::unordered_map<std::int64_t, std::vector<AccountReference>> by_entry;
  JIX_TRY(each_readable_account(db, key, "SELECT id, payload, nonce FROM bank WHERE deleted_at IS NULL ORDER BY id",
                                [&](const OpenedAccount& account) -> DbResult<void> {
                                  const std::vector<std::int64_t> ids = account_login_ids(account.payload);
                                  if (ids.empty()) return {};
                                  AccountReference ref{bank_account_label(account.payload),
                                                       bank_name(db, account.payload)};
                                  for (std::int64_t entry : ids) by_entry[entry].push_back(ref);
                                  return {};
                                }));
  for (auto& [entry, refs] : by_entry) sort_by_text(refs, [](const AccountReference& r) { return r.label; });
  return by_entry;
}

DbResult<Json> accounts_using_entry(const Database& db, const DataKey& key, std::int64_t entry_id) {
  std::vector<Json> rows;
  JIX_TRY(each_readable_account(db, key, "SELECT id, payload, nonce FROM bank WHERE deleted_at IS NULL",
                                [&](const OpenedAccount& account) -> DbResult<void> {
                                  if (!names_entry(account_login_ids(account.payload), entry_id)) return {};
                                  rows.push_back(Json{{"id", account.id},
                                                      {"label", bank_account_label(account.payload)},
                                                      {"bank", bank_name(db, account.payload)},
                                                      {"last4", last_four(account.payload)},
                                                      {"closed", member_text(account.payload, "status") == "closed"}});
                                  return {};
                                }));
  sort_rows(rows, "label", IdTieBreak::none);
  return Json(std::move(rows));
}

DbResult<void> remove_login_from_accounts(const Database& db, const DataKey& key, std::int64_t entry_id) {
  // Gathered first, written after: the statement reading the table is done before any write.
  std::vector<OpenedAccount> changed;
  JIX_TRY(each_readable_account(db, key, "SELECT id, payload, nonce FROM bank ORDER BY id",
                                [&](OpenedAccount account) -> DbResult<void> {
                                  std::vector<std::int64_t> ids = account_login_ids(account.payload);
                                  if (!names_entry(ids, entry_id)) return {};
                                  std::erase(ids, entry_id);
                                  account.payload["logins"] = ids;
                                  account.payload["password_entry"] = ids.empty() ? Json(nullptr) : Json(ids.front());
                                  changed.push_back(std::move(account));
                                  return {};
                                }));
  for (const OpenedAccount& account : changed) {
    const Sealed sealed = seal_record(key, RecordKind::bank_account, account.id, account.payload);
    auto st = Statement::prepare(db, "UPDATE bank SET payload = ?1, nonce = ?2 WHERE id = ?3");
    if (!st) return std::unexpected(std::move(st.error()));
    JIX_TRY(st->bind_blob(1, as_text(sealed.sealed)));
    JIX_TRY(st->bind_blob(2, as_text(sealed.nonce)));
    JIX_TRY(st->bind_int(3, account.id));
    JIX_TRY(st->run());
  }
  return {};
}

}  // namespace jix
