/*
 * Moves a node's store through one JSON value: export gathers documents and the three lists into
 * an object, and import checks that object's tag and inserts its rows within a single transaction.
 * Import accepts only a store whose counted tables are empty, and any failure returns before the
 * commit. Writing the value to disk is a separate step that takes any JSON value, and it picks
 * between replacing a file and writing through an existing link or device.
 */
#include "qvserver/src/store/store_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/file_write.hpp"
#include "qvserver/src/store/connection.hpp"

namespace qv {

using store_detail::Connection;
using store_detail::Statement;
using store_detail::Transaction;

namespace {

constexpr const char* kNotAnExport = "this isn't an export of an QvServer store";

// Pulls each named member of `entry` as text, in the order given; the first missing or non-text
// member names the damage.
template <std::size_t N>
Result<std::array<std::string, N>> entry_texts(const Json& entry, const std::array<const char*, N>& names) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const Json* member = nullptr;
    // An entry that isn't an object, such as a number, is reported as lacking the first name asked
    // for, so a bare 5 in `sites` gives "an entry has no name".
    if (entry.is_object()) {
      auto it = entry.find(names[i]);
      if (it != entry.end()) member = &*it;
    }
    if (member == nullptr || !member->is_string()) {
      return fail(std::string("the export is damaged: an entry has no ") + names[i]);
    }
    out[i] = member->get<std::string>();
  }
  return out;
}

// Inserts one row per entry of the array `list` (when it is an array) with `sql`, binding the
// entry's members named in `names` in order and then `extra` texts.
template <std::size_t N, class... Extra>
Result<void> insert_entries(Connection& conn, const Json& root, const char* list, std::string_view sql,
                            const std::array<const char*, N>& names, const Extra&... extra) {
  auto it = root.find(list);
  // A missing list, or one that isn't an array, adds no rows and counts as success.
  if (it == root.end() || !it->is_array()) return {};
  for (const Json& entry : *it) {
    // All members are checked before the statement is prepared, so a damaged entry never gets as
    // far as a partly bound row.
    auto texts = entry_texts(entry, names);
    if (!texts) return fail(std::move(texts.error()));
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    int index = 0;
    for (const auto& text : *texts) {
      if (auto b = stmt->bind(++index, std::string_view(text)); !b) return b;
    }
    // `b` starts as success and the fold binds the extras from left to right, skipping the rest
    // after a failure. The index runs on from the members: for `sites`, name and root take ?1 and
    // ?2 and "imported" takes ?3. Without extras nothing happens here.
    Result<void> b;
    ((b = b ? stmt->bind(++index, std::string_view(extra)) : b), ...);
    if (!b) return b;
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

// The error number is a parameter because errno may have changed by the time the message is built.
Error write_error(const std::filesystem::path& file, int err) {
  Error e("writing " + file.string());
  e.causes.push_back(std::strerror(err));
  return e;
}

// Loops because write may take only part of the bytes. On false, errno holds the reason, and the
// caller must read it before making another system call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing sets no errno and could repeat forever, so it is turned into an
    // I/O error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<Json> export_node_store(const NodeStore& store) {
  Json out = Json::object();
  out["qvserver_store"] = 1;
  Json documents = Json::object();
  {
    // The inner block ends the statement and its connection before the lists below are read from
    // the same store.
    auto conn = Connection::open(store.path);
    if (!conn) return fail(std::move(conn.error()));
    auto stmt = conn->prepare("SELECT key, value FROM documents ORDER BY key");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      const std::string text = stmt->text(1);
      // With exceptions off, text that doesn't parse comes back as a discarded value: {"a":1} is
      // exported as an object, while plain hello becomes the JSON string "hello".
      Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      documents[stmt->text(0)] = value.is_discarded() ? Json(text) : std::move(value);
    }
  }
  out["documents"] = std::move(documents);

  auto sites = list_sites(store);
  if (!sites) return fail(std::move(sites.error()));
  Json site_list = Json::array();
  // `created` is left out here, which is why import fills that column with "imported".
  for (const auto& s : *sites) site_list.push_back({{"name", s.name}, {"root", s.root}});
  out["sites"] = std::move(site_list);

  auto admins = list_node_admins(store);
  if (!admins) return fail(std::move(admins.error()));
  Json admin_list = Json::array();
  for (const auto& a : *admins) {
    admin_list.push_back({{"name", a.name}, {"password_hash", a.password_hash}, {"created", a.created}});
  }
  out["node_admins"] = std::move(admin_list);

  auto site_admins = list_site_admins(store);
  if (!site_admins) return fail(std::move(site_admins.error()));
  Json site_admin_list = Json::array();
  for (const auto& a : *site_admins) {
    site_admin_list.push_back({{"host", a.host},
                               {"login", a.login},
                               {"name", a.name},
                               {"password_hash", a.password_hash},
                               {"created", a.created}});
  }
  out["site_admins"] = std::move(site_admin_list);
  return out;
}

Result<void> import_node_store(const NodeStore& store, const Json& export_value) {
  if (!export_value.is_object()) return fail(kNotAnExport);
  auto tag = export_value.find("qvserver_store");
  if (tag == export_value.end() || !tag->is_number_integer()) return fail(kNotAnExport);
  std::int64_t version = 0;
  // The library keeps unsigned integers apart from signed ones. Reading 2^63 directly as a signed
  // number would make it negative and let it pass the version test below, so values beyond the
  // signed range are refused first.
  if (tag->is_number_unsigned()) {
    const auto u = tag->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(kNotAnExport);
    version = static_cast<std::int64_t>(u);
  } else {
    version = tag->get<std::int64_t>();
  }
  // Only numbers above 1 are refused, so a tag of 2 stops here while 1 goes on.
  if (version > 1) return fail("the export was made by a newer QvServer; this one can't take it in");

  auto conn = Connection::open(store.path);
  if (!conn) return fail(std::move(conn.error()));
  // The transaction begins before the emptiness count, so the count and the inserts belong to the
  // same unit of work. Every return below other than the last leaves without committing.
  auto tx = Transaction::begin(*conn);
  if (!tx) return fail(std::move(tx.error()));
  {
    // The four counts are summed into one row, so a single site is enough to refuse the import.
    // The block ends this statement before the inserts start.
    auto stmt = conn->prepare(
        "SELECT (SELECT count(*) FROM documents) + (SELECT count(*) FROM sites) + "
        "(SELECT count(*) FROM node_admins) + (SELECT count(*) FROM site_admins)");
    if (!stmt) return fail(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (*row && stmt->integer(0) != 0) {
      return fail("this node's store isn't empty; an export goes into a new node only");
    }
  }

  if (auto docs = export_value.find("documents"); docs != export_value.end() && docs->is_object()) {
    for (const auto& [key, value] : docs->items()) {
      auto stmt = conn->prepare("INSERT INTO documents (key, value) VALUES (?1, ?2)");
      if (!stmt) return fail(std::move(stmt.error()));
      // A string is stored as its bare contents, without quotes, which undoes the wrapping that
      // export gives to text that isn't JSON.
      const std::string text = value.is_string() ? value.get<std::string>() : json_dump_pretty(value, 2);
      if (auto b = stmt->bind_all(std::string_view(key), std::string_view(text)); !b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
  }
  if (auto r = insert_entries(*conn, export_value, "sites",
                              "INSERT INTO sites (name, root, created) VALUES (?1, ?2, ?3)",
                              std::array{"name", "root"}, std::string_view("imported"));
      !r) {
    return r;
  }
  if (auto r = insert_entries(*conn, export_value, "node_admins",
                              "INSERT INTO node_admins (name, password_hash, created) VALUES (?1, ?2, ?3)",
                              std::array{"name", "password_hash", "created"});
      !r) {
    return r;
  }
  if (auto r = insert_entries(*conn, export_value, "site_admins",
                              "INSERT INTO site_admins (host, login, name, password_hash, created) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              std::array{"host", "login", "name", "password_hash", "created"});
      !r) {
    return r;
  }
  // The only commit; until it succeeds the import hasn't happened.
  return tx->commit();
}

Result<void> write_export_file(const std::filesystem::path& file, const Json& value) {
  // The whole text is built before the file is touched, so a failure in formatting can't leave a
  // truncated file.
  std::string text = json_dump_pretty(value, 2);
  text += '\n';

  struct stat st{};
  // lstat looks at a link itself rather than its target, so a link to a regular file still takes
  // the direct branch. Any lstat failure counts as a new file, and a real problem with the path
  // then shows up when the replacement is written.
  const bool exists = ::lstat(file.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // Not a plain file of its own (a link, a device, a pipe): write through it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(write_error(file, errno));
    const bool ok = write_all(fd, text);
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!ok) return fail(write_error(file, err));
    return {};
  }

  // A file of its own is replaced whole: a crash leaves the old export or the new one.
  if (auto w = platform::write_file_replacing(file, text, 0600); !w) return fail(write_error(file, w.error().value()));
  return {};
}

}  // namespace qv
