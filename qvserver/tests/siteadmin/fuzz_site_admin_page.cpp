// The /qv-admin handler on any request: the input is the method, the path and the query on
// their own lines, then header lines "name: value" up to an empty line, then the body. A
// session sits under the token of 43 "A"s, so signed-in calls are reached too. It never crashes,
// and every answer under /qv-admin/ ends with the six headers in their order.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "qvserver/src/siteadmin/site_admin_page.hpp"
#include "qvserver/src/store/api_token.hpp"
#include "qvserver/tests/support/fuzz_request.hpp"

namespace {

class Inner final : public qv::RouteHandler {
 public:
  qv::Response handle(const qv::Request&, const qv::RequestContext&) override {
    return qv::build_response(200, "text/plain", "inner");
  }
};

struct Fixture {
  std::shared_ptr<qv::SiteAdmin> admin;
  Fixture() {
    qv::HostSettings h;
    h.name = "blog";
    h.domains = {"blog.localhost"};
    auto sessions = std::make_shared<qv::AdminSessionTable>();
    sessions->insert(qv::token_hash(std::string(43, 'A')), qv::AdminSession{"blog", "Ann", 1, {}, {}});
    admin = qv::site_features(h, std::make_shared<Inner>(), qv::new_site_admin("blog", std::nullopt, sessions, nullptr),
                              nullptr, false, nullptr);
    admin->entry_codes = std::make_shared<qv::EntryCodeTable>();
    admin->backend = qv::SiteBackendPart{};
  }
};

constexpr std::array<std::string_view, 6> kSix{"Cache-Control",   "X-Content-Type-Options", "X-Frame-Options",
                                               "X-Robots-Tag",    "Referrer-Policy",        "Content-Security-Policy"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const qv::Request request =
      qv::fuzz::request_of_input(std::string_view(reinterpret_cast<const char*>(data), size));
  qv::RequestContext context;
  context.client_ip = qv::platform::IpAddress::v4(127, 0, 0, static_cast<std::uint8_t>(size));
  const qv::Response answer = qv::site_admin_page(*fixture.admin, request, context);
  if (!request.path.starts_with("/qv-admin/")) return 0;
  if (answer.headers.size() < kSix.size()) std::abort();
  const std::size_t first = answer.headers.size() - kSix.size();
  for (std::size_t i = 0; i < kSix.size(); ++i)
    if (answer.headers[first + i].first != kSix[i]) std::abort();
  return 0;
}
