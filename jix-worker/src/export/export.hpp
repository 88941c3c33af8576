// The export file and its import: the document gathered from every kind of record, its bytes,
// writing it (and the two printable sheets) on a drive other than the database's, the export
// dialog's information, and bringing such a file back into a database whose kinds are empty.
//
// The file holds everything in plain text, passwords included, with a fresh recovery key; the
// database keeps the data key wrapped under that key in meta "export_key", so the printed key
// can set a new master password until a newer export replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

// ---- the document ----

inline constexpr std::string_view kExportFormat = "jix-export";
inline constexpr std::int64_t kExportVersion = 2;

// The text of meta "db_id", none when there is no such row.
DbResult<std::optional<std::string>> read_database_id(const Database& db);
// Every live record of every kind, read from one database with the data key; the first error
// (a record that doesn't open with the key included) ends it, so no partial document is given.
// Without "recovery_key" and "recovery_key_about", which vault.export adds.
DbResult<qv::Json> export_document(const Database& db, const DataKey& key);
// The file's bytes: the document indented by two spaces a level, then one line feed.
std::string export_file_text(const qv::Json& document);

// ---- places and files ----

// Where an export is written or an export file is looked for.
struct ExportPlace {
  std::string folder;  // lettered ("F:\", "C:\exports") or a POSIX folder, as given
  std::string label;   // "drive F:" or "test folder"
};

// A name inside a place's folder: joined with "\" for a lettered folder, with "/" otherwise.
std::string place_path(std::string_view folder, std::string_view name);

// Creates `path` (lettered or POSIX) as a new file, mode 0600, failing when a file of that name
// is there; writes every byte, syncs the file, then its folder. On any failure the file this
// call created is removed; one that was there before is never touched.
qv::Result<void> write_new_file(std::string_view path, std::string_view bytes);

// The export file names of a folder, newest first: valid UTF-8 names longer than 10 bytes that
// begin with "JIX-export-" and end with ".json", in descending byte order. A folder that can't
// be listed has none.
std::vector<std::string> export_files_in(std::string_view folder);

// The drive targets of the export dialog: drives on a USB, SD or MMC bus other than the
// database's own, each with its root's export files.
qv::Json export_targets(const std::vector<DriveEntry>& drives, std::optional<char> database_letter);

// The test export folder (made with its parents) when the settings name one, else the external
// drive named by the call's "drive".
std::expected<ExportPlace, FunctionError> export_target(const App& app, const qv::Json& data);

// The cards for the lost-wallet sheet: the document's cards with their account's bank, and the
// phone and web address of the account's bank contact (or the account's own).
DbResult<qv::Json> wallet_sheet_data(const Database& db, const qv::Json& document);

// Stores meta "last_export" and "export_key" as one change.
std::expected<void, FunctionError> change_for_export_mark(App& app, std::string_view exported,
                                                          std::string_view key_record);

// ---- the import ----

inline constexpr std::uint64_t kMaxImportBytes = 52'428'800;

// The file's bytes as one JSON document, none when they aren't JSON or nest deeper than the
// frames allow.
std::optional<qv::Json> parse_export_file(std::string_view bytes);

// Reads the export file at `path` (opened once, without blocking, and only when it is a regular
// file of at most kMaxImportBytes) and checks its format and version; the refusal otherwise.
std::expected<qv::Json, FunctionError> read_export_file(std::string_view path);

// Brings the document's kinds into the database, each kind only while its table is empty, in one
// transaction with a savepoint per record. The answer object of vault.import.
DbResult<qv::Json> import_export_file(const Database& db, const DataKey& key, const qv::Json& document);

// import_export_file as one change.
std::expected<qv::Json, FunctionError> change_for_import(App& app, const DataKey& key, const qv::Json& document);

// ---- worker functions ----

qv::worker::FunctionResult vault_export_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_export_info_function(App& app, const qv::Json& data,
                                                      const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_import_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);

}  // namespace jix
