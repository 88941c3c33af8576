// The rows of vault.list: every live entry, or every entry in the trash, opened one by one, with
// the sites, bank accounts, organization and category shown beside its title and one search
// text. An entry that can't be opened still has its row, marked damaged.
#include <unordered_map>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/store/log.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {
namespace {

using qv::Json;

struct LinkedSite {
  std::int64_t id = 0;
  std::string name;
};

struct ListData {
  CategoryMap categories;
  std::unordered_map<std::int64_t, std::vector<AccountReference>> accounts;
  std::unordered_map<std::int64_t, std::vector<LinkedSite>> sites;
};

DbResult<std::unordered_map<std::int64_t, std::vector<LinkedSite>>> sites_by_entry(const Database& db) {
  std::unordered_map<std::int64_t, std::vector<LinkedSite>> sites;
  auto st = Statement::prepare(db,
                               "SELECT l.entry_id, s.id, s.name FROM site_login l JOIN shortcut s ON s.id = l.site_id "
                               "WHERE l.set_aside = 0 AND s.deleted_at IS NULL ORDER BY s.name COLLATE NOCASE, s.id");
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return sites;
    auto entry = st->read_integer(0);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto site = st->read_integer(1);
    if (!site) return std::unexpected(std::move(site.error()));
    auto name = st->read_text(2);
    if (!name) return std::unexpected(std::move(name.error()));
    sites[*entry].push_back(LinkedSite{*site, std::move(*name)});
  }
}

// The same text when the letters A to Z are compared without case; every other byte must match.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

DbResult<std::optional<std::string>> live_organization_name(const Database& db, std::int64_t id) {
  auto names = read_texts(
      db, "SELECT display_name FROM contact WHERE id = ?1 AND kind = 'organization' AND deleted_at IS NULL", {id});
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(names->front()));
}

Json damaged_row(std::int64_t id, std::string updated) {
  Json row{{"id", id},
           {"title", "(this entry can't be read)"},
           {"site_ids", Json::array()},
           {"has_password", false},
           {"category_id", nullptr},
           {"updated", std::move(updated)},
           {"damaged", true}};
  for (const char* k : {"site", "account", "organization", "kind", "kind_text", "expires", "url", "username", "tags",
                        "category", "search"})
    row[k] = "";
  return row;
}

DbResult<Json> vault_entry_list_item(const Database& db, const DataKey& key, const Statement& st, const SealedRow& row,
                                     const ListData& data) {
  auto updated = st.read_text(3);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto record = open_vault_entry(key, row.id, row.payload, row.nonce);
  if (!record) {
    log_line("vault entry " + std::to_string(row.id) + " can't be read with this key");
    return damaged_row(row.id, std::move(*updated));
  }
  const Json& r = *record;
  std::string title(member_text(r, "title"));
  std::string url(member_text(r, "url"));
  std::string username(member_text(r, "username"));
  std::string tags = entry_tags_text(r);
  auto [category_id, category] = map_category(data.categories, member_or_null(r, "category_id"));
  const Json& kind_value = member_or_null(r, "kind");
  std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "password";
  std::string kind_text(entry_kind_label(kind));

  static const std::vector<AccountReference> kNoAccounts;
  auto found_accounts = data.accounts.find(row.id);
  const std::vector<AccountReference>& accounts = found_accounts == data.accounts.end() ? kNoAccounts : found_accounts->second;
  std::vector<std::string> labels;
  for (const AccountReference& a : accounts) labels.push_back(a.label);
  std::string account = join_texts(labels, "; ");

  Json organization_id = nullptr;
  std::vector<std::string> organizations;
  if (auto org = whole_number_member(r, "organization_id")) {
    auto name = live_organization_name(db, *org);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name) {
      organization_id = *org;
      organizations.push_back(std::move(**name));
    }
  }
  for (const AccountReference& a : accounts) {
    if (a.bank.empty()) continue;
    bool seen = false;
    for (const std::string& o : organizations) seen = seen || same_ignoring_ascii_case(o, a.bank);
    if (!seen) organizations.push_back(a.bank);
  }
  std::string organization = join_texts(organizations, "; ");

  Json site_ids = Json::array();
  std::vector<std::string> site_names;
  if (auto s = data.sites.find(row.id); s != data.sites.end()) {
    for (const LinkedSite& site : s->second) {
      site_ids.push_back(site.id);
      site_names.push_back(site.name);
    }
  }
  std::string site = join_texts(site_names, "; ");
  const std::string search =
      join_texts({title, url, username, tags, category, kind_text, account, organization, site}, " ");
  // Members moved in one by one: an initializer list would copy every text once more.
  Json item = Json::object();
  item["id"] = row.id;
  item["has_password"] = !member_text(r, "password").empty();
  item["expires"] = std::string(member_text(r, "expires"));
  item["category_id"] = std::move(category_id);
  item["category"] = std::move(category);
  item["organization_id"] = std::move(organization_id);
  item["site_ids"] = std::move(site_ids);
  item["updated"] = std::move(*updated);
  item["search"] = search;
  item["title"] = std::move(title);
  item["url"] = std::move(url);
  item["username"] = std::move(username);
  item["kind"] = std::move(kind);
  item["kind_text"] = std::move(kind_text);
  item["tags"] = std::move(tags);
  item["organization"] = std::move(organization);
  item["site"] = std::move(site);
  item["account"] = std::move(account);
  return item;
}

}  // namespace

DbResult<Json> list_vault_entries(const Database& db, const DataKey& key, bool deleted) {
  ListData data;
  auto categories = load_category_map(db);
  if (!categories) return std::unexpected(std::move(categories.error()));
  data.categories = std::move(*categories);
  auto accounts = accounts_by_login(db, key);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  data.accounts = std::move(*accounts);
  auto sites = sites_by_entry(db);
  if (!sites) return std::unexpected(std::move(sites.error()));
  data.sites = std::move(*sites);

  auto st = prepare_with(db, "SELECT id, payload, nonce, updated FROM vault_entry WHERE (deleted_at IS NOT NULL) = ?1",
                         {std::int64_t{deleted ? 1 : 0}});
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<Json> rows;
  auto done = each_sealed_row(*st, [&](const Statement& s, SealedRow&& row) -> DbResult<void> {
    auto item = vault_entry_list_item(db, key, s, row, data);
    if (!item) return std::unexpected(std::move(item.error()));
    rows.push_back(std::move(*item));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  sort_rows(rows, "title", IdTieBreak::id);
  return Json{{"rows", std::move(rows)}};
}

}  // namespace jix
