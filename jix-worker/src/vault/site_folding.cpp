// Folding a site into the vault: the site's name, address, notes, organization and category move
// into the entries that hold its log-in (or into a new entry), and the site is deleted with
// secure delete; and the arguments of a new site that shows an entry again.
#include <utility>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/store/id_mark.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {
namespace {

using qv::Json;

#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

// What an entry takes from the site.
struct SiteTexts {
  std::string name;
  std::string url;
  std::string notes;
  Json organization_id;  // the site's organization when usable, else null
  Json category_id;      // the site's category when usable, else null
};

SiteTexts site_texts(const Json& site) {
  SiteTexts out{std::string(member_text(site, "name")), std::string(member_text(site, "url")),
                std::string(member_text(site, "notes")), nullptr, nullptr};
  // Usable: an organization contact that is there and not in the trash.
  const Json& link = member_or_null(site, "organization_link");
  const auto organization = whole_number_member(site, "organization_id");
  if (organization && link.is_object() && member_or_null(link, "name").is_string() &&
      member_or_null(link, "trashed") == Json(false))
    out.organization_id = *organization;
  if (auto category = whole_number_member(site, "category_id")) out.category_id = *category;
  return out;
}

// True when another live site also logs in with the entry.
DbResult<bool> shared_with_another_site(const Database& db, std::int64_t entry_id, std::int64_t site_id) {
  auto found = read_integers(db,
                             "SELECT EXISTS (SELECT 1 FROM site_login l JOIN shortcut s ON s.id = l.site_id WHERE "
                             "l.entry_id = ?1 AND l.site_id <> ?2 AND l.set_aside = 0 AND s.deleted_at IS NULL)",
                             {entry_id, site_id});
  if (!found) return std::unexpected(std::move(found.error()));
  return !found->empty() && found->front() != 0;
}

// The entry's record (a stripped view) with what the site brings.
void fold_site(Json& record, const SiteTexts& site) {
  const std::string title(member_text(record, "title"));
  // An empty name is found in every title.
  if (lower_text(title).find(lower_text(site.name)) == std::string::npos) {
    const std::string combined = title.empty() ? site.name : site.name + " (" + title + ")";
    record["title"] = std::string(first_scalars(combined, kEntryTitleChars));
  }
  if (!site.url.empty()) record["url"] = site.url;
  const std::string notes(member_text(record, "notes"));
  if (!site.notes.empty() && notes.find(site.notes) == std::string::npos)
    record["notes"] = notes.empty() ? site.notes : notes + "\n\n" + site.notes;
  if (member_or_null(record, "organization_id").is_null()) record["organization_id"] = site.organization_id;
  if (member_or_null(record, "category_id").is_null()) record["category_id"] = site.category_id;
}

// A new entry made from the site alone; its id comes from the mark like every new entry's.
DbResult<std::int64_t> add_entry_from_site(const Database& db, const DataKey& key, const Json& shortcut,
                                           const SiteTexts& site) {
  auto id = next_id(db, IdTable::vault_entry);
  if (!id) return std::unexpected(std::move(id.error()));
  JIX_TRY(execute_with(db,
                       "INSERT INTO vault_entry (id, payload, nonce, created, updated) VALUES (?1, x'', x'', " JIX_NOW
                       ", " JIX_NOW ")",
                       {*id}));
  const Json record{{"title", site.name},
                    {"kind", "password"},
                    {"url", site.url},
                    {"username", ""},
                    {"password", ""},
                    {"expires", ""},
                    {"expiry_remind", nullptr},
                    {"notes", site.notes},
                    {"tags", member_or_null(shortcut, "tags")},
                    {"category_id", site.category_id},
                    {"organization_id", site.organization_id}};
  auto st = prepare_sealed_entry_write(db, key, *id, record, "UPDATE vault_entry SET payload = ?1, nonce = ?2 WHERE id = ?3");
  if (!st) return std::unexpected(std::move(st.error()));
  JIX_TRY(st->run());
  JIX_TRY(audit_vault_entry(db, "entry added", *id));
  return *id;
}

}  // namespace

DbResult<std::optional<std::vector<std::int64_t>>> hide_site_in_entry(const Database& db, const DataKey& key,
                                                                     std::int64_t site_id) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  auto shortcut = get_shortcut(db, site_id);
  if (!shortcut) return std::unexpected(std::move(shortcut.error()));
  if (!*shortcut || !member_or_null(**shortcut, "deleted_at").is_null()) return Ids();
  const SiteTexts site = site_texts(**shortcut);

  auto linked = site_login_entries(db, site_id);
  if (!linked) return std::unexpected(std::move(linked.error()));
  std::vector<std::int64_t> ids;
  for (std::int64_t entry_id : *linked) {
    auto shared = shared_with_another_site(db, entry_id, site_id);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (*shared) continue;
    auto view = vault_entry_view(db, key, entry_id);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!*view || !(**view)["deleted_at"].is_null()) continue;
    Json record = std::move(**view);
    strip_entry_view(record);
    fold_site(record, site);
    auto st = prepare_sealed_entry_write(db, key, entry_id, record,
                                         "UPDATE vault_entry SET payload = ?1, nonce = ?2, updated = " JIX_NOW
                                         " WHERE id = ?3");
    if (auto& password = record["password"]; password.is_string()) wipe_text(password.get_ref<std::string&>());
    if (!st) return std::unexpected(std::move(st.error()));
    JIX_TRY(st->run());
    JIX_TRY(audit_vault_entry(db, "entry hidden", entry_id));
    ids.push_back(entry_id);
  }
  if (ids.empty()) {
    auto added = add_entry_from_site(db, key, **shortcut, site);
    if (!added) return std::unexpected(std::move(added.error()));
    ids.push_back(*added);
  }
  JIX_TRY(purge_site_securely(db, site_id));
  return Ids(std::move(ids));
}

Json entry_site_arguments(const Json& details, std::int64_t id, const Json& address) {
  return Json{{"name", member_or_null(details, "title")},
              {"url", address},
              {"organization_id", member_or_null(details, "organization_id")},
              {"category_id", member_or_null(details, "category_id")},
              {"logins", Json::array({id})}};
}

}  // namespace jix

// The file's own macros end with it, also where a unity build goes on with another file.
#undef JIX_NOW
