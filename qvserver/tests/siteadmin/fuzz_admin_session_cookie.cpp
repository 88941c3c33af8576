// The cookie reader on any `cookie` headers (one a line): what it gives is 43 URL-safe base64
// characters that follow "qv_site_admin=" in one of the headers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvserver/src/siteadmin/admin_sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  qv::Request request;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    request.headers.emplace_back("cookie", std::string(rest.substr(0, nl)));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  const auto token = qv::admin_session_cookie(request);
  if (!token) return 0;
  if (token->size() != 43) std::abort();
  for (const char c : *token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) std::abort();
  }
  bool found = false;
  for (const auto& [name, value] : request.headers) found = found || value.find("qv_site_admin=" + *token) != std::string::npos;
  if (!found) std::abort();
  return 0;
}
