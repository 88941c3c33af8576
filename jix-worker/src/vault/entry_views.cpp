// The reading side of one vault entry: its full view, the vault.get details, its link object
// and titles for other records, and the rows of vault.linked.
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/crypto/seal_opener.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/shortcuts/site_logins.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {
namespace {

using qv::Json;

// Needed beside entry_kind_label, which answers "Password" for an unknown kind as well and so
// can't tell the two apart.
bool is_entry_kind(std::string_view kind) { return is_one_of(kind, {"password", "pin", "api_key", "recovery", "key"}); }

// The record's kind as stored when it is a text, else "password".
std::string stored_kind(const Json& record) {
  const Json& kind = member_or_null(record, "kind");
  return kind.is_string() ? kind.get<std::string>() : "password";
}

// Lets the lists and details say that a password is set without giving it out.
bool has_password(const Json& record) { return !member_text(record, "password").empty(); }

// Every live entry's record that opens, in id order (the rows that don't open are left out).
template <class F>
DbResult<void> each_live_record(const Database& db, const DataKey& key, F&& visit) {
  auto st = Statement::prepare(db, "SELECT id, payload, nonce FROM vault_entry WHERE deleted_at IS NULL ORDER BY id");
  if (!st) return std::unexpected(std::move(st.error()));
  SealOpener opener(key);
  // What visit returns is not looked at, so a visitor can neither stop the scan nor report an
  // error.
  return each_sealed_row(*st, [&](const Statement&, SealedRow&& row) -> DbResult<void> {
    if (auto record = open_vault_entry(opener, row.id, row.payload, row.nonce)) visit(row.id, *record);
    return {};
  });
}

}  // namespace

// The result is empty when no row has this id. An entry in the trash is returned like a live one,
// with deleted_at set, so callers that want live entries must check that member. The view holds
// the password in the clear; a caller that passes the view on has to take it out, as
// vault_entry_details does.
DbResult<std::optional<Json>> vault_entry_view(const Database& db, const DataKey& key, std::int64_t id) {
  auto st = prepare_with(db, "SELECT payload, nonce, created, updated, deleted_at FROM vault_entry WHERE id = ?1", {id});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Json>();
  auto payload = st->read_bytes(0);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto nonce = st->read_bytes(1);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto created = st->read_text(2);
  if (!created) return std::unexpected(std::move(created.error()));
  auto updated = st->read_text(3);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto deleted = st->read_optional_text(4);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  auto record = open_vault_entry(key, id, *payload, *nonce);
  // Scans skip a row that does not open, but here it is an error. The writers start from this
  // view, so they stop instead of replacing a record they could not read.
  if (!record) return std::unexpected(DbError::text(std::string(kUnreadableEntry)));
  auto categories = load_category_map(db);
  if (!categories) return std::unexpected(std::move(categories.error()));
  Json view = std::move(*record);
  // The stored category id is replaced by what the map returns, and the category itself is added
  // for display. A record sealed again from this view thus gets the mapped id.
  auto [category_id, category] = map_category(*categories, member_or_null(view, "category_id"));
  view["category_id"] = std::move(category_id);
  view["category"] = std::move(category);
  std::string kind = stored_kind(view);
  // An unknown kind is replaced before the label is made, so kind and kind_text agree in the view.
  // The label must also be taken before kind is moved from.
  if (!is_entry_kind(kind)) kind = "password";
  view["kind_text"] = std::string(entry_kind_label(kind));
  view["kind"] = std::move(kind);
  // Makes expires a text in every view, with an empty one for no date.
  if (!member_or_null(view, "expires").is_string()) view["expires"] = "";
  // These four come from the row and overwrite members of the same name in the record.
  // strip_entry_view takes them out again before sealing.
  view["id"] = id;
  view["created"] = std::move(*created);
  view["updated"] = std::move(*updated);
  view["deleted_at"] = *deleted ? Json(std::move(**deleted)) : Json(nullptr);
  return std::optional<Json>(std::move(view));
}

// Gives the id back when it belongs to a contact that is an organization, and is empty otherwise:
// for a missing id, a purged contact or a contact of another kind. deleted_at is not tested, so an
// organization in the trash still counts.
DbResult<std::optional<std::int64_t>> entry_organization_id(const Database& db, const Json& object) {
  auto id = whole_number_member(object, "organization_id");
  if (!id) return std::optional<std::int64_t>();
  auto found = read_integers(db, "SELECT id FROM contact WHERE id = ?1 AND kind = 'organization'", {*id});
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(*id);
}

DbResult<std::optional<Json>> vault_entry_details(const Database& db, const DataKey& key, std::int64_t id) {
  auto view = vault_entry_view(db, key, id);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::optional<Json>();
  Json details = std::move(**view);
  // has_password has to be worked out before the password is erased, or it would be false for
  // every entry.
  details["has_password"] = has_password(details);
  details.erase("password");
  auto accounts = accounts_using_entry(db, key, id);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  details["accounts"] = std::move(*accounts);
  // The stored id may point to a contact that has since been purged. The checked id replaces it
  // before contact_link is asked, so the details show null for such an organization.
  auto organization = entry_organization_id(db, details);
  if (!organization) return std::unexpected(std::move(organization.error()));
  details["organization_id"] = *organization ? Json(**organization) : Json(nullptr);
  auto link = contact_link(db, details["organization_id"]);
  if (!link) return std::unexpected(std::move(link.error()));
  details["organization_link"] = std::move(*link);
  auto sites = list_sites_where(db, SitesOf::entry, id);
  if (!sites) return std::unexpected(std::move(sites.error()));
  details["sites"] = std::move(*sites);
  return std::optional<Json>(std::move(details));
}

// A value that is not a whole number gives an empty result. A number whose entry is gone or does
// not open gives an object with a null title and no kind members, so the caller can still show
// that a link was set.
DbResult<std::optional<Json>> vault_entry_link(const Database& db, const DataKey& key, const Json& value) {
  auto id = whole_number(value);
  if (!id) return std::optional<Json>();
  auto st = prepare_with(db, "SELECT payload, nonce, deleted_at IS NOT NULL FROM vault_entry WHERE id = ?1", {*id});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = read_link_row(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<Json> record;
  if (*row) record = open_vault_entry(key, *id, (*row)->payload, (*row)->nonce);
  if (!record) return std::optional<Json>(Json{{"id", *id}, {"title", nullptr}, {"trashed", false}});
  // A record exists just when the row was found, so the row has a value from here on.
  const bool trashed = (*row)->trashed;
  // The kind goes out as stored, without the correction that vault_entry_view makes. A stored kind
  // "other" gives kind "other" with kind_text "Password".
  std::string kind = stored_kind(*record);
  Json link{{"id", *id},
            {"title", std::string(member_text(*record, "title"))},
            {"kind_text", std::string(entry_kind_label(kind))},
            {"kind", kind},
            {"trashed", trashed}};
  return std::optional<Json>(std::move(link));
}

// Entries in the trash are included, with their flag. An entry that does not open has no place in
// the map, so callers must expect ids they can't find.
DbResult<std::map<std::int64_t, EntryTitle>> vault_entry_titles(const Database& db, const DataKey& key) {
  std::map<std::int64_t, EntryTitle> titles;
  auto st = Statement::prepare(db, "SELECT id, payload, nonce, deleted_at IS NOT NULL FROM vault_entry");
  if (!st) return std::unexpected(std::move(st.error()));
  SealOpener opener(key);
  // Only the title is read of each record, as its text is parsed, without making the record.
  RecordMembers record{"title"};
  auto done = each_sealed_row(*st, [&](const Statement& s, SealedRow&& row) -> DbResult<void> {
    auto trashed = s.read_boolean(3);
    if (!trashed) return std::unexpected(std::move(trashed.error()));
    if (opener.open_members(RecordKind::vault_entry, row.id, row.payload, row.nonce, record)) {
      // Index 0 is "title" because it is the one name that record was made with; a name put before
      // it would shift the index.
      titles[row.id] = EntryTitle{record[0].text, *trashed};
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return titles;
}

// The organization id is inside the seal, so SQL can't select on it and each call opens all live
// entries.
DbResult<Json> vault_entries_of_organization(const Database& db, const DataKey& key, std::int64_t organization) {
  std::vector<Json> rows;
  JIX_TRY(each_live_record(db, key, [&](std::int64_t id, const Json& record) {
    // An empty optional is unequal to any number, so entries without an organization are left out
    // here too.
    if (whole_number_member(record, "organization_id") != organization) return;
    rows.push_back(Json{{"id", id},
                        {"title", std::string(member_text(record, "title"))},
                        {"kind_text", std::string(entry_kind_label(member_text(record, "kind")))}});
  }));
  sort_rows(rows, "title", IdTieBreak::none);
  return Json(std::move(rows));
}

// The links are in a plain table, so just the linked entries are opened, each through
// vault_entry_view. The rows tell whether there is a password but don't carry it.
DbResult<Json> vault_entries_of_site(const Database& db, const DataKey& key, std::int64_t site) {
  auto ids = site_login_entries(db, site);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<Json> rows;
  for (std::int64_t id : *ids) {
    auto view = vault_entry_view(db, key, id);
    // A linked entry that can't be read, for whatever reason, is left out of the list.
    if (!view || !*view || !(**view)["deleted_at"].is_null()) continue;
    // Reading kind and kind_text through a const reference needs both members to exist;
    // vault_entry_view sets them in every view it returns.
    const Json& v = **view;
    rows.push_back(Json{{"id", id},
                        {"title", std::string(member_text(v, "title"))},
                        {"username", std::string(member_text(v, "username"))},
                        {"kind", v["kind"]},
                        {"kind_text", v["kind_text"]},
                        {"has_password", has_password(v)}});
  }
  sort_rows(rows, "title", IdTieBreak::none);
  return Json(std::move(rows));
}

}  // namespace jix
