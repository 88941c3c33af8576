// vault.import: reading an export file from an export place and bringing its kinds back. Each
// kind is filled only while its table is empty; links are re-made through the file's ids (vault
// entries, bank accounts) and through names (categories, organizations). The whole import is
// one transaction, every record a savepoint of its own, so a refused record leaves nothing and
// a failure leaves the database as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/reshaping.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/events/functions/events.hpp"
#include "jix-worker/src/export/export.hpp"
#include "jix-worker/src/notes/notes.hpp"
#include "jix-worker/src/projects/projects.hpp"
#include "jix-worker/src/shortcuts/shortcut_export.hpp"
#include "jix-worker/src/shortcuts/site_logins.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "platform/drives.hpp"
#include "platform/socket.hpp"
#include "qv-worker/src/lib/frame.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;

namespace {

constexpr std::string_view kChooseFile = "Choose an export file.";
constexpr std::string_view kNotThere = "That export file isn't there.";
constexpr std::string_view kTooLarge = "That file is too large to be a Ondrel export.";
constexpr std::string_view kUnreadable = "That file can't be read as a Ondrel export.";
constexpr std::string_view kWrongVersion = "That file isn't a Ondrel export this version can read.";
constexpr std::string_view kSkipped = "Ondrel already has some";

// Gives a message the bad_argument code; read_export_file uses not_found instead when the path
// itself isn't there.
FunctionError bad(std::string_view message) { return worker_error("bad_argument", message); }

// The working state of one import.
struct ImportState {
  // Held by reference, so the caller's key has to outlive the import.
  const DataKey& key;
  // The file's entry ids mapped to the new ones. Filled by import_vault_entry and read by
  // shortcuts and bank accounts; it stays empty when the passwords kind is skipped.
  IdMap entry_ids;
  // The same for bank accounts, filled by import_one_account and read by import_one_card.
  IdMap account_ids;
  // A new entry id with its organization's name, kept until the contacts are in and the name can
  // be looked up.
  std::vector<std::pair<std::int64_t, std::string>> entry_organizations;
  // A new contact id with the name of the organization it belongs to, also settled after the
  // contacts.
  std::vector<std::pair<std::int64_t, std::string>> contact_parents;
  std::vector<std::pair<std::int64_t, Json>> person_organizations;
};

using ElementImporter = DbResult<bool> (*)(const Database&, ImportState&, const Json&);

// The kinds counted by their table; the table names are this fixed set, never text of the file.
struct TableKind {
  // Both the member read from the file and the member written to the answer.
  std::string_view key;
  std::string_view count_sql;
};
constexpr TableKind kPasswords{"passwords", "SELECT count(*) FROM vault_entry"};
constexpr TableKind kContacts{"contacts", "SELECT count(*) FROM contact"};
constexpr TableKind kNotes{"notes", "SELECT count(*) FROM note"};
constexpr TableKind kEvents{"events", "SELECT count(*) FROM event"};
constexpr TableKind kShortcuts{"shortcuts", "SELECT count(*) FROM shortcut"};
constexpr TableKind kBankAccounts{"bank_accounts", "SELECT count(*) FROM bank"};
constexpr TableKind kCards{"cards", "SELECT count(*) FROM card"};

// A kind that is absent or isn't an array counts as an empty list. The empty array is static
// because a reference to it is returned.
const Json& kind_list(const Json& document, std::string_view key) {
  static const Json empty = Json::array();
  const Json& list = member_or_null(document, key);
  return list.is_array() ? list : empty;
}

// The answer for a kind left alone. It has "skipped" where import_elements gives "unreadable", so
// a caller can tell the two outcomes apart.
Json skipped_member(std::size_t in_file) {
  return Json{{"in_file", in_file}, {"brought_in", 0}, {"skipped", kSkipped}};
}

// Each element in a savepoint of its own: kept when written, rolled back when refused.
DbResult<Json> import_elements(const Database& db, ImportState& state, const Json& list, ElementImporter importer) {
  // An importer answers false to refuse one record, and the loop goes on; an error ends the whole
  // import. With 5 elements of which 2 are refused, the answer is in_file 5, brought_in 3,
  // unreadable 2.
  std::size_t brought_in = 0;
  for (const Json& element : list) {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto written = importer(db, state, element);
    if (!written) return std::unexpected(written.error());
    if (!*written) continue;  // the guard rolls the record's savepoint back
    JIX_TRY(tx->commit());
    ++brought_in;
  }
  return Json{{"in_file", list.size()}, {"brought_in", brought_in}, {"unreadable", list.size() - brought_in}};
}

// Fills one kind and puts its result in the answer under the kind's key. A kind the file lacks
// still gets a member, with in_file 0.
DbResult<void> import_kind(const Json& document, Json& answer, const Database& db, ImportState& state,
                           const TableKind& kind, ElementImporter importer) {
  const Json& list = kind_list(document, kind.key);
  auto rows = single_integer(db, kind.count_sql, {});
  if (!rows) return std::unexpected(rows.error());
  // The count has no filter, so for notes even one that lies in the trash makes the kind count as
  // filled.
  if (*rows > 0) {
    answer[std::string(kind.key)] = skipped_member(list.size());
    return {};
  }
  auto member = import_elements(db, state, list, importer);
  if (!member) return std::unexpected(member.error());
  answer[std::string(kind.key)] = std::move(*member);
  return {};
}

// A text member trimmed, "" when it isn't a text.
std::string trimmed_member(const Json& object, std::string_view key) {
  const Json& value = member_or_null(object, key);
  return value.is_string() ? std::string(trim_white(value.get_ref<const std::string&>())) : std::string();
}

DbResult<bool> import_vault_entry(const Database& db, ImportState& state, const Json& element) {
  // Read from the element before the copy loses its id, as entry_ids needs the old number.
  const auto old_id = whole_number_member(element, "id");
  Json copy = element;
  std::string organization;
  if (copy.is_object()) {
    // Ids in the file belong to the database that wrote it. They are dropped here, and the
    // organization is carried by name until import_kinds links it.
    copy.erase("id");
    copy.erase("organization_id");
    organization = trimmed_member(copy, "organization");
    copy.erase("organization");
    // Guarantees that the member exists, so the lookup of "password" below finds a value and
    // doesn't add a null one.
    if (member_or_null(copy, "password").is_null()) copy["password"] = "";
  }
  // Has to come before entry_arguments, which reads the copy this call adjusts.
  JIX_TRY(resolve_category_argument(db, copy));
  auto entry = entry_arguments(copy);
  // Done before the refusal check, so the password in this copy is wiped for a refused entry as
  // well.
  if (copy.is_object() && copy["password"].is_string()) wipe_text(copy["password"].get_ref<std::string&>());
  if (!entry) return false;
  auto id = save_vault_entry(db, state.key, *entry);
  // Comes before both checks of the result, so a failed or refused save wipes the parsed password
  // too.
  if (entry->password) wipe_text(*entry->password);
  if (!id) return std::unexpected(id.error());
  if (!*id) return false;
  // Recorded only once the entry is saved. If two entries in the file share an id, the later one
  // takes over the mapping.
  if (old_id) state.entry_ids[*old_id] = **id;
  if (!organization.empty()) state.entry_organizations.emplace_back(**id, std::move(organization));
  return true;
}

// Writes the contact alone. Its parent and its organizations are put aside in the state with the
// new id, because the contacts they name may come later in the file.
DbResult<bool> import_contact(const Database& db, ImportState& state, const Json& element) {
  Json copy = element;
  std::optional<Json> links;
  if (copy.is_object()) {
    copy.erase("id");
    copy.erase("parent_id");
    // A list, even an empty one, is kept for later and rules out the company fallback below.
    // Anything that isn't an array is dropped, and the fallback may apply.
    if (auto it = copy.find("organizations"); it != copy.end()) {
      if (it->is_array()) links = std::move(*it);
      copy.erase(it);
    }
    const Json& kind = member_or_null(copy, "kind");
    // A contact without a text "kind" is taken as a person.
    const bool person = !kind.is_string() || kind.get<std::string>() == "person";
    // Turns a person's plain company text into an organization link. Given "Ann", company "Acme"
    // and title "Buyer" become one main link to Acme with the title Buyer, and company is emptied.
    // A person with neither a given nor a family name keeps the company text.
    if (!links && person && !trimmed_member(copy, "company").empty() &&
        (!trimmed_member(copy, "given").empty() || !trimmed_member(copy, "family").empty())) {
      links = Json::array({Json{{"name", copy["company"]}, {"title", member_or_null(copy, "title")}, {"main", true}}});
      copy["company"] = "";
    }
  }
  JIX_TRY(resolve_category_argument(db, copy));
  auto contact = contact_arguments(copy);
  if (!contact) return false;
  auto written = write_contact(db, *contact);
  if (!written) return std::unexpected(written.error());
  if (!written->found) return false;
  if (const Json& parent = member_or_null(copy, "belongs_to"); parent.is_string()) {
    state.contact_parents.emplace_back(written->id, parent.get<std::string>());
  }
  // Recorded last, when the contact has its new id; a refused contact has returned by then and
  // leaves no links behind.
  if (links) state.person_organizations.emplace_back(written->id, std::move(*links));
  return true;
}

// A JSON boolean member, else none.
std::optional<std::int64_t> flag_member(const Json& object, std::string_view key) {
  // More lenient than flag_argument, which refuses a value that isn't a boolean: here it becomes
  // none, and the UPDATE in import_note then keeps the column's value.
  const Json& value = member_or_null(object, key);
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>() ? 1 : 0;
}

DbResult<bool> import_note(const Database& db, ImportState&, const Json& element) {
  Json copy = element;
  // With an id left in, write_note would update an existing note instead of adding one, and would
  // refuse the record when no note has that id.
  if (copy.is_object()) copy.erase("id");
  JIX_TRY(resolve_category_argument(db, copy));
  // The same checks as for a note saved by hand: a title over the limit, or neither title nor
  // text, refuses the record.
  auto note = note_arguments(copy);
  if (!note) return false;
  auto id = write_note(db, *note);
  if (!id) return std::unexpected(id.error());
  if (!*id) return false;
  // write_note doesn't take these two flags, so they are set afterwards in the same savepoint. A
  // flag the file lacks binds NULL, and coalesce keeps the new row's value.
  JIX_TRY(execute_with(db,
                       "UPDATE note SET pinned = coalesce(?2, pinned), archived = coalesce(?3, archived) "
                       "WHERE id = ?1 AND deleted_at IS NULL",
                       {**id, flag_member(copy, "pinned"), flag_member(copy, "archived")}));
  return true;
}

DbResult<bool> import_event(const Database& db, ImportState&, const Json& element) {
  Json copy = element;
  if (copy.is_object()) copy.erase("id");
  auto event = event_arguments(copy);
  if (!event) return false;
  auto id = write_event(db, *event);
  if (!id) return std::unexpected(id.error());
  // An event written without an id being returned counts as refused.
  return id->has_value();
}

DbResult<bool> import_one_shortcut(const Database& db, ImportState& state, const Json& element) {
  return import_shortcut(db, element, state.entry_ids);
}

// Needs entry_ids filled, and itself fills account_ids for the cards that follow.
DbResult<bool> import_one_account(const Database& db, ImportState& state, const Json& element) {
  auto id = import_bank_account(db, state.key, element, state.entry_ids);
  if (!id) return std::unexpected(id.error());
  if (!*id) return false;
  if (auto old_id = whole_number_member(element, "id")) state.account_ids[*old_id] = **id;
  return true;
}

DbResult<bool> import_one_card(const Database& db, ImportState& state, const Json& element) {
  return import_card(db, state.key, element, state.account_ids);
}

DbResult<bool> import_one_project(const Database& db, ImportState&, const Json& element) {
  return import_project(db, element);
}

// The order carries the links: passwords come before shortcuts and bank accounts, which use
// entry_ids, and bank accounts before cards, which use account_ids. Moving a kind ahead of the one
// it depends on would leave its map empty.
DbResult<void> import_kinds(const Database& db, ImportState& state, const Json& document, Json& answer) {
  // Categories are found or created whether or not any kind is skipped, and even if no record uses
  // them. Names that aren't text are passed over.
  for (const Json& name : kind_list(document, "categories")) {
    if (name.is_string()) JIX_TRY(find_or_create_category(db, name.get<std::string>()));
  }
  JIX_TRY(import_kind(document, answer, db, state, kPasswords, import_vault_entry));
  JIX_TRY(import_kind(document, answer, db, state, kContacts, import_contact));
  // After every contact, so organizations from the file are found by name whatever their order.
  for (const auto& [contact, parent] : state.contact_parents) JIX_TRY(set_parent_organization(db, contact, parent));
  for (const auto& [contact, links] : state.person_organizations) {
    JIX_TRY(import_person_organizations(db, contact, links));
  }
  // Waits for the contacts so that an organization from the file is found by its name before one
  // would be created. It also runs when the contacts were skipped, and then looks among those
  // already there.
  for (const auto& [entry, name] : state.entry_organizations) {
    auto organization = find_or_create_organization(db, name);
    if (!organization) return std::unexpected(organization.error());
    JIX_TRY(set_entry_organization(db, state.key, entry, *organization));
  }
  JIX_TRY(import_kind(document, answer, db, state, kNotes, import_note));
  JIX_TRY(import_kind(document, answer, db, state, kEvents, import_event));
  auto own_id = read_database_id(db);
  if (!own_id) return std::unexpected(own_id.error());
  const Json& file_id = member_or_null(document, "database_id");
  // The old ids in entry_ids mean something to this database only if the file came from it, so
  // both database ids must exist and match. Without any imported entry there is nothing to
  // reattach to.
  if (!state.entry_ids.empty() && *own_id && file_id.is_string() && file_id.get<std::string>() == **own_id) {
    JIX_TRY(reattach_set_aside_logins(db, state.entry_ids));
  }
  JIX_TRY(import_kind(document, answer, db, state, kShortcuts, import_one_shortcut));
  JIX_TRY(import_kind(document, answer, db, state, kBankAccounts, import_one_account));
  JIX_TRY(import_kind(document, answer, db, state, kCards, import_one_card));
  // Runs after accounts and cards have been dealt with, and also when both kinds were skipped.
  JIX_TRY(reshape_bank_accounts(db, state.key));
  // Projects have no TableKind, so the list is read and the answer filled here, in the same two
  // shapes import_kind gives.
  const Json& projects = kind_list(document, "projects");
  auto empty = count_projects_and_tasks(db);
  if (!empty) return std::unexpected(empty.error());
  if (*empty) {
    auto member = import_elements(db, state, projects, import_one_project);
    if (!member) return std::unexpected(member.error());
    answer["projects"] = std::move(*member);
  } else {
    answer["projects"] = skipped_member(projects.size());
  }
  return {};
}

// The prefix has 11 characters and the ending 5, so "JIX-export-.json" with 16 is the shortest
// name accepted. Separators are refused to keep the name inside the chosen folder, and a NUL
// because it would cut the path short. The set is given its length of 4, since without it the view
// would stop before the NUL.
bool is_export_file_name(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& name = value.get_ref<const std::string&>();
  return name.size() >= 16 && name.starts_with("JIX-export-") && name.ends_with(".json") &&
         name.find_first_of(std::string_view("/:\\\0", 4)) == std::string::npos;
}

}  // namespace

// Checks only that the bytes parse within the parser's bounds; format and version are left to
// read_export_file.
std::optional<Json> parse_export_file(std::string_view bytes) {
  auto value = qv::worker::parse_bounded_json(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<Json, FunctionError> read_export_file(std::string_view path) {
  auto native = qv::platform::native_path(path);
  if (!native) return std::unexpected(worker_error("not_found", kNotThere));
  // Opened once and without blocking (a FIFO would hold the frame loop); what the descriptor
  // is decides the rest, so the file checked is the file read.
  qv::platform::UniqueFd file(::open(native->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file) {
    // A path whose metadata can't be read either (no such file, a name too long, a loop of
    // links) isn't there; one that is there but won't open (no permission) can't be read.
    if (::stat(native->c_str(), &st) != 0) return std::unexpected(worker_error("not_found", kNotThere));
    return std::unexpected(bad(kUnreadable));
  }
  // Asks the open descriptor, not the path, and refuses directories, FIFOs and devices.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(bad(kUnreadable));
  // Stops an oversized file before a buffer is made for it. The size is only a first estimate, as
  // the file may still grow while it is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportBytes) return std::unexpected(bad(kTooLarge));
  std::string bytes;
  // The extra byte leaves room to see the end: a file of 100 bytes gets 101, the first read can
  // take all 100, and the next returns 0 without the buffer having to grow.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > kMaxImportBytes) break;  // one byte past the limit is enough to tell
      // Reached when the file outgrew its reported size. Doubling, say from 101 to 202, is capped
      // at one byte over the limit, so memory stays bounded.
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxImportBytes + 1));
    }
    ssize_t n = ::read(file.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      // A read interrupted by a signal has failed without reading anything and is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(bad(kUnreadable));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxImportBytes) return std::unexpected(bad(kTooLarge));
  // Cuts off the unused tail, which would otherwise reach the parser as NUL bytes.
  bytes.resize(have);
  auto document = parse_export_file(bytes);
  if (!document) return std::unexpected(bad(kUnreadable));
  const Json& format = member_or_null(*document, "format");
  auto version = whole_number_member(*document, "version");
  // An absent version equals neither 1 nor 2 and is refused like an unknown one.
  if (!format.is_string() || format.get<std::string>() != kExportFormat || !(version == 1 || version == 2)) {
    return std::unexpected(bad(kWrongVersion));
  }
  return std::move(*document);
}

DbResult<Json> import_export_file(const Database& db, const DataKey& key, const Json& document) {
  // The outer transaction around the savepoints of the records. An early return below leaves it
  // uncommitted, which undoes the kinds already brought in.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  ImportState state{key, {}, {}, {}, {}, {}};
  Json answer = Json::object();
  JIX_TRY(import_kinds(db, state, document, answer));
  JIX_TRY(tx->commit());
  return answer;
}

std::expected<Json, FunctionError> change_for_import(App& app, const DataKey& key, const Json& document) {
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  return apply_change(app, [&](const Database& db) { return import_export_file(db, key, document); });
}

FunctionResult vault_import_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto place = export_target(app, data);
  if (!place) return std::unexpected(place.error());
  const Json& name = member_or_null(data, "file");
  // The name has to pass before it is joined to the folder's path.
  if (!is_export_file_name(name)) return std::unexpected(bad(kChooseFile));
  // The file is read and parsed before the change begins, so an unreadable one is refused without
  // touching the database.
  auto document = read_export_file(place_path(place->folder, name.get_ref<const std::string&>()));
  if (!document) return std::unexpected(document.error());
  auto answer = change_for_import(app, **key, *document);
  if (!answer) return std::unexpected(answer.error());
  // Written only after the import succeeded, with the place's label and not the file's name.
  write_audit(app, "import", place->label);
  return std::move(*answer);
}

}  // namespace jix
