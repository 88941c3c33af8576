/*
 * Keeps the added security keys as one JSON array in the meta table, and turns a key's answer to a
 * stored challenge back into the data key. Adding a key sends it a fresh random challenge and
 * wraps the held data key under the answer; both unlocks send the stored challenge again and open
 * that record with what comes back. The list is read whole, edited in memory and saved whole, so
 * the App lock has to span all three steps. Session, lockout and secure-area checks come before
 * any contact with the device, and a change is audited only once it is saved.
 */
#include "jix-worker/src/app/keys/keys.hpp"

#include <algorithm>
#include <string>

#include "jix-worker/src/app/sample/sample_data.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/yubikey/key_protocol.hpp"

namespace jix {
namespace {

using qv::worker::FunctionCall;
using qv::worker::FunctionResult;

constexpr std::size_t kMaxKeyNameCharacters = 40;
// An upsert, because the "keys" row doesn't exist until the first key is added.
constexpr std::string_view kSaveKeysSql =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// The sign is checked before the unsigned read because the JSON library converts without a range
// check: a stored -1 would come out as 18446744073709551615. Fractions, text and null equal no
// serial, so a malformed entry is passed over.
bool serial_equals(const qv::Json& value, std::uint64_t serial) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == serial;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && value.get<std::uint64_t>() == serial;
  return false;
}

bool entry_has_serial(const qv::Json& entry, std::uint64_t serial) {
  return entry.is_object() && serial_equals(member_or_null(entry, "serial"), serial);
}

// Uses the memory copy's SQL engine as a clock, reading no table, so it fails with the storage
// error while no database is loaded.
Answer<std::string> utc_now_text(App& app) {
  if (!app.memory) return std::unexpected(storage_offline_error());
  auto texts = read_texts(*app.memory, "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now')", {});
  if (!texts) return std::unexpected(database_error_answer(texts.error()));
  if (texts->empty()) return std::string();
  return std::move(texts->front());
}

// Replaces the stored value as a whole: an entry missing from the given list is gone afterwards,
// so callers start from read_key_list.
Answer<void> save_key_list(App& app, const std::vector<qv::Json>& list) {
  const std::string text = qv::json_dump(qv::Json(list));
  auto saved = apply_change(app, [&text](const Database& db) -> DbResult<void> {
    auto n = execute_with(db, kSaveKeysSql, {"keys", text});
    if (!n) return std::unexpected(n.error());
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// The caller owns the device and must keep the pointer for as long as it talks to the key;
// key_add_function holds a plain reference into it.
Answer<std::unique_ptr<KeyDevice>> open_key(App& app) {
  auto device = app.key_lister();
  if (!device) return std::unexpected(key_error_answer(device.error()));
  return std::move(*device);
}

// The challenge of an entry: hexadecimal text of exactly 64 bytes.
std::optional<KeyChallenge> entry_challenge(const qv::Json& entry) {
  const qv::Json& text = member_or_null(entry, "challenge");
  if (!text.is_string()) return std::nullopt;
  auto bytes = hex_decode(text.get_ref<const std::string&>());
  // The size is checked before the copy: 128 hexadecimal digits make the 64 bytes. A longer text
  // would run past the array, and a shorter one would leave zeros at its end.
  if (!bytes || bytes->size() != KeyChallenge{}.size()) return std::nullopt;
  KeyChallenge challenge{};
  std::copy(bytes->begin(), bytes->end(), challenge.begin());
  return challenge;
}

// The body both unlocks share: the data key that the plugged-in key's answer opens.
Answer<DataKey> open_with_security_key(App& app) {
  auto list = read_key_list(app);
  if (!list) return std::unexpected(list.error());
  // Answered before a device is opened and without counting a wrong attempt, since no key could
  // have succeeded.
  if (list->empty()) {
    return std::unexpected(
        worker_error("conflict", "No security key has been added to Ondrel. Log in with the master password."));
  }
  auto device = open_key(app);
  if (!device) return std::unexpected(device.error());
  auto serial = read_key_serial(**device, app.key_timer);
  if (!serial) return std::unexpected(key_error_answer(serial.error()));
  const auto entry =
      std::find_if(list->begin(), list->end(), [&](const qv::Json& e) { return entry_has_serial(e, *serial); });
  // An entry with a missing or damaged challenge ends like an unknown serial. Past the check
  // below, a challenge also proves that the iterator points at an entry, which the record lookup
  // relies on.
  const std::optional<KeyChallenge> challenge =
      entry == list->end() ? std::nullopt : entry_challenge(*entry);
  if (!challenge) {
    count_wrong_password(app);
    return std::unexpected(worker_error("unauthorized", "This security key hasn't been added to Ondrel."));
  }
  auto response = key_challenge_response(**device, *challenge, app.key_touch_wait, app.key_timer);
  // A failed exchange with the key isn't counted as a wrong attempt; only an unknown key or a
  // record that doesn't open is.
  if (!response) return std::unexpected(key_error_answer(response.error()));
  // The record is wrapped under the hexadecimal text, not the raw bytes, so this must be spelled
  // exactly as in key_add_function: 20 bytes become 40 digits. Both forms are wiped before the
  // result is looked at, which covers the failing path too.
  std::string secret = to_hex(*response);
  wipe(*response);
  auto key = open_key_record(member_or_null(*entry, "record"), secret);
  wipe(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
  if (!key) {
    count_wrong_password(app);
    return std::unexpected(worker_error(
        "unauthorized", "This security key no longer opens Ondrel. It may have been set up again since it was added."));
  }
  return *key;
}

}  // namespace

// ---- The key list ----

Answer<std::vector<qv::Json>> read_key_list(App& app) {
  if (!app.memory) return std::unexpected(storage_offline_error());
  auto text = meta_get(*app.memory, "keys");
  // Two layers: the outer one is a failed read, the inner one a value that was never stored.
  if (!text) return std::unexpected(database_error_answer(text.error()));
  std::vector<qv::Json> list;
  if (!*text) return list;
  // With exceptions turned off, text that can't be parsed becomes a discarded value, which isn't
  // an array and so takes the same exit as an object or a number.
  qv::Json parsed = qv::Json::parse(**text, nullptr, false);
  if (!parsed.is_array()) return list;
  for (auto& entry : parsed) list.push_back(std::move(entry));
  return list;
}

// Picks members by name instead of removing the private ones, so a member added to the entries
// later stays inside the worker until it is listed here.
qv::Json key_list_item(const qv::Json& entry) {
  return qv::Json{{"serial", member_or_null(entry, "serial")},
                  {"name", member_or_null(entry, "name")},
                  {"made", member_or_null(entry, "made")}};
}

bool serial_is_added(const std::vector<qv::Json>& list, std::uint32_t serial) {
  return std::any_of(list.begin(), list.end(), [serial](const qv::Json& e) { return entry_has_serial(e, serial); });
}

// key_remove_function reads a count of 0 as "not found"; key_add_function ignores the count and
// uses this to replace an earlier entry.
std::size_t remove_key_entries(std::vector<qv::Json>& list, std::uint64_t serial) {
  return std::erase_if(list, [serial](const qv::Json& e) { return entry_has_serial(e, serial); });
}

FunctionError key_add_error_answer(const KeyError& error) {
  if (error.kind == KeyError::NotSetUp) {
    return worker_error("conflict",
                        "This key's second slot is already used for something else, so Ondrel can't use it. Nothing "
                        "on the key was changed.");
  }
  return key_error_answer(error);
}

// ---- The functions ----

FunctionResult keys_function(App& app, const qv::Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto list = read_key_list(app);
  if (!list) return std::unexpected(list.error());
  // Stays null when no key is plugged in. Several keys give only "several", one key gives its
  // facts, and any other device error fails the whole call.
  qv::Json plugged = nullptr;
  auto device = app.key_lister();
  if (device) {
    auto status = (*device)->read_report();
    if (!status) return std::unexpected(key_error_answer(status.error()));
    auto serial = read_key_serial(**device, app.key_timer);
    // A serial that can't be read gives null and "added" false, while a failed status report has
    // already ended the call. Report bytes 1 to 3 are the firmware version, so 5, 4 and 3 show as
    // "5.4.3"; byte 5 carries the slot flags.
    plugged = qv::Json{
        {"serial", serial ? qv::Json(*serial) : qv::Json(nullptr)},
        {"firmware", std::to_string((*status)[1]) + "." + std::to_string((*status)[2]) + "." +
                         std::to_string((*status)[3])},
        {"slot_in_use", ((*status)[5] & kSlot2Configured) != 0},
        {"added", serial && serial_is_added(*list, *serial)}};
  } else if (device.error().kind == KeyError::SeveralKeys) {
    plugged = qv::Json{{"several", true}};
  } else if (device.error().kind != KeyError::NoKey) {
    return std::unexpected(key_error_answer(device.error()));
  }
  qv::Json keys = qv::Json::array();
  for (const qv::Json& entry : *list) keys.push_back(key_list_item(entry));
  return qv::Json{{"keys", std::move(keys)}, {"plugged", std::move(plugged)}};
}

FunctionResult key_add_function(App& app, const qv::Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto r = refuse_sample(app); !r) return std::unexpected(r.error());
  auto secure = require_secure_area(app);
  if (!secure) return std::unexpected(secure.error());
  // Must be built before the wipe below, which clears the array it is made from.
  const HeldKey data_key(*secure);
  wipe(*secure);

  const qv::Json& name_value = member_or_null(data, "name");
  // A missing name or one that isn't text counts as empty and is stored as "Security key" further
  // down.
  const std::string_view given = name_value.is_string() ? std::string_view(name_value.get_ref<const std::string&>())
                                                         : std::string_view();
  const std::string name(first_scalars(trim_white(given), kMaxKeyNameCharacters));

  auto device = open_key(app);
  if (!device) return std::unexpected(device.error());
  KeyDevice& key = **device;
  auto status = key.read_report();
  if (!status) return std::unexpected(key_error_answer(status.error()));
  auto serial = read_key_serial(key, app.key_timer);
  if (!serial) return std::unexpected(key_error_answer(serial.error()));
  // Taken before anything is written, because it decides whether slot 2 may be programmed and
  // whether the answer can be checked.
  const bool slot_in_use = ((*status)[5] & kSlot2Configured) != 0;

  const KeyChallenge challenge = random_bytes<64>();
  KeySecret secret = random_bytes<20>();
  // A slot in use is left as it is: its own secret, which the worker doesn't know, answers the
  // challenge instead.
  if (!slot_in_use) {
    if (auto p = program_key_slot2(key, secret, app.key_timer); !p) {
      wipe(secret);
      return std::unexpected(key_error_answer(p.error()));
    }
  }
  auto response = key_challenge_response(key, challenge, app.key_touch_wait, app.key_timer);
  KeyResponse expected{};
  // Computed while the secret is still there. The wipes then come ahead of the error checks, so
  // that the early returns below don't leave with the secret or the expected answer still in
  // place.
  if (!slot_in_use) expected = expected_key_response(secret, challenge);
  wipe(secret);
  const bool matches = !slot_in_use && response && *response == expected;
  wipe(expected);
  if (!response) return std::unexpected(key_add_error_answer(response.error()));
  // Only a freshly programmed slot can be checked; for one already in use there is no expected
  // answer to compare with.
  if (!slot_in_use && !matches) {
    wipe(*response);
    return std::unexpected(worker_error("internal", "The key didn't keep what Ondrel wrote to it. Try again."));
  }
  std::string secret_text = to_hex(*response);
  wipe(*response);
  qv::Json record = make_key_record(*data_key, secret_text, app.kdf_iterations);
  wipe(std::span(reinterpret_cast<std::uint8_t*>(secret_text.data()), secret_text.size()));

  // A failure from here on leaves the list unchanged but a new slot programmed. Adding the key
  // again then finds the slot in use and works with the answer it gives.
  auto made = utc_now_text(app);
  if (!made) return std::unexpected(made.error());
  auto list = read_key_list(app);
  if (!list) return std::unexpected(list.error());
  // Removing first keeps one entry per serial: adding a key again replaces its challenge and
  // record and moves it to the end.
  remove_key_entries(*list, *serial);
  list->push_back(qv::Json{{"challenge", to_hex(challenge)},
                           {"made", *made},
                           {"name", name.empty() ? std::string("Security key") : name},
                           {"record", std::move(record)},
                           {"serial", *serial}});
  if (auto saved = save_key_list(app, *list); !saved) return std::unexpected(saved.error());
  write_audit(app, "security key added", "");
  return qv::Json{{"added", true}, {"serial", *serial}, {"set_up", !slot_in_use}};
}

FunctionResult key_remove_function(App& app, const qv::Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto secure = require_secure_area(app);
  if (!secure) return std::unexpected(secure.error());
  // The data key isn't needed here; asking for it only proves that the secure area is open.
  wipe(*secure);
  const qv::Json& value = member_or_null(data, "serial");
  const auto number = whole_number(value);
  // Negative numbers are refused before the cast below, which would turn -1 into a huge serial.
  if (!number || *number < 0) return std::unexpected(worker_error("bad_argument", "give \"serial\""));
  auto list = read_key_list(app);
  if (!list) return std::unexpected(list.error());
  if (remove_key_entries(*list, static_cast<std::uint64_t>(*number)) == 0) return std::unexpected(worker_error("not_found", "That security key isn't one of Ondrel's."));
  if (auto saved = save_key_list(app, *list); !saved) return std::unexpected(saved.error());
  write_audit(app, "security key removed", "");
  return qv::Json{{"removed", true}};
}

FunctionResult key_unlock_function(App& app, const qv::Json&, const FunctionCall& call) {
  if (auto r = refuse_secret_over_plain(call); !r) return std::unexpected(r.error());
  if (auto r = check_lockout(app); !r) return std::unexpected(r.error());
  // The value tells whether this call loaded the database. On failure only a copy loaded here is
  // dropped again; one that was already in memory stays.
  auto loaded = hold_database(app);
  if (!loaded) return std::unexpected(loaded.error());
  auto key = open_with_security_key(app);
  if (!key) {
    // Written before the unload, while there is still a database to take the row. Other failures,
    // such as no key plugged in, leave no row.
    if (key.error().code == "unauthorized") write_audit(app, "unlock refused", "security key");
    if (*loaded) unload_database(app);
    return std::unexpected(key.error());
  }
  const HeldKey held(*key);
  wipe(*key);
  write_audit(app, "unlock", "security key");
  return begin_session(app, *held);
}

// Needs a session, so unlike key_unlock_function it doesn't load or unload the database. Wrong
// keys count toward the same lockout.
FunctionResult key_secure_unlock_function(App& app, const qv::Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto r = check_lockout(app); !r) return std::unexpected(r.error());
  auto key = open_with_security_key(app);
  if (!key) return std::unexpected(key.error());
  open_secure_area(app, *key, "security key");
  return qv::Json{{"secure", true}};
}

}  // namespace jix
