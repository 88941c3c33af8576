/*
 * Turns the text of a settings file into a typed record, or into the first error met. Each record
 * has a reader with a static table of its keys; read_record walks the JSON by that table and calls
 * a row's function, which fills one member and may call another record's reader for a nested
 * section. One JsonPull goes through these calls by reference, so they share one place in the text
 * and must take their values in turn. Errors travel as a thrown JsonPull::Failure, which run turns
 * into the error side of the result.
 */
#include "qvserver/src/config/settings_files.hpp"

#include <array>
#include <limits>
#include <utility>

namespace qv {

namespace {

// What a key left out of a record gives.
enum class Absent : std::uint8_t {
  required,   // the missing-field error (and needed in the array form)
  defaulted,  // the record's own default, in both forms
  optional,   // none in the object form; needed in the array form
};

// One row of a record's table. The row's place counts as well as its key, since the array form
// matches values to rows by position.
template <class R>
struct Field {
  std::string_view key;
  Absent absent;
  void (*read)(JsonPull&, R&);
};

// The key list for the unknown-field error, in table order. Two keys are joined by "or", as for
// http and https; three or more follow "one of", parted by commas.
template <class R, std::size_t N>
std::string expected_keys(const std::array<Field<R>, N>& fields) {
  auto tick = [](std::string_view k) { return "`" + std::string(k) + "`"; };
  if constexpr (N == 1) {
    return tick(fields[0].key);
  } else if constexpr (N == 2) {
    return tick(fields[0].key) + " or " + tick(fields[1].key);
  } else {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += tick(fields[i].key);
    }
    return out;
  }
}

// The record reader: the object form with the record's keys, or the array form with its
// values in key order.
template <class R, std::size_t N>
R read_record(JsonPull& p, std::string_view name, const std::array<Field<R>, N>& fields,
              bool skip_unknown = false) {
  const std::string struct_name = "struct " + std::string(name);
  // Value-initialised, so members whose keys are left out keep the struct's own defaults, such as
  // active = true in HostEntry.
  R out{};
  const auto c = p.skip_ws();
  if (!c) p.fail_peek("EOF while parsing a value");
  if (*c == '{') {
    p.enter();
    // One mark a row, set before the value is read, so a key given as null counts as given and a
    // second one is a duplicate.
    std::array<bool, N> seen{};
    for (bool first = true;; first = false) {
      auto key = p.next_key(first);
      if (!key) break;
      std::size_t i = 0;
      while (i < N && fields[i].key != *key) ++i;
      if (i == N) {
        // A skipped key leaves no mark in seen, so an unknown key may come twice without a
        // duplicate error. Its colon and value must still be taken, or the next next_key would
        // start in the middle of the pair.
        if (skip_unknown) {
          p.take_colon();
          p.skip_value();
          continue;
        }
        p.skip_ws();
        p.fail_here("unknown field `" + *key + "`, expected " + expected_keys(fields));
      }
      // Checked before the value is read: a second name in a HostEntry fails as a duplicate even
      // if its value has the wrong type.
      if (seen[i]) {
        p.skip_ws();
        p.fail_here("duplicate field `" + *key + "`");
      }
      seen[i] = true;
      p.take_colon();
      fields[i].read(p, out);
    }
    p.take_byte();
    p.leave();
    // Missing keys are looked for only after the whole object is read, so a bad value or an
    // unknown key is reported first. With several missing, the first in table order is named: {}
    // as a HostEntry fails for name, not root.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].absent == Absent::required && !seen[i]) {
        p.fail_here("missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return out;
  }
  if (*c == '[') {
    p.enter();
    // Set once the list has ended; from then on next_element isn't asked again, and the remaining
    // rows only check whether they may be left out.
    bool ended = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!ended) ended = !p.next_element(i == 0);
      if (ended) {
        // For CacheSection, [null, null, 60] ends at i = 3, immutable, which is defaulted, so the
        // record is returned. [null, null] ends at i = 2, max_age, and fails with "invalid length
        // 2".
        if (fields[i].absent == Absent::defaulted) continue;
        p.take_byte();
        p.leave();
        // The number is the row's index, not the count of values: ["a", "b"] as a HostEntry passes
        // over two defaulted rows and fails at worker with "invalid length 4".
        p.fail_here("invalid length " + std::to_string(i) + ", expected " + struct_name + " with " +
                    std::to_string(N) + (N == 1 ? " element" : " elements"));
      }
      fields[i].read(p, out);
    }
    // With a value read for each row, nothing has yet looked at what follows the last one, so the
    // end is checked by hand. For ListenSection, [[], [],] gives "trailing comma" and [[], [], 1]
    // gives "trailing characters".
    if (!ended) {
      const auto c2 = p.skip_ws();
      if (!c2) p.fail_peek("EOF while parsing a list");
      if (*c2 == ',') {
        p.take_byte();
        const auto c3 = p.skip_ws();
        if (c3 && *c3 == ']') p.fail_peek("trailing comma");
        p.fail_peek("trailing characters");
      }
      if (*c2 != ']') p.fail_peek("trailing characters");
    }
    p.take_byte();
    p.leave();
    return out;
  }
  // A value that is neither an object nor an array, null included, ends here. No return follows,
  // so the call must throw.
  p.fail_invalid_type(struct_name);
}

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// The cast keeps the value only because read_unsigned is given the 32-bit bound, 4294967295; with
// a higher bound, large numbers would be cut.
std::uint32_t read_u32(JsonPull& p) { return static_cast<std::uint32_t>(p.read_unsigned(kU32, "u32")); }
std::uint64_t read_u64(JsonPull& p) { return p.read_unsigned(kU64, "u64"); }
std::uint64_t read_usize(JsonPull& p) { return p.read_unsigned(kU64, "usize"); }

// For the members held as std::optional: null is taken and gives none, the same as a key left out,
// and other values go to the reader. Rows without opt pass null on to their reader.
template <class T>
std::optional<T> opt(JsonPull& p, T (*reader)(JsonPull&)) {
  if (p.take_null()) return std::nullopt;
  return reader(p);
}

std::string text(JsonPull& p) { return p.read_string(); }
bool flag(JsonPull& p) { return p.read_bool(); }
Json kept(JsonPull& p) { return p.read_value(); }
TextMap text_map(JsonPull& p) { return p.read_string_map(); }

// Elements are appended in text order, and an empty array gives an empty vector. A bad element
// throws out of the loop, so no half-filled list reaches a caller.
template <class T>
std::vector<T> list(JsonPull& p, T (*elem)(JsonPull&)) {
  std::vector<T> out;
  p.begin_list();
  for (bool first = true; p.next_element(first); first = false) out.push_back(elem(p));
  p.end_list();
  return out;
}
std::vector<std::string> texts(JsonPull& p) { return list<std::string>(p, text); }

using A = Absent;

// Both rows are defaulted, so {} and [] each give two empty lists. In this table, as in those
// below, the declared count must match the rows: a larger one leaves a zeroed row with an empty
// key, Absent::required and a null read pointer.
ListenSection read_listen(JsonPull& p) {
  static const std::array<Field<ListenSection>, 2> f{{
      {"http", A::defaulted, [](JsonPull& q, ListenSection& r) { r.http = texts(q); }},
      {"https", A::defaulted, [](JsonPull& q, ListenSection& r) { r.https = texts(q); }},
  }};
  return read_record(p, "ListenSection", f);
}

// Each member is optional, so {} is accepted, but the array form needs four values, with null
// where one isn't given: [true, null, null, null].
CertSection read_cert(JsonPull& p) {
  static const std::array<Field<CertSection>, 4> f{{
      {"acme", A::optional, [](JsonPull& q, CertSection& r) { r.acme = opt(q, flag); }},
      {"cert", A::optional, [](JsonPull& q, CertSection& r) { r.cert = opt(q, text); }},
      {"key", A::optional, [](JsonPull& q, CertSection& r) { r.key = opt(q, text); }},
      {"self_signed", A::optional,
       [](JsonPull& q, CertSection& r) { r.self_signed = opt(q, flag); }},
  }};
  return read_record(p, "CertSection", f);
}

NodeSection read_node(JsonPull& p) {
  static const std::array<Field<NodeSection>, 3> f{{
      {"id", A::optional, [](JsonPull& q, NodeSection& r) { r.id = opt(q, text); }},
      {"name", A::optional, [](JsonPull& q, NodeSection& r) { r.name = opt(q, text); }},
      {"waiting_clients", A::optional,
       [](JsonPull& q, NodeSection& r) { r.waiting_clients = opt(q, read_usize); }},
  }};
  return read_record(p, "NodeSection", f);
}

LimitsSection read_limits(JsonPull& p) {
  static const std::array<Field<LimitsSection>, 5> f{{
      {"max_head", A::optional, [](JsonPull& q, LimitsSection& r) { r.max_head = opt(q, read_usize); }},
      {"max_body", A::optional, [](JsonPull& q, LimitsSection& r) { r.max_body = opt(q, read_usize); }},
      {"max_headers", A::optional,
       [](JsonPull& q, LimitsSection& r) { r.max_headers = opt(q, read_usize); }},
      {"idle_seconds", A::optional,
       [](JsonPull& q, LimitsSection& r) { r.idle_seconds = opt(q, read_u64); }},
      {"request_seconds", A::optional,
       [](JsonPull& q, LimitsSection& r) { r.request_seconds = opt(q, read_u64); }},
  }};
  return read_record(p, "LimitsSection", f);
}

PerIpSection read_per_ip(JsonPull& p) {
  static const std::array<Field<PerIpSection>, 2> f{{
      {"connections", A::optional,
       [](JsonPull& q, PerIpSection& r) { r.connections = opt(q, read_usize); }},
      {"requests_per_minute", A::optional,
       [](JsonPull& q, PerIpSection& r) { r.requests_per_minute = opt(q, read_u32); }},
  }};
  return read_record(p, "PerIpSection", f);
}

// Null for listen, limits or per_ip gives none, as they go through opt. The rows set the array
// order, and waiting_clients comes last here although the struct holds it after queue, so a row
// put in the middle shifts the values of existing array texts.
DefaultsSection read_defaults(JsonPull& p) {
  static const std::array<Field<DefaultsSection>, 8> f{{
      {"listen", A::optional, [](JsonPull& q, DefaultsSection& r) { r.listen = opt(q, read_listen); }},
      {"workers", A::optional, [](JsonPull& q, DefaultsSection& r) { r.workers = opt(q, read_usize); }},
      {"queue", A::optional, [](JsonPull& q, DefaultsSection& r) { r.queue = opt(q, read_usize); }},
      {"websockets_max", A::optional,
       [](JsonPull& q, DefaultsSection& r) { r.websockets_max = opt(q, kept); }},
      {"limits", A::optional, [](JsonPull& q, DefaultsSection& r) { r.limits = opt(q, read_limits); }},
      {"per_ip", A::optional, [](JsonPull& q, DefaultsSection& r) { r.per_ip = opt(q, read_per_ip); }},
      {"hsts", A::optional, [](JsonPull& q, DefaultsSection& r) { r.hsts = opt(q, flag); }},
      {"waiting_clients", A::optional,
       [](JsonPull& q, DefaultsSection& r) { r.waiting_clients = opt(q, read_usize); }},
  }};
  return read_record(p, "DefaultsSection", f);
}

AcmeSection read_acme(JsonPull& p) {
  static const std::array<Field<AcmeSection>, 6> f{{
      {"environment", A::optional, [](JsonPull& q, AcmeSection& r) { r.environment = opt(q, text); }},
      {"email", A::optional, [](JsonPull& q, AcmeSection& r) { r.email = opt(q, text); }},
      {"state", A::optional, [](JsonPull& q, AcmeSection& r) { r.state = opt(q, text); }},
      {"directory", A::optional, [](JsonPull& q, AcmeSection& r) { r.directory = opt(q, text); }},
      {"ca", A::optional, [](JsonPull& q, AcmeSection& r) { r.ca = opt(q, text); }},
      {"renew_check_hours", A::optional,
       [](JsonPull& q, AcmeSection& r) { r.renew_check_hours = opt(q, read_u64); }},
  }};
  return read_record(p, "AcmeSection", f);
}

LogsSection read_logs(JsonPull& p) {
  static const std::array<Field<LogsSection>, 4> f{{
      {"folder", A::optional, [](JsonPull& q, LogsSection& r) { r.folder = opt(q, text); }},
      {"retain_days", A::optional, [](JsonPull& q, LogsSection& r) { r.retain_days = opt(q, read_u32); }},
      {"max_mb", A::optional, [](JsonPull& q, LogsSection& r) { r.max_mb = opt(q, read_u64); }},
      {"level", A::optional, [](JsonPull& q, LogsSection& r) { r.level = opt(q, text); }},
  }};
  return read_record(p, "LogsSection", f);
}

AdminSection read_admin(JsonPull& p) {
  static const std::array<Field<AdminSection>, 3> f{{
      {"listen", A::defaulted, [](JsonPull& q, AdminSection& r) { r.listen = texts(q); }},
      {"plain", A::optional, [](JsonPull& q, AdminSection& r) { r.plain = opt(q, flag); }},
      {"session_minutes", A::optional,
       [](JsonPull& q, AdminSection& r) { r.session_minutes = opt(q, read_u64); }},
  }};
  return read_record(p, "AdminSection", f);
}

ApiSection read_api(JsonPull& p) {
  static const std::array<Field<ApiSection>, 3> f{{
      {"listen", A::defaulted, [](JsonPull& q, ApiSection& r) { r.listen = texts(q); }},
      {"plain", A::optional, [](JsonPull& q, ApiSection& r) { r.plain = opt(q, flag); }},
      {"enabled", A::optional, [](JsonPull& q, ApiSection& r) { r.enabled = opt(q, flag); }},
  }};
  return read_record(p, "ApiSection", f);
}

ListsSection read_lists(JsonPull& p) {
  static const std::array<Field<ListsSection>, 2> f{{
      {"allow", A::defaulted, [](JsonPull& q, ListsSection& r) { r.allow = texts(q); }},
      {"deny", A::defaulted, [](JsonPull& q, ListsSection& r) { r.deny = texts(q); }},
  }};
  return read_record(p, "ListsSection", f);
}

// In the array form path can't be left out, while the two lists can: [null] gives no path and two
// empty lists, and [] fails with "invalid length 0".
AccessSection read_access(JsonPull& p) {
  static const std::array<Field<AccessSection>, 3> f{{
      {"path", A::optional, [](JsonPull& q, AccessSection& r) { r.path = opt(q, text); }},
      {"allow", A::defaulted, [](JsonPull& q, AccessSection& r) { r.allow = texts(q); }},
      {"deny", A::defaulted, [](JsonPull& q, AccessSection& r) { r.deny = texts(q); }},
  }};
  return read_record(p, "AccessSection", f);
}

// Only max_age must be there: {"max_age": 60} gives no path, no type and immutable false.
CacheSection read_cache(JsonPull& p) {
  static const std::array<Field<CacheSection>, 4> f{{
      {"path", A::optional, [](JsonPull& q, CacheSection& r) { r.path = opt(q, text); }},
      {"type", A::optional, [](JsonPull& q, CacheSection& r) { r.type = opt(q, text); }},
      {"max_age", A::required, [](JsonPull& q, CacheSection& r) { r.max_age = read_u64(q); }},
      {"immutable", A::defaulted, [](JsonPull& q, CacheSection& r) { r.immutable = flag(q); }},
  }};
  return read_record(p, "CacheSection", f);
}

HostEntry read_host_entry(JsonPull& p) {
  static const std::array<Field<HostEntry>, 5> f{{
      {"name", A::required, [](JsonPull& q, HostEntry& r) { r.name = text(q); }},
      {"root", A::required, [](JsonPull& q, HostEntry& r) { r.root = text(q); }},
      {"active", A::defaulted, [](JsonPull& q, HostEntry& r) { r.active = flag(q); }},
      {"allow_process", A::defaulted, [](JsonPull& q, HostEntry& r) { r.allow_process = flag(q); }},
      {"worker", A::optional, [](JsonPull& q, HostEntry& r) { r.worker = opt(q, kept); }},
  }};
  return read_record(p, "HostEntry", f);
}

// The sections node, defaults, acme and logs are read without opt: left out, they keep their own
// defaults, but null is neither object nor array and fails as an invalid type. For admin, api and
// access, null gives none.
ServerFile read_server(JsonPull& p) {
  static const std::array<Field<ServerFile>, 13> f{{
      {"schema", A::required, [](JsonPull& q, ServerFile& r) { r.schema = read_u32(q); }},
      {"node", A::defaulted, [](JsonPull& q, ServerFile& r) { r.node = read_node(q); }},
      {"server_root", A::optional, [](JsonPull& q, ServerFile& r) { r.server_root = opt(q, text); }},
      {"connection", A::optional, [](JsonPull& q, ServerFile& r) { r.connection = opt(q, kept); }},
      {"provisioning", A::optional,
       [](JsonPull& q, ServerFile& r) { r.provisioning = opt(q, kept); }},
      {"mail", A::optional, [](JsonPull& q, ServerFile& r) { r.mail = opt(q, kept); }},
      {"defaults", A::defaulted, [](JsonPull& q, ServerFile& r) { r.defaults = read_defaults(q); }},
      {"acme", A::defaulted, [](JsonPull& q, ServerFile& r) { r.acme = read_acme(q); }},
      {"logs", A::defaulted, [](JsonPull& q, ServerFile& r) { r.logs = read_logs(q); }},
      {"admin", A::optional, [](JsonPull& q, ServerFile& r) { r.admin = opt(q, read_admin); }},
      {"api", A::optional, [](JsonPull& q, ServerFile& r) { r.api = opt(q, read_api); }},
      {"access", A::optional, [](JsonPull& q, ServerFile& r) { r.access = opt(q, read_lists); }},
      {"hosts", A::required,
       [](JsonPull& q, ServerFile& r) { r.hosts = list<HostEntry>(q, read_host_entry); }},
  }};
  return read_record(p, "ServerFile", f);
}

// The key default fills is_default, as default is a C++ keyword. The elements of access and cache
// are read by their own tables, and an error inside one ends the reading of the whole file.
HostFile read_host(JsonPull& p) {
  static const std::array<Field<HostFile>, 26> f{{
      {"schema", A::required, [](JsonPull& q, HostFile& r) { r.schema = read_u32(q); }},
      {"name", A::required, [](JsonPull& q, HostFile& r) { r.name = text(q); }},
      {"description", A::optional, [](JsonPull& q, HostFile& r) { r.description = opt(q, text); }},
      {"domains", A::required, [](JsonPull& q, HostFile& r) { r.domains = texts(q); }},
      {"listen", A::optional, [](JsonPull& q, HostFile& r) { r.listen = opt(q, read_listen); }},
      {"certificate", A::optional, [](JsonPull& q, HostFile& r) { r.certificate = opt(q, read_cert); }},
      {"redirect_http", A::optional, [](JsonPull& q, HostFile& r) { r.redirect_http = opt(q, flag); }},
      {"hsts", A::optional, [](JsonPull& q, HostFile& r) { r.hsts = opt(q, flag); }},
      {"default", A::defaulted, [](JsonPull& q, HostFile& r) { r.is_default = flag(q); }},
      {"workers", A::optional, [](JsonPull& q, HostFile& r) { r.workers = opt(q, read_usize); }},
      {"queue", A::optional, [](JsonPull& q, HostFile& r) { r.queue = opt(q, read_usize); }},
      {"limits", A::optional, [](JsonPull& q, HostFile& r) { r.limits = opt(q, read_limits); }},
      {"per_ip", A::optional, [](JsonPull& q, HostFile& r) { r.per_ip = opt(q, read_per_ip); }},
      {"default_document", A::optional,
       [](JsonPull& q, HostFile& r) { r.default_document = opt(q, text); }},
      {"headers", A::defaulted, [](JsonPull& q, HostFile& r) { r.headers = text_map(q); }},
      {"access", A::defaulted,
       [](JsonPull& q, HostFile& r) { r.access = list<AccessSection>(q, read_access); }},
      {"cache", A::defaulted,
       [](JsonPull& q, HostFile& r) { r.cache = list<CacheSection>(q, read_cache); }},
      {"error_pages", A::optional, [](JsonPull& q, HostFile& r) { r.error_pages = opt(q, kept); }},
      {"client", A::optional, [](JsonPull& q, HostFile& r) { r.client = opt(q, kept); }},
      {"memberships", A::optional, [](JsonPull& q, HostFile& r) { r.memberships = opt(q, kept); }},
      {"landings", A::optional, [](JsonPull& q, HostFile& r) { r.landings = opt(q, text_map); }},
      {"routes", A::optional, [](JsonPull& q, HostFile& r) { r.routes = opt(q, kept); }},
      {"connection", A::optional, [](JsonPull& q, HostFile& r) { r.connection = opt(q, kept); }},
      {"connections", A::optional, [](JsonPull& q, HostFile& r) { r.connections = opt(q, kept); }},
      {"resources", A::optional, [](JsonPull& q, HostFile& r) { r.resources = opt(q, kept); }},
      {"waiting_clients", A::optional,
       [](JsonPull& q, HostFile& r) { r.waiting_clients = opt(q, read_usize); }},
  }};
  return read_record(p, "HostFile", f);
}

// Unknown keys are passed over, unlike in the server and host records, and their values are
// dropped, so an Account written back from this record would lose them. The three known keys are
// still required and may not repeat. The switch touches only the object form; a fourth value in
// the array form still fails.
Account read_account(JsonPull& p) {
  static const std::array<Field<Account>, 3> f{{
      {"name", A::required, [](JsonPull& q, Account& r) { r.name = text(q); }},
      {"hash", A::required, [](JsonPull& q, Account& r) { r.hash = text(q); }},
      {"created", A::required, [](JsonPull& q, Account& r) { r.created = text(q); }},
  }};
  return read_record(p, "Account", f, /*skip_unknown=*/true);
}

// Unknown keys are passed over at this level too. {"accounts": []} is valid and gives no accounts,
// while {} fails as a missing field.
AccountsFile read_accounts(JsonPull& p) {
  static const std::array<Field<AccountsFile>, 1> f{{
      {"accounts", A::required,
       [](JsonPull& q, AccountsFile& r) { r.accounts = list<Account>(q, read_account); }},
  }};
  return read_record(p, "AccountsFile", f, /*skip_unknown=*/true);
}

// Runs one reader over a whole text. Only JsonPull::Failure becomes an error value; other
// exceptions, such as std::bad_alloc, pass through to the caller.
template <class R>
std::expected<R, SettingsReadError> run(std::string_view text, R (*reader)(JsonPull&)) {
  JsonPull p(text);
  try {
    R record = reader(p);
    // A good record isn't enough: the text must end after it, or the result is an error and the
    // record is dropped.
    p.expect_end();
    return record;
  } catch (JsonPull::Failure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace

std::expected<ServerFile, SettingsReadError> parse_server_file(std::string_view text) {
  return run<ServerFile>(text, read_server);
}

std::expected<HostFile, SettingsReadError> parse_host_file(std::string_view text) {
  return run<HostFile>(text, read_host);
}

std::expected<AccountsFile, SettingsReadError> parse_accounts_file(std::string_view text) {
  return run<AccountsFile>(text, read_accounts);
}

// Each mark is three bytes in UTF-8, so two marks before {} shrink 8 bytes to 2. The result is a
// view into the caller's text, which must outlive it.
std::string_view strip_byte_order_marks(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace qv
