// The model API: the browser origins allowed to call it, the model loaded from its folder with
// the guards its endpoints share, and the site handler that answers "/api" and the paths below
// "/api/" (health, tokenize, next, trace) and sends everything else to the site's static files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/http/static_files.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"
#include "src/bin/site/model_guards.hpp"
#include "src/bin/site/prompt_body.hpp"
#include "src/model/qwen2_model.hpp"

namespace qv {

// The loaded model with the guards its endpoints share; built once, shared by every handler
// that serves the API. The guards lock themselves, so a shared const ModelApi can use them.
struct ModelApi {
  explicit ModelApi(Qwen2Model loaded, bool trust = false, RateTable::Clock clock = {},
                    std::chrono::milliseconds slot_wait = std::chrono::seconds(30))
      : model(std::move(loaded)),
        trust_proxy(trust),
        slot(slot_wait),
        rates(clock ? std::move(clock) : RateTable::Clock([] { return std::chrono::steady_clock::now(); })) {}

  Qwen2Model model;
  bool trust_proxy = false;
  mutable GenerationSlot slot;
  mutable AnswerCache cache;
  mutable RateTable rates;
};

// The display name reported for the model.
inline constexpr std::string_view kModelName = "Qwen2.5-0.5B-Instruct";
inline constexpr std::string_view kModelFile = "qwen2.5-0.5b-instruct-q8_0.gguf";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kDefaultAllowedOrigins = "http://localhost:8000,http://127.0.0.1:8000";

// INTERP_ALLOWED_ORIGINS cut at its commas (items trimmed, empty items dropped, otherwise kept
// as written); never fails.
std::vector<std::string> allowed_origins();

// Loads the model and its tokenizer from `folder` ("loading the model from {folder}" over the
// cause), then its adapters (their error unchanged); prints the time taken and the adapters
// loaded to standard output. INTERP_TRUST_PROXY exactly "1" trusts X-Forwarded-For.
Result<std::shared_ptr<const ModelApi>> load_model_api(const std::filesystem::path& folder);

// INTERP_MODEL_DIR, or "models" when it isn't set.
std::filesystem::path model_folder_from_env();

// SITE_NO_MODEL exactly "1": prints "model API disabled (SITE_NO_MODEL=1)" to standard output
// and gives none. Otherwise load_model_api of model_folder_from_env().
Result<std::shared_ptr<const ModelApi>> model_api_from_env();

// When `folder` or one of the two files the model is loaded from is missing there: the line
// that names those files and says how to run a site without the model API.
std::optional<std::string> missing_model_advice(const std::filesystem::path& folder);

// Exactly "/api", or beginning with "/api/".
bool is_api_path(std::string_view path);

// {"error": text} as JSON with `status`.
Response api_error(std::uint16_t status, std::string_view text);

// The request's body as a PromptReq, or the error answer to send.
std::expected<PromptReq, Response> read_prompt_body(const Request& request);

// The address the request is counted under: with trust, the right-most X-Forwarded-For item
// when it is an address, else the connection's.
std::string client_address(const ModelApi& api, const Request& request, const RequestContext& context);

// The route handler of one site: its static files, the allowed origins, the optional model.
class SiteHandler final : public RouteHandler {
 public:
  SiteHandler(std::shared_ptr<const StaticFiles> files, std::vector<std::string> origins,
              std::shared_ptr<const ModelApi> model)
      : files_(std::move(files)), origins_(std::move(origins)), model_(std::move(model)) {}
  Response handle(const Request& request, const RequestContext& context) override;

  [[nodiscard]] const std::shared_ptr<const StaticFiles>& files() const { return files_; }
  [[nodiscard]] const std::vector<std::string>& origins() const { return origins_; }
  [[nodiscard]] const std::shared_ptr<const ModelApi>& model() const { return model_; }

 private:
  std::shared_ptr<const StaticFiles> files_;
  std::vector<std::string> origins_;
  std::shared_ptr<const ModelApi> model_;
};

// The handler's one operation: never fails, every problem is an answer.
Response serve_model_api(const SiteHandler& handler, const Request& request, const RequestContext& context);

}  // namespace qv
