/*
 * Provisions site databases on a running test cluster and checks what is left behind: role,
 * database, password file, settings document and statement log. The fixture notes each database
 * name before provisioning starts, so that teardown also removes a half-made site. To sign in as a
 * site, tests go back through the settings document and the password file it names, which proves
 * the recorded values and not just the returned ones. Log checks take the log's size first and
 * read from there, which skips what earlier statements wrote.
 */
#include "qvserver/src/data/provision/site_provision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/random.hpp"
#include "qv-worker/src/lib/hex.hpp"
#include "qvserver/src/data/provision/site_settings.hpp"
#include "qvserver/src/pg/query.hpp"
#include "qvserver/src/store/node_store.hpp"
#include "qvserver/tests/store/support/store_fixture.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::pg_test_env;

std::string read_file(const fs::path& path) {
  // The bytes come back unchanged, so a stray line end in a password file would show. A file that
  // can't be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  // The mask drops the file type and keeps the permission, set-id and sticky bits. A path that
  // can't be examined gives 0, which matches none of the expected modes.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A site name no other run uses: "t-<pid>-<n>-<random hex>".
std::string unique_site() {
  // A process id can come round again in a later run against the same cluster, so random bytes are
  // added to it. The hyphens are useful too: they exercise the change to underscores.
  static std::atomic<int> counter{0};
  std::uint8_t bytes[4] = {};
  platform::fill_random(bytes);
  std::string random;
  hex_encode(std::span<const std::uint8_t>(bytes), random);
  return "t-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + random;
}

// The site's recorded connection, read as the configuration reads it: the URL, and the
// password from the file the "${file:}" reference names.
struct Recorded {
  Json connection;
  fs::path password_file;
  ConnectConfig config;
};

struct ProvisionTest : testing::Test {
  store_test::TempFolder dir;
  ConnectConfig superuser;
  std::vector<std::string> made;  // database names dropped at the end

  void SetUp() override {
    const auto& env = pg_test_env();
    // A fatal failure here skips the test body, so no test runs with an empty superuser
    // configuration.
    ASSERT_TRUE(env) << env.error().one_line();
    superuser = env->config("postgres");
  }

  void TearDown() override {
    for (const auto& name : made) drop(name);
  }

  void drop(const std::string& name) {
    auto c = open_connection(superuser);
    ASSERT_TRUE(c) << c.error().text();
    // The database goes first, because PostgreSQL won't drop a role that still owns one, and FORCE
    // ends sessions a test left open. IF EXISTS covers a provisioning that failed early. The name
    // is put in unquoted, so only plain lower-case names may come here.
    for (const std::string& sql : {"DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", "DROP ROLE IF EXISTS " + name}) {
      auto r = simple_query(*c, sql);
      EXPECT_TRUE(r) << sql << ": " << r.error().text();
    }
  }

  // Provisions `site` with `provisioning` (the superuser by default), dropping its role and
  // database at the end.
  std::expected<std::string, std::string> provision(const std::string& site,
                                                    std::optional<ConnectConfig> provisioning = std::nullopt) {
    // Noted before the call, so that a provisioning that fails halfway is still cleaned up.
    made.push_back(site_database_name(site));
    return provision_site_database(provisioning.value_or(superuser), dir.path(), site);
  }

  // Gives the first column of the first row. Failures, an empty result and SQL NULL come back as
  // text, so a failed comparison shows what went wrong.
  std::string superuser_one(const std::string& sql) {
    auto c = open_connection(superuser);
    if (!c) return "error: " + c.error().text();
    auto r = simple_query(*c, sql);
    if (!r) return "error: " + r.error().text();
    if (r->rows.empty() || r->rows[0].empty()) return "no row";
    return r->rows[0][0].value_or("NULL");
  }

  // Reads the site's raw settings text from the node store. It gives nullopt for a missing
  // document and also for a store that can't be opened or read.
  std::optional<std::string> document(const std::string& site) {
    auto store = open_node_db(dir / "node.db");
    if (!store) return std::nullopt;
    auto text = get_document(*store, "site:" + site);
    return text ? *text : std::nullopt;
  }

  Recorded recorded(const std::string& site) {
    Recorded r;
    const auto text = document(site);
    EXPECT_TRUE(text);
    r.connection = Json::parse(text.value_or("{}"), nullptr, false)["connection"];
    const std::string reference = r.connection.value("password", "");
    EXPECT_TRUE(reference.starts_with("${file:") && reference.ends_with("}")) << reference;
    // The prefix "${file:" has 7 characters and the closing brace is 1. For "${file:/a}", 10
    // characters long, this takes 2 characters from position 7, which is "/a".
    if (reference.size() >= 8) r.password_file = reference.substr(7, reference.size() - 8);
    auto parsed = parse_postgres_url(r.connection.value("url", ""), read_file(r.password_file));
    EXPECT_TRUE(parsed) << parsed.error().text();
    if (parsed) r.config = *parsed;
    return r;
  }

  // The cluster's log from `offset` on (the cluster logs every DDL statement).
  static std::string server_log(std::uintmax_t offset = 0) {
    std::ifstream in(server_log_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::uintmax_t server_log_size() {
    std::error_code ec;
    const auto size = fs::file_size(server_log_path(), ec);
    // A log that can't be measured counts as empty, so a later read from this offset covers the
    // whole log.
    return ec ? 0 : size;
  }
  static fs::path server_log_path() { return fs::path(pg_test_env()->values.at("QV_PG_DIR")) / "server.log"; }
};

TEST(SiteDatabaseName, HyphensBecomeUnderscoresAndNothingElseChanges) {
  // Upper case and periods pass through unchanged, and an empty site still gets the prefix.
  // Refusing such names is the job of is_usable_database_name, not of this mapping.
  EXPECT_EQ(site_database_name("my-shop"), "site_my_shop");
  EXPECT_EQ(site_database_name("Shop.example"), "site_Shop.example");
  EXPECT_EQ(site_database_name(""), "site_");
  EXPECT_FALSE(is_usable_database_name("site_"));
  EXPECT_TRUE(is_usable_database_name("site_a"));
}

TEST_F(ProvisionTest, AFirstProvisioningMakesRoleDatabaseTablesFileAndSetting) {
  const std::string site = unique_site();
  const std::string name = site_database_name(site);
  ASSERT_EQ(name.find('-'), std::string::npos);
  auto r = provision(site);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, name);

  // The database: owned by the new role, UTF8, closed to other roles.
  EXPECT_EQ(superuser_one("SELECT pg_get_userbyid(datdba) || ' ' || pg_encoding_to_char(encoding) || ' ' || "
                          "rolcanlogin FROM pg_database, pg_roles WHERE datname = '" + name + "' AND rolname = '" +
                          name + "'"),
            name + " UTF8 true");
  auto other = open_connection(pg_test_env()->config("qv_scram", name));
  ASSERT_FALSE(other);
  // 42501 is insufficient privilege: this login exists and signs in, but may not connect to the
  // site's database.
  EXPECT_EQ(other.error().code, "42501") << other.error().text();

  // The password file: 32 characters of the alphabet, no line end, owner-only in an owner-only folder.
  const fs::path secrets = fs::absolute(dir.path()) / "secrets";
  const fs::path file = secrets / (site + "-db.pw");
  const std::string password = read_file(file);
  ASSERT_EQ(password.size(), kSitePasswordLength);
  for (const char c : password) EXPECT_NE(kSitePasswordAlphabet.find(c), std::string_view::npos) << c;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(secrets), 0700u);
  // The password file must be the folder's only entry, so anything used to write it has to be
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(secrets), fs::directory_iterator()), 1) << "a temporary file stayed";

  // The settings document, byte for byte.
  EXPECT_EQ(document(site), "{\n  \"connection\": {\n    \"password\": \"${file:" + file.string() +
                                "}\",\n    \"pool\": 4,\n    \"url\": \"postgres://" + name + "@" + superuser.host +
                                ":" + std::to_string(superuser.port) + "/" + name + "\"\n  }\n}");

  // The site signs in through what was recorded, and finds its account tables (made by its own login).
  const Recorded rec = recorded(site);
  EXPECT_EQ(rec.password_file, file);
  auto c = open_connection(rec.config);
  ASSERT_TRUE(c) << c.error().text();
  // The ORDER BY inside the aggregate fixes the sequence, so the result can be compared as one
  // string. A table made by the superuser would show another owner and fail.
  auto tables = simple_query(*c, "SELECT string_agg(tablename || ':' || tableowner, ',' ORDER BY tablename) FROM pg_tables "
                                 "WHERE tablename IN ('qv_users', 'qv_memberships', 'qv_sessions', 'qv_outbox')");
  ASSERT_TRUE(tables) << tables.error().text();
  EXPECT_EQ(tables->rows.at(0).at(0), "qv_memberships:" + name + ",qv_outbox:" + name + ",qv_sessions:" + name +
                                          ",qv_users:" + name);
}

TEST_F(ProvisionTest, TheStatementLogShowsTheVerifierNeverThePassword) {
  const std::string site = unique_site();
  const std::string name = site_database_name(site);
  const auto offset = server_log_size();
  auto r = provision(site);
  ASSERT_TRUE(r) << r.error();
  const std::string password = read_file(fs::path(dir.path()) / "secrets" / (site + "-db.pw"));
  // pg_authid holds the stored verifier and is readable by superusers only, hence the superuser
  // connection.
  const std::string verifier = superuser_one("SELECT rolpassword FROM pg_authid WHERE rolname = '" + name + "'");
  ASSERT_TRUE(verifier.starts_with("SCRAM-SHA-256$4096:")) << verifier;

  const std::string log = server_log(offset);
  // The logged statement must carry the very verifier the server stores. That shows it was
  // computed before the statement was sent, so the server never saw the password in SQL.
  EXPECT_NE(log.find("CREATE ROLE " + name + " LOGIN PASSWORD '" + verifier + "'"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
}

TEST_F(ProvisionTest, ASecondProvisioningGivesANewPasswordAndKeepsTheData) {
  const std::string site = unique_site();
  const std::string name = site_database_name(site);
  ASSERT_TRUE(provision(site));
  const Recorded first = recorded(site);
  {
    auto c = open_connection(first.config);
    ASSERT_TRUE(c) << c.error().text();
    // The row is written through the recorded login, so finding it later shows that the database
    // was kept and not made anew.
    ASSERT_TRUE(simple_query(*c, "CREATE TABLE kept (x int); INSERT INTO kept VALUES (42)"));
  }
  // A setting changed in between is written again.
  ASSERT_TRUE(set_site_setting(dir.path(), site, "connection", "stale"));

  const auto offset = server_log_size();
  // Called directly, since the first provisioning already noted the name for teardown.
  auto again = provision_site_database(superuser, dir.path(), site);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, name);
  // ALTER ROLE shows that the existing role got a new verifier; dropping and creating the role
  // again would lose its ownership of the data.
  EXPECT_NE(server_log(offset).find("ALTER ROLE " + name + " LOGIN PASSWORD 'SCRAM-SHA-256$4096:"), std::string::npos);

  const Recorded second = recorded(site);
  EXPECT_TRUE(second.connection.is_object()) << second.connection.dump();
  ASSERT_NE(second.config.password, first.config.password);
  auto old_login = open_connection(first.config);
  ASSERT_FALSE(old_login);
  // 28P01 is PostgreSQL's invalid password error, so the old login fails because of its password
  // and not because the role is gone.
  EXPECT_EQ(old_login.error().code, "28P01") << old_login.error().text();

  auto c = open_connection(second.config);
  ASSERT_TRUE(c) << c.error().text();
  auto kept = simple_query(*c, "SELECT x FROM kept");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->rows.at(0).at(0), "42");
}

TEST_F(ProvisionTest, TheRecordedConnectionKeepsTheProvisioningTls) {
  // This role's sign-in is refused over plain TCP.
  const std::string site = "tls-shop";
  const std::string name = site_database_name(site);
  drop(name);  // left by an interrupted run
  ConnectConfig tls = superuser;
  tls.tls.on = true;
  tls.tls.ca_file = pg_test_env()->ca_file;
  auto r = provision(site, tls);
  ASSERT_TRUE(r) << r.error();

  Recorded rec = recorded(site);
  // The TLS options of the provisioning login are copied into the site's URL. Without them the
  // recorded connection would be refused, as the last step shows.
  EXPECT_EQ(rec.connection["url"], "postgres://site_tls_shop@" + tls.host + ":" + std::to_string(tls.port) +
                                       "/site_tls_shop?tls=on&ca=" + *tls.tls.ca_file);
  auto c = open_connection(rec.config);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->is_tls());

  // Only TLS is taken away; host, role and password stay the same, so the 28000 refusal can have
  // no other cause.
  rec.config.tls = {};
  auto plain = open_connection(rec.config);
  ASSERT_FALSE(plain) << "the cluster admits site_tls_shop without TLS: run scripts/start-test-peers.sh";
  EXPECT_EQ(plain.error().code, "28000") << plain.error().text();
}

TEST_F(ProvisionTest, NamesUpTo63CharactersOfLowerCaseDigitsAndUnderscores) {
  std::string longest = unique_site();
  // "site_" takes 5 of the 63 characters that PostgreSQL allows in a name, which leaves 58 for the
  // site.
  longest += std::string(58 - longest.size(), 'x');
  ASSERT_EQ(site_database_name(longest).size(), 63u);
  auto r = provision(longest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, site_database_name(longest));

  // Refused before any connection: the provisioning login here couldn't sign in.
  ConnectConfig unusable = superuser;
  unusable.password = "wrong";
  const std::string too_long = longest + "x";
  // One character too many, an upper-case letter, a period, and a quote with a backslash. The last
  // also shows that the message escapes both: the name a"b\c is printed as a\"b\\c.
  const struct {
    std::string site;
    std::string message;
  } refused[] = {
      {too_long, "\"" + site_database_name(too_long) + "\" can't be a database name"},
      {"Shop", "\"site_Shop\" can't be a database name"},
      {"shop.example", "\"site_shop.example\" can't be a database name"},
      {"a\"b\\c", "\"site_a\\\"b\\\\c\" can't be a database name"},
  };
  for (const auto& c : refused) {
    // Bypasses the fixture's helper, so these names are not noted for teardown, where they would
    // go unquoted into SQL.
    auto failed = provision_site_database(unusable, dir.path(), c.site);
    ASSERT_FALSE(failed) << c.site;
    EXPECT_EQ(failed.error(), c.message);
  }
}

TEST_F(ProvisionTest, FailureTexts) {
  ConnectConfig wrong = superuser;
  wrong.password = "not the password";
  // Signs in with the same wrong password directly to get the server's own text, which the
  // provisioning error must repeat after its prefix.
  auto refused = open_connection(wrong);
  ASSERT_FALSE(refused);
  auto r = provision(unique_site(), wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the provisioning login couldn't connect: " + refused.error().text());

  // A file where the secrets folder belongs (the role and database stay made).
  std::ofstream(dir / "secrets") << "x";
  r = provision(unique_site());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the secrets folder couldn't be made: Not a directory");

  // A folder where the password file belongs.
  fs::remove(dir / "secrets");
  const std::string site = unique_site();
  // This makes the secrets folder again and, inside it, a folder with the password file's name, so
  // writing the file is what fails.
  fs::create_directories(dir / "secrets" / (site + "-db.pw"));
  r = provision(site);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the password file couldn't be written: Is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "secrets"), fs::directory_iterator()), 1) << "a temporary file stayed";
  // No settings document may exist after the failed write: it is recorded only once the password
  // file is in place, so it never refers to a missing file.
  EXPECT_EQ(document(site), std::nullopt);
}

}  // namespace
}  // namespace qv
