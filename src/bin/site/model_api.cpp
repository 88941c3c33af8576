/*
 * Loads a language model with its LoRA adapters and answers a site's requests, from static files
 * or from the model's JSON endpoints under /api. serve_model_api is the way in: it splits the two
 * kinds, handles the browser's cross-origin rules and puts the common headers on the answer. route
 * then picks the endpoint, and model_action checks the request before it spends anything on it.
 * The loaded ModelApi is shared as const between requests, which meet in its answer cache, its
 * rate counters and its slot for model runs.
 */
#include "src/bin/site/model_api.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/lib/client_address.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/service/environment.hpp"
#include "src/lib/answer_json.hpp"
#include "src/lib/answers.hpp"
#include "src/lib/trace.hpp"
#include "src/lib/white_space.hpp"
#include "src/model/lora_adapter.hpp"

namespace qv {

std::vector<std::string> allowed_origins() {
  return split_list(env_or("INTERP_ALLOWED_ORIGINS", kDefaultAllowedOrigins));
}

namespace {

void print_model_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // stdout is fully buffered when it goes to a pipe or a file, so without the flush a start-up
  // line could stay unseen while the server runs.
  std::fflush(stdout);
}

}  // namespace

Result<std::shared_ptr<const ModelApi>> load_model_api(const std::filesystem::path& folder) {
  const auto start = std::chrono::steady_clock::now();
  auto model = load_model(folder / kModelFile, folder / kTokenizerFile, std::string(kModelName));
  if (!model) return fail(std::move(model.error()).wrap("loading the model from " + folder.string()));
  // Taken before the adapters are read, so the printed time covers the model and tokenizer alone.
  // The steady clock keeps it right when the system time is changed meanwhile.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
  print_model_line(std::string("model loaded in ") + seconds + "s");
  auto names = load_adapters(*model, folder / "adapters");
  // One failing adapter load fails the whole start, although the model itself is already in
  // memory.
  if (!names) return std::unexpected(std::move(names.error()));
  if (!names->empty()) {
    std::string line = "LoRA adapters loaded: ";
    for (std::size_t i = 0; i < names->size(); ++i) line += (i ? ", " : "") + (*names)[i];
    print_model_line(line);
  }
  const bool trust = env_or("INTERP_TRUST_PROXY", "0") == "1";
  return std::make_shared<const ModelApi>(std::move(*model), trust);
}

Result<std::shared_ptr<const ModelApi>> model_api_from_env() {
  // Switched off is a success that holds a null pointer, distinct from a load that failed. Callers
  // must test the pointer as well as the result.
  if (env_or("SITE_NO_MODEL", "0") == "1") {
    print_model_line("model API disabled (SITE_NO_MODEL=1)");
    return std::shared_ptr<const ModelApi>{};
  }
  return load_model_api(model_folder_from_env());
}

std::filesystem::path model_folder_from_env() {
  return env_or("INTERP_MODEL_DIR", "models");
}

std::optional<std::string> missing_model_advice(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code overload doesn't throw, so a folder that can't be examined counts as incomplete
  // and gets the advice. Only the presence of the files is tested, not whether they load.
  const bool complete = std::filesystem::exists(folder / kModelFile, ec) &&
                        std::filesystem::exists(folder / kTokenizerFile, ec);
  if (complete) return std::nullopt;
  return "the model API loads " + std::string(kModelFile) + " and " + std::string(kTokenizerFile) + " from " +
         folder.string() + "; SITE_NO_MODEL=1 runs the site without the model API";
}

bool is_api_path(std::string_view path) {
  // The slash in the prefix keeps a static path such as "/apiary" out of the API, while a bare
  // "/api" belongs to it and ends as a 404 in route.
  return path == "/api" || path.starts_with("/api/");
}

Response api_error(std::uint16_t status, std::string_view text) {
  // The text goes through the JSON writer, so messages that contain quotes, like the one about the
  // body's form, are escaped.
  return json_response(status, json_dump(Json{{"error", std::string(text)}}));
}

std::expected<PromptReq, Response> read_prompt_body(const Request& request) {
  const auto type = header_value(request, "content-type");
  // A prefix test, so that parameters may follow, as in "application/json; charset=utf-8".
  if (!type || !type->starts_with("application/json")) {
    return std::unexpected(api_error(415, "send JSON (Content-Type: application/json)"));
  }
  auto body = parse_prompt_body(request.body);
  if (!body) return std::unexpected(api_error(400, "body must be {\"prompt\": \"...\"}"));
  // The limit counts characters, not bytes: "é" is two bytes of UTF-8 but counts as one. It is
  // applied before the prompt reaches the tokenizer.
  if (utf8_char_count(body->prompt) > kMaxPromptChars) {
    return std::unexpected(api_error(400, "prompt is longer than " + std::to_string(kMaxPromptChars) + " characters"));
  }
  return std::move(*body);
}

std::string client_address(const ModelApi& api, const Request& request, const RequestContext& context) {
  if (api.trust_proxy) {
    // The proxy appends the address it saw, so the right-most item of the last line is the one
    // it vouches for; the items before it are whatever the client sent.
    std::optional<std::string_view> last;
    // Later lines overwrite earlier ones, which leaves the last. The comparison is exact, so it
    // relies on header names being held in lower case.
    for (const auto& [name, value] : request.headers)
      if (name == "x-forwarded-for") last = value;
    if (last) {
      const std::size_t comma = last->rfind(',');
      std::string_view item = comma == std::string_view::npos ? *last : last->substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (auto ip = platform::parse_ip_address(item)) return fold_client_address(*ip).to_string();
    }
  }
  // The connection's own address serves when the proxy isn't trusted, when the header is absent
  // and when its last item isn't an IP address. Both returns fold the address in the same way, so
  // the rate counters see one form of key.
  return fold_client_address(context.client_ip).to_string();
}

namespace {

Response ok_json(std::string text) { return json_response(200, std::move(text)); }

Json health_json(const ModelApi& api) {
  const ModelInfo& info = api.model.info;
  Json adapters = Json::array();
  for (const LoraAdapter& a : list_adapters(api.model)) {
    adapters.push_back({{"name", a.name},
                        {"rank", a.rank},
                        {"alpha_over_rank", a.alpha_over_rank},
                        {"targets", a.targets},
                        {"layers", a.layers},
                        {"params", a.params}});
  }
  return {{"status", "ok"},
          {"model",
           {{"name", info.name},
            {"quant", info.quant},
            {"n_layers", info.n_layers},
            {"n_heads", info.n_heads},
            {"n_kv_heads", info.n_kv_heads},
            {"d_model", info.d_model},
            {"vocab_size", info.vocab_size}}},
          {"adapters", std::move(adapters)},
          {"limits",
           {{"max_prompt_tokens", kMaxPromptTokens},
            {"max_prompt_chars", kMaxPromptChars},
            {"max_generate", kMaxGenerate},
            {"max_lora_strength", kMaxLoraStrength}}}};
}

Response tokenize_action(const ModelApi& api, const Request& request, const std::string& client) {
  // Counted before the body is read, so malformed requests use up the allowance too. The
  // "tokenize" count is separate from the "model" one, and this endpoint uses neither the answer
  // cache nor the slot.
  if (!api.rates.check(client, "tokenize", 240)) return api_error(429, "too many requests — slow down a little");
  auto body = read_prompt_body(request);
  if (!body) return std::move(body.error());
  auto tokens = tokenize_prompt(api.model, body->prompt);
  if (!tokens) return api_error(400, tokens.error().message);
  return ok_json(tokenize_answer_json(*tokens));
}

// One model run's answer text, or its error's own message.
Result<std::string> run_model(const ModelApi& api, bool trace, const PromptReq& req, double strength) {
  const Qwen2Model& m = api.model;
  // model_action has already refused the options that don't go together, so the order of these
  // branches doesn't silently drop one.
  if (trace) {
    auto r = trace_prompt(m, req.prompt, req.attention, "live");
    if (!r) return std::unexpected(r.error());
    return trace_json(*r);
  }
  if (req.every) {
    auto r = next_token_every(m, req.prompt);
    if (!r) return std::unexpected(r.error());
    return every_answer_json(*r);
  }
  // Generating without an adapter also comes this way, with `adapter` unset; plain next_token is
  // left for requests that ask for neither.
  if (req.adapter || req.generate != 0) {
    auto r = next_token_steered(m, req.prompt, req.adapter, strength, req.generate);
    if (!r) return std::unexpected(r.error());
    return steered_answer_json(*r, req.adapter, strength);
  }
  auto r = next_token(m, req.prompt);
  if (!r) return std::unexpected(r.error());
  return next_answer_json(*r);
}

Response model_action(const ModelApi& api, const Request& request, const std::string& client, bool trace) {
  auto body = read_prompt_body(request);
  if (!body) return std::move(body.error());
  const PromptReq& req = *body;
  // Trimming serves this test only. The model and the cache key get the prompt with its white
  // space, which can change the tokens.
  if (trim_white_space(req.prompt).empty()) return api_error(400, "prompt is empty");
  if (trace && (req.adapter || req.generate != 0 || req.every)) {
    return api_error(400, "adapter, generate and every are for /api/next");
  }
  if (req.every && (req.adapter || req.generate != 0)) {
    return api_error(400, "every can't be combined with adapter or generate");
  }
  if (!std::isfinite(req.strength)) return api_error(400, "strength must be a number");
  // Rounded to two decimals before the key is made, so 0.333 and 0.334 both run as 0.33 and share
  // one cached answer. The finite check has to come first, as rounding leaves NaN and infinity as
  // they are.
  const double strength = std::round(req.strength * 100.0) / 100.0;

  // The key must cover each input that changes the answer. An option added to the request but not
  // to the key would let one request receive another's cached answer.
  const std::string key = answer_key(trace, req.attention, req.adapter, strength, req.generate, req.every, req.prompt);
  // Looked up before the rate check and the slot, so a repeated question costs the client nothing
  // and is answered even while the model is busy.
  if (auto hit = api.cache.lookup(key)) return ok_json(*hit);
  if (!api.rates.check(client, "model", 30)) return api_error(429, "too many requests — please wait a minute");
  // From here to the reset the request holds the slot. An empty result becomes a 503 with
  // Retry-After, though the request has already been counted against the client's rate.
  auto slot = api.slot.acquire();
  if (!slot) {
    return add_header(api_error(503, "the model is busy — try again in a moment"), "Retry-After", "2");
  }
  auto text = run_model(api, trace, req, strength);
  if (!text) {
    // A failed run stores nothing, so the same request runs the model again next time.
    slot.reset();
    return api_error(400, text.error().message);
  }
  auto shared = std::make_shared<const std::string>(std::move(*text));
  // Stored before the slot is given up, so once the slot is free the answer can already be found
  // in the cache. The response carries its own copy of the text.
  api.cache.store(key, shared);
  Response answer = ok_json(*shared);
  slot.reset();
  return answer;
}

Response route(const ModelApi& api, const Request& request, const RequestContext& context) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (path == "/api/health") {
    // Health takes no rate count and no slot, so it can be asked while a model run is in progress.
    if (method == "GET" || method == "HEAD") return ok_json(answer_json_text(health_json(api)));
    return add_header(api_error(405, "use GET"), "Allow", "GET, HEAD");
  }
  const bool tokenize = path == "/api/tokenize", next = path == "/api/next", trace = path == "/api/trace";
  // Unknown paths are refused before the method is looked at, so a GET to a wrong path gets 404
  // and a GET to /api/next gets 405.
  if (!tokenize && !next && !trace) return api_error(404, "no such endpoint");
  if (method != "POST") return add_header(api_error(405, "use POST"), "Allow", "POST");
  const std::string client = client_address(api, request, context);
  if (tokenize) return tokenize_action(api, request, client);
  return model_action(api, request, client, trace);
}

}  // namespace

Response SiteHandler::handle(const Request& request, const RequestContext& context) {
  return serve_model_api(*this, request, context);
}

Response serve_model_api(const SiteHandler& handler, const Request& request, const RequestContext& context) {
  const bool api = is_api_path(request.path);
  const auto origin = header_value(request, "origin");
  bool allowed = false;
  if (origin)
    for (const auto& o : handler.origins())
      if (o == *origin) allowed = true;

  Response response;
  if (!api) {
    response = serve_static_request(*handler.files(), request);
  } else if (request.method == "OPTIONS") {
    // The preflight is answered whether or not a model is loaded.
    if (!allowed) {
      response = plain_status_response(403);
    } else {
      response.status = 204;
      // Browsers send a preflight before a cross-origin POST of JSON, so Content-Type must be
      // named here for the type read_prompt_body demands. The answer may be reused for 3600
      // seconds, one hour.
      response.headers = {{"Access-Control-Allow-Methods", "GET, POST"},
                          {"Access-Control-Allow-Headers", "Content-Type"},
                          {"Access-Control-Max-Age", "3600"}};
    }
  } else if (!handler.model()) {
    // Without a model this covers the health path as well, since route needs a ModelApi.
    response = api_error(404, "the model API is not enabled on this server");
  } else {
    response = route(*handler.model(), request, context);
  }

  response = add_header(std::move(response), "X-Content-Type-Options", "nosniff");
  response = add_header(std::move(response), "Referrer-Policy", "strict-origin-when-cross-origin");
  response = add_header(std::move(response), "X-Frame-Options", "SAMEORIGIN");
  if (api) {
    response = add_header(std::move(response), "Cache-Control", "no-store");
    // The answer differs by origin, and Vary tells a cache not to hand one origin's answer to
    // another. It is sent for refused origins too.
    response = add_header(std::move(response), "Vary", "Origin");
    // The header can name only one origin, so the caller's own is echoed instead of the list.
    // `allowed` is true only when `origin` holds a value, which the dereference depends on.
    if (allowed) response = add_header(std::move(response), "Access-Control-Allow-Origin", *origin);
  }
  return response;
}

}  // namespace qv
