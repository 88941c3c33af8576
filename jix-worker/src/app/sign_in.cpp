/*
 * Turns passwords and recovery keys into an open session, and changes or replaces the key record
 * that guards the data key. A sign-in checks the lock-out, makes sure a database is in memory,
 * opens its key record with the password and hands the data key to begin_session. The session
 * digest, the data key, the wrong-password count and the lock-out all live in the App and are
 * shared by these paths. A database loaded just for an attempt is unloaded again when the password
 * or recovery key is wrong, and copies of the data key are wiped once handed on.
 */
#include "jix-worker/src/app/sign_in.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/app/place.hpp"
#include "jix-worker/src/app/sample/sample_data.hpp"
#include "jix-worker/src/app/sample/sample_switch.hpp"
#include "jix-worker/src/app/status.hpp"
#include "jix-worker/src/cards/reshaping.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/shortcuts/site_logins.hpp"
#include "jix-worker/src/store/log.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {
namespace {

constexpr std::string_view kNotTheMasterPassword = "That isn't the master password.";

qv::Json state_answer(std::uint64_t pending) { return qv::Json{{"pending", pending}, {"state", "locked"}}; }

}  // namespace

// ---- Where a call came from ----

bool is_loopback_peer(std::string_view peer) {
  // inet_pton needs text that ends in a null character, which a string_view doesn't promise.
  const std::string text(peer);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == one) return true;
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  return mapped && bytes[12] == 127;
}

Answer<void> refuse_secret_over_plain(const FunctionCall& call) {
  const qv::Json& props = call.props;
  if (!props.is_object()) return {};
  const auto secure = props.find("secure");
  // A call marked secure passes wherever it came from; the peer matters only for calls without
  // that mark.
  if (secure != props.end() && secure->is_boolean() && secure->get<bool>()) return {};
  const auto peer = props.find("peer");
  if (peer == props.end() || !peer->is_string()) return {};
  if (is_loopback_peer(peer->get_ref<const std::string&>())) return {};
  return std::unexpected(worker_error("forbidden", "Passwords and keys are only sent over HTTPS or on this PC."));
}

Answer<void> refuse_remote_reset(const FunctionCall& call) {
  const qv::Json& props = call.props;
  if (!props.is_object()) return {};
  const auto peer = props.find("peer");
  // The "secure" mark plays no part here: a reset from another machine is refused over HTTPS too.
  if (peer != props.end() && peer->is_string() && is_loopback_peer(peer->get_ref<const std::string&>())) return {};
  return std::unexpected(worker_error("forbidden", "Ondrel can only be reset on this PC."));
}

// ---- Arguments ----

Answer<std::string_view> text_argument(const qv::Json& data, std::string_view name) {
  if (data.is_object()) {
    const auto it = data.find(name);
    // The view points into the call's data, so it must not outlive it.
    if (it != data.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return std::unexpected(worker_error_with("bad_argument", "give \"" + std::string(name) + "\""));
}

Answer<void> check_new_password(std::string_view password) {
  // Characters are counted as Unicode scalars, so a letter of several bytes counts once.
  if (scalar_count(password) >= static_cast<std::size_t>(kMinPasswordLength)) return {};
  return std::unexpected(worker_error_with(
      "bad_argument", "The master password needs at least " + std::to_string(kMinPasswordLength) + " characters."));
}

// ---- The session and the lock-out ----

qv::Json begin_session(App& app, const DataKey& key) {
  // The App keeps just the digest, so the token can't be had again after this answer. A new
  // session replaces the one before it, whose token then no longer matches.
  auto token = random_bytes<32>();
  app.session_digest = sha256(token);
  // The old key is dropped before the new one is copied, so the caller must not pass a reference
  // to app.data_key itself.
  forget_data_key(app);
  app.data_key = key;
  app.secure_activity = Clock::now();
  app.wrong_passwords = 0;
  app.lockout_until.reset();
  // This comes after data_key is set, since without an open key it returns at once.
  bring_records_up_to_date(app);
  qv::Json answer{{"token", to_hex(token)}};
  wipe(token);
  return answer;
}

Answer<void> check_lockout(const App& app) {
  if (!app.lockout_until) return {};
  const auto left = *app.lockout_until - Clock::now();
  if (left <= Clock::duration::zero()) return {};
  // Rounding up keeps the message from promising too little: 200 ms left reads as 1 second.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  if (seconds == 0) return {};
  return std::unexpected(worker_error_with(
      "too_many", "Too many wrong passwords. Wait " + std::to_string(seconds) + " seconds."));
}

// The first four wrong passwords cost nothing. The fifth gives 30 << 0 = 30 seconds, the sixth 60,
// the seventh 120; the eighth would give 240 and is held at 120, as are those after it. Each wait
// is counted from now, not added to the one before.
void count_wrong_password(App& app) {
  // The count stops at its maximum, since wrapping round to 0 would lift the lock-out.
  if (app.wrong_passwords < UINT32_MAX) ++app.wrong_passwords;
  const std::uint32_t n = app.wrong_passwords;
  if (n < 5) return;
  const std::uint32_t shift = std::min<std::uint32_t>(n - 5, 5);
  const auto seconds = std::min<std::uint32_t>(30u << shift, 120u);
  app.lockout_until = Clock::now() + std::chrono::seconds(seconds);
}

// ---- Record shapes ----

RecordReshaper card_and_bank_reshaper() {
  // The number of reshaped accounts is dropped, because the change path here only needs to know
  // whether it worked.
  return {records_need_reshaping, [](const Database& db, const DataKey& key) -> DbResult<void> {
            auto count = reshape_bank_accounts(db, key);
            if (!count) return std::unexpected(std::move(count.error()));
            return {};
          }};
}

// Failures are logged and not returned, so records that can't be reshaped don't stop a sign-in;
// the next sign-in or opening of the secure area tries again.
void bring_records_up_to_date(App& app, const RecordReshaper& reshaper) {
  if (!app.data_key) return;
  // HeldKey keeps its own copy, so the work below doesn't depend on app.data_key staying as it is
  // through the drive step.
  const HeldKey key(*app.data_key);
  (void)watch_drive(app);
  if (!drive_ready(app)) return;
  const auto failed = [](const FunctionError& e) {
    log_line("the cards and accounts couldn't be brought into today's shape: " + e.message);
  };
  // The memory copy is looked at after the drive step, because that is the state the change will
  // meet.
  if (!app.memory) return failed(storage_offline_error());
  // The question is put to memory first, so the usual case, with nothing to reshape, makes no
  // change at all.
  auto needed = reshaper.needs_reshaping(*app.memory, *key);
  if (!needed) return failed(database_error_answer(needed.error()));
  if (!*needed) return;
  auto done = apply_change(app, [&](const Database& db) { return reshaper.reshape(db, *key); });
  if (!done) failed(done.error());
}

// ---- jix.setup ----

namespace {

// The file path chosen by set-up's `drive` argument for a drive-relative setting.
Answer<std::string> setup_path(const App& app, const qv::Json& data) {
  if (!is_drive_relative(app.settings)) return app.settings.database;
  auto drive = text_argument(data, "drive");
  if (!drive) return std::unexpected(drive.error());
  // An empty text becomes 0, which fails the letter test below. Only the first character counts,
  // so "e" and "E:" both name a drive.
  const unsigned char first = drive->empty() ? 0 : static_cast<unsigned char>(drive->front());
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
    return std::unexpected(worker_error("bad_argument", "Choose a drive."));
  }
  // Clearing bit 0x20 makes an ASCII letter upper-case: 'e' is 0x65 and becomes 0x45, 'E'. That
  // holds only because the test above let nothing but letters through.
  const char letter = static_cast<char>(first & ~0x20);
  if (auto r = check_offered_drive(app, letter, app.settings.database); !r) return std::unexpected(r.error());
  return drive_path(letter, app.settings.database);
}

// What either way of setting up hands back. The key is in plain form, so whoever receives this has
// to wipe it; detail becomes the text of the audit row.
struct Made {
  std::string id;
  DataKey key;
  std::string detail;
};

// A new database at `path` under the password, loaded into memory.
Answer<Made> make_new_database(App& app, const std::string& path, std::string_view password) {
  if (auto r = check_new_password(password); !r) return std::unexpected(r.error());
  Made made{to_hex(random_bytes<16>()), random_bytes<32>(), "created"};
  const qv::Json record = make_key_record(made.key, password, app.kdf_iterations);
  // Failures after the key exists leave through here, so that it is wiped.
  auto fail = [&](FunctionError e) -> Answer<Made> {
    wipe(made.key);
    return std::unexpected(std::move(e));
  };
  {
    // The inner block ends the connection's life before load_from_drive turns to the same file.
    auto db = create_database(path, made.id);
    if (!db) return fail(load_error_answer(app, db.error(), path));
    if (auto w = meta_set(*db, "key", qv::json_dump(record)); !w) return fail(load_error_answer(app, w.error(), path));
  }
  // A failure is only logged: the record already stands in the database, where read_key_record
  // looks first.
  if (auto w = write_key_record_file(path, record); !w) {
    log_line("the key record's copy couldn't be written: " + w.error().one_line());
  }
  if (auto r = load_from_drive(app, path, app.ready_wait); !r) return fail(r.error());
  return made;
}

// The existing database at `path`, opened with the password.
Answer<Made> adopt_database(App& app, const std::string& path, std::string_view password) {
  // The key record is read through the memory copy, so the file has to be loaded before the
  // password can be tested. Each later failure unloads it again.
  if (auto r = load_from_drive(app, path, app.ready_wait); !r) return std::unexpected(r.error());
  auto unload_with = [&](FunctionError e) -> Answer<Made> {
    unload_database(app);
    return std::unexpected(std::move(e));
  };
  auto record = read_key_record(app);
  if (!record) return unload_with(record.error());
  auto key = open_key_record(*record, password);
  if (!key) {
    // Guesses made through set-up count towards the same lock-out as guesses at sign-in.
    count_wrong_password(app);
    return unload_with(
        worker_error("unauthorized", "A database already exists there. Enter its master password to use it."));
  }
  Made made{{}, *key, "adopted"};
  wipe(*key);
  auto id = read_memory(app, [](const Database& db) { return meta_get(db, "db_id"); });
  // A failed read and a missing id both end here; the first passes on its own error, the second
  // means the file has no database id.
  if (!id || !*id) {
    wipe(made.key);
    return unload_with(id ? worker_error("internal", "That file isn't a Ondrel database.") : id.error());
  }
  made.id = **id;
  return made;
}

}  // namespace

FunctionResult setup_function(App& app, const qv::Json& data, const FunctionCall& call) {
  if (auto r = refuse_secret_over_plain(call); !r) return std::unexpected(r.error());
  if (app.settings.database_id) return std::unexpected(worker_error("conflict", "Ondrel is already set up on this machine."));
  // The folder argument may change the setting before the rest has succeeded, so the old value is
  // kept for fail to put back.
  const std::string database_before = app.settings.database;
  if (data.is_object()) {
    const auto folder = data.find("folder");
    if (folder != data.end() && folder->is_string() && !trim_white(folder->get_ref<const std::string&>()).empty() &&
        is_drive_relative(app.settings)) {
      auto path = folder_database_path(app, folder->get_ref<const std::string&>());
      // The setting hasn't been touched yet, so this return needs no undoing.
      if (!path) return std::unexpected(path.error());
      app.settings.database = *path;
    }
  }
  auto fail = [&](FunctionError e) -> FunctionResult {
    app.settings.database = database_before;
    app.located_path.reset();
    return std::unexpected(std::move(e));
  };
  // Set-up can open an existing database with a password, so a running lock-out holds here as
  // well.
  if (auto r = check_lockout(app); !r) return fail(r.error());
  auto password = text_argument(data, "password");
  if (!password) return fail(password.error());
  auto path = setup_path(app, data);
  if (!path) return fail(path.error());
  // A file that is already there is adopted and not created over, which makes its present password
  // necessary.
  auto made = file_present(*path) ? adopt_database(app, *path, *password) : make_new_database(app, *path, *password);
  if (!made) return fail(made.error());
  const HeldKey key(made->key);
  wipe(made->key);
  // A set database_id is what marks the machine as set up.
  app.settings.database_id = made->id;
  if (auto w = write_settings(app.settings); !w) {
    log_line("jix.json couldn't be written: " + w.error().one_line());
    // Taking the id back lets set-up be tried again. The new database file stays, so the next try
    // at the same place finds it and adopts it with the password given now.
    app.settings.database_id.reset();
    unload_database(app);
    return fail(worker_error("internal",
                             "The database is ready, but Ondrel's settings file on this PC couldn't be saved. The "
                             "details are in Ondrel's log file."));
  }
  write_audit(app, "setup", made->detail);
  return begin_session(app, *key);
}

// ---- jix.unlock, jix.lock, jix.clear ----

Answer<bool> hold_database(App& app) {
  // False means the copy was there before this call. Callers unload after a failure only when they
  // got true, so a failed attempt doesn't throw out a copy that was already in use.
  if (app.memory) return false;
  auto path = locate_database(app);
  if (!path) return std::unexpected(storage_offline_error());
  if (auto r = load_from_drive(app, *path, app.ready_wait); !r) return std::unexpected(r.error());
  return true;
}

FunctionResult unlock_function(App& app, const qv::Json& data, const FunctionCall& call) {
  if (auto r = refuse_secret_over_plain(call); !r) return std::unexpected(r.error());
  // The part below takes no FunctionCall, which lets open_sample sign in with a password it read
  // itself.
  return unlock_with_password(app, data);
}

FunctionResult unlock_with_password(App& app, const qv::Json& data) {
  // The lock-out comes before the password is looked at, so during a wait even the right password
  // is refused and no attempt is counted.
  if (auto r = check_lockout(app); !r) return std::unexpected(r.error());
  auto password = text_argument(data, "password");
  if (!password) return std::unexpected(password.error());
  auto loaded = hold_database(app);
  if (!loaded) return std::unexpected(loaded.error());
  auto record = read_key_record(app);
  if (!record) {
    if (*loaded) unload_database(app);
    return std::unexpected(record.error());
  }
  if (auto key = open_key_record(*record, *password)) {
    const HeldKey held(*key);
    wipe(*key);
    write_audit(app, "unlock", "");
    return begin_session(app, *held);
  }
  count_wrong_password(app);
  // The row has to be written before the unload, because write_audit writes nothing without a
  // memory copy.
  write_audit(app, "unlock refused", "");
  if (*loaded) unload_database(app);
  return std::unexpected(worker_error("unauthorized", kNotTheMasterPassword));
}

FunctionResult lock_function(App& app, const qv::Json&, const FunctionCall&) {
  if (app.saved_settings) {
    // Locking ends the sample altogether: its copy is deleted and its changes go with it, so the
    // pending count is 0.
    put_away_sample(app);
    return state_answer(0);
  }
  // Without a session nothing is being locked, so repeated calls add no further rows.
  if (app.session_digest) write_audit(app, "lock", "");
  forget_data_key(app);
  app.session_digest.reset();
  (void)watch_drive(app);
  // The count is read after the drive step, so it shows what that step left unsaved.
  return state_answer(app.pending);
}

FunctionResult clear_function(App& app, const qv::Json&, const FunctionCall&) {
  // The memory copy is about to go, so changes that exist only there must stop the call first.
  if (auto r = refuse_unsaved_changes(app); !r) return std::unexpected(r.error());
  if (app.memory) write_audit(app, "memory cleared", "");
  unload_database(app);
  return qv::Json{{"held", false}};
}

// ---- The secure area ----

FunctionResult secure_unlock_function(App& app, const qv::Json& data, const FunctionCall& call) {
  if (auto r = refuse_secret_over_plain(call); !r) return std::unexpected(r.error());
  if (auto r = require_session(app, data); !r) return std::unexpected(r.error());
  auto password = text_argument(data, "password");
  if (!password) return std::unexpected(password.error());
  if (auto r = check_lockout(app); !r) return std::unexpected(r.error());
  auto record = read_key_record(app);
  if (!record) return std::unexpected(record.error());
  auto key = open_key_record(*record, *password);
  if (!key) {
    count_wrong_password(app);
    // The answer is "forbidden", while a missing session gives "unauthorized"; the caller can tell
    // a wrong password from a session that has ended.
    return std::unexpected(worker_error("forbidden", kNotTheMasterPassword));
  }
  open_secure_area(app, *key, "");
  return qv::Json{{"secure", true}};
}

// Takes the key over: the caller's copy is wiped here and must not be used afterwards. The caller
// has already proved the password and checked the lock-out.
void open_secure_area(App& app, DataKey& key, std::string_view detail) {
  app.wrong_passwords = 0;
  forget_data_key(app);
  app.data_key = key;
  wipe(key);
  app.secure_activity = Clock::now();
  write_audit(app, "secure area unlocked", detail);
  bring_records_up_to_date(app);
}

FunctionResult secure_lock_function(App& app, const qv::Json& data, const FunctionCall&) {
  if (auto r = require_session(app, data); !r) return std::unexpected(r.error());
  // The audit row is written only when an open area is closed; locking a closed one still gives
  // the same answer.
  if (app.data_key) {
    forget_data_key(app);
    write_audit(app, "secure area locked", "");
  }
  return qv::Json{{"secure", false}};
}

// ---- The master password, the recovery key, recovery and reset ----

namespace {

Answer<void> refuse_not_set_up(const App& app) {
  if (app.settings.database_id) return {};
  return std::unexpected(worker_error("conflict", "Ondrel isn't set up yet."));
}

// Sets a meta value on the connection (insert or update).
DbResult<void> set_meta_key(const Database& db, std::string_view key_record_text) {
  // The upsert serves both a database that has no key record yet and one whose record is replaced.
  auto st = Statement::prepare(
      db, "INSERT INTO meta (key, value) VALUES ('key', ?1) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, key_record_text); !b) return b;
  if (auto s = st->step(); !s) return std::unexpected(s.error());
  return {};
}

// A new master key record for `key` under `password`, written as the meta value "key" by one
// change; the copy beside the database follows after the next drive write.
Answer<void> store_master_record(App& app, const DataKey& key, std::string_view password) {
  // The text is made once, outside the change, so that a change run a second time on the memory
  // copy writes the very same record.
  const std::string text = qv::json_dump(make_key_record(key, password, app.kdf_iterations));
  // The flag is set before the change, so a drive write made by that change already finds it.
  app.key_copy_due = true;
  return apply_change(app, [&text](const Database& db) { return set_meta_key(db, text); });
}

// Runs `body` in one transaction on `db`: committed when it succeeds, rolled back at its first
// failure (the failure is the answer).
DbResult<void> run_in_transaction(const Database& db, const std::function<DbResult<void>(const Database&)>& body) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  // Returning without commit destroys the open transaction, which rolls it back.
  if (auto done = body(db); !done) return done;
  return tx->commit();
}

// The sentence is left open: recovery ends it with "try again." and reset with "reset.".
const std::string_view kConflictFirst =
    "The drive's copy and this one differ. That has to be settled first, which needs the master password; clear "
    "Ondrel's copy from memory by restarting it, then ";

}  // namespace

// The new record holds a new data key, under which nothing sealed before can be opened. One
// transaction therefore empties the sealed tables and replaces the record together, so a failure
// part way leaves the old key with its old data.
DbResult<void> reset_sealed_data(const Database& db, std::string_view key_record_text) {
  return run_in_transaction(db, [key_record_text](const Database& c) -> DbResult<void> {
    if (auto r = c.execute("DELETE FROM vault_entry; DELETE FROM card; DELETE FROM bank"); !r) return r;
    if (auto r = set_aside_all_site_logins(c); !r) return r;
    if (auto r = set_meta_key(c, key_record_text); !r) return r;
    // The recovery records go too, because recover_function would otherwise open the old data key
    // with them. The audit row is inserted here, not through write_audit, so that it is committed
    // or rolled back with the reset.
    return c.execute(
        "DELETE FROM meta WHERE key = 'last_export';"
        "DELETE FROM meta WHERE key IN ('recovery', 'recovery_made', 'keys', 'export_key');"
        "INSERT INTO audit (at, action, detail) VALUES (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'reset', "
        "'new master password; passwords, cards and bank accounts emptied')");
  });
}

FunctionResult change_password_function(App& app, const qv::Json& data, const FunctionCall& call) {
  if (auto r = refuse_secret_over_plain(call); !r) return std::unexpected(r.error());
  if (auto r = require_session(app, data); !r) return std::unexpected(r.error());
  if (auto r = refuse_sample(app); !r) return std::unexpected(r.error());
  auto password = text_argument(data, "password");
  if (!password) return std::unexpected(password.error());
  if (auto r = check_new_password(*password); !r) return std::unexpected(r.error());
  // The open secure area stands in for the old password, which this call doesn't ask for.
  auto open = require_secure_area(app);
  if (!open) return std::unexpected(open.error());
  const HeldKey key(*open);
  wipe(*open);
  // The data key stays the same and only its record is made anew under the new password, so sealed
  // data, the session and an existing recovery key go on working.
  if (auto r = store_master_record(app, *key, *password); !r) return std::unexpected(r.error());
  write_audit(app, "password changed", "");
  app.wrong_passwords = 0;
  return qv::Json{{"changed", true}};
}

FunctionResult recovery_make_function(App& app, const qv::Json& data, const FunctionCall& call) {
  if (auto r = refuse_secret_over_plain(call); !r) return std::unexpected(r.error());
  if (auto r = require_session(app, data); !r) return std::unexpected(r.error());
  if (auto r = refuse_sample(app); !r) return std::unexpected(r.error());
  auto open = require_secure_area(app);
  if (!open) return std::unexpected(open.error());
  const HeldKey key(*open);
  wipe(*open);
  std::string shown = make_recovery_key();
  // The record is made with the parsed form and not the shown text, because recover_function
  // parses what is typed before trying it.
  std::string secret = *parse_recovery_key(shown);
  const std::string text = qv::json_dump(make_key_record(*key, secret, app.kdf_iterations));
  wipe_text(secret);
  // Both values are written in one change body, so the date belongs to the record stored beside
  // it.
  auto done = apply_change(app, [&text](const Database& db) -> DbResult<void> {
    if (auto r = meta_set(db, "recovery", text); !r) return r;
    return db.execute(
        "INSERT INTO meta (key, value) VALUES ('recovery_made', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  });
  if (!done) {
    // The record wasn't stored, so this key would open nothing and isn't shown.
    wipe_text(shown);
    return std::unexpected(done.error());
  }
  write_audit(app, "recovery key made", "");
  return qv::Json{{"key", std::move(shown)}};
}

FunctionResult recovery_remove_function(App& app, const qv::Json& data, const FunctionCall&) {
  if (auto r = require_session(app, data); !r) return std::unexpected(r.error());
  auto open = require_secure_area(app);
  if (!open) return std::unexpected(open.error());
  // The key was only needed to show that the secure area is open; removing the records doesn't use
  // it.
  wipe(*open);
  auto done = apply_change(app, [](const Database& db) {
    return db.execute("DELETE FROM meta WHERE key IN ('recovery', 'recovery_made')");
  });
  if (!done) return std::unexpected(done.error());
  write_audit(app, "recovery key removed", "");
  return qv::Json{{"removed", true}};
}

FunctionResult recover_function(App& app, const qv::Json& data, const FunctionCall& call) {
  if (auto r = refuse_secret_over_plain(call); !r) return std::unexpected(r.error());
  if (auto r = refuse_sample(app); !r) return std::unexpected(r.error());
  if (auto r = check_lockout(app); !r) return std::unexpected(r.error());
  auto typed = text_argument(data, "key");
  if (!typed) return std::unexpected(typed.error());
  auto password = text_argument(data, "password");
  if (!password) return std::unexpected(password.error());
  if (auto r = check_new_password(*password); !r) return std::unexpected(r.error());
  if (auto r = refuse_not_set_up(app); !r) return std::unexpected(r.error());
  auto loaded = hold_database(app);
  if (!loaded) return std::unexpected(loaded.error());
  (void)watch_drive(app);
  // The new key record must not be written onto one of two differing copies, so the conflict has
  // to be settled first.
  if (app.conflict_waiting) {
    return std::unexpected(worker_error_with("conflict", std::string(kConflictFirst) + "try again."));
  }
  auto fail = [&](FunctionError e) -> FunctionResult {
    if (*loaded) unload_database(app);
    return std::unexpected(std::move(e));
  };
  using Values = std::vector<qv::Json>;
  auto records = read_memory(app, [](const Database& db) -> DbResult<Values> {
    Values kept;
    // Either record can hold the data key. A missing value or text that isn't JSON is skipped, so
    // one bad record doesn't keep the other from being tried.
    for (std::string_view name : {"recovery", "export_key"}) {
      auto value = meta_get(db, name);
      if (!value) return std::unexpected(value.error());
      if (!*value) continue;
      qv::Json parsed = qv::Json::parse(**value, nullptr, false);
      if (!parsed.is_discarded()) kept.push_back(std::move(parsed));
    }
    return kept;
  });
  if (!records) return fail(records.error());
  if (records->empty()) return fail(worker_error("conflict", "This database has no recovery key."));
  std::optional<DataKey> opened;
  // Text that doesn't parse as a recovery key leaves opened empty and so counts as a wrong
  // attempt, just like a well-formed key that fits no record.
  if (auto secret = parse_recovery_key(*typed)) {
    for (const qv::Json& record : *records) {
      // The assignment is intended: the first record that opens ends the search and leaves its key
      // in opened.
      if ((opened = open_key_record(record, *secret))) break;
    }
    wipe_text(*secret);
  }
  if (!opened) {
    count_wrong_password(app);
    write_audit(app, "recovery refused", "");
    return fail(worker_error("unauthorized", "That isn't the recovery key."));
  }
  const HeldKey key(*opened);
  wipe(*opened);
  // The data key comes out of the recovery record unchanged, so the passwords, cards and accounts
  // stay readable under the new master password.
  if (auto r = store_master_record(app, *key, *password); !r) return std::unexpected(r.error());
  write_audit(app, "password changed", "with the recovery key");
  log_line("a new master password was set with the recovery key");
  forget_data_key(app);
  app.session_digest.reset();
  return begin_session(app, *key);
}

FunctionResult reset_function(App& app, const qv::Json& data, const FunctionCall& call) {
  if (auto r = refuse_remote_reset(call); !r) return std::unexpected(r.error());
  auto confirm = text_argument(data, "confirm");
  // The word has to match exactly; "reset" in small letters is refused.
  if (!confirm || *confirm != "RESET") {
    return std::unexpected(worker_error("bad_argument", "Type RESET to confirm."));
  }
  if (auto r = refuse_sample(app); !r) return std::unexpected(r.error());
  auto password = text_argument(data, "password");
  if (!password) return std::unexpected(password.error());
  if (auto r = check_new_password(*password); !r) return std::unexpected(r.error());
  if (auto r = refuse_not_set_up(app); !r) return std::unexpected(r.error());
  if (auto loaded = hold_database(app); !loaded) return std::unexpected(loaded.error());
  (void)watch_drive(app);
  if (app.conflict_waiting) {
    return std::unexpected(worker_error_with("conflict", std::string(kConflictFirst) + "reset."));
  }
  // A fresh data key is made because the old one can't be had without the password; this is why
  // reset_sealed_data empties what was sealed.
  const HeldKey key(random_bytes<32>());
  const std::string text = qv::json_dump(make_key_record(*key, *password, app.kdf_iterations));
  app.key_copy_due = true;
  auto done = apply_change(app, [&text](const Database& db) { return reset_sealed_data(db, text); });
  if (!done) return std::unexpected(done.error());
  log_line("reset: a new master password was set and the vault emptied");
  // The old key and session are dropped only once the change has succeeded, so a failed reset
  // leaves them in place.
  forget_data_key(app);
  app.session_digest.reset();
  app.wrong_passwords = 0;
  app.lockout_until.reset();
  return begin_session(app, *key);
}

// ---- jix.resolve ----

FunctionResult resolve_function(App& app, const qv::Json& data, const FunctionCall&) {
  if (auto r = require_session(app, data); !r) return std::unexpected(r.error());
  if (!app.conflict_waiting) return std::unexpected(worker_error("conflict", "There is nothing to settle."));
  auto path = locate_database(app);
  if (!path) return std::unexpected(worker_error("storage_offline", "Connect the drive first."));
  const auto keep_it = data.is_object() ? data.find("keep") : data.end();
  // When data isn't an object keep_it points at nothing, so is_object is tested again before it is
  // used. A missing or non-text "keep" becomes empty and is refused below.
  const std::string keep = data.is_object() && keep_it != data.end() && keep_it->is_string()
                               ? keep_it->get<std::string>()
                               : std::string();
  if (keep == "drive") {
    if (auto r = reload_from_drive(app, *path); !r) return std::unexpected(r.error());
  } else if (keep == "memory") {
    // The mark is down while the memory copy is written and is put back after a failure, so the
    // choice can be made again.
    app.conflict_waiting = false;
    if (!write_memory_to_drive(app, *path)) {
      app.conflict_waiting = true;
      return std::unexpected(
          worker_error("internal", "Ondrel couldn't save to the drive. The details are in its log file."));
    }
  } else {
    return std::unexpected(worker_error("bad_argument", "\"keep\" is \"memory\" or \"drive\""));
  }
  write_audit(app, "resolved", keep);
  return qv::Json{{"pending", app.pending}};
}

// The result is the other way round from an Answer: nullopt is success and a value is the error.
// The caller's key is filled only on success, after both the session and the secure area have been
// checked.
std::optional<FunctionError> open_secure_call(App& app, const qv::Json& data, std::optional<HeldKey>& key) {
  if (auto s = require_session(app, data); !s) return s.error();
  auto open = require_secure_area(app);
  if (!open) return open.error();
  key.emplace(*open);
  wipe(*open);
  return std::nullopt;
}

}  // namespace jix
