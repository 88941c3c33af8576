/*
 * Keeps two relations of a shortcut: its organization, a column on the shortcut row, and its
 * log-ins, rows of site_login pairing a site with a password entry. A shortcut or contact counts
 * as live while deleted_at is NULL, and the setters answer false, not an error, when the target
 * isn't live. A log-in row also carries set_aside, which hides it from the listing without losing
 * the pair. When the entries are replaced, the links are first set aside in bulk and later
 * reattached through a map from old to new entry ids, so those two calls belong together, in that
 * order.
 */
#include "jix-worker/src/shortcuts/site_logins.hpp"

#include <utility>
#include <vector>

#include "jix-worker/src/store/row_json.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/web/web_address.hpp"

namespace jix {

using qv::Json;

namespace {

// The fixed texts the two conditions stand for; the id is always bound as ?1.
constexpr const char* kSitesOfOrganization =
    "SELECT id, name, url FROM shortcut WHERE organization_id = ?1 AND deleted_at IS NULL "
    "ORDER BY name COLLATE NOCASE, id";
// The test on set_aside hides links that are waiting for their entry; without it, an old entry id
// could list sites for an unrelated entry.
constexpr const char* kSitesOfEntry =
    "SELECT id, name, url FROM shortcut WHERE id IN (SELECT site_id FROM site_login WHERE entry_id = ?1 AND "
    "set_aside = 0) AND deleted_at IS NULL ORDER BY name COLLATE NOCASE, id";

// A row means live, so the step's own result is the answer; a database error passes through as an
// error, not as false.
DbResult<bool> live_shortcut(const Database& db, std::int64_t id) {
  auto st = prepare_with(db, "SELECT 1 FROM shortcut WHERE id = ?1 AND deleted_at IS NULL", {id});
  if (!st) return std::unexpected(st.error());
  return st->step();
}

}  // namespace

DbResult<bool> set_site_organization(const Database& db, std::int64_t site_id,
                                     std::optional<std::int64_t> organization_id) {
  // The organization is checked before anything is written, so a false from here leaves the
  // shortcut untouched. With no id given, the check is skipped and the update clears the column.
  if (organization_id) {
    auto st = prepare_with(
        db, "SELECT 1 FROM contact WHERE id = ?1 AND kind = 'organization' AND deleted_at IS NULL",
        {*organization_id});
    if (!st) return std::unexpected(st.error());
    auto found = st->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return false;
  }
  auto changed =
      execute_with(db,
                   "UPDATE shortcut SET organization_id = ?2, updated = strftime('%Y-%m-%dT%H:%M:%SZ', "
                   "'now') WHERE id = ?1 AND deleted_at IS NULL",
                   {site_id, organization_id});
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts the rows an UPDATE matches, not those whose values differ, so setting the same
  // organization again still gives true.
  return *changed == 1;
}

// True tells that the site is live, not that a row changed: unlinking a pair that isn't there also
// gives true. Unlinking removes a set-aside row as well.
DbResult<bool> link_site_login(const Database& db, std::int64_t site_id, std::int64_t entry_id, bool on) {
  auto live = live_shortcut(db, site_id);
  if (!live) return std::unexpected(live.error());
  if (!*live) return false;
  auto done =
      execute_with(db,
                   on ? "INSERT INTO site_login (site_id, entry_id) VALUES (?1, ?2) ON CONFLICT (site_id, "
                        "entry_id) DO UPDATE SET set_aside = 0"
                      : "DELETE FROM site_login WHERE site_id = ?1 AND entry_id = ?2",
                   {site_id, entry_id});
  if (!done) return std::unexpected(done.error());
  return true;
}

DbResult<Json> list_sites_where(const Database& db, SitesOf condition, std::int64_t id) {
  auto st = prepare_with(db, condition == SitesOf::organization ? kSitesOfOrganization : kSitesOfEntry, {id});
  if (!st) return std::unexpected(st.error());
  auto rows = all_rows(*st, {{"id", Col::integer}, {"name", Col::text}, {"url", Col::text}});
  if (!rows) return std::unexpected(rows.error());
  // The host is worked out from the url on each listing, so it can't drift from the stored
  // address.
  for (Json& row : *rows) row["site"] = site_host(row["url"].get_ref<const std::string&>());
  return rows;
}

DbResult<void> set_aside_all_site_logins(const Database& db) {
  return db.execute("UPDATE site_login SET set_aside = 1");
}

DbResult<void> reattach_set_aside_logins(const Database& db,
                                         const std::unordered_map<std::int64_t, std::int64_t>& entry_ids) {
  // The delete and the inserts have to land together; a stop between them would lose the links.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  // The pairs are collected first because old and new ids may overlap. With the map 1→2, 2→3 and
  // links of site 7 to 1 and 2, rewriting row by row could turn (7,1) into (7,2) while the old
  // (7,2) still stands. Collecting, deleting and then inserting gives (7,2) and (7,3).
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  {
    // The inner block finalizes this reading statement before the delete changes the table it
    // reads.
    auto st = Statement::prepare(db, "SELECT site_id, entry_id FROM site_login WHERE set_aside = 1");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto site = st->read_integer(0);
      if (!site) return std::unexpected(site.error());
      auto entry = st->read_integer(1);
      if (!entry) return std::unexpected(entry.error());
      pairs.emplace_back(*site, *entry);
    }
  }
  if (auto r = db.execute("DELETE FROM site_login WHERE set_aside = 1"); !r) return r;
  for (const auto& [site, entry] : pairs) {
    auto found = entry_ids.find(entry);
    if (found == entry_ids.end()) continue;
    // OR IGNORE covers two old entries that map to one new id, and a pair that already has a live
    // link.
    auto r = execute_with(db, "INSERT OR IGNORE INTO site_login (site_id, entry_id) VALUES (?1, ?2)",
                          {site, found->second});
    if (!r) return std::unexpected(r.error());
  }
  return tx->commit();
}

}  // namespace jix
