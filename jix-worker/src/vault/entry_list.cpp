// The rows of vault.list: every live entry, or every entry in the trash, opened one by one, with
// the sites, bank accounts, organization and category shown beside its title and one search
// text. An entry that can't be opened still has its row, marked damaged.
#include <unordered_map>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/crypto/seal_opener.hpp"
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

constexpr std::string_view kDamagedTitle = "(this entry can't be read)";

Json damaged_row(std::int64_t id, std::string_view updated) {
  Json row{{"id", id},
           {"title", kDamagedTitle},
           {"site_ids", Json::array()},
           {"has_password", false},
           {"category_id", nullptr},
           {"updated", updated},
           {"damaged", true}};
  for (const char* k : {"site", "account", "organization", "kind", "kind_text", "expires", "url", "username", "tags",
                        "category", "search"})
    row[k] = "";
  return row;
}

// The texts joined with `separator` into `out`.
template <class Texts, class Text>
void append_joined(std::string& out, const Texts& texts, std::string_view separator, Text&& text) {
  bool first = true;
  for (const auto& t : texts) {
    if (!first) out += separator;
    first = false;
    out += text(t);
  }
}

// One listed entry, its texts in the list's buffer until the rows are sorted and made.
struct ListedEntry {
  using Ref = ListTexts::Ref;
  std::int64_t id = 0;
  bool damaged = false;
  bool has_password = false;
  Json category_id;                               // null, or the live category's id
  Json organization_id;                           // null, or the live organization's id
  const std::vector<LinkedSite>* sites = nullptr;  // none linked when null
  std::string_view kind_text;
  Ref account, category, expires, kind, organization, search, site, tags, title, updated, url, username;
};

// The members of an entry's record that its row shows, in the order the reader is made with.
enum Shown : std::size_t { kTitle, kUrl, kUsername, kExpires, kPassword, kKind, kTags, kCategoryId, kOrganizationId };

RecordMembers shown_members() {
  return RecordMembers{"title", "url", "username", "expires", "password", "kind", "tags", "category_id",
                       "organization_id"};
}

// Reads one result row into `out`, its texts added to `texts`; `record` and `scratch` are reused
// from row to row.
DbResult<void> vault_entry_list_item(const Database& db, SealOpener& opener, const Statement& st,
                                     const SealedRow& row, const ListData& data, RecordMembers& record,
                                     ListTexts& texts, std::string& scratch, ListedEntry& out) {
  auto updated = st.read_text_view(3);
  if (!updated) return std::unexpected(std::move(updated.error()));
  out.id = row.id;
  out.updated = texts.add(*updated);
  if (!opener.open_members(RecordKind::vault_entry, row.id, row.payload, row.nonce, record)) {
    log_line("vault entry " + std::to_string(row.id) + " can't be read with this key");
    out.damaged = true;
    out.title = texts.add(kDamagedTitle);
    return {};
  }
  out.has_password = !record[kPassword].text.empty();
  wipe_text(record[kPassword].text);
  const RecordMembers::Value& category_id = record[kCategoryId];
  auto [live_category, category] =
      map_category(data.categories, category_id.integer ? Json(*category_id.integer) : Json(nullptr));
  out.category_id = std::move(live_category);
  out.category = texts.add(category);
  const std::string_view kind = record[kKind].is_text ? std::string_view(record[kKind].text) : "password";
  out.kind = texts.add(kind);
  out.kind_text = entry_kind_label(kind);
  scratch.clear();
  append_joined(scratch, record[kTags].texts, ", ", [](const std::string& t) -> const std::string& { return t; });
  out.tags = texts.add(scratch);

  static const std::vector<AccountReference> kNoAccounts;
  auto found_accounts = data.accounts.find(row.id);
  const std::vector<AccountReference>& accounts = found_accounts == data.accounts.end() ? kNoAccounts : found_accounts->second;
  scratch.clear();
  append_joined(scratch, accounts, "; ", [](const AccountReference& a) -> const std::string& { return a.label; });
  out.account = texts.add(scratch);

  std::vector<std::string> organizations;
  if (auto org = record[kOrganizationId].integer) {
    auto name = live_organization_name(db, *org);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name) {
      out.organization_id = *org;
      organizations.push_back(std::move(**name));
    }
  }
  for (const AccountReference& a : accounts) {
    if (a.bank.empty()) continue;
    bool seen = false;
    for (const std::string& o : organizations) seen = seen || same_ignoring_ascii_case(o, a.bank);
    if (!seen) organizations.push_back(a.bank);
  }
  scratch.clear();
  append_joined(scratch, organizations, "; ", [](const std::string& o) -> const std::string& { return o; });
  out.organization = texts.add(scratch);

  scratch.clear();
  if (auto s = data.sites.find(row.id); s != data.sites.end()) {
    out.sites = &s->second;
    append_joined(scratch, s->second, "; ", [](const LinkedSite& l) -> const std::string& { return l.name; });
  }
  out.site = texts.add(scratch);

  out.title = texts.add(record[kTitle].text);
  out.url = texts.add(record[kUrl].text);
  out.username = texts.add(record[kUsername].text);
  out.expires = texts.add(record[kExpires].text);
  const std::string_view parts[] = {texts[out.title],   texts[out.url],     texts[out.username],
                                    texts[out.tags],    texts[out.category], out.kind_text,
                                    texts[out.account], texts[out.organization], texts[out.site]};
  scratch.clear();
  append_joined(scratch, parts, " ", [](std::string_view part) { return part; });
  out.search = texts.add(scratch);
  return {};
}

// The answer's row of one listed entry, its members put in byte order of their names, each at
// the end of the object's tree.
Json listed_entry_row(const ListedEntry& e, const ListTexts& texts) {
  if (e.damaged) return damaged_row(e.id, texts[e.updated]);
  Json site_ids(Json::value_t::array);
  if (e.sites != nullptr) {
    auto& ids = site_ids.get_ref<Json::array_t&>();
    ids.reserve(e.sites->size());
    for (const LinkedSite& linked : *e.sites) ids.emplace_back(linked.id);
  }
  Json item(Json::value_t::object);
  auto& members = item.get_ref<Json::object_t&>();
  auto put = [&members](const char* key, Json value) { members.emplace_hint(members.end(), key, std::move(value)); };
  put("account", texts[e.account]);
  put("category", texts[e.category]);
  put("category_id", e.category_id);
  put("expires", texts[e.expires]);
  put("has_password", e.has_password);
  put("id", e.id);
  put("kind", texts[e.kind]);
  put("kind_text", e.kind_text);
  put("organization", texts[e.organization]);
  put("organization_id", e.organization_id);
  put("search", texts[e.search]);
  put("site", texts[e.site]);
  put("site_ids", std::move(site_ids));
  put("tags", texts[e.tags]);
  put("title", texts[e.title]);
  put("updated", texts[e.updated]);
  put("url", texts[e.url]);
  put("username", texts[e.username]);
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
  SealOpener opener(key);
  // The rows are read into their texts, sorted, and only then made as JSON, in the answer's order:
  // the answer's memory then lies in the order its writing and its freeing walk it.
  ListTexts texts;
  std::vector<ListedEntry> entries;
  std::string scratch;
  // Each record's shown members are read as its text is parsed, without making the record.
  RecordMembers record = shown_members();
  auto done = each_sealed_row(*st, [&](const Statement& s, SealedRow&& row) -> DbResult<void> {
    return vault_entry_list_item(db, opener, s, row, data, record, texts, scratch, entries.emplace_back());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  std::vector<RowKey> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.push_back(RowKey{lower_text(texts[entries[i].title]), entries[i].id, i});
  }
  sort_row_keys(keys);
  Json rows(Json::value_t::array);
  auto& list = rows.get_ref<Json::array_t&>();
  list.reserve(keys.size());
  for (const RowKey& k : keys) list.push_back(listed_entry_row(entries[k.index], texts));
  Json answer(Json::value_t::object);
  answer.get_ref<Json::object_t&>().emplace("rows", std::move(rows));
  return answer;
}

}  // namespace jix
