/*
 * Checks the site's request handling when no model is loaded, the reading of the allowed origins,
 * and the ways loading a model can fail. The fixture writes a tiny site into a temporary folder
 * and builds a handler over it with a null model API, so API paths are recognised but have no
 * model to answer. Requests are built by hand and passed straight to the handler, with no network
 * between. The later tests change process-wide environment variables and clear them at the end, so
 * they depend on not running beside other tests in the same process.
 */
#include "src/bin/site/model_api.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string that belongs to
    // this object.
    std::string tmpl = (fs::temp_directory_path() / "qvm-model-api-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Gives the first header whose name matches in exact case, and none when it is absent, which a
// test can tell from an empty value. A repeated header doesn't show here.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

std::string body_text(const Response& r) {
  if (const auto* b = std::get_if<BytesBody>(&r.body)) return b->bytes;
  return {};
}

// The folder is declared before the handler, so the handler is destroyed first and the folder is
// removed after it.
class SiteHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.path / "index.html", "<p>home</p>");
    // This folder's name begins with "api", so a handler that took any path starting with "/api"
    // as an API path would fail the "/apix/" case.
    fs::create_directory(dir.path / "apix");
    write_file(dir.path / "apix" / "index.html", "not the api");
    auto files = new_static_files(dir.path);
    ASSERT_TRUE(files) << files.error().message;
    handler = std::make_shared<SiteHandler>(*files, std::vector<std::string>{"http://localhost:8000"}, nullptr);
  }
  Response ask(std::string method, std::string path, std::optional<std::string> origin = {}) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    if (origin) request.headers.emplace_back("origin", *origin);
    return handler->handle(request, RequestContext{});
  }
  TempDir dir;
  std::shared_ptr<SiteHandler> handler;
};

TEST_F(SiteHandlerTest, AnswersByPathMethodAndOrigin) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> origin;
    int status;
    bool api_headers;
    bool allow_origin;
  };
  const Case cases[] = {
      {"GET", "/index.html", std::nullopt, 200, false, false},
      {"GET", "/apix/", "http://localhost:8000", 200, false, false},  // not an API path
      {"GET", "/api", std::nullopt, 404, true, false},
      {"POST", "/api/next", "http://localhost:8000", 404, true, true},
      {"GET", "/api/health", "http://localhost:8000/", 404, true, false},  // no trailing-slash match
      {"OPTIONS", "/api/next", std::nullopt, 403, true, false},
      {"OPTIONS", "/api/next", "http://LOCALHOST:8000", 403, true, false},
      {"OPTIONS", "/api/next", "http://localhost:8000", 204, true, true},
      {"OPTIONS", "/api/not-an-endpoint", "http://localhost:8000", 204, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto r = ask(c.method, c.path, c.origin);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(header(r, "X-Frame-Options"), "SAMEORIGIN");
    // A static file may carry some other Cache-Control value or none; what it must not carry is
    // "no-store".
    EXPECT_EQ(header(r, "Cache-Control") == "no-store", c.api_headers);
    EXPECT_EQ(header(r, "Vary"), c.api_headers ? std::optional<std::string>("Origin") : std::nullopt);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"),
              c.allow_origin ? std::optional<std::string>("http://localhost:8000") : std::nullopt);
  }
}

TEST_F(SiteHandlerTest, NotEnabledAnswerAndPreflightHaveTheirExactForms) {
  auto r = ask("GET", "/api/health");
  EXPECT_EQ(body_text(r), R"({"error":"the model API is not enabled on this server"})");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  int no_store = 0;
  // Counted by hand because header() stops at the first match and would hide a second
  // Cache-Control.
  for (const auto& [n, v] : r.headers) no_store += n == "Cache-Control";
  EXPECT_EQ(no_store, 1);

  r = ask("OPTIONS", "/api/trace", "http://localhost:8000");
  // Stops the test here if there are too few headers, since the next lines index the first three
  // by position.
  ASSERT_GE(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (Header{"Access-Control-Allow-Methods", "GET, POST"}));
  EXPECT_EQ(r.headers[1], (Header{"Access-Control-Allow-Headers", "Content-Type"}));
  EXPECT_EQ(r.headers[2], (Header{"Access-Control-Max-Age", "3600"}));
  EXPECT_TRUE(std::holds_alternative<EmptyBody>(r.body));

  r = ask("OPTIONS", "/api/next");
  EXPECT_EQ(body_text(r), "403 Forbidden\n");
}

TEST(AllowedOrigins, DefaultAndListReading) {
  ::unsetenv("INTERP_ALLOWED_ORIGINS");
  EXPECT_EQ(allowed_origins(), (std::vector<std::string>{"http://localhost:8000", "http://127.0.0.1:8000"}));
  ::setenv("INTERP_ALLOWED_ORIGINS", "  https://a.example , ,http://b:1/  ", 1);
  EXPECT_EQ(allowed_origins(), (std::vector<std::string>{"https://a.example", "http://b:1/"}));
  ::setenv("INTERP_ALLOWED_ORIGINS", ",,", 1);
  // A variable that is set but holds no names gives an empty list, not the two defaults.
  EXPECT_TRUE(allowed_origins().empty());
  ::unsetenv("INTERP_ALLOWED_ORIGINS");
}

TEST(ModelApiFromEnv, OnlyExactlyOneSwitchesTheModelOff) {
  TempDir dir;
  ::setenv("INTERP_MODEL_DIR", dir.path.c_str(), 1);
  ::setenv("SITE_NO_MODEL", "1", 1);
  ::testing::internal::CaptureStdout();
  auto off = model_api_from_env();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "model API disabled (SITE_NO_MODEL=1)\n");
  ASSERT_TRUE(off);
  // Switched off is a success holding a null pointer, the same value the fixture above hands to
  // SiteHandler.
  EXPECT_EQ(*off, nullptr);

  // The folder is empty, so a load that is really tried must fail. The error is thus the proof
  // that these values, "0" included, did not switch the model off.
  for (const char* value : {"true", "yes", "01", " 1", "0"}) {
    SCOPED_TRACE(value);
    ::setenv("SITE_NO_MODEL", value, 1);
    auto on = model_api_from_env();
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message, "loading the model from " + dir.path.string());
  }
  ::unsetenv("SITE_NO_MODEL");
  ::unsetenv("INTERP_MODEL_DIR");
}

TEST(LoadModelApi, MissingFilesAreNamedInTheCause) {
  TempDir dir;
  auto r = load_model_api(dir.path);
  ASSERT_FALSE(r);
  // The message holds the outermost step alone, while one_line() adds the causes after it.
  EXPECT_EQ(r.error().one_line(), "loading the model from " + dir.path.string() + ": opening " +
                                      (dir.path / kModelFile).string() + ": No such file or directory");
  // With a four-byte file in place, opening no longer fails, but there is no model to read, so the
  // load still ends under the same outer message.
  write_file(dir.path / std::string(kModelFile), "GGUF");
  r = load_model_api(dir.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "loading the model from " + dir.path.string());
}

}  // namespace
}  // namespace qv
