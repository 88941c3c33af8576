#include "src/bin/site/model_api.hpp"

#include "qvserver/src/service/environment.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

std::vector<std::string> allowed_origins() {
  return split_list(env_or("INTERP_ALLOWED_ORIGINS", kDefaultAllowedOrigins));
}

namespace {

// Whether a file opens for reading; the system's reason when it doesn't.
Result<void> check_readable(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    return fail(file.string() + ": " + std::strerror(err));
  }
  std::fclose(f);
  return {};
}

}  // namespace

Result<std::shared_ptr<const ModelApi>> load_model_api(const std::filesystem::path& folder) {
  const std::string context = "loading the model from " + folder.string();
  for (const auto name : {kModelFile, kTokenizerFile})
    if (auto r = check_readable(folder / name); !r) return fail(std::move(r.error()).wrap(context));
  return fail(Error("this build of QvServer has no model reader; start it with SITE_NO_MODEL=1").wrap(context));
}

Result<std::shared_ptr<const ModelApi>> model_api_from_env() {
  if (env_or("SITE_NO_MODEL", "0") == "1") {
    std::fputs("model API disabled (SITE_NO_MODEL=1)\n", stdout);
    std::fflush(stdout);
    return std::shared_ptr<const ModelApi>{};
  }
  return load_model_api(env_or("INTERP_MODEL_DIR", "models"));
}

bool is_api_path(std::string_view path) {
  return path == "/api" || path.starts_with("/api/");
}

Response api_error(std::uint16_t status, std::string_view text) {
  return json_response(status, json_dump(Json{{"error", std::string(text)}}));
}

Response SiteHandler::handle(const Request& request, const RequestContext& context) {
  return serve_model_api(*this, request, context);
}

Response serve_model_api(const SiteHandler& handler, const Request& request, const RequestContext&) {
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
      response.headers = {{"Access-Control-Allow-Methods", "GET, POST"},
                          {"Access-Control-Allow-Headers", "Content-Type"},
                          {"Access-Control-Max-Age", "3600"}};
    }
  } else {
    // No model can be loaded in this build, so every other API request is this one.
    response = api_error(404, "the model API is not enabled on this server");
  }

  response = add_header(std::move(response), "X-Content-Type-Options", "nosniff");
  response = add_header(std::move(response), "Referrer-Policy", "strict-origin-when-cross-origin");
  response = add_header(std::move(response), "X-Frame-Options", "SAMEORIGIN");
  if (api) {
    response = add_header(std::move(response), "Cache-Control", "no-store");
    response = add_header(std::move(response), "Vary", "Origin");
    if (allowed) response = add_header(std::move(response), "Access-Control-Allow-Origin", *origin);
  }
  return response;
}

}  // namespace qv
