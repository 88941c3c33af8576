/*
 * Decides for each request whether to answer it early, and reworks finished answers. The `before`
 * methods return nothing to let a request go on, or a redirect, challenge answer or refusal that
 * ends the walk; the `after` methods take an answer and return it with headers added or replaced.
 * The rate limiter alone changes its own state between requests, under its mutex; the others read
 * what their constructors stored.
 */
#include "qvserver/src/pipeline/middlewares.hpp"

#include <algorithm>

#include "qvserver/src/http/host_name.hpp"
#include "qvserver/src/http/site_path.hpp"
#include "qvserver/src/lib/ascii_text.hpp"
#include "qvserver/src/lib/client_address.hpp"

namespace qv {
namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr auto kWindow = std::chrono::seconds(60);
constexpr std::size_t kPruneAbove = 50'000;

bool iequals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

bool has_header(const Response& response, std::string_view name) {
  return std::any_of(response.headers.begin(), response.headers.end(),
                     [&](const Header& h) { return iequals(h.first, name); });
}

bool is_admin_path(std::string_view path) {
  return path == "/qv-admin" || path.starts_with("/qv-admin/");
}

}  // namespace

std::optional<Response> HttpsRedirect::before(const Request& request, const RequestContext& context) {
  if (context.secure) return std::nullopt;
  return redirect_answer(request, port_, domains_);
}

std::optional<Response> DomainHttpsRedirect::before(const Request& request, const RequestContext& context) {
  if (context.secure) return std::nullopt;
  const auto host = header_value(request, "host");
  if (!host) return std::nullopt;
  // An empty check function counts as no certificate, so the request stays on plain HTTP.
  if (!has_certificate_ || !has_certificate_(host_name_from_header(*host))) return std::nullopt;
  return redirect_answer(request, port_);
}

std::optional<Response> AcmeChallengeResponder::before(const Request& request,
                                                       const RequestContext& context) {
  if (context.secure || !std::string_view(request.path).starts_with(kChallengePrefix)) return std::nullopt;
  const std::string_view token = std::string_view(request.path).substr(kChallengePrefix.size());
  auto key = challenges_ ? challenge_key_authorization(*challenges_, token) : std::nullopt;
  // An unknown token, or no map at all, ends here and doesn't reach the site's handler.
  if (!key) return plain_status_response(404);
  return build_response(200, "application/octet-stream", std::move(*key));
}

std::optional<Response> AccessRules::before(const Request& request, const RequestContext& context) {
  // Without rules the path isn't normalised, so an undecodable one gets no 400 from here.
  if (rules_.empty()) return std::nullopt;
  const auto path = normalised_request_path(request.path);
  if (!path) return plain_status_response(400);
  const AccessRule* decider = nullptr;
  for (const auto& rule : rules_) {
    if (!path->starts_with(rule.path)) continue;
    // The longest prefix decides alone: with rules for "/a" and "/a/b", "/a/b/c" is judged by
    // "/a/b" only. On equal lengths `>=` lets the later rule win.
    if (decider == nullptr || rule.path.size() >= decider->path.size()) decider = &rule;
  }
  if (decider == nullptr || ip_network_contains(decider->lists, context.client_ip)) return std::nullopt;
  return plain_status_response(403);
}

RateLimit::RateLimit(std::uint32_t limit, Clock clock) : limit_(limit), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::size_t RateLimit::tracked_addresses() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

std::optional<Response> RateLimit::before(const Request&, const RequestContext& context) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // The sweep drops only windows that have run out, so running counts survive it and the table may
  // stay above the mark.
  if (table_.size() > kPruneAbove) {
    std::erase_if(table_, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
  }
  // A new address starts at zero and is counted just below; a known one keeps its window.
  auto [it, inserted] = table_.try_emplace(fold_client_address(context.client_ip), Window{now, 0});
  Window& w = it->second;
  const auto elapsed = now - w.start;
  if (elapsed < kWindow) {
    // Stops at the top value, since wrapping to zero would let a refused address in again.
    if (w.count < UINT32_MAX) ++w.count;
  } else {
    w.start = now;
    w.count = 1;
  }
  if (w.count <= limit_) return std::nullopt;
  // The cast rounds down: 59.5 seconds into a window, 0.5 is left and becomes 0, which the max
  // below raises to 1.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(kWindow - (now - w.start)).count();
  return add_header(plain_status_response(429), "Retry-After",
                    std::to_string(std::max<std::int64_t>(left, 1)));
}

Response SecurityHeaders::after(const Request& request, const RequestContext& context, Response response) {
  if (standard_) {
    for (const auto& [name, value] : kStandardSecurityHeaders) {
      // A value the answer already carries wins over the standard one; the configured headers
      // below are set without this check.
      if (!has_header(response, name)) response = add_header(std::move(response), name, value);
    }
  }
  if (!is_admin_path(request.path)) {
    for (const auto& [name, value] : headers_) response = set_header(std::move(response), name, value);
  }
  if (hsts_ && context.secure) {
    response = set_header(std::move(response), "Strict-Transport-Security", "max-age=31536000");
  }
  return response;
}

Response CacheRules::after(const Request& request, const RequestContext&, Response response) {
  if (response.status != 200 && response.status != 206 && response.status != 304) return response;
  if (is_admin_path(request.path)) return response;
  // Stays empty when there is no Content-Type: a rule with a non-empty type then can't match, but
  // one without a type still can.
  std::string_view type;
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "content-type")) {
      type = value;
      break;
    }
  }
  for (const auto& rule : rules_) {
    if (rule.path && !std::string_view(request.path).starts_with(*rule.path)) continue;
    if (rule.type && !type.starts_with(*rule.type)) continue;
    std::string value = "public, max-age=" + std::to_string(rule.max_age);
    if (rule.immutable) value += ", immutable";
    return set_header(std::move(response), "Cache-Control", value);
  }
  return response;
}

}  // namespace qv
