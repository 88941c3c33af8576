// The model API through SiteHandler in process, on the fixture model folder: the set-up's
// lines and failures, every status of the endpoints as one table, the answers' shapes, the
// cache and its mends, the rate limit, the busy slot and the client address behind a proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "src/bin/site/model_api.hpp"
#include "src/tests/support/api_fixture.hpp"
#include "src/tests/support/gguf_writer.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves both as the handler's one allowed origin and as the Origin sent by the fixture, so the
// answers are expected to carry it back.
const std::string kOrigin = "http://localhost:8000";

// One fixture folder and one loaded API for the whole program: reading the real tokenizer is
// the slow part.
struct Shared {
  qv::testing::TempDir dir;
  std::string stdout_text;
  std::shared_ptr<const ModelApi> api;
};

// Built on the first call and then kept. The object is never deleted, so the folder and the API
// stay usable for whichever test runs last. If a step throws, the static stays unset and the next
// call tries again.
Shared& shared() {
  static Shared* s = [] {
    auto* out = new Shared;
    auto r = qv::testing::write_api_fixture(out->dir / "model", qv::testing::reference_tokenizer(QV_SOURCE_DIR), {});
    // ASSERT macros can't be used in a function that returns a value, so a failed set-up is thrown
    // and fails the calling test.
    if (!r) throw std::runtime_error(r.error().one_line());
    ::testing::internal::CaptureStdout();
    auto api = load_model_api(out->dir / "model");
    // The load happens once, so its output is kept here for the test that checks the lines; a
    // later test could not capture it again.
    out->stdout_text = ::testing::internal::GetCapturedStdout();
    if (!api) throw std::runtime_error(api.error().one_line());
    out->api = *api;
    return out;
  }();
  return *s;
}

// A fresh API over the shared model: its own guards, the clock and the slot's wait given.
std::shared_ptr<const ModelApi> fresh_api(bool trust = false, RateTable::Clock clock = {},
                                          std::chrono::milliseconds wait = 30s) {
  // The cache starts empty as well, so a test can check exact cache sizes whatever ran before it.
  return std::make_shared<const ModelApi>(shared().api->model, trust, std::move(clock), wait);
}

// The table below fills this by position, so the order of the fields matters. A {} given for type
// means no Content-Type at all; the JSON default applies only when the field is left out, as in
// post().
struct Ask {
  std::string method = "POST";
  std::string path = "/api/next";
  std::optional<std::string> body;
  std::optional<std::string> type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// Gives each test a handler over the shared model with a new API, so cache entries, used-up rate
// allowance and a held slot don't pass from one test to the next. A test that needs another clock
// or wait calls use() before its first request.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = new_static_files(shared().dir.path());
    ASSERT_TRUE(files);
    files_ = *files;
    use(fresh_api());
  }
  void use(std::shared_ptr<const ModelApi> api) {
    // The test keeps its own pointer to the very object the handler uses, so it can look into the
    // cache or hold the slot while requests run.
    api_ = api;
    handler_ = std::make_shared<SiteHandler>(files_, std::vector<std::string>{kOrigin}, std::move(api));
  }
  Response ask(const Ask& a, const std::string& client = "10.0.0.1") {
    Request request;
    request.method = a.method;
    request.path = a.path;
    if (a.type) request.headers.emplace_back("content-type", *a.type);
    request.headers.emplace_back("origin", kOrigin);
    for (const auto& h : a.headers) request.headers.push_back(h);
    if (a.body) request.body = *a.body;
    RequestContext context;
    // The parse result is used unchecked, so client must be a valid address literal.
    context.client_ip = *platform::parse_ip_address(client);
    return handler_->handle(request, context);
  }
  // Relies on the defaults of Ask for the POST method and the JSON content type.
  Response post(std::string path, std::string body, const std::string& client = "10.0.0.1") {
    Ask a;
    a.path = std::move(path);
    a.body = std::move(body);
    return ask(a, client);
  }
  std::shared_ptr<const StaticFiles> files_;
  std::shared_ptr<const ModelApi> api_;
  std::shared_ptr<SiteHandler> handler_;
};

std::string text_of(const Response& r) {
  if (const auto* b = std::get_if<BytesBody>(&r.body)) return b->bytes;
  return {};
}

std::optional<std::string> header_of(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// dump() writes compact JSON and leaves UTF-8 text unescaped, so the result can be compared byte
// for byte with an error body, even one with a long dash.
std::string error_of(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

TEST(ModelApiSetUp, TheLinesAndTheAdapters) {
  const std::string& out = shared().stdout_text;
  // The load time between the two pieces differs from run to run, so the output is checked in
  // parts.
  EXPECT_TRUE(out.starts_with("model loaded in ")) << out;
  EXPECT_NE(out.find("s\nLoRA adapters loaded: alpha, beta\n"), std::string::npos) << out;
  EXPECT_EQ(shared().api->model.info.name, "Qwen2.5-0.5B-Instruct");
  EXPECT_FALSE(shared().api->trust_proxy);
}

TEST(ModelApiSetUp, Failures) {
  // This test removes and adds model files, so it works on a folder of its own and leaves the
  // shared one alone.
  qv::testing::TempDir dir;
  const fs::path folder = dir / "m";
  ASSERT_TRUE(qv::testing::write_api_fixture(folder, qv::testing::reference_tokenizer(QV_SOURCE_DIR), {}));
  fs::remove(folder / "tokenizer.json");
  ::testing::internal::CaptureStdout();
  auto no_tokenizer = load_model_api(folder);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(no_tokenizer);
  EXPECT_EQ(no_tokenizer.error().message, "loading the model from " + folder.string());
  EXPECT_NE(no_tokenizer.error().one_line().find("loading the tokenizer " + (folder / "tokenizer.json").string()),
            std::string::npos);

  // The tokenizer is put back so that the next load gets as far as the adapters.
  fs::copy_file(qv::testing::reference_tokenizer(QV_SOURCE_DIR), folder / "tokenizer.json");
  // The space makes the name invalid. The content is no adapter either, yet the expected error is
  // about the name, so the name has to be refused before the content is reported on.
  std::ofstream(folder / "adapters" / "bad name.safetensors") << "x";
  ::testing::internal::CaptureStdout();
  auto bad_adapter = load_model_api(folder);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad_adapter);
  // Unlike the tokenizer failure, this error stands alone, without the "loading the model from"
  // step in front.
  EXPECT_EQ(bad_adapter.error().one_line(), "adapter file " + (folder / "adapters" / "bad name.safetensors").string() +
                                                ": name it with letters, digits, - or _ only");
  // The model's line is printed before the adapters are read, so it appears even though the load
  // fails; the adapters' line does not.
  EXPECT_TRUE(out.starts_with("model loaded in ")) << out;
  EXPECT_EQ(out.find("LoRA"), std::string::npos);

  ::setenv("INTERP_TRUST_PROXY", "1", 1);
  // The badly named file has to go first, or both loads below would fail on it. The proxy setting
  // is taken from the environment at load time, hence one load for each value.
  fs::remove(folder / "adapters" / "bad name.safetensors");
  ::testing::internal::CaptureStdout();
  auto trusted = load_model_api(folder);
  ::testing::internal::GetCapturedStdout();
  ::setenv("INTERP_TRUST_PROXY", "true", 1);
  ::testing::internal::CaptureStdout();
  auto untrusted = load_model_api(folder);
  ::testing::internal::GetCapturedStdout();
  ::unsetenv("INTERP_TRUST_PROXY");
  // Checked after the variable is cleared, because a failed ASSERT leaves the test at once and
  // would let the setting reach later tests.
  ASSERT_TRUE(trusted && untrusted);
  EXPECT_TRUE((*trusted)->trust_proxy);
  EXPECT_FALSE((*untrusted)->trust_proxy);
}

TEST_F(Endpoints, EveryStatus) {
  const std::string p601(601, 'a'), p600(600, 'a');
  // 600 characters but 1200 bytes in UTF-8, so this prompt passes only if the limit counts
  // characters.
  std::string e600;
  for (int i = 0; i < 600; ++i) e600 += "\u00e9";
  // 98 characters, well under the limit of 600, but 49 tokens, one over the limit of 48. The
  // prompt therefore fails on its tokens and not on its length.
  std::string p49;
  for (int i = 0; i < 49; ++i) p49 += " A";
  struct Case {
    const char* name;
    Ask ask;
    int status;
    std::string text;  // the whole body for errors; a prefix for answers
    std::optional<std::pair<std::string, std::string>> header;
  };
  auto body = [](std::string path, std::string b) {
    Ask a;
    a.path = std::move(path);
    a.body = std::move(b);
    return a;
  };
  // Passing nullopt drops the Content-Type header from the request.
  auto with_type = [](Ask a, std::optional<std::string> type) {
    a.type = std::move(type);
    return a;
  };
  const std::string bad_body = error_of("body must be {\"prompt\": \"...\"}");
  // Several rows fix the order of the checks: a GET on next carries no type or body and still gets
  // 405, not 415 or 400. Others fix limits from both sides, such as strength 2 accepted and 2.01
  // refused. Trace refuses even an empty adapter, so being present is what counts, not the
  // content. All rows share one client and one API, so those that run the model draw on the same
  // rate allowance, which matters when adding rows.
  const Case cases[] = {
      {"health", {"GET", "/api/health", {}, {}, {}}, 200, R"({"adapters":[{"alpha_over_rank":0.5,"layers":1,)"},
      {"health by HEAD", {"HEAD", "/api/health", {}, {}, {}}, 200, R"({"adapters":)"},
      {"health with a slash", {"GET", "/api/health/", {}, {}, {}}, 404, error_of("no such endpoint")},
      {"another endpoint", {"GET", "/api/other", {}, {}, {}}, 404, error_of("no such endpoint")},
      {"/api itself", {"POST", "/api", {}, {}, {}}, 404, error_of("no such endpoint")},
      {"POST on health", {"POST", "/api/health", {}, {}, {}}, 405, error_of("use GET"),
       std::pair<std::string, std::string>{"Allow", "GET, HEAD"}},
      {"GET on next", {"GET", "/api/next", {}, {}, {}}, 405, error_of("use POST"),
       std::pair<std::string, std::string>{"Allow", "POST"}},
      {"PUT on trace", {"PUT", "/api/trace", {}, {}, {}}, 405, error_of("use POST"),
       std::pair<std::string, std::string>{"Allow", "POST"}},
      {"GET on tokenize", {"GET", "/api/tokenize", {}, {}, {}}, 405, error_of("use POST"),
       std::pair<std::string, std::string>{"Allow", "POST"}},
      {"no type", with_type(body("/api/next", R"({"prompt":"A"})"), std::nullopt), 415,
       error_of("send JSON (Content-Type: application/json)")},
      {"type in capitals", with_type(body("/api/tokenize", R"({"prompt":"A"})"), "APPLICATION/JSON"), 415,
       error_of("send JSON (Content-Type: application/json)")},
      {"type with a charset", with_type(body("/api/tokenize", R"({"prompt":"A"})"), "application/json; charset=utf-8"),
       200, R"({"count":1,"limit":48,"tokens":[{"id":)"},
      {"not a body", body("/api/next", "{}"), 400, bad_body},
      {"generate -1", body("/api/next", R"({"prompt":"A","generate":-1})"), 400, bad_body},
      {"generate 1.0", body("/api/next", R"({"prompt":"A","generate":1.0})"), 400, bad_body},
      {"strength as text", body("/api/next", R"({"prompt":"A","strength":"1"})"), 400, bad_body},
      {"strength 1e400", body("/api/next", R"({"prompt":"A","strength":1e400})"), 400, bad_body},
      {"prompt twice", body("/api/tokenize", R"({"prompt":"A","prompt":"B"})"), 400, bad_body},
      {"another member", body("/api/tokenize", R"({"prompt":"A","colour":"red"})"), 200, R"({"count":1,)"},
      {"601 characters on tokenize", body("/api/tokenize", nlohmann::json{{"prompt", p601}}.dump()), 400,
       error_of("prompt is longer than 600 characters")},
      {"601 characters on next", body("/api/next", nlohmann::json{{"prompt", p601}}.dump()), 400,
       error_of("prompt is longer than 600 characters")},
      {"601 characters on trace", body("/api/trace", nlohmann::json{{"prompt", p601}}.dump()), 400,
       error_of("prompt is longer than 600 characters")},
      {"600 characters pass", body("/api/tokenize", nlohmann::json{{"prompt", p600}}.dump()), 200, R"({"count":)"},
      {"600 two-byte characters pass", body("/api/tokenize", nlohmann::json{{"prompt", e600}}.dump()),
       200, R"({"count":)"},
      {"an empty prompt to tokenize", body("/api/tokenize", R"({"prompt":""})"), 200,
       R"({"count":0,"limit":48,"tokens":[]})"},
      {"blanks to next", body("/api/next", R"({"prompt":"   "})"), 400, error_of("prompt is empty")},
      {"blanks to trace", body("/api/trace", R"({"prompt":" \u3000 "})"), 400, error_of("prompt is empty")},
      {"trace with an empty adapter", body("/api/trace", R"({"prompt":"A","adapter":""})"), 400,
       error_of("adapter, generate and every are for /api/next")},
      {"trace with every", body("/api/trace", R"({"prompt":"A","every":true})"), 400,
       error_of("adapter, generate and every are for /api/next")},
      {"every with generate", body("/api/next", R"({"prompt":"A","every":true,"generate":1})"), 400,
       error_of("every can't be combined with adapter or generate")},
      {"every with an adapter", body("/api/next", R"({"prompt":"A","every":true,"adapter":"alpha"})"), 400,
       error_of("every can't be combined with adapter or generate")},
      {"49 tokens", body("/api/next", nlohmann::json{{"prompt", p49}}.dump()), 400,
       error_of("prompt is 49 tokens; the limit is 48")},
      {"an empty adapter name", body("/api/next", R"({"prompt":"A","adapter":""})"), 400,
       error_of("no adapter named  on this server")},
      {"strength over 2", body("/api/next", R"({"prompt":"A","adapter":"alpha","strength":2.01})"), 400,
       error_of("strength must be between 0 and 2")},
      {"generate 25", body("/api/next", R"({"prompt":"A","generate":25})"), 400,
       error_of("generate is limited to 24 tokens")},
      {"next", body("/api/next", R"({"prompt":"Hello"})"), 200, R"({"next":{"entropy":)"},
      {"every", body("/api/next", R"({"prompt":"Hello","every":true})"), 200, R"({"every":[[{"id":)"},
      {"steered", body("/api/next", R"({"prompt":"Hello","adapter":"beta","strength":2,"generate":2})"), 200,
       R"({"adapter":{"name":"beta","strength":2.0},"next":)"},
      {"trace", body("/api/trace", R"({"prompt":"Hello"})"), 200,
       R"({"schema":"interp-trace/1","model":{"name":"Qwen2.5-0.5B-Instruct","quant":"F32","n_layers":2,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = ask(c.ask);
    EXPECT_EQ(r.status, c.status);
    // A successful answer goes on with values computed by the model, so just its start is
    // compared; an error body must match in full.
    if (c.status == 200) {
      EXPECT_TRUE(text_of(r).starts_with(c.text)) << text_of(r);
    } else {
      EXPECT_EQ(text_of(r), c.text);
    }
    EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
    if (c.header) {
      EXPECT_EQ(header_of(r, c.header->first), c.header->second);
    }
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), kOrigin);
    // No row meets a busy slot, the one case in these tests where Retry-After is sent.
    EXPECT_EQ(header_of(r, "Retry-After"), std::nullopt);
  }
}

TEST_F(Endpoints, TheHealthAnswer) {
  const auto j = nlohmann::json::parse(text_of(ask({"GET", "/api/health", {}, {}, {}})));
  EXPECT_EQ(j["status"], "ok");
  // The parsed object keeps its keys sorted, so these dumps check names and values but not the
  // order in which the server wrote them.
  EXPECT_EQ(j["model"].dump(), R"({"d_model":64,"n_heads":4,"n_kv_heads":2,"n_layers":2,"name":"Qwen2.5-0.5B-Instruct",)"
                               R"("quant":"F32","vocab_size":151936})");
  EXPECT_EQ(j["limits"].dump(), R"({"max_generate":24,"max_lora_strength":2.0,"max_prompt_chars":600,"max_prompt_tokens":48})");
  ASSERT_EQ(j["adapters"].size(), 2u);
  // A rank 4 adapter pair holds 4 × (inputs + outputs) numbers. For q and o that is 4 × (64 + 64)
  // = 512; for k and v, 2 heads of width 64 / 4 = 16 give 4 × (64 + 32) = 384. The three
  // feed-forward targets have 640 each, and the sum for the one layer is 3712.
  EXPECT_EQ(j["adapters"][1].dump(), R"({"alpha_over_rank":2.0,"layers":1,"name":"beta","params":)" +
                                         std::to_string(512 + 384 + 384 + 512 + 640 + 640 + 640) +
                                         R"(,"rank":4,"targets":["q","k","v","o","gate","up","down"]})");
}

TEST_F(Endpoints, TheCacheAndItsMends) {
  // Strength 0.504 and 0.5 share a key: the second is a hit and reports 0.5.
  const Response first = post("/api/next", R"({"prompt":"Hello","adapter":"alpha","strength":0.504})");
  ASSERT_EQ(first.status, 200);
  // The answer reports the rounded strength and not the 0.504 that was sent, so the stored text is
  // also right for a later request with 0.5.
  EXPECT_NE(text_of(first).find(R"("strength":0.5})"), std::string::npos);
  EXPECT_EQ(api_->cache.size(), 1u);
  // The same text together with an unchanged cache size shows that the entry was reused and no
  // second one was stored.
  EXPECT_EQ(text_of(post("/api/next", R"({"prompt":"Hello","adapter":"alpha","strength":0.5})")), text_of(first));
  EXPECT_EQ(api_->cache.size(), 1u);

  // An absent adapter and an empty one are different requests.
  ASSERT_EQ(post("/api/next", R"({"prompt":"A"})").status, 200);
  // The request just before stored a good answer for the same prompt. If both had one key, this
  // one would be served that answer with 200 instead of being refused.
  const Response empty = post("/api/next", R"({"prompt":"A","adapter":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(text_of(empty), error_of("no adapter named  on this server"));

  // An adapter text holding "|" can't take another request's entry.
  ASSERT_EQ(post("/api/next", R"({"prompt":"P|1|0|false|Q","adapter":"alpha"})").status, 200);
  // Joined plainly as adapter, strength, generate, every and prompt, both requests would read
  // "alpha|1|0|false|P|1|0|false|Q". This one would then be given the stored answer of the first,
  // so the 400 shows that the keys differ.
  const Response joined = post("/api/next", R"({"prompt":"Q","adapter":"alpha|1|0|false|P"})");
  EXPECT_EQ(joined.status, 400);
  EXPECT_EQ(text_of(joined), error_of("no adapter named alpha|1|0|false|P on this server"));

  // Failures are not stored: the same request runs and fails again.
  const std::size_t stored = api_->cache.size();
  std::string p49;
  for (int i = 0; i < 49; ++i) p49 += " A";
  // The second round would show a stored failure, either as a different status or in the cache
  // size checked below.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/trace", nlohmann::json{{"prompt", p49}}.dump()).status, 400);
  EXPECT_EQ(api_->cache.size(), stored);
}

TEST_F(Endpoints, TheRateLimitSparesCacheHitsAndTokenize) {
  // Time stands still unless the test moves it. The clock reads this local by reference, so the
  // API made here must not be asked anything after the test body ends.
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  use(fresh_api(false, [&] { return now; }));
  ASSERT_EQ(post("/api/next", R"({"prompt":"A"})").status, 200);
  // With the request above, these 29 make 30 within the same instant. The prompts all differ, so
  // none is answered from the cache and each one uses up allowance.
  for (int i = 1; i < 30; ++i) {
    EXPECT_EQ(post("/api/next", nlohmann::json{{"prompt", "A" + std::to_string(i)}}.dump()).status, 200) << i;
  }
  // The 31st request goes to trace and is refused, which shows that next and trace share one
  // allowance.
  const Response refused = post("/api/trace", R"({"prompt":"B"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(text_of(refused), error_of("too many requests — please wait a minute"));
  // Unlike the busy answer, this refusal names its waiting time in the text alone.
  EXPECT_EQ(header_of(refused, "Retry-After"), std::nullopt);
  // Prompt "A" was stored by the first request. It is answered although the allowance is spent, so
  // the cache has to be looked up before the rate limit is applied.
  EXPECT_EQ(post("/api/next", R"({"prompt":"A"})").status, 200);        // a cache hit
  EXPECT_EQ(post("/api/tokenize", R"({"prompt":"A"})").status, 200);    // its own bucket
  EXPECT_EQ(post("/api/next", R"({"prompt":"B"})", "10.0.0.2").status, 200);  // another client
  // All requests so far carry the same time, so moving the clock by 60 s puts the first client's
  // whole run a full minute back, and the trace that was refused is now answered.
  now += 60s;
  EXPECT_EQ(post("/api/trace", R"({"prompt":"B"})").status, 200);
}

TEST_F(Endpoints, TheBusySlot) {
  // The short wait makes the refusal come after 20 ms; with the default the request below would
  // wait 30 s for the slot.
  use(fresh_api(false, {}, 20ms));
  // The test takes the slot itself, standing in for a model run that is still going on.
  auto held = api_->slot.acquire();
  ASSERT_TRUE(held);
  const Response busy = post("/api/next", R"({"prompt":"A"})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(text_of(busy), error_of("the model is busy — try again in a moment"));
  EXPECT_EQ(header_of(busy, "Retry-After"), "2");
  EXPECT_EQ(post("/api/tokenize", R"({"prompt":"A"})").status, 200);  // no slot needed
  EXPECT_EQ(ask({"GET", "/api/health", {}, {}, {}}).status, 200);
  // Lets go of the slot. The same request then succeeds, so the busy answer was not stored under
  // its key.
  held.reset();
  EXPECT_EQ(post("/api/next", R"({"prompt":"A"})").status, 200);
  // A finished request must give the slot back, or later requests would find the model busy.
  EXPECT_FALSE(api_->slot.busy());
}

// With trust, the right-most X-Forwarded-For item over all lines is the client; an item that
// isn't a plain address, or trust off, leaves the connection's address.
TEST_F(Endpoints, TheClientAddressBehindAProxy) {
  // lines holds one entry for each X-Forwarded-For header line, in the order received; want is the
  // address as text.
  struct Case {
    bool trust;
    std::vector<std::string> lines;
    std::string want;
  };
  const Case cases[] = {
      {true, {"203.0.113.9, 198.51.100.7"}, "198.51.100.7"},
      {true, {"203.0.113.9", " 198.51.100.8 "}, "198.51.100.8"},
      {true, {"2001:db8::1"}, "2001:db8::1"},
      {true, {"::ffff:192.0.2.1"}, "192.0.2.1"},
      {true, {"198.51.100.7:8080"}, "10.0.0.1"},
      {true, {"[2001:db8::1]"}, "10.0.0.1"},
      {true, {"198.51.100.7, "}, "10.0.0.1"},
      {true, {}, "10.0.0.1"},
      {false, {"198.51.100.7"}, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    // Trust is fixed when the API is made, so each row gets its own. The function is called
    // directly, with no handler and no model run.
    auto api = fresh_api(c.trust);
    Request request;
    for (const auto& l : c.lines) request.headers.emplace_back("x-forwarded-for", l);
    RequestContext context;
    context.client_ip = *platform::parse_ip_address("10.0.0.1");
    EXPECT_EQ(client_address(*api, request, context), c.want) << (c.lines.empty() ? "" : c.lines.back());
  }
}

}  // namespace
}  // namespace qv
