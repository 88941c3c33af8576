// The import's writers of one exported card or bank account: the element is checked as the
// save functions check their argument and written as a new record through the same savers, so
// its audit row comes with it and it nests in the import's transaction.
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/cards/reshaping.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {
namespace {

using qv::Json;

void empty_when_missing(Json& record, std::string_view member) {
  const Json& value = member_or_null(record, member);
  if (value.is_null()) record[std::string(member)] = "";
}

}  // namespace

DbResult<std::optional<std::int64_t>> import_bank_account(const Database& db, const DataKey& key,
                                                          const Json& element, const IdMap& entries) {
  Json record = element;
  const std::vector<std::int64_t> logins = map_ids(account_login_ids(record), entries);
  if (!record.is_object()) return std::optional<std::int64_t>();
  for (const char* member : {"id", "holder_contact", "holders", "bank_contact", "password_entry"})
    record.erase(member);
  empty_when_missing(record, "number");
  record["logins"] = logins;
  auto account = account_arguments(record);
  wipe_account_secrets(record);
  if (!account) return std::optional<std::int64_t>();
  auto saved = save_bank_account(db, key, *account);
  account->wipe_secrets();
  return saved;
}

DbResult<bool> import_card(const Database& db, const DataKey& key, const Json& element,
                           const IdMap& accounts) {
  if (!element.is_object()) return false;
  Json record = element;
  for (const char* member : {"id", "holder_contact", "issuer_contact"}) record.erase(member);
  for (const char* member : {"number", "cvc", "pin"}) empty_when_missing(record, member);
  const auto old_account = whole_number_member(record, "bank_account");
  const auto found = old_account ? accounts.find(*old_account) : accounts.end();
  record["bank_account"] = found != accounts.end() ? Json(found->second) : Json(nullptr);
  auto card = card_arguments(record);
  wipe_card_secrets(record);
  if (!card) return false;
  auto saved = save_card(db, key, *card);
  card->wipe_secrets();
  if (!saved) return std::unexpected(std::move(saved.error()));
  return saved->has_value();
}

}  // namespace jix
