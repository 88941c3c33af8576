// The standard middlewares that give every host the same HTTP policy: HTTPS redirects, ACME
// HTTP-01 answers, access rules by client address, a per-address rate limit, security headers
// and cache headers. All are shared between pipelines and safe for concurrent calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket.hpp"
#include "qvserver/src/http/ip_network.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/pipeline/acme_challenges.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"

namespace qv {

// Plain HTTP gets a 308 to the same place on the HTTPS port (400 without a usable Host). A host
// with domains redirects a Host that names none of them to its first domain.
class HttpsRedirect final : public Middleware {
 public:
  explicit HttpsRedirect(std::uint16_t https_port, std::vector<std::string> domains = {})
      : port_(https_port), domains_(std::move(domains)) {}
  std::optional<Response> before(const Request& request, const RequestContext& context) override;

 private:
  std::uint16_t port_;
  std::vector<std::string> domains_;
};

// Asks the certificate store whether it has a certificate for a name (for exactly that name,
// or one for any name). `certificate_check` of qvserver/src/conn/tls_connection.hpp makes one
// from a `CertResolver`.
using CertificateCheck = std::function<bool(std::string_view server_name)>;

// Plain HTTP for a name the certificate store covers gets a 308 to HTTPS; other names stay on
// plain HTTP.
class DomainHttpsRedirect final : public Middleware {
 public:
  DomainHttpsRedirect(std::uint16_t https_port, CertificateCheck has_certificate)
      : port_(https_port), has_certificate_(std::move(has_certificate)) {}
  std::optional<Response> before(const Request& request, const RequestContext& context) override;

 private:
  std::uint16_t port_;
  CertificateCheck has_certificate_;
};

// Answers "/.well-known/acme-challenge/<token>" on plain HTTP from the challenge map.
class AcmeChallengeResponder final : public Middleware {
 public:
  explicit AcmeChallengeResponder(std::shared_ptr<const AcmeChallenges> challenges)
      : challenges_(std::move(challenges)) {}
  std::optional<Response> before(const Request& request, const RequestContext& context) override;

 private:
  std::shared_ptr<const AcmeChallenges> challenges_;
};

struct AccessRule {
  std::string path;  // a plain path prefix, case counts
  AccessLists lists;
};

// 403 for a client address that the longest matching rule refuses. Rules are matched against
// the normalised request path (decoded, dot segments resolved, repeated slashes collapsed), so
// encoded or doubled forms of a path meet the same rule; a path that can't be decoded is
// refused with 400 before any rule is asked.
class AccessRules final : public Middleware {
 public:
  explicit AccessRules(std::vector<AccessRule> rules) : rules_(std::move(rules)) {}
  std::optional<Response> before(const Request& request, const RequestContext& context) override;

 private:
  std::vector<AccessRule> rules_;
};

// At most `limit` requests per client address in fixed 60-second windows; 429 with
// Retry-After beyond that. Refused requests count too.
class RateLimit final : public Middleware {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` defaults to the monotonic clock; tests pass their own.
  explicit RateLimit(std::uint32_t limit, Clock clock = {});
  std::optional<Response> before(const Request& request, const RequestContext& context) override;

  // Addresses currently in the table.
  [[nodiscard]] std::size_t tracked_addresses() const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
  };
  std::uint32_t limit_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<platform::IpAddress, Window> table_;
};

// The security headers every answer carries: a host's answers through `SecurityHeaders`, and the
// answers the connection layer writes itself.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kStandardSecurityHeaders{{
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"X-Frame-Options", "SAMEORIGIN"},
}};

// Adds the standard security headers, the configured headers (outside /qv-admin) and, on TLS
// connections, Strict-Transport-Security.
class SecurityHeaders final : public Middleware {
 public:
  SecurityHeaders(Headers headers, bool standard, bool hsts)
      : headers_(std::move(headers)), standard_(standard), hsts_(hsts) {}
  Response after(const Request& request, const RequestContext& context, Response response) override;

 private:
  Headers headers_;
  bool standard_;
  bool hsts_;
};

struct CacheRule {
  std::optional<std::string> path;  // prefix of the request path
  std::optional<std::string> type;  // prefix of the content type
  std::uint64_t max_age = 0;        // seconds
  bool immutable = false;
};

// Replaces Cache-Control on 200, 206 and 304 answers by the first matching rule.
class CacheRules final : public Middleware {
 public:
  explicit CacheRules(std::vector<CacheRule> rules) : rules_(std::move(rules)) {}
  Response after(const Request& request, const RequestContext& context, Response response) override;

 private:
  std::vector<CacheRule> rules_;
};

}  // namespace qv
