// Hostile JSON into the two ways sites come in: read as the items of shortcuts.import and
// brought in with import_sites, and each element (or the value itself) as an export file's
// record through import_shortcut. Nothing throws; every item is counted exactly once; every
// stored address is canonical; a refused record leaves the contacts, categories, shortcuts and
// tags as they were.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <string>
#include <string_view>

#include "jix-worker/src/shortcuts/shortcut_export.hpp"
#include "jix-worker/src/shortcuts/site_import.hpp"
#include "jix-worker/src/web/web_address.hpp"

namespace {

const jix::Database& database() {
  static jix::Database db = [] {
    auto opened = jix::open_memory_database();
    if (!opened || !jix::migrate(*opened)) __builtin_trap();
    return std::move(*opened);
  }();
  return db;
}

std::int64_t count(const jix::Database& db, std::string_view table) {
  auto st = jix::Statement::prepare(db, "SELECT count(*) FROM " + std::string(table));
  if (!st || !st->step().value_or(false)) __builtin_trap();
  return st->column_int(0);
}

std::string row_counts(const jix::Database& db) {
  std::string counts;
  for (std::string_view table : {"contact", "category", "shortcut", "tag", "shortcut_tag", "site_login"}) {
    counts += std::to_string(count(db, table)) + ' ';
  }
  return counts;
}

void check_stored_urls(const jix::Database& db) {
  auto st = jix::Statement::prepare(db, "SELECT url FROM shortcut");
  if (!st) __builtin_trap();
  while (st->step().value_or(false)) {
    const std::string url = st->column_text(0);
    if (!url.empty() && jix::normalize_web_address(url) != url) __builtin_trap();
  }
}

void bring_in_record(const jix::Database& db, const qv::Json& record) {
  static const std::unordered_map<std::int64_t, std::int64_t> entries{{1, 101}, {2, 102}, {5, 105}};
  const std::string before = row_counts(db);
  auto done = jix::import_shortcut(db, record, entries);
  if (!done) __builtin_trap();
  if (!*done && row_counts(db) != before) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::Json value = qv::Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (value.is_discarded()) return 0;
  const jix::Database& db = database();

  if (auto items = jix::site_import_items(value)) {
    auto counts = jix::import_sites(db, *items);
    if (!counts) __builtin_trap();
    if (counts->added + counts->already_there + counts->not_addresses != static_cast<std::int64_t>(items->size()))
      __builtin_trap();
    if (count(db, "shortcut") != counts->added) __builtin_trap();
  } else if (value.is_array() && value.size() <= jix::kMostImportItems) {
    __builtin_trap();  // a list of at most 500 is always read
  }
  check_stored_urls(db);

  if (value.is_array()) {
    for (const qv::Json& element : value) bring_in_record(db, element);
  } else {
    bring_in_record(db, value);
  }
  check_stored_urls(db);

  if (!db.execute("DELETE FROM site_login; DELETE FROM shortcut_tag; DELETE FROM shortcut; DELETE FROM tag; "
                  "DELETE FROM contact; DELETE FROM category WHERE id > 9")) {
    __builtin_trap();
  }
  return 0;
}
