// Problem collection and display, and secret references.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "qvserver/src/config/problem.hpp"
#include "qvserver/src/config/secret_ref.hpp"
#include "qvserver/src/config/settings_paths.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Checks how configuration problems are collected and shown, and how "${env:...}" and
// "${file:...}" references become secrets. A ProblemSink appends to a list owned by the caller, so
// several sinks can share one list while each stamps its own file name and counts its own errors.
// resolve_secret() returns the secret or reports one problem to the sink, whose rule decides how
// much an unset variable matters. The fixture's files lie inside and outside a root folder to test
// which of them a reference may reach. Path helpers close the file.
TEST(Problems, SinkCountsErrorsAndKeepsOrder) {
  std::vector<Problem> list;
  ProblemSink a("conf/server.json", list);
  a.error(key_index("routes", 0), "bad");
  a.warning("defaults.websockets_max", "a limit on WebSockets isn't supported; ignored");
  // Keys are put together in steps: key_index gives "access[1]", key_join adds ".allow", and the
  // last index is appended as text.
  a.error(key_join(key_index("access", 1), "allow") + "[0]", "bad");
  ProblemSink b("site/host.json", list);
  b.warning("", "w");
  // The warning between the two errors isn't counted.
  EXPECT_EQ(a.errors(), 2u);
  // The shared list holds a's errors by now, but the count belongs to the sink.
  EXPECT_EQ(b.errors(), 0u);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].key, "routes[0]");
  EXPECT_EQ(list[2].key, "access[1].allow[0]");
  EXPECT_EQ(list[3].file, "site/host.json");
  EXPECT_EQ(problem_display(list[0]), "error: conf/server.json: routes[0]: bad");
  // An empty key is left out of the display together with its colon.
  EXPECT_EQ(problem_display(list[3]), "warning: site/host.json: w");
  EXPECT_EQ(key_join("", "connection"), "connection");
}

// Lays out a root folder with secret files, one file beside the root, and a link in the root that
// leads to that file. The folder is made anew for each test and removed after it.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("qv-secrets-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root" / "secrets");
    // The blank before the line ends is deliberate content: line ends are dropped, but the blank
    // stays in the secret.
    write(dir_ / "root" / "secrets" / "db.txt", "s3cret \r\n\n");
    write(dir_ / "root" / "blank.txt", "\r\n");
    // A lone 0xE9 byte is Latin-1 and not valid UTF-8, so this file is refused.
    write(dir_ / "root" / "latin1.txt", "caf\xE9");
    write(dir_ / "outside.txt", "node-secret");
    fs::create_symlink(dir_ / "outside.txt", dir_ / "root" / "link.txt");
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

  // The secret, or the one problem's message.
  std::string resolve(std::string_view text, SecretFiles files = SecretFiles::anywhere) {
    std::vector<Problem> list;
    ProblemSink sink("host.json", list);
    auto s = resolve_secret(sink, "connection.password", text, dir_ / "root", files);
    if (s) {
      EXPECT_TRUE(list.empty());
      // The "=" marks a secret, so a table can hold secrets and messages in one column without
      // confusing them.
      return "=" + *s;
    }
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(sink.errors(), 1u);
    EXPECT_EQ(list.at(0).key, "connection.password");
    return list.at(0).message;
  }
  fs::path dir_;
};

TEST_F(Secrets, ReferenceTable) {
  ::setenv("QV_TEST_SECRET", "from-env", 1);
  ::setenv("QV_TEST_EMPTY", "", 1);
  const std::string clear =
      "write a reference such as \"${env:QV_DB_PASSWORD}\" or \"${file:secrets/db.txt}\", never "
      "the secret itself";
  const std::string use = "use ${env:NAME} or ${file:path}";
  const std::string store =
      "there is no secret store (store:); use env: or file:";
  // A reference must fill the whole text, so a leading blank makes it count as a plain secret.
  // Scheme names are case-sensitive. An empty variable counts as unset, and a file with nothing
  // but line ends as unreadable. Quotes in a path are escaped in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"hunter2", clear},
      {" ${env:QV_TEST_SECRET}", clear},
      {"${}", use},
      {"${env:}", use},
      {"${file:}", use},
      {"${ENV:QV_TEST_SECRET}", use},
      {"${vault:x}", use},
      {"${store:}", store},
      {"${store:db}", store},
      {"${env:QV_TEST_SECRET}", "=from-env"},
      {"${env:QV_TEST_EMPTY}", "the environment variable QV_TEST_EMPTY is not set"},
      {"${env:QV_TEST_MISSING_VAR}", "the environment variable QV_TEST_MISSING_VAR is not set"},
      {"${file:secrets/db.txt}", "=s3cret "},
      {"${file:blank.txt}", "can't read the secret file \"blank.txt\""},
      {"${file:secrets}", "can't read the secret file \"secrets\""},
      {"${file:latin1.txt}", "can't read the secret file \"latin1.txt\""},
      {"${file:no/such\"file}", "can't read the secret file \"no/such\\\"file\""},
      {"${file:" + (dir_ / "outside.txt").string() + "}", "=node-secret"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(resolve(text), outcome) << text;
}

// An unset variable as the sink's reader takes it; every other failure stays an error.
TEST_F(Secrets, AnUnsetVariableByTheSinksRule) {
  ::setenv("QV_TEST_EMPTY", "", 1);
  const std::string unset = "the environment variable QV_TEST_EMPTY is not set";
  struct Case {
    // Applies only to unset variables; an unreadable file and a plain secret fail under the
    // warning rule as well.
    UnsetSecret rule;
    std::string text;
    // nullopt means that resolving failed; an empty string means that reading goes on without the
    // secret.
    std::optional<std::string> secret;
    Severity severity;
    std::string message;
  };
  const Case cases[] = {
      {UnsetSecret::error, "${env:QV_TEST_EMPTY}", std::nullopt, Severity::error, unset},
      {UnsetSecret::service_error, "${env:QV_TEST_EMPTY}", "", Severity::error,
       unset + " here; the service's environment must set it (its unit's EnvironmentFile=)"},
      {UnsetSecret::warning, "${env:QV_TEST_EMPTY}", "", Severity::warning, unset + "; this command goes on without it"},
      {UnsetSecret::warning, "${file:blank.txt}", std::nullopt, Severity::error, "can't read the secret file \"blank.txt\""},
      {UnsetSecret::warning, "hunter2", std::nullopt, Severity::error,
       "write a reference such as \"${env:QV_DB_PASSWORD}\" or \"${file:secrets/db.txt}\", never the secret itself"},
  };
  for (const auto& c : cases) {
    std::vector<Problem> list;
    ProblemSink sink("server.json", list, c.rule);
    EXPECT_EQ(resolve_secret(sink, "connection.password", c.text, dir_ / "root"), c.secret) << c.message;
    ASSERT_EQ(list.size(), 1u) << c.message;
    EXPECT_EQ(list[0].severity, c.severity) << c.message;
    EXPECT_EQ(list[0].message, c.message);
    EXPECT_EQ(is_unset_secret_warning(list[0]), c.severity == Severity::warning) << c.message;
    // The service's variable is an error the reading goes on past.
    const bool for_the_service = c.rule == UnsetSecret::service_error;
    EXPECT_EQ(is_unset_secret_error(list[0]), for_the_service) << c.message;
    // The service's problem is listed with error severity but left out of the count, so errors()
    // stays 0.
    EXPECT_EQ(sink.errors(), c.severity == Severity::error && !for_the_service ? 1u : 0u) << c.message;
  }
}

// With inside_base a reference that leaves the root gets the same message as an unreadable file,
// whether it leaves by "..", an absolute path or a link.
TEST_F(Secrets, HostFilesStayInsideTheRoot) {
  const auto inside = SecretFiles::inside_base;
  EXPECT_EQ(resolve("${file:secrets/db.txt}", inside), "=s3cret ");
  EXPECT_EQ(resolve("${file:../outside.txt}", inside), "can't read the secret file \"../outside.txt\"");
  EXPECT_EQ(resolve("${file:" + (dir_ / "outside.txt").string() + "}", inside),
            "can't read the secret file \"" + (dir_ / "outside.txt").string() + "\"");
  // The link lies in the root by name, so this fails only because its target is what gets checked.
  EXPECT_EQ(resolve("${file:link.txt}", inside), "can't read the secret file \"link.txt\"");
  EXPECT_EQ(resolve("${file:link.txt}"), "=node-secret");
}

TEST(SettingsPaths, CanonicalFolders) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\sites\\a").string(), "C:\\sites\\a");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\a").string(), "\\\\server\\share\\a");
  // A volume path has no drive letter or share to fall back on, so its prefix is kept.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\Volume{x}\\a").string(), "\\\\?\\Volume{x}\\a");
  EXPECT_EQ(strip_verbatim_prefix("/srv/a").string(), "/srv/a");
  const auto tmp = fs::temp_directory_path() / ("qv-paths-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "a");
  std::ofstream(tmp / "file");
  // Compared with the canonical path, because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(existing_folder(tmp / "a" / ".." / "a"), fs::canonical(tmp / "a"));
  EXPECT_FALSE(existing_folder(tmp / "file"));
  EXPECT_FALSE(existing_folder(tmp / "missing"));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace qv
