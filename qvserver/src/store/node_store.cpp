/*
 * Keeps administrators, sites, API tokens and settings documents in one SQLite file, with no
 * connection or cached row held between calls. open_node_db comes first: it makes the tables that
 * the other operations query. Most operations then go through with_connection, which runs the call
 * check and opens a connection for one body of statements. Inside it, query_all, query_one and
 * execute prepare, bind and step one statement, and small row functions copy its columns into
 * structs. Errors travel back as Result values, while a row that isn't there is an empty optional
 * or false. The two folder readers open the file themselves and turn each error into an empty
 * answer.
 */
#include "qvserver/src/store/node_store.hpp"

#include <atomic>
#include <charconv>
#include <mutex>
#include <system_error>

#include "qvserver/src/store/api_token.hpp"
#include "qvserver/src/store/connection.hpp"

namespace qv {

using store_detail::Connection;
using store_detail::Statement;
using store_detail::Transaction;

namespace {

// Run on each open_node_db, so every statement needs IF NOT EXISTS; a table that already exists
// stays as it is, and a column changed here would not reach stores made earlier. The ON CONFLICT
// clauses below depend on the keys declared here: node_admins.name, site_admins (host, login) and
// documents.key. An INTEGER PRIMARY KEY is SQLite's rowid, which is why last_insert_rowid can
// serve as a token's id.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS store_info (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS node_admins (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL,"
    " created TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS site_admins (id INTEGER PRIMARY KEY, host TEXT NOT NULL,"
    " login TEXT NOT NULL, name TEXT NOT NULL, password_hash TEXT NOT NULL, created TEXT NOT NULL,"
    " UNIQUE (host, login));"
    "CREATE TABLE IF NOT EXISTS sites (name TEXT PRIMARY KEY, root TEXT NOT NULL,"
    " created TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS api_tokens (id INTEGER PRIMARY KEY, name TEXT NOT NULL,"
    " token_hash TEXT NOT NULL UNIQUE, created TEXT NOT NULL, created_by TEXT NOT NULL, last_used TEXT);"
    "CREATE TABLE IF NOT EXISTS documents (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;";

// A layout value this program accepts: a signed 64-bit decimal (optional sign, digits only)
// that is at most ours.
bool layout_is_usable(std::string_view value) {
  // With a layout of 1, "1", "+1" and "-3" are accepted; "2", "", "+", "1a" and
  // "9223372036854775808" (one past the largest signed 64-bit value) are refused.
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // The sign is taken off and only a minus put back, because std::from_chars reads a leading minus
  // but rejects a plus: "+1" is parsed as "1".
  const std::string number = (negative ? "-" : "") + std::string(digits);
  std::int64_t n = 0;
  // The digits were checked above, so what can still fail here is a number outside the 64-bit
  // range.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  return n <= kNodeStoreLayout;
}

// Lets operations skip the mutex while no check is set. It is only a hint: the function itself is
// read and written under call_check_mu.
std::atomic<bool> call_check_set{false};
std::mutex call_check_mu;
StoreCallCheck call_check;

// Gives success when no check is set, otherwise whatever the check returns.
Result<void> run_call_check(const std::filesystem::path& path) {
  if (!call_check_set.load(std::memory_order_acquire)) return {};
  StoreCallCheck check;
  {
    // The check is copied under the lock and called after it is released, so a slow check doesn't
    // hold up other threads, and one that calls set_store_call_check doesn't deadlock.
    std::lock_guard lock(call_check_mu);
    check = call_check;
  }
  // The copy can be empty although the flag read true, when another thread cleared the check in
  // between; calling an empty std::function would throw.
  return check ? check(path) : Result<void>{};
}

// Runs `body(conn)` on a connection of its own.
template <class F>
auto with_connection(const NodeStore& store, F&& body) -> decltype(body(std::declval<Connection&>())) {
  // `body` must return a Result, since its return type is also this function's and has to carry
  // the errors of the check and of the opening.
  if (auto checked = run_call_check(store.path); !checked) return fail(std::move(checked.error()));
  auto conn = Connection::open(store.path);
  if (!conn) return fail(std::move(conn.error()));
  // The connection closes as this returns, so the body's result must own its data; statements and
  // transactions made inside the body end before that.
  return body(*conn);
}

// Runs one statement with its parameters and collects every row with `row(stmt)`.
template <class T, class RowFn, class... Args>
Result<std::vector<T>> query_all(Connection& conn, std::string_view sql, RowFn row, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  // Arguments bind in order to ?1, ?2 and so on, while the row functions count columns from 0.
  if (auto b = stmt->bind_all(args...); !b) return fail(std::move(b.error()));
  std::vector<T> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return out;
    // The row must be copied out now, because the next step() invalidates the column text SQLite
    // handed out.
    out.push_back(row(*stmt));
  }
}

// Like query_all, but steps once: the first row, or an empty optional when there is none. Further
// rows would be ignored, so the callers select by a unique key or ask for a count.
template <class T, class RowFn, class... Args>
Result<std::optional<T>> query_one(Connection& conn, std::string_view sql, RowFn row, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = stmt->bind_all(args...); !b) return fail(std::move(b.error()));
  auto more = stmt->step();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return std::optional<T>();
  return std::optional<T>(row(*stmt));
}

// Runs one statement that gives no rows; the number of rows it changed.
template <class... Args>
Result<int> execute(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = stmt->bind_all(args...); !b) return fail(std::move(b.error()));
  if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
  // SQLite's count for the latest INSERT, UPDATE or DELETE on this connection: a DELETE that
  // matches nothing gives 0, which the delete operations turn into false.
  return conn.changes();
}

// These row functions read by position, so each SELECT that uses one must list its columns in the
// order of the struct's fields; swapping two text columns would still compile.
NodeAdminRow node_admin_row(const Statement& s) { return {s.text(0), s.text(1), s.text(2)}; }
SiteAdminRow site_admin_row(const Statement& s) {
  return {s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)};
}
SitePair site_pair(const Statement& s) { return {s.text(0), s.text(1)}; }
std::string first_text(const Statement& s) { return s.text(0); }

// The error_code overload gives false instead of throwing when the path is missing or can't be
// examined; a folder is false too.
bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Opens its connection directly, so the check set by set_store_call_check isn't run here.
Result<NodeStore> open_node_db(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name such as "node.db" has an empty parent path, and so no folder to make.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(folder.string() + ": " + ec.message());
  }
  auto conn = Connection::open(path);
  if (!conn) return fail(std::move(conn.error()));
  // The tables must exist before the layout is read, or the SELECT on a new file would fail for
  // want of store_info.
  if (auto r = conn->exec(kSchema); !r) return fail(std::move(r.error()));
  auto layout = query_one<std::string>(*conn, "SELECT value FROM store_info WHERE key = 'layout'", first_text);
  if (!layout) return fail(std::move(layout.error()));
  // The outer Result says whether the read worked, the inner optional whether a row exists. A new
  // store has none and gets "1"; the next opening reads that "1" and accepts it.
  if (!*layout) {
    auto r = execute(*conn, "INSERT INTO store_info (key, value) VALUES ('layout', ?1)",
                     std::to_string(kNodeStoreLayout));
    if (!r) return fail(std::move(r.error()));
  } else if (!layout_is_usable(**layout)) {
    return fail(path.string() + " was made by a newer QvServer; this one can't use it");
  }
  return NodeStore{path};
}

Result<std::optional<NodeAdminRow>> get_node_admin(const NodeStore& store, std::string_view name) {
  return with_connection(store, [&](Connection& c) {
    return query_one<NodeAdminRow>(c, "SELECT name, password_hash, created FROM node_admins WHERE name = ?1",
                                   node_admin_row, name);
  });
}

Result<std::vector<NodeAdminRow>> list_node_admins(const NodeStore& store) {
  return with_connection(store, [&](Connection& c) {
    return query_all<NodeAdminRow>(c, "SELECT name, password_hash, created FROM node_admins ORDER BY name",
                                   node_admin_row);
  });
}

Result<void> put_node_admin(const NodeStore& store, std::string_view name, std::string_view password_hash,
                            std::string_view created) {
  return with_connection(store, [&](Connection& c) -> Result<void> {
    // `excluded` is the row the INSERT tried to add. As created is not in the SET list, the one
    // passed in counts only for a new name.
    auto r = execute(c,
                     "INSERT INTO node_admins (name, password_hash, created) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash",
                     name, password_hash, created);
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

Result<bool> delete_node_admin(const NodeStore& store, std::string_view name) {
  return with_connection(store, [&](Connection& c) -> Result<bool> {
    // The write lock is taken before counting. If two programs each delete one of the last two
    // accounts, the second waits for the first to commit, then counts 1 and is refused; counting
    // before locking could let both see 2.
    auto tx = Transaction::begin(c);
    if (!tx) return fail(std::move(tx.error()));
    // A count always gives one row, so the 0 stands in only for an empty optional.
    auto count = [&](std::string_view sql, auto... args) -> Result<std::int64_t> {
      auto n = query_one<std::int64_t>(c, sql, [](const Statement& s) { return s.integer(0); }, args...);
      if (!n) return fail(std::move(n.error()));
      return n->value_or(0);
    };
    // Asked before the total, so an unknown name gives false even when just one account is left.
    auto named = count("SELECT count(*) FROM node_admins WHERE name = ?1", name);
    if (!named) return fail(std::move(named.error()));
    if (*named == 0) return false;  // the transaction rolls back as it ends
    auto all = count("SELECT count(*) FROM node_admins");
    if (!all) return fail(std::move(all.error()));
    // With 2 accounts the deletion leaves 1; with 1 it would leave none.
    if (*all < 2) return fail("the last account can't be deleted");
    auto deleted = execute(c, "DELETE FROM node_admins WHERE name = ?1", name);
    if (!deleted) return fail(std::move(deleted.error()));
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    return true;
  });
}

Result<std::optional<SiteAdminRow>> get_site_admin(const NodeStore& store, std::string_view host,
                                                   std::string_view login) {
  return with_connection(store, [&](Connection& c) {
    return query_one<SiteAdminRow>(c,
                                   "SELECT id, host, login, name, password_hash, created FROM site_admins "
                                   "WHERE host = ?1 AND login = ?2",
                                   site_admin_row, host, login);
  });
}

std::string password_stamp(std::string_view password_hash) {
  return token_hash(password_hash);
}

// Reads through get_node_admin, so the call check and the connection are that function's.
Result<std::optional<std::string>> node_admin_stamp(const NodeStore& store, std::string_view name) {
  auto row = get_node_admin(store, name);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(password_stamp((*row)->password_hash));
}

Result<std::optional<std::string>> site_admin_stamp(const NodeStore& store, std::int64_t id) {
  return with_connection(store, [&](Connection& c) -> Result<std::optional<std::string>> {
    auto hash =
        query_one<std::string>(c, "SELECT password_hash FROM site_admins WHERE id = ?1", first_text, id);
    if (!hash) return fail(std::move(hash.error()));
    if (!*hash) return std::optional<std::string>();
    return std::optional<std::string>(password_stamp(**hash));
  });
}

Result<std::vector<SiteAdminRow>> list_site_admins(const NodeStore& store) {
  return with_connection(store, [&](Connection& c) {
    return query_all<SiteAdminRow>(
        c, "SELECT id, host, login, name, password_hash, created FROM site_admins ORDER BY host, login",
        site_admin_row);
  });
}

Result<std::int64_t> put_site_admin(const NodeStore& store, std::string_view host, std::string_view login,
                                    std::string_view name, std::string_view password_hash,
                                    std::string_view created) {
  return with_connection(store, [&](Connection& c) -> Result<std::int64_t> {
    auto r = execute(c,
                     "INSERT INTO site_admins (host, login, name, password_hash, created) "
                     "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (host, login) DO UPDATE SET "
                     "name = excluded.name, password_hash = excluded.password_hash",
                     host, login, name, password_hash, created);
    if (!r) return fail(std::move(r.error()));
    // The id is read back because last_insert_rowid isn't set when the conflict turns the INSERT
    // into an UPDATE. An updated row keeps its id and its created.
    auto id = query_one<std::int64_t>(c, "SELECT id FROM site_admins WHERE host = ?1 AND login = ?2",
                                      [](const Statement& s) { return s.integer(0); }, host, login);
    if (!id) return fail(std::move(id.error()));
    // The two statements share no transaction, so another connection can delete the row between
    // them.
    if (!*id) return fail(store_detail::store_error("the site administrator's row is gone"));
    return **id;
  });
}

Result<std::vector<SitePair>> list_sites(const NodeStore& store) {
  return with_connection(store, [&](Connection& c) {
    return query_all<SitePair>(c, "SELECT name, root FROM sites ORDER BY created, name", site_pair);
  });
}

Result<void> add_site_row(const NodeStore& store, std::string_view name, std::string_view root,
                          std::string_view created) {
  return with_connection(store, [&](Connection& c) -> Result<void> {
    // No ON CONFLICT here: a name already in the table breaks the primary key and comes back as an
    // error, leaving the existing row unchanged.
    auto r = execute(c, "INSERT INTO sites (name, root, created) VALUES (?1, ?2, ?3)", name, root, created);
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

Result<bool> delete_site_row(const NodeStore& store, std::string_view name) {
  return with_connection(store, [&](Connection& c) -> Result<bool> {
    auto r = execute(c, "DELETE FROM sites WHERE name = ?1", name);
    if (!r) return fail(std::move(r.error()));
    return *r > 0;
  });
}

Result<std::vector<ApiTokenRow>> list_api_tokens(const NodeStore& store) {
  return with_connection(store, [&](Connection& c) {
    return query_all<ApiTokenRow>(
        c, "SELECT id, name, created, created_by, last_used FROM api_tokens ORDER BY id",
        [](const Statement& s) {
          return ApiTokenRow{s.integer(0), s.text(1), s.text(2), s.text(3), s.optional_text(4)};
        });
  });
}

Result<std::int64_t> add_api_token_row(const NodeStore& store, std::string_view name,
                                       std::string_view token_hash, std::string_view created,
                                       std::string_view created_by) {
  return with_connection(store, [&](Connection& c) -> Result<std::int64_t> {
    auto r = execute(c,
                     "INSERT INTO api_tokens (name, token_hash, created, created_by, last_used) "
                     "VALUES (?1, ?2, ?3, ?4, NULL)",
                     name, token_hash, created, created_by);
    if (!r) return fail(std::move(r.error()));
    // SQLite keeps this value per connection, so tokens added at the same time by others can't
    // change it.
    return c.last_insert_rowid();
  });
}

Result<bool> delete_api_token(const NodeStore& store, std::int64_t id) {
  return with_connection(store, [&](Connection& c) -> Result<bool> {
    auto r = execute(c, "DELETE FROM api_tokens WHERE id = ?1", id);
    if (!r) return fail(std::move(r.error()));
    return *r > 0;
  });
}

Result<std::optional<std::string>> check_api_token(const NodeStore& store, std::string_view token_hash,
                                                   std::string_view time) {
  return with_connection(store, [&](Connection& c) -> Result<std::optional<std::string>> {
    struct Found {
      std::int64_t id;
      std::string name;
      std::optional<std::string> last_used;
    };
    // The parameter token_hash hides the function of that name: the caller passes the finished
    // hash, which is compared as it is. The column is UNIQUE, so at most one row matches.
    auto found = query_one<Found>(
        c, "SELECT id, name, last_used FROM api_tokens WHERE token_hash = ?1",
        [](const Statement& s) {
          return Found{s.integer(0), s.text(1), s.optional_text(2)};
        },
        token_hash);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::optional<std::string>();
    // Within the same minute nothing is written: an UPDATE that changes no row still takes the
    // store's write lock, and every program's call would queue behind every other.
    if ((*found)->last_used == time) return std::optional<std::string>(std::move((*found)->name));
    // The condition on last_used is tested again because another call may have written the same
    // time since the SELECT. A token never used has NULL there, which `<>` alone would not match.
    auto r = execute(c,
                     "UPDATE api_tokens SET last_used = ?1 WHERE id = ?2 "
                     "AND (last_used IS NULL OR last_used <> ?1)",
                     time, (*found)->id);
    if (!r) return fail(std::move(r.error()));
    return std::optional<std::string>(std::move((*found)->name));
  });
}

Result<std::optional<std::string>> get_document(const NodeStore& store, std::string_view key) {
  return with_connection(store, [&](Connection& c) {
    // A missing key gives an empty optional, a stored empty value an empty string.
    return query_one<std::string>(c, "SELECT value FROM documents WHERE key = ?1", first_text, key);
  });
}

Result<void> put_document(const NodeStore& store, std::string_view key, std::string_view value) {
  return with_connection(store, [&](Connection& c) -> Result<void> {
    auto r = execute(c,
                     "INSERT INTO documents (key, value) VALUES (?1, ?2) "
                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                     key, value);
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

std::optional<std::string> read_document_in_folder(const std::filesystem::path& path, std::string_view key) {
  if (!is_existing_file(path)) return std::nullopt;
  // Without the create flag, a file that disappears after the check above gives an open error
  // instead of a new, empty database.
  auto conn = Connection::open(path, /*create=*/false);
  if (!conn) return std::nullopt;
  // A store without the documents table fails in prepare, and so gives nothing, just as a missing
  // key does; the caller can't tell these apart.
  auto doc = query_one<std::string>(*conn, "SELECT value FROM documents WHERE key = ?1", first_text, key);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::vector<SitePair> list_sites_in_folder(const std::filesystem::path& path) {
  if (!is_existing_file(path)) return {};
  auto conn = Connection::open(path, /*create=*/false);
  if (!conn) return {};
  auto sites = query_all<SitePair>(*conn, "SELECT name, root FROM sites ORDER BY created, name", site_pair);
  if (!sites) return {};
  return std::move(*sites);
}

Json console_admin_json(const NodeAdminRow& row) {
  return Json{{"name", row.name}, {"created", row.created}};
}

Json api_token_json(const ApiTokenRow& row) {
  return Json{{"id", row.id},
              {"name", row.name},
              {"created", row.created},
              {"created_by", row.created_by},
              {"last_used", row.last_used ? Json(*row.last_used) : Json(nullptr)}};
}

void set_store_call_check(StoreCallCheck check) {
  std::lock_guard lock(call_check_mu);
  // The flag is worked out before the move below, which may leave `check` empty. Both change under
  // the mutex, so an operation that already sees the flag waits for the lock and then copies the
  // new function.
  call_check_set.store(static_cast<bool>(check), std::memory_order_release);
  call_check = std::move(check);
}

}  // namespace qv
