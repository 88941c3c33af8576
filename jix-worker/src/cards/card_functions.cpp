// The card functions. Each takes the session, then the secure area (so a refused argument still
// counts as activity there), then its arguments, the storage step and its body. The data key's
// copy lives in a HeldKey for the call.
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;

namespace {

constexpr const char* kGone = "That card no longer exists.";
constexpr const char* kGiveId = "give the card's \"id\"";

// Wraps a code and message as the failed result, so each refusal below is a single return.
FunctionResult refused(std::string_view code, std::string_view message) {
  return std::unexpected(worker_error(code, message));
}

}  // namespace

FunctionResult cards_list_function(App& app, const Json& data, const FunctionCall&) {
  return list_sealed_records(app, data, list_cards);
}

// card_details takes the number and PIN out of the record, so this answer just tells whether they
// exist; cards_reveal_function gives the values.
FunctionResult cards_get_function(App& app, const Json& data, const FunctionCall&) {
  return read_sealed_record(app, data, kGiveId, kGone, card_details);
}

// Gives out one secret of one card per call. The arguments are checked before the database is
// asked for, so a bad call is refused without reading a row.
FunctionResult cards_reveal_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return refused("bad_argument", kGiveId);
  const std::string_view field = member_text(data, "field");
  // The field becomes the member name read from the opened card below; without this test a caller
  // could ask for any member.
  if (field != "number" && field != "pin") return refused("bad_argument", "\"field\" is number or pin");
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto view = read_memory(app, [&](const Database& db) { return card_view(db, **key, *id); });
  if (!view) return std::unexpected(view.error());
  if (!*view) return refused("not_found", kGone);
  // member_text gives a view into the record, so the value is copied into the answer before the
  // record is wiped.
  Json answer{{"value", std::string(member_text(**view, field))}};
  wipe_card_secrets(**view);
  // Read only once the card is found; whether the row is stored never changes the answer.
  const bool copy = member_text(data, "purpose") == "copy";
  // The action reads like "card PIN copied" or "card number shown", with a detail such as "card
  // 12". Any purpose other than "copy" is logged as shown, and the value itself stays out of the
  // row.
  write_audit(app,
              std::string("card ") + (field == "pin" ? "PIN" : "number") + (copy ? " copied" : " shown"),
              "card " + std::to_string(*id));
  return answer;
}

// From card_arguments on, `card` holds the secrets as typed, so both later ways out wipe it: the
// early return without a database and the line right after the change, before its result is looked
// at.
FunctionResult cards_save_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto card = card_arguments(member_or_null(data, "card"));
  if (!card) return std::unexpected(card.error());
  if (auto d = require_database(app); !d) {
    card->wipe_secrets();
    return std::unexpected(d.error());
  }
  auto id = apply_change(app, [&](const Database& db) { return save_card(db, **key, *card); });
  card->wipe_secrets();
  if (!id) return std::unexpected(id.error());
  // A change that succeeded but holds no id means there was no card to save to.
  if (!*id) return refused("not_found", kGone);
  return Json{{"id", **id}};
}

// Delete and restore share one operation: true moves the card to the trash, false takes it out.
// Neither passes the key on.
FunctionResult cards_delete_function(App& app, const Json& data, const FunctionCall&) {
  return change_sealed_record(app, data, kGiveId, kGone, [](const Database& db, const DataKey&, std::int64_t id) {
    return trash_or_restore_card(db, id, true);
  });
}

FunctionResult cards_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_sealed_record(app, data, kGiveId, kGone, [](const Database& db, const DataKey&, std::int64_t id) {
    return trash_or_restore_card(db, id, false);
  });
}

FunctionResult cards_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_sealed_record(app, data, kGiveId, kGone,
                              [](const Database& db, const DataKey&, std::int64_t id) { return purge_card(db, id); });
}

// Here "id" is a contact's. A contact that no live card names gets an empty list, not a not_found
// refusal.
FunctionResult cards_for_contact_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return refused("bad_argument", kGiveId);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  return read_memory(app, [&](const Database& db) { return cards_for_contact(db, **key, *id); });
}

}  // namespace jix
