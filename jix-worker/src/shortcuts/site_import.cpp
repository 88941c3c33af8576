// Bringing sites in: reading the import's items, the known-site keys, the import itself and the
// gathering of the addresses held elsewhere.
#include "jix-worker/src/shortcuts/site_import.hpp"

#include <utility>
#include <vector>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/web/web_address.hpp"

namespace jix {

using qv::Json;

namespace {

// Cap handed to first_scalars for a name. It's applied after trimming, so blanks at either end
// don't use it up, and it holds for a name taken from the host too.
constexpr std::size_t kNameScalars = 200;
constexpr std::size_t kFolderScalars = 100;

// SQLite keeps 'now' fixed within one step, so created and updated start out equal, in UTC to the
// second.
constexpr const char* kInsertSite =
    "INSERT INTO shortcut (name, url, folder, created, updated) VALUES (?1, ?2, ?3, "
    "strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))";
// OR IGNORE lets a pair that is already there stand instead of failing the run on a uniqueness
// conflict.
constexpr const char* kLinkLogin = "INSERT OR IGNORE INTO site_login (site_id, entry_id) VALUES (?1, ?2)";
// A contact with several web addresses gives one row for each, in position order. contact_item
// reads these columns by number, so their order here is part of its contract.
constexpr const char* kContactAddresses =
    "SELECT c.display_name, p.value FROM contact_point p JOIN contact c ON c.id = p.contact_id WHERE p.kind = "
    "'url' AND c.deleted_at IS NULL ORDER BY c.display_name COLLATE NOCASE, p.position";

std::string text_member(const Json& object, std::string_view key) {
  const Json& v = member_or_null(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The row's columns as one item's name and url; the row is there.
DbResult<SiteImportItem> contact_item(const Statement& st) {
  // read_text refuses NULL, so a contact row without a display name or value ends the gather with
  // a type error, not a blank item.
  auto name = st.read_text(0);
  if (!name) return std::unexpected(name.error());
  auto url = st.read_text(1);
  if (!url) return std::unexpected(url.error());
  return SiteImportItem{std::move(*name), std::move(*url), {}, std::nullopt};
}

}  // namespace

Json site_import_answer(const SiteImportCounts& counts) {
  return Json{{"added", counts.added}, {"already_there", counts.already_there}, {"not_addresses", counts.not_addresses}};
}

std::expected<std::vector<SiteImportItem>, qv::worker::FunctionError> site_import_items(const Json& items) {
  // Exactly kMostImportItems elements still pass; one more refuses the whole list, and nothing is
  // cut off silently.
  if (!items.is_array() || items.size() > kMostImportItems) {
    return std::unexpected(qv::worker::worker_error_with(
        "bad_argument", "give up to " + std::to_string(kMostImportItems) + " \"items\""));
  }
  std::vector<SiteImportItem> out;
  out.reserve(items.size());
  for (const Json& element : items) {
    out.push_back(SiteImportItem{text_member(element, "name"), text_member(element, "url"),
                                 text_member(element, "folder"),
                                 whole_number(member_or_null(element, "password_entry"))});
  }
  return out;
}

std::string stored_address_key(std::string_view url) {
  // Stored and incoming addresses must both get their key here, or one site would be added twice.
  // Text that doesn't parse still gets a key: "Not A Link" becomes "not a link".
  if (auto address = parse_web_address(url)) return site_key(*address);
  return lower_text(url);
}

DbResult<std::unordered_set<std::string>> known_site_keys(const Database& db) {
  // There is no filter on deleted_at, so a site in the trash still blocks its import. The
  // comparison also leaves out NULL addresses, which read_texts would refuse.
  auto urls = read_texts(db, "SELECT url FROM shortcut WHERE url <> ''", {});
  if (!urls) return std::unexpected(urls.error());
  std::unordered_set<std::string> keys;
  keys.reserve(urls->size());
  for (const std::string& url : *urls) keys.insert(stored_address_key(url));
  return keys;
}

DbResult<SiteImportCounts> import_sites(const Database& db, const std::vector<SiteImportItem>& items) {
  // The transaction opens before the known keys are read, so the keys and the inserts work on one
  // state of the table. The early returns below skip the commit, which is what drops a half-done
  // run.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto known = known_site_keys(db);
  if (!known) return std::unexpected(known.error());
  // Room for the case where each item is a new site, so the set needn't rehash during the loop.
  known->reserve(known->size() + items.size());
  auto insert = Statement::prepare(db, kInsertSite);
  if (!insert) return std::unexpected(insert.error());
  auto link = Statement::prepare(db, kLinkLogin);
  if (!link) return std::unexpected(link.error());

  SiteImportCounts counts;
  for (const SiteImportItem& item : items) {
    // The normalized form is both stored and used for the key. Say a.example is not yet known and
    // the items are a.example, a.example again and a blank text: the first is added, the second is
    // already there and the third is not an address, so the counts are 1, 1 and 1.
    auto url = normalize_web_address(item.url);
    if (!url) {
      ++counts.not_addresses;
      continue;
    }
    // Insert doubles as the lookup: it reports false for a key already held. Adding the key before
    // the row is written is fine because a database error ends the run, and the set goes with it.
    if (!known->insert(stored_address_key(*url)).second) {
      ++counts.already_there;
      continue;
    }
    const std::string_view trimmed = trim_white(item.name);
    // The host has its own variable because the view chosen on the next line may point into it; a
    // temporary would be gone by then.
    const std::string host = trimmed.empty() ? site_host(*url) : std::string();
    const std::string name(first_scalars(trimmed.empty() ? std::string_view(host) : trimmed, kNameScalars));
    const std::string_view folder = first_scalars(trim_white(item.folder), kFolderScalars);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
    // before the binds on each round.
    insert->reset();
    JIX_TRY(insert->bind_text(1, name));
    JIX_TRY(insert->bind_text(2, *url));
    JIX_TRY(insert->bind_text(3, folder));
    JIX_TRY(insert->run());
    if (item.password_entry) {
      link->reset();
      // The id is that of the shortcut just inserted. It has to be taken before another insert on
      // this connection replaces it.
      JIX_TRY(link->bind_int(1, last_insert_id(db)));
      JIX_TRY(link->bind_int(2, *item.password_entry));
      JIX_TRY(link->run());
    }
    ++counts.added;
  }
  JIX_TRY(tx->commit());
  return counts;
}

DbResult<std::vector<SiteImportItem>> gather_sites(const Database& db, const DataKey* key) {
  std::vector<SiteImportItem> items;
  // Without a key the sealed records are skipped and only the contacts' addresses are gathered;
  // that isn't an error.
  if (key) {
    // Only the label and the address leave a sealed record; its secrets are wiped as it goes.
    auto cards = all_cards(db, *key);
    if (!cards) return std::unexpected(cards.error());
    for (Json& card : *cards) {
      // The label and address are copied into the item before the wipe, so the item doesn't depend
      // on the card afterwards.
      items.push_back(SiteImportItem{card_label(card), text_member(card, "url"), {}, std::nullopt});
      wipe_card_secrets(card);
    }
    auto accounts = all_bank_accounts(db, *key);
    if (!accounts) return std::unexpected(accounts.error());
    for (Json& account : *accounts) {
      items.push_back(SiteImportItem{bank_account_label(account), text_member(account, "url"), {}, std::nullopt});
      wipe_account_secrets(account);
    }
  }
  auto st = Statement::prepare(db, kContactAddresses);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto item = contact_item(*st);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  // One pass at the end drops blank addresses from all three sources and keeps the order of the
  // rest.
  std::erase_if(items, [](const SiteImportItem& item) { return trim_white(item.url).empty(); });
  return items;
}

}  // namespace jix
