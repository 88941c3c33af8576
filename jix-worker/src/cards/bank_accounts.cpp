/*
 * Turns sealed bank account rows into JSON records, derives from them the texts and lists that
 * other records show, and seals changed records back. One row is opened straight with the key,
 * while a walk goes through each_readable_account, which uses one SealOpener for all its rows and
 * passes over those that don't open. The readers then work on the opened payload, and the bank's
 * name may also come from the contact table. A log-in change runs from remove_login_from_accounts
 * through store_account_logins to store_bank_payload, which does the UPDATE. Opening and sealing
 * are given the same record kind and row id, and that pairing has to be kept.
 */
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

// The kinds as records store them, with the label shown for each. The size is written out: a
// twelfth entry doesn't compile until it is raised, and a size above the entries given would add
// empty pairs at the end.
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

// Copies the member's text, so the result stays valid after the payload is moved or wiped.
std::string text_of(const Json& payload, std::string_view key) { return std::string(member_text(payload, key)); }

// One readable account row of a statement "SELECT id, payload, nonce FROM bank …".
struct OpenedAccount {
  std::int64_t id = 0;
  Json payload;
};

// Walks the rows of `sql`, which must give id, payload and nonce, and hands each opened account to
// `visit` as a temporary, so a visitor may take it by value and keep it. An error from `visit` is
// passed on to each_sealed_row.
template <class F>
DbResult<void> each_readable_account(const Database& db, const DataKey& key, std::string_view sql, F&& visit) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  SealOpener opener(key);
  return each_sealed_row(*st, [&](const Statement&, SealedRow&& row) -> DbResult<void> {
    auto opened = open_bank_account(opener, row.id, row.payload, row.nonce);
    // A row that doesn't open counts as success here, so a single unreadable account doesn't end
    // the walk for the others.
    if (!opened) return {};
    return visit(OpenedAccount{row.id, std::move(*opened)});
  });
}

// A macro because it is pasted between string literals, which join into one constant SQL text at
// compile time. SQLite's 'now' is in UTC, which is what the closing Z states.
#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

bool names_entry(const std::vector<std::int64_t>& ids, std::int64_t entry) {
  return std::find(ids.begin(), ids.end(), entry) != ids.end();
}

}  // namespace

std::optional<Json> open_bank_account(const DataKey& key, std::int64_t id, std::string_view payload,
                                      std::string_view nonce) {
  // The kind and id are the ones store_bank_payload hands to seal_record; change both sides
  // together or not at all.
  return open_record(key, RecordKind::bank_account, id, payload, nonce);
}

std::optional<Json> open_bank_account(SealOpener& opener, std::int64_t id, std::string_view payload,
                                      std::string_view nonce) {
  return opener.open_record(RecordKind::bank_account, id, payload, nonce);
}

// Compares exactly, case included. The returned view points into the constant table or a literal,
// so it may be kept without a copy.
std::string_view account_kind_label(std::string_view kind) {
  for (const KindLabel& k : kKinds) {
    if (k.kind == kind) return k.label;
  }
  return "";
}

// Without a nickname, bank "Bank A" and kind "checking" give "Bank A Checking", and an unknown
// kind leaves "Bank A". The bank here is the payload's own text; the contact's display name that
// BankNames finds is not used.
std::string bank_account_label(const Json& payload) {
  std::string nickname = text_of(payload, "nickname");
  if (!nickname.empty()) return nickname;
  return join_texts(
      present_texts({text_of(payload, "bank"), std::string(account_kind_label(member_text(payload, "kind")))}), " ");
}

std::string last_four(const Json& payload) { return last_four_of(member_text(payload, "number")); }

// Counts bytes, separators included: "12-345" gives "-345" and "12" stays "12". In "aé123" the é
// takes two bytes and the cut falls on its second one, so the result is empty and no broken UTF-8
// goes into the JSON. Card numbers are cut by this function too.
std::string last_four_of(std::string_view number) {
  if (number.size() <= 4) return std::string(number);
  std::string_view tail = number.substr(number.size() - 4);
  // A continuation byte first means the cut falls inside a character.
  if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) return "";
  return std::string(tail);
}

std::string bank_name(const Database& db, const Json& payload) { return BankNames(db).of(payload); }

// Tries the contact first, and every step that fails (prepare, bind, step, no such row, read)
// falls through to the bank text at the end. A contact that is found wins even when its display
// name is empty.
std::string BankNames::of(const Json& payload) {
  if (auto contact = whole_number_member(payload, "bank_contact")) {
    if (!lookup_) {
      // After a failed prepare `lookup_` stays empty, so the next account with a bank contact
      // tries again.
      if (auto st = Statement::prepare(*db_, "SELECT display_name FROM contact WHERE id = ?1")) lookup_ = std::move(*st);
    }
    if (lookup_) {
      // The last call left the statement on its row, and SQLite refuses a new binding until the
      // statement is reset.
      lookup_->reset();
      if (lookup_->bind_int(1, *contact)) {
        auto row = lookup_->step();
        if (row && *row) {
          if (auto name = lookup_->read_text(0)) return std::move(*name);
        }
      }
    }
  }
  return text_of(payload, "bank");
}

// The list wins whenever it is there, even empty: "logins" [] beside "password_entry" 7 gives no
// ids, so a log-in that was taken out doesn't come back through the older member.
std::vector<std::int64_t> account_login_ids(const Json& payload) {
  const Json& logins = member_or_null(payload, "logins");
  if (logins.is_array()) return integer_list(logins);
  if (auto first = whole_number_member(payload, "password_entry")) return {*first};
  return {};
}

DbResult<std::unordered_map<std::int64_t, std::vector<AccountReference>>> accounts_by_login(const Database& db,
                                                                                           const DataKey& key) {
  std::unordered_map<std::int64_t, std::vector<AccountReference>> by_entry;
  BankNames banks(db);
  JIX_TRY(each_readable_account(db, key, "SELECT id, payload, nonce FROM bank WHERE deleted_at IS NULL ORDER BY id",
                                [&](const OpenedAccount& account) -> DbResult<void> {
                                  const std::vector<std::int64_t> ids = account_login_ids(account.payload);
                                  // Accounts without log-ins leave before the label is built and
                                  // the bank contact is looked up.
                                  if (ids.empty()) return {};
                                  AccountReference ref{bank_account_label(account.payload), banks.of(account.payload)};
                                  // The reference is built once and copied into the list of each
                                  // id: an account with log-ins 3 and 9 ends up under both keys.
                                  for (std::int64_t entry : ids) by_entry[entry].push_back(ref);
                                  return {};
                                }));
  // Sorted once the walk is over. The lists were filled in id order, which a stable sort keeps
  // among equal labels.
  for (auto& [entry, refs] : by_entry) sort_by_text(refs, [](const AccountReference& r) { return r.label; });
  return by_entry;
}

// The entry ids lie inside the sealed payload, where SQL can't filter on them, so each call opens
// every live account and tests it here.
DbResult<Json> accounts_using_entry(const Database& db, const DataKey& key, std::int64_t entry_id) {
  std::vector<Json> rows;
  BankNames banks(db);
  JIX_TRY(each_readable_account(db, key, "SELECT id, payload, nonce FROM bank WHERE deleted_at IS NULL",
                                [&](const OpenedAccount& account) -> DbResult<void> {
                                  if (!names_entry(account_login_ids(account.payload), entry_id)) return {};
                                  rows.push_back(Json{{"id", account.id},
                                                      {"label", bank_account_label(account.payload)},
                                                      {"bank", banks.of(account.payload)},
                                                      {"last4", last_four(account.payload)},
                                                      {"closed", member_text(account.payload, "status") == "closed"}});
                                  return {};
                                }));
  sort_rows(rows, "label", IdTieBreak::none);
  return Json(std::move(rows));
}

// Unlike the two walks above, this one has no deleted_at condition: a trashed account that is
// restored later must not name the removed entry again. A failing write returns at once with the
// earlier accounts already written, so a caller that needs all or nothing runs it inside a
// transaction.
DbResult<void> remove_login_from_accounts(const Database& db, const DataKey& key, std::int64_t entry_id) {
  // Gathered first, written after: the statement reading the table is done before any write.
  std::vector<OpenedAccount> changed;
  JIX_TRY(each_readable_account(db, key, "SELECT id, payload, nonce FROM bank ORDER BY id",
                                [&](OpenedAccount account) -> DbResult<void> {
                                  if (!names_entry(account_login_ids(account.payload), entry_id)) return {};
                                  changed.push_back(std::move(account));
                                  return {};
                                }));
  for (OpenedAccount& account : changed) {
    std::vector<std::int64_t> ids = account_login_ids(account.payload);
    // Removes each occurrence: [7, 3, 7] without 7 becomes [3], and "password_entry" then becomes
    // 3. A record with just the older "password_entry" 7 ends with an empty list and null.
    std::erase(ids, entry_id);
    JIX_TRY(store_account_logins(db, key, account.id, std::move(account.payload), ids, false));
  }
  return {};
}

void wipe_account_secrets(Json& record) { wipe_json_secrets(record, {"number", "iban"}); }

std::string_view holder_role_label(std::string_view role) {
  if (role == "joint") return "Joint owner";
  if (role == "authorized") return "Authorized user";
  if (role == "beneficiary") return "Beneficiary";
  return "Owner";
}

bool kind_has_due_day(std::string_view kind) { return is_one_of(kind, {"credit_card", "loan", "mortgage"}); }

std::optional<AccountHolder> read_holder(const Json& element) {
  auto contact = whole_number_member(element, "contact");
  if (!contact) return std::nullopt;
  const Json& role = member_or_null(element, "role");
  // Reading a string out of a JSON value of another type throws, so the type is asked first.
  return AccountHolder{*contact, role.is_string() ? role.get<std::string>() : "owner"};
}

std::vector<AccountHolder> collect_holders(const Json& list) {
  std::vector<AccountHolder> out;
  if (!list.is_array()) return out;
  for (const Json& element : list) {
    if (auto holder = read_holder(element)) out.push_back(std::move(*holder));
  }
  return out;
}

// As with the log-ins, an empty "holders" list counts as the answer and the older "holder_contact"
// isn't looked at.
std::vector<AccountHolder> account_holders(const Json& payload) {
  const Json& holders = member_or_null(payload, "holders");
  if (holders.is_array()) return collect_holders(holders);
  if (auto contact = whole_number_member(payload, "holder_contact")) return {AccountHolder{*contact, "owner"}};
  return {};
}

Json holders_json(const std::vector<AccountHolder>& holders) {
  // Made an array from the start, since a default Json is null and no holders would then be stored
  // as null instead of [].
  Json out = Json::array();
  for (const AccountHolder& h : holders) out.push_back(Json{{"contact", h.contact}, {"role", h.role}});
  return out;
}

std::string account_tags_text(const Json& payload) {
  return join_texts(json_array_texts(member_or_null(payload, "tags")), ", ");
}

// A failed query or an unreadable record is an error, while a missing row is a success holding
// none; callers must test both levels. The id is set after opening and replaces any "id" the
// payload holds. The number and IBAN are still in the returned record.
DbResult<std::optional<Json>> bank_account_view(const Database& db, const DataKey& key, std::int64_t id) {
  auto st = prepare_with(db, "SELECT payload, nonce, created, updated, deleted_at FROM bank WHERE id = ?1", {id});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Json>();
  auto view = read_sealed_view(*st, [&](std::string_view payload, std::string_view nonce) {
    return open_bank_account(key, id, payload, nonce);
  });
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::unexpected(DbError::text(std::string(kUnreadableAccount)));
  (**view)["id"] = id;
  return view;
}

DbResult<Json> bank_account_link(const Database& db, const DataKey& key, const Json& value) {
  auto id = whole_number(value);
  if (!id) return Json(nullptr);
  auto st = prepare_with(db, "SELECT payload, nonce, deleted_at IS NOT NULL FROM bank WHERE id = ?1", {*id});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = read_link_row(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<Json> record;
  if (*row) record = open_bank_account(key, *id, (*row)->payload, (*row)->nonce);
  // A missing row and one that doesn't open get the same answer, with "trashed" false in both
  // cases. The card keeps the id it named, so value 12 still gives "id" 12.
  if (!record) return Json{{"id", *id}, {"label", nullptr}, {"last4", ""}, {"trashed", false}};
  const bool trashed = (*row)->trashed;
  Json link{{"id", *id}, {"label", bank_account_label(*record)}, {"last4", last_four(*record)}, {"trashed", trashed}};
  // The link holds its own copies of the label and last four, so the opened record can be wiped
  // before returning.
  wipe_account_secrets(*record);
  return link;
}

DbResult<void> audit_bank_account(const Database& db, std::string_view action, std::int64_t id) {
  JIX_TRY(execute_with(db, "INSERT INTO audit (at, action, detail) VALUES (" JIX_NOW ", ?1, ?2)",
                       {action, "bank account " + std::to_string(id)}));
  return {};
}

// Takes the record by value because it is changed on the way. The order matters: the view's
// columns are stripped before sealing, and the secrets are wiped after it, since wiping first
// would seal zeros in place of the number.
DbResult<void> store_bank_payload(const Database& db, const DataKey& key, std::int64_t id, Json record, bool touch) {
  strip_view_columns(record);
  const Sealed sealed = seal_record(key, RecordKind::bank_account, id, record);
  wipe_account_secrets(record);
  // Two constant statements: nothing of the record reaches the SQL text.
  auto st = Statement::prepare(db, touch ? "UPDATE bank SET payload = ?1, nonce = ?2, updated = " JIX_NOW " WHERE id = ?3"
                                         : "UPDATE bank SET payload = ?1, nonce = ?2 WHERE id = ?3");
  if (!st) return std::unexpected(std::move(st.error()));
  // `sealed` lives until the function returns, past run(), so the bound bytes stay valid while the
  // statement uses them.
  JIX_TRY(st->bind_blob(1, as_text(sealed.sealed)));
  JIX_TRY(st->bind_blob(2, as_text(sealed.nonce)));
  JIX_TRY(st->bind_int(3, id));
  JIX_TRY(st->run());
  return {};
}

// Writes both members from the same ids, so that readers of the older "password_entry" and of
// "logins" agree on the first log-in.
DbResult<void> store_account_logins(const Database& db, const DataKey& key, std::int64_t id, Json record,
                                    const std::vector<std::int64_t>& ids, bool touch) {
  record["logins"] = ids;
  // front() on an empty vector is undefined, hence the test before it.
  record["password_entry"] = ids.empty() ? Json(nullptr) : Json(ids.front());
  return store_bank_payload(db, key, id, std::move(record), touch);
}

// The label test yields 1 or 0, and DESC puts the 1s first: "Lost cards" at position 3 is taken
// before "Office" at position 0. With no such label, position and then id decide. The join drops
// the points of a trashed contact, so both texts stay empty for it.
DbResult<LostCardContact> lost_card_phone_and_web(const Database& db, std::int64_t contact) {
  auto phone = read_texts(db,
                          "SELECT p.value FROM contact_point p JOIN contact c ON c.id = p.contact_id AND c.deleted_at IS "
                          "NULL WHERE p.contact_id = ?1 AND p.kind = 'phone' ORDER BY (lower(p.label) LIKE '%lost%' OR "
                          "lower(p.label) LIKE '%stolen%') DESC, p.position, p.id LIMIT 1",
                          {contact});
  if (!phone) return std::unexpected(std::move(phone.error()));
  auto web = read_texts(db,
                        "SELECT p.value FROM contact_point p JOIN contact c ON c.id = p.contact_id AND c.deleted_at IS "
                        "NULL WHERE p.contact_id = ?1 AND p.kind = 'url' ORDER BY p.position, p.id LIMIT 1",
                        {contact});
  if (!web) return std::unexpected(std::move(web.error()));
  LostCardContact out;
  // LIMIT 1 means each list holds one text at most, so its front is the whole answer.
  if (!phone->empty()) out.phone = std::move(phone->front());
  if (!web->empty()) out.web = std::move(web->front());
  return out;
}

}  // namespace jix

// The file's own macros end with it, also where a unity build goes on with another file.
#undef JIX_NOW
