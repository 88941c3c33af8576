// Checking and writing shortcuts, the favorite flag, the count of openings and the trash.
#include <utility>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/web/web_address.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionError;
using qv::worker::worker_error_with;

namespace {

// Counted by scalar_count, not in bytes. kNameLimit has two uses: a given name that is longer is
// refused, while one derived from the address is cut to fit.
constexpr std::size_t kNameLimit = 200;
constexpr std::size_t kUrlLimit = 2000;
constexpr std::size_t kFolderLimit = 100;
constexpr std::size_t kNotesLimit = 20000;

template <class T>
using Checked = std::expected<T, FunctionError>;

FunctionError bad_argument(std::string message) {
  return worker_error_with("bad_argument", std::move(message));
}

// "logins" as a list, else "password_entry" as a list of one, else none.
Checked<std::optional<std::vector<std::int64_t>>> login_arguments(const Json& object) {
  // An empty list and no list differ: [] comes back as an empty vector, which makes write_shortcut
  // remove the links, while none leaves them alone. A null "logins" counts as missing and falls
  // through to "password_entry".
  const Json& logins = member_or_null(object, "logins");
  if (logins.is_array()) {
    std::vector<std::int64_t> ids;
    for (const Json& element : logins) {
      // One bad element refuses the whole list. Whether an entry with that id exists isn't looked
      // at here.
      auto id = whole_number(element);
      if (!id) return std::unexpected(bad_argument("\"logins\" are password entries' ids"));
      ids.push_back(*id);
    }
    return std::optional(std::move(ids));
  }
  if (!logins.is_null())
    return std::unexpected(bad_argument("\"logins\" is a list of password entries' ids"));
  auto entry = optional_id(object, "password_entry", "\"password_entry\" is a password entry's id");
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<std::vector<std::int64_t>>();
  return std::optional(std::vector<std::int64_t>{**entry});
}

Checked<OrganizationChange> organization_argument(const Json& object) {
  // Missing and null mean different things: without the key the organization is kept, with null it
  // is cleared. The test also has to come first because [] on a const object must not be used with
  // a missing key.
  if (!object.contains("organization_id")) return OrganizationChange{};
  const Json& v = object["organization_id"];
  if (v.is_null()) return OrganizationChange{OrganizationChange::Kind::clear, 0};
  auto id = whole_number(v);
  if (!id) return std::unexpected(bad_argument("\"organization_id\" is an organization's id"));
  return OrganizationChange{OrganizationChange::Kind::set, *id};
}

// The first read of an update: the stored url of the live shortcut, none when it isn't live.
DbResult<std::optional<std::string>> stored_url(const Database& db, std::int64_t id) {
  auto st = prepare_with(db, "SELECT url FROM shortcut WHERE id = ?1 AND deleted_at IS NULL", {id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto url = st->read_text(0);
  if (!url) return std::unexpected(url.error());
  return std::optional(std::move(*url));
}

}  // namespace

Checked<std::string> shortcut_text_arg(const Json& object, std::string_view key, std::size_t limit) {
  const Json& v = member_or_null(object, key);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::unexpected(bad_argument(quoted(key) + " must be text"));
  const std::string& text = v.get_ref<const std::string&>();
  // Measured before trimming, so a name of 200 letters and one trailing space counts 201 and is
  // refused.
  if (scalar_count(text) > limit) {
    return std::unexpected(bad_argument("The " + std::string(key) + " is longer than " +
                                        std::to_string(limit) + " characters."));
  }
  return std::string(trim_white(text));
}

// Only form is checked here; whether the category or organization exists is settled by the
// subqueries in write_shortcut. The name is read before the address, because an empty name changes
// how the address is treated.
Checked<ShortcutInput> shortcut_arguments(const Json& value) {
  if (!value.is_object()) return std::unexpected(bad_argument("give the \"shortcut\""));
  ShortcutInput input;
  auto id = optional_id(value, "id", "\"id\" must be a number");
  if (!id) return std::unexpected(id.error());
  input.id = *id;
  auto name = shortcut_text_arg(value, "name", kNameLimit);
  if (!name) return std::unexpected(name.error());
  input.name = std::move(*name);
  auto url = shortcut_text_arg(value, "url", kUrlLimit);
  if (!url) return std::unexpected(url.error());
  // An empty address is let through only beside a name; with both empty it goes to
  // normalize_web_address like any other text.
  if (!url->empty() || input.name.empty()) {
    auto canonical = normalize_web_address(*url);
    if (!canonical) return std::unexpected(bad_argument("Enter a web address, such as example.com."));
    input.url = std::move(*canonical);
    if (input.name.empty()) {
      // The host alone: no port, no leading "www.", held to the limit of a given name.
      const std::string host = parse_web_address(input.url).value_or(WebAddress{}).host;
      const std::string_view site = host.starts_with("www.") ? std::string_view(host).substr(4) : host;
      input.name = first_scalars(site, kNameLimit);
    }
  }
  auto logins = login_arguments(value);
  if (!logins) return std::unexpected(logins.error());
  input.logins = std::move(*logins);
  auto category = optional_id(value, "category_id", "\"category_id\" is a category's id");
  if (!category) return std::unexpected(category.error());
  input.category_id = *category;
  auto organization = organization_argument(value);
  if (!organization) return std::unexpected(organization.error());
  input.organization = *organization;
  auto folder = shortcut_text_arg(value, "folder", kFolderLimit);
  if (!folder) return std::unexpected(folder.error());
  input.folder = std::move(*folder);
  auto notes = shortcut_text_arg(value, "notes", kNotesLimit);
  if (!notes) return std::unexpected(notes.error());
  // Runs after the limit was applied, so a CR LF pair counts as two characters against kNotesLimit
  // though one is stored.
  input.notes = unix_line_endings(*notes);
  const Json& favorite = member_or_null(value, "favorite");
  input.favorite = favorite.is_boolean() && favorite.get<bool>();  // only JSON true, with no error
  auto tags = parse_tags(member_or_null(value, "tags"), "site");
  if (!tags) return std::unexpected(tags.error());
  input.tags = std::move(*tags);
  return input;
}

// The update or insert settles the id first, then the organization, log-ins and tags are written
// under it. A return before the commit leaves nothing of the save behind.
DbResult<std::optional<std::int64_t>> write_shortcut(const Database& db, const ShortcutInput& input) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t favorite = input.favorite ? 1 : 0;
  std::int64_t id = 0;
  if (input.id) {
    id = *input.id;
    auto old_url = stored_url(db, id);
    if (!old_url) return std::unexpected(old_url.error());
    if (!*old_url) return std::optional<std::int64_t>();  // the guard rolls back
    // The stored check describes the old address, so a new one voids it. The comparison needs the
    // old url, hence the read before the main UPDATE overwrites it.
    if (**old_url != input.url) {
      JIX_TRY(execute_with(
          db, "UPDATE shortcut SET checked_at = NULL, result = '', detail = '', moved_to = '' WHERE id = ?1",
          {id}));
      // The icon belongs to the host: going from example.com/a to example.com/b clears the check
      // but keeps the icon, while going to example.org drops both.
      if (site_host(**old_url) != site_host(input.url)) {
        JIX_TRY(execute_with(db, "UPDATE shortcut SET icon = NULL, icon_type = '' WHERE id = ?1", {id}));
      }
    }
    // The subquery turns a category that is unknown or merged into another into NULL instead of
    // failing. There is no "keep" here: a save without a category clears it.
    JIX_TRY(execute_with(
        db,
        "UPDATE shortcut SET name = ?1, url = ?2, folder = ?3, notes = ?4, favorite = ?5, category_id = "
        "(SELECT id FROM category WHERE id = ?7 AND merged_into IS NULL), updated = "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ?6",
        {input.name, input.url, input.folder, input.notes, favorite, id, input.category_id}));
  } else {
    JIX_TRY(execute_with(
        db,
        "INSERT INTO shortcut (name, url, folder, notes, favorite, category_id, created, updated) VALUES "
        "(?1, ?2, ?3, ?4, ?5, (SELECT id FROM category WHERE id = ?6 AND merged_into IS NULL), "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
        {input.name, input.url, input.folder, input.notes, favorite, input.category_id}));
    // Read right after the INSERT, as the inserts into the link and tag tables below would change
    // the connection's last id.
    id = last_insert_id(db);
  }
  if (input.organization.kind != OrganizationChange::Kind::keep) {
    // Clearing passes no id, so the subquery finds nothing and the column becomes NULL. Setting
    // the id of a contact that isn't an organization ends the same way, without an error.
    const std::optional<std::int64_t> organization = input.organization.kind == OrganizationChange::Kind::set
                                                         ? std::optional(input.organization.id)
                                                         : std::nullopt;
    JIX_TRY(
        execute_with(db,
                     "UPDATE shortcut SET organization_id = (SELECT id FROM contact WHERE id = ?2 AND kind = "
                     "'organization') WHERE id = ?1",
                     {id, organization}));
  }
  if (input.logins) {
    // The list replaces the links as a whole, including those set aside. OR IGNORE lets a repeated
    // id pass without failing the save.
    JIX_TRY(execute_with(db, "DELETE FROM site_login WHERE site_id = ?1", {id}));
    for (std::int64_t entry : *input.logins) {
      JIX_TRY(execute_with(db, "INSERT OR IGNORE INTO site_login (site_id, entry_id) VALUES (?1, ?2)",
                           {id, entry}));
    }
  }
  // Unlike the log-ins, tags have no "keep": a save with no tags removes them all.
  JIX_TRY(execute_with(db, "DELETE FROM shortcut_tag WHERE shortcut_id = ?1", {id}));
  for (const std::string& tag : input.tags) {
    // An existing tag keeps its row and id; the next statement finds the id by name, whether the
    // tag is new or old.
    JIX_TRY(execute_with(db, "INSERT INTO tag (name) VALUES (?1) ON CONFLICT (name) DO NOTHING", {tag}));
    JIX_TRY(execute_with(
        db, "INSERT OR IGNORE INTO shortcut_tag (shortcut_id, tag_id) SELECT ?1, id FROM tag WHERE name = ?2",
        {id, tag}));
  }
  // After the new links are in, so that a tag still in use isn't taken for an orphan.
  JIX_TRY(delete_orphan_tags(db));
  JIX_TRY(tx->commit());
  return std::optional(id);
}

DbResult<bool> set_site_favorite(const Database& db, std::int64_t id, bool favorite) {
  // SQLite counts matched rows, so setting the flag to the value it already has still answers
  // true; false means no live shortcut has the id.
  auto changed = execute_with(db, "UPDATE shortcut SET favorite = ?2 WHERE id = ?1 AND deleted_at IS NULL",
                              {id, std::int64_t{favorite ? 1 : 0}});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

DbResult<bool> note_site_opened(const Database& db, std::int64_t id) {
  // The count is raised inside the statement, so no value read earlier can be written back stale.
  auto changed =
      execute_with(db,
                   "UPDATE shortcut SET opens = opens + 1, opened_at = strftime('%Y-%m-%dT%H:%M:%SZ', "
                   "'now') WHERE id = ?1 AND deleted_at IS NULL",
                   {id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

DbResult<bool> trash_or_restore_site(const Database& db, std::int64_t id, bool trash) {
  // The deleted_at test makes a repeat harmless: trashing a trashed shortcut changes no row, keeps
  // the first deletion time and answers false.
  auto changed =
      execute_with(db,
                   trash ? "UPDATE shortcut SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE "
                           "id = ?1 AND deleted_at IS NULL"
                         : "UPDATE shortcut SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                   {id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

DbResult<bool> purge_site(const Database& db, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto deleted = execute_with(db, "DELETE FROM shortcut WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!deleted) return std::unexpected(deleted.error());
  // Only when the shortcut itself went; a live one isn't matched by the DELETE above and must keep
  // its log-ins.
  if (*deleted == 1) JIX_TRY(execute_with(db, "DELETE FROM site_login WHERE site_id = ?1", {id}));
  JIX_TRY(delete_orphan_tags(db));
  JIX_TRY(tx->commit());
  return *deleted == 1;
}

DbResult<void> purge_site_securely(const Database& db, std::int64_t id) {
  // Comes before the deletes because the setting acts on content as it is deleted, not on rows
  // removed earlier.
  JIX_TRY(db.execute("PRAGMA secure_delete = ON"));
  JIX_TRY(execute_with(db, "DELETE FROM site_login WHERE site_id = ?1", {id}));
  JIX_TRY(execute_with(db, "DELETE FROM shortcut_tag WHERE shortcut_id = ?1", {id}));
  JIX_TRY(execute_with(db, "DELETE FROM shortcut WHERE id = ?1", {id}));
  // Needs the tag links gone first, and still runs with secure deletion on, so tags that only this
  // shortcut used are overwritten too.
  JIX_TRY(delete_orphan_tags(db));
  // The answer is this statement's own result, so an error here can come after the deletes have
  // succeeded.
  return db.execute("PRAGMA secure_delete = OFF");
}

}  // namespace jix
