// The bank-account functions. Each takes the session, then the secure area (so a refused
// argument still counts as activity there), then its arguments in their fixed order, the
// storage step and its body. The data key's copy lives in a HeldKey for the call.
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/bank/bank.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;

namespace {

// Shared by each call here that works on one account by its id, so a missing account reads the
// same whichever of them was asked.
constexpr const char* kGone = "That account no longer exists.";
constexpr const char* kGiveId = "give the account's \"id\"";

FunctionResult refused(std::string_view code, std::string_view message) {
  return std::unexpected(worker_error(code, message));
}

// Binds the account's two texts to the shared by-id change, so that delete, restore and purge
// differ only in the storage call they hand over. That call gets the database, the open data key
// and the checked id.
template <class F>
FunctionResult change_account(App& app, const Json& data, F&& change) {
  return change_sealed_record(app, data, kGiveId, kGone, std::forward<F>(change));
}

}  // namespace

// The storage function goes in as it is; its last parameter picks between the live accounts and
// the trash.
FunctionResult bank_list_function(App& app, const Json& data, const FunctionCall&) {
  return list_sealed_records(app, data, list_bank_accounts);
}

FunctionResult bank_get_function(App& app, const Json& data, const FunctionCall&) {
  return read_sealed_record(app, data, kGiveId, kGone, bank_account_details);
}

FunctionResult bank_save_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  // Fills `key` or returns the refusal, so from here on `**key` is the open data key: one star for
  // the optional, one for the HeldKey.
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto account = account_arguments(member_or_null(data, "account"));
  if (!account) return std::unexpected(account.error());
  // The arguments may already hold a typed account number, so this early exit wipes them itself.
  // The exit above has no account to wipe.
  if (auto d = require_database(app); !d) {
    account->wipe_secrets();
    return std::unexpected(d.error());
  }
  // The lambda reads `account` by reference, so the wipe has to wait until apply_change is back.
  // It then comes before the result is looked at, which covers success and failure alike.
  auto id = apply_change(app, [&](const Database& db) { return save_bank_account(db, **key, *account); });
  account->wipe_secrets();
  // Two layers: the outer one is a storage error, the inner one is empty when the given id is
  // missing or in the trash. A save without an id never gets the inner refusal, because it makes
  // its own row.
  if (!id) return std::unexpected(id.error());
  if (!*id) return refused("not_found", kGone);
  return Json{{"id", **id}};
}

// `true` means into the trash. The account's live cards go with it under the same trash time, and
// an account already there changes nothing and counts as gone.
FunctionResult bank_delete_function(App& app, const Json& data, const FunctionCall&) {
  return change_account(app, data, [](const Database& db, const DataKey& key, std::int64_t id) {
    return trash_or_restore_bank_account(db, key, id, true);
  });
}

// `false` means out of the trash. The cards that come back are those whose trash time equals the
// account's, so a card trashed at another time stays where it is.
FunctionResult bank_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_account(app, data, [](const Database& db, const DataKey& key, std::int64_t id) {
    return trash_or_restore_bank_account(db, key, id, false);
  });
}

// The storage step deletes only a row that is already in the trash; for a live account it answers
// false and the account stays.
FunctionResult bank_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_account(app, data, [](const Database& db, const DataKey& key, std::int64_t id) {
    return purge_bank_account(db, key, id);
  });
}

FunctionResult bank_reveal_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return refused("bad_argument", kGiveId);
  // Any purpose other than exactly "copy" is logged as shown. The choice changes the audit text
  // alone, not the answer.
  const bool copy = member_text(data, "purpose") == "copy";
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // Nothing here looks at the trash time, so an account in the trash gives its number too; the
  // refusal below is for an id without a row.
  auto view = read_memory(app, [&](const Database& db) { return bank_account_view(db, **key, *id); });
  if (!view) return std::unexpected(view.error());
  if (!*view) return refused("not_found", kGone);
  // The number is copied into a string of its own before the view is wiped. With the two steps
  // swapped, the answer would carry the wiped text.
  Json answer{{"value", std::string(member_text(**view, "number"))}};
  wipe_account_secrets(**view);
  // Written before the answer goes; whether it is stored never changes the answer.
  write_audit(app, copy ? "bank account number copied" : "bank account number shown",
              "bank account " + std::to_string(*id));
  return answer;
}

FunctionResult bank_holder_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return refused("bad_argument", kGiveId);
  auto contact = whole_number_member(data, "contact");
  if (!contact) return refused("bad_argument", "give the holder's \"contact\"");
  // Only a non-empty text is a role; it is checked whatever "on" says.
  std::optional<std::string> role;
  if (const Json& r = member_or_null(data, "role"); r.is_string() && !r.get_ref<const std::string&>().empty()) {
    if (!is_one_of(r.get_ref<const std::string&>(), {"owner", "joint", "authorized", "beneficiary"}))
      return refused("bad_argument", "A holder's role is one of: owner, joint, authorized, beneficiary.");
    role = r.get<std::string>();
  }
  // A call that leaves "on" out adds or updates the holder; taking one off needs an explicit
  // false.
  const bool on = boolean_member(data, "on", true);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // An empty `role` is passed on as "not given": a contact who already is a holder keeps the
  // stored role, and a new one becomes "owner". For example, contact 7 stored as "joint" stays
  // "joint" when the call names no role.
  auto done =
      apply_change(app, [&](const Database& db) { return set_account_holder(db, **key, *id, *contact, role, on); });
  if (!done) return std::unexpected(done.error());
  // One text for both cases, since the storage step's false doesn't tell which was missing. With
  // "on" false the contact isn't looked up, so there it can only be the account.
  if (!*done) return refused("not_found", "That account or contact no longer exists.");
  return Json{{"id", *id}};
}

FunctionResult bank_login_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return refused("bad_argument", kGiveId);
  auto entry = whole_number_member(data, "entry");
  if (!entry) return refused("bad_argument", "give the log-in's \"entry\"");
  const bool on = boolean_member(data, "on", true);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // The entry is checked only when it is being linked; a link to an entry that has since gone can
  // still be taken off.
  auto done = apply_change(app, [&](const Database& db) { return set_account_login(db, **key, *id, *entry, on); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return refused("not_found", "That account or log-in no longer exists.");
  return Json{{"id", *id}};
}

FunctionResult bank_for_contact_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return refused("bad_argument", kGiveId);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // An unknown contact isn't refused: no account matches it, and the answer is an empty "accounts"
  // list.
  return read_memory(app, [&](const Database& db) { return bank_accounts_for_contact(db, **key, *id); });
}

}  // namespace jix
