// vault.export and the export dialog's vault.export_info: where an export may go, the export
// file with its recovery key, the two sheets beside it on request, and the marks in meta.
#include <utility>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/sample/sample_data.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/export/export.hpp"
#include "jix-worker/src/sheets/sheets.hpp"
#include "jix-worker/src/store/log.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;

namespace {

// The last sentence holds because change_for_export_mark overwrites the single "export_key" row,
// and with it the record made for the older key.
constexpr std::string_view kRecoveryAbout =
    "If the master password is forgotten: on the log-in screen choose \"Forgot the master password?\" and enter "
    "this key as the recovery key. It sets a new master password and nothing is lost. It stops working when a "
    "newer export is made.";

FunctionResult refused(std::string_view code, std::string message) {
  return std::unexpected(worker_error_with(code, std::move(message)));
}

// A missing key or a value that isn't an array counts as 0.
std::size_t list_size(const Json& document, std::string_view key) {
  const Json& list = member_or_null(document, key);
  return list.is_array() ? list.size() : 0;
}

// A non-empty text, else none.
std::optional<std::string> filled_text(const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

std::expected<ExportPlace, FunctionError> export_target(const App& app, const Json& data) {
  // A test folder in the settings wins outright: the call's "drive" isn't looked at then, not even
  // to refuse a bad one.
  if (const auto& folder = app.settings.test_export_folder) {
    if (auto made = make_folders(*folder); !made) {
      return std::unexpected(worker_error_with("internal", "The test export folder can't be used: " +
                                                               made.error().one_line()));
    }
    return ExportPlace{*folder, "test folder"};
  }
  const Json& drive = member_or_null(data, "drive");
  const std::string text = drive.is_string() ? drive.get<std::string>() : std::string();
  // Just the first character counts, so "f", "F:" and "F:\" all mean drive F. An empty or missing
  // text becomes '\0', which the letter test refuses.
  const char first = text.empty() ? '\0' : text[0];
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
    return std::unexpected(worker_error("bad_argument", "Choose a drive."));
  }
  // Upper case, because the comparisons below are exact: 'f' is 102, and 102 - 97 + 65 gives 70,
  // which is 'F'.
  const char letter = static_cast<char>(first >= 'a' ? first - 'a' + 'A' : first);
  // Tested before the drive list, so choosing the database's own drive gets this explanation and
  // not the general refusal at the end.
  if (database_drive_letter(app) == letter) {
    return std::unexpected(worker_error(
        "bad_argument", "That is the drive the database is on. The export belongs on a different drive, kept offline."));
  }
  // The drives are listed afresh for this call, so one that was pulled after the dialog showed it
  // is refused here.
  for (const DriveEntry& d : list_drives("\\")) {
    if (d.letter == letter && d.removable_bus) return ExportPlace{drive_path(letter, "\\"), "drive " + std::string(1, letter) + ":"};
  }
  return std::unexpected(
      worker_error_with("bad_argument", "Drive " + std::string(1, letter) + ": isn't a connected external drive."));
}

DbResult<Json> wallet_sheet_data(const Database& db, const Json& document) {
  const Json& accounts = member_or_null(document, "bank_accounts");
  const Json& cards = member_or_null(document, "cards");
  // A copy of the cards, so the fields added below don't reach the document. A card without an
  // account, or whose account isn't in the document, stays in the list as it was.
  Json out = cards.is_array() ? cards : Json::array();
  if (!accounts.is_array()) return out;
  for (Json& card : out) {
    auto account_id = whole_number_member(card, "bank_account");
    if (!account_id) continue;
    const Json* account = nullptr;
    for (const Json& a : accounts) {
      // account_id holds a number here, so an account without a whole "id" can't match it.
      if (whole_number_member(a, "id") == account_id) {
        account = &a;
        break;
      }
    }
    if (account == nullptr) continue;
    LostCardContact contact;
    if (auto bank_contact = whole_number_member(*account, "bank_contact")) {
      auto found = lost_card_phone_and_web(db, *bank_contact);
      if (!found) return std::unexpected(found.error());
      contact = std::move(*found);
    }
    if (auto issuer = filled_text(member_or_null(*account, "bank"))) card["issuer"] = *issuer;
    // The bank contact's phone comes first, then the account's own; with neither, the card keeps
    // whatever "phone" it had. The web address below follows the same order.
    if (!contact.phone.empty()) {
      card["phone"] = contact.phone;
    } else if (auto phone = filled_text(member_or_null(*account, "phone"))) {
      card["phone"] = *phone;
    }
    if (!contact.web.empty()) {
      card["url"] = contact.web;
    } else if (auto url = filled_text(member_or_null(*account, "url"))) {
      card["url"] = *url;
    }
  }
  return out;
}

// Call it only once the export file is on the drive: it replaces the record of the earlier
// recovery key, and that key stops working.
std::expected<void, FunctionError> change_for_export_mark(App& app, std::string_view exported,
                                                          std::string_view key_record) {
  if (auto d = require_database(app); !d) return d;
  auto done = apply_change(app, [&](const Database& db) -> DbResult<void> {
    // Both rows change together or not at all; otherwise "last_export" could name an export whose
    // key record was never stored.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    // The first export inserts the rows and later ones overwrite them, so there is one row for
    // each key.
    constexpr std::string_view sql =
        "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";
    if (auto r = execute_with(db, sql, {"last_export", exported}); !r) return std::unexpected(r.error());
    if (auto r = execute_with(db, sql, {"export_key", key_record}); !r) return std::unexpected(r.error());
    return tx->commit();
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// The order matters: settle the place, gather the document, write the file, store the mark, then
// make the sheets. A failure up to the writing leaves the earlier export's mark and recovery key
// in force; a failure at a sheet leaves the new export standing.
FunctionResult vault_export_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto s = refuse_sample(app); !s) return std::unexpected(s.error());
  std::optional<HeldKey> held;
  // An error returned here ends the call; without one, held must contain the key, because the next
  // line dereferences it unchecked.
  if (auto e = open_secure_call(app, data, held)) return std::unexpected(*e);
  const HeldKey& key = *held;
  // Settled before any record is read, so a wrong drive is refused before the passwords are
  // gathered in plain text.
  auto place = export_target(app, data);
  if (!place) return std::unexpected(place.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto document = read_memory(app, [&](const Database& db) { return export_document(db, *key); });
  if (!document) return std::unexpected(document.error());
  // Local time, unlike the document's "exported", which is UTC. The file and both sheets share
  // this one stamp, so their names show that they belong together. A second export to the same
  // place within the same second meets an existing name, and write_new_file refuses it.
  auto stamp = read_memory(app, [](const Database& db) -> DbResult<std::string> {
    auto texts = read_texts(db, "SELECT strftime('%Y%m%d-%H%M%S', 'now', 'localtime')", {});
    if (!texts) return std::unexpected(texts.error());
    return texts->empty() ? std::string() : texts->front();
  });
  if (!stamp) return std::unexpected(stamp.error());

  // The printed form of the key goes into the file, while the key record is made from what
  // parse_recovery_key returns for it, or from the printed form itself should that return none.
  std::string recovery = make_recovery_key();
  std::optional<std::string> secret = parse_recovery_key(recovery);
  const std::string key_record = qv::json_dump(make_key_record(*key, secret.value_or(recovery), app.kdf_iterations));
  if (secret) wipe_text(*secret);
  (*document)["recovery_key"] = recovery;
  (*document)["recovery_key_about"] = kRecoveryAbout;
  // The document holds its own copy by now, so this one can go.
  wipe_text(recovery);

  const std::string file = place_path(place->folder, "JIX-export-" + *stamp + ".json");
  std::string text = export_file_text(*document);
  // The result is kept and looked at only after the wipes, so the plain text and the key are
  // cleared from memory whether or not the writing worked.
  auto written = write_new_file(file, text);
  wipe_text(text);
  // get_ref reaches the text inside the document; wiping the result of a plain get would clear a
  // copy. The document lives on without the key, for the counts and the sheets.
  wipe_text((*document)["recovery_key"].get_ref<std::string&>());
  document->erase("recovery_key");
  if (!written) {
    log_line("the export couldn't be written: " + written.error().one_line());
    return refused("internal", "The export couldn't be written to " + place->label + ": " + written.error().one_line());
  }
  // The mark takes the time from the document itself, so meta and the file name the same moment.
  const Json& exported = member_or_null(*document, "exported");
  if (auto marked = change_for_export_mark(app, exported.is_string() ? exported.get<std::string>() : std::string(),
                                           key_record);
      !marked) {
    return std::unexpected(marked.error());
  }

  Json answer{{"file", file}};
  for (std::string_view kind :
       {"passwords", "contacts", "notes", "events", "projects", "cards", "bank_accounts", "shortcuts"}) {
    // Counted in the document that was written, so the answer tells what the file holds even if
    // the database has changed since.
    answer[std::string(kind)] = list_size(*document, kind);
  }
  // Just the JSON value true asks for a sheet; the text "true" or the number 1 doesn't.
  const bool wallet = member_or_null(data, "wallet") == Json(true);
  const bool pdf = member_or_null(data, "pdf") == Json(true);
  // The wallet sheet comes first, and its failure ends the call, so a PDF asked for along with it
  // isn't tried.
  if (wallet) {
    auto cards = read_memory(app, [&](const Database& db) { return wallet_sheet_data(db, *document); });
    if (!cards) return std::unexpected(cards.error());
    PdfFile sheet = write_wallet_sheet(*cards, *stamp);
    const std::string path = place_path(place->folder, "JIX-wallet-" + *stamp + ".pdf");
    if (auto w = write_new_file(path, sheet.bytes); !w) {
      log_line("the lost-wallet sheet couldn't be written: " + w.error().one_line());
      // The export file and its mark are in place although the call ends in a refusal, so the
      // export still goes into the audit.
      write_audit(app, "export", place->label);
      return refused("internal", "The export was written to " + place->label +
                                     ", but the lost-wallet sheet couldn't be: " + w.error().one_line());
    }
    answer["wallet"] = Json{{"file", path}, {"pages", sheet.pages}, {"cards", list_size(*document, "cards")}};
  }
  if (pdf) {
    const Json& passwords = member_or_null(*document, "passwords");
    PasswordsSheet sheet = write_passwords_sheet(passwords.is_array() ? passwords : Json::array(), *stamp);
    const std::string path = place_path(place->folder, "JIX-passwords-" + *stamp + ".pdf");
    auto w = write_new_file(path, sheet.file.bytes);
    // Wiped before the result is checked, so a failed write clears the passwords' bytes as well.
    wipe_text(sheet.file.bytes);
    if (!w) {
      log_line("the PDF couldn't be written: " + w.error().one_line());
      write_audit(app, "export", place->label);
      return refused("internal",
                     "The export was written to " + place->label + ", but the PDF couldn't be: " + w.error().one_line());
    }
    answer["pdf"] = Json{{"file", path}, {"pages", sheet.file.pages}, {"unprintable", sheet.entries_with_codes}};
    write_audit(app, "export", place->label + ", with a PDF of the passwords");
  } else {
    write_audit(app, "export", place->label);
  }
  return answer;
}

// Needs a session but not the data key: it reads counts and times and opens no entry.
FunctionResult vault_export_info_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto counts = read_memory(app, [](const Database& db) -> DbResult<Json> {
    auto last = meta_get(db, "last_export");
    if (!last) return std::unexpected(last.error());
    auto entries = single_integer(db, "SELECT count(*) FROM vault_entry WHERE deleted_at IS NULL", {});
    if (!entries) return std::unexpected(entries.error());
    // Before the first export each live entry counts as changed: with 12 entries and no
    // "last_export", "changed_since" is 12.
    std::int64_t changed = *entries;
    if (*last) {
      // The times are whole seconds: a change in the export's own second may be after it.
      auto n = single_integer(db, "SELECT count(*) FROM vault_entry WHERE updated >= ?1 OR deleted_at >= ?1", {**last});
      if (!n) return std::unexpected(n.error());
      // This count takes in entries that were trashed since the export, so it can be higher than
      // "entries": 3 live ones changed and 2 trashed give 5 beside 3. An entry that meets both
      // conditions counts once.
      changed = *n;
    }
    return Json{{"last_export", *last ? Json(**last) : Json(nullptr)}, {"entries", *entries}, {"changed_since", changed}};
  });
  if (!counts) return std::unexpected(counts.error());
  const std::optional<char> letter = database_drive_letter(app);
  Json answer = std::move(*counts);
  if (const auto& folder = app.settings.test_export_folder) {
    // Has the same four keys as a target from export_targets, so both cases can be read alike. The
    // letter is empty and the free space is a fixed 0, not a measurement.
    answer["targets"] = Json::array(
        {Json{{"letter", ""}, {"label", "Test folder " + *folder}, {"free_gb", 0}, {"files", export_files_in(*folder)}}});
    answer["test_folder"] = true;
  } else {
    answer["targets"] = export_targets(list_drives("\\"), letter);
    answer["test_folder"] = false;
  }
  return answer;
}

}  // namespace jix
