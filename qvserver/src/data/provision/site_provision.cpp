#include "qvserver/src/data/provision/site_provision.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "platform/file_write.hpp"
#include "platform/random.hpp"
#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/data/provision/site_settings.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/lib/secret_random.hpp"
#include "qvserver/src/pg/connection.hpp"
#include "qvserver/src/pg/query.hpp"
#include "qvserver/src/pg/quoted_text.hpp"
#include "qvserver/src/pg/scram.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// PostgreSQL's own default for the verifiers it computes.
constexpr std::uint32_t kScramIterations = 4096;

using Failure = std::unexpected<std::string>;

// "SELECT 1 FROM <catalog> WHERE <column> = $1" with the name: whether the row exists.
PgResult<bool> catalog_has(PgConnection& connection, std::string_view sql, const std::string& name) {
  auto rows = query_with_params(connection, sql, {PgParam::text(name)});
  if (!rows) return std::unexpected(rows.error());
  return !rows->rows.empty();
}

// The store folder as an absolute path, so that the file reference doesn't depend on the
// working folder of whoever reads it.
fs::path absolute_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  return ec ? folder : absolute.lexically_normal();
}

// The recorded URL: the site's name as user and database on the provisioning host and port,
// with the provisioning settings' TLS.
std::string site_url(const ConnectConfig& provisioning, const std::string& name) {
  std::string url = "postgres://" + name + "@" + provisioning.host + ":" + std::to_string(provisioning.port) +
                    "/" + name;
  if (provisioning.tls.on) {
    url += "?tls=on";
    if (provisioning.tls.ca_file) url += "&ca=" + *provisioning.tls.ca_file;
  }
  return url;
}

// Steps on the provisioning login: the role with its new verifier, the membership that lets a
// login of CREATEROLE make databases the role owns, and the database.
PgResult<void> make_role_and_database(PgConnection& connection, const std::string& name,
                                      const std::string& verifier) {
  auto role_exists = catalog_has(connection, "SELECT 1 FROM pg_roles WHERE rolname = $1", name);
  if (!role_exists) return std::unexpected(role_exists.error());
  const std::string verb = *role_exists ? "ALTER" : "CREATE";
  // The clear password never enters the statement (nor so the statement log): the role gets
  // the verifier, which the server stores as it is.
  if (auto r = simple_query(connection, verb + " ROLE " + name + " LOGIN PASSWORD '" + verifier + "'"); !r) {
    return std::unexpected(r.error());
  }
  (void)simple_query(connection, "GRANT " + name + " TO CURRENT_USER");
  auto database_exists = catalog_has(connection, "SELECT 1 FROM pg_database WHERE datname = $1", name);
  if (!database_exists) return std::unexpected(database_exists.error());
  if (!*database_exists) {
    if (auto r = simple_query(connection, "CREATE DATABASE " + name + " OWNER " + name + " ENCODING 'UTF8'"); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

// Steps on the site's own login: the database closed to PUBLIC, and the account tables.
PgResult<void> prepare_site_database(PgConnection& connection, const std::string& name) {
  if (auto r = simple_query(connection, "REVOKE ALL ON DATABASE " + name + " FROM PUBLIC"); !r) {
    return std::unexpected(r.error());
  }
  return ensure_account_tables(connection);
}

}  // namespace

std::string site_database_name(std::string_view site) {
  std::string name = "site_";
  for (const char c : site) name += c == '-' ? '_' : c;
  return name;
}

bool is_usable_database_name(std::string_view name) {
  if (name.size() < 6 || name.size() > 63) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string scram_verifier(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  const ScramKeys keys = scram_keys(scram_password(password), salt, iterations);
  return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + base64_encode(salt) + "$" +
         base64_encode(keys.stored_key) + ":" + base64_encode(keys.server_key);
}

std::expected<std::string, std::string> provision_site_database(const ConnectConfig& provisioning,
                                                                const fs::path& folder, std::string_view site) {
  const std::string name = site_database_name(site);
  if (!is_usable_database_name(name)) return Failure(quote_text(name) + " can't be a database name");
  const std::string password = random_chars(kSitePasswordAlphabet, kSitePasswordLength);
  std::array<std::uint8_t, 16> salt{};
  platform::fill_random(salt);
  const std::string verifier = scram_verifier(password, salt, kScramIterations);

  {
    auto connection = open_connection(provisioning);
    if (!connection) return Failure("the provisioning login couldn't connect: " + connection.error().text());
    if (auto made = make_role_and_database(*connection, name, verifier); !made) {
      return Failure(made.error().text());
    }
  }

  {
    ConnectConfig own = provisioning;
    own.user = name;
    own.database = name;
    own.password = password;
    auto connection = open_connection(own);
    if (!connection) return Failure("the site's new login couldn't connect: " + connection.error().text());
    if (auto prepared = prepare_site_database(*connection, name); !prepared) {
      return Failure(prepared.error().text());
    }
  }

  const fs::path secrets = absolute_folder(folder) / "secrets";
  if (auto made = platform::create_private_folders(secrets); !made) {
    return Failure("the secrets folder couldn't be made: " + made.error().message());
  }
  // A temporary file beside it, synced and renamed over the old one: an interrupted write never
  // leaves a cut password behind.
  const fs::path password_file = secrets / (std::string(site) + "-db.pw");
  if (auto written = platform::write_file_replacing(password_file, password, 0600); !written) {
    return Failure("the password file couldn't be written: " + written.error().message());
  }

  const Json connection_setting = {
      {"url", site_url(provisioning, name)},
      {"password", "${file:" + password_file.string() + "}"},
      {"pool", 4},
  };
  if (auto set = set_site_setting(folder, site, "connection", connection_setting); !set) {
    return Failure(std::move(set.error()));
  }
  return name;
}

}  // namespace qv
