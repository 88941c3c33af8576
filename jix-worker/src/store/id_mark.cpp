/*
 * Derives row ids from two sources, a table's current max(id) and a decimal text in `meta`.
 * next_id reads both and stores the id it hands out as the new text, while raise_id_mark compares
 * and writes the text alone. Neither opens a transaction, so read and write hold together only
 * inside the caller's.
 */
#include "jix-worker/src/store/id_mark.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace jix {

namespace {

struct TableIds {
  const char* max_sql;
  const char* mark_key;
};

// Constant statements only: the table's name never comes from outside.
TableIds ids_of(IdTable table) {
  switch (table) {
    case IdTable::vault_entry: return {"SELECT coalesce(max(id), 0) FROM vault_entry", "vault_entry_id_mark"};
    case IdTable::bank: return {"SELECT coalesce(max(id), 0) FROM bank", "bank_id_mark"};
    case IdTable::card: return {"SELECT coalesce(max(id), 0) FROM card", "card_id_mark"};
    case IdTable::contact: return {"SELECT coalesce(max(id), 0) FROM contact", "contact_id_mark"};
  }
  // Reached only by a value outside the enumerators.
  return {"SELECT 0", "unknown_id_mark"};
}

// The stored mark; 0 when there is none or it isn't a number.
DbResult<std::int64_t> read_mark(const Database& db, const char* key) {
  auto text = meta_get(db, key);
  if (!text) return std::unexpected(text.error());
  std::int64_t mark = 0;
  if (*text) {
    const std::string& t = **text;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mark);
    // The whole text must parse: "12x" stops before the end and counts as 0, as does a number too
    // large for 64 bits.
    if (ec != std::errc() || p != t.data() + t.size()) mark = 0;
  }
  return mark;
}

}  // namespace

DbResult<std::int64_t> next_id(const Database& db, IdTable table) {
  const TableIds ids = ids_of(table);
  auto st = Statement::prepare(db, ids.max_sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // An empty table's max is NULL, which read_integer refuses; the coalesce in the query makes it
  // 0.
  auto largest = st->read_integer(0);
  if (!largest) return std::unexpected(largest.error());
  auto mark = read_mark(db, ids.mark_key);
  if (!mark) return std::unexpected(mark.error());
  // With largest 5 and mark 7 the id is 8; with neither rows nor mark it is 1.
  const std::int64_t id = std::max(*largest, *mark) + 1;
  if (auto r = meta_set(db, ids.mark_key, std::to_string(id)); !r) return std::unexpected(r.error());
  return id;
}

DbResult<void> raise_id_mark(const Database& db, IdTable table, std::int64_t purged_id) {
  const TableIds ids = ids_of(table);
  auto mark = read_mark(db, ids.mark_key);
  if (!mark) return std::unexpected(mark.error());
  // Mark 9 and purged id 4 write nothing, so the mark can't drop.
  if (purged_id <= *mark) return {};
  return meta_set(db, ids.mark_key, std::to_string(purged_id));
}

}  // namespace jix
