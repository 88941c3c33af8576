#include "qvserver/src/acme/acme_transport.hpp"

namespace qv {

namespace {

class HttpsTransport final : public AcmeTransport {
 public:
  explicit HttpsTransport(std::shared_ptr<const AcmeTlsConfig> tls) : tls_(std::move(tls)) {}
  Result<AcmeResponse> request(std::string_view method, std::string_view url, const std::optional<std::string>& body,
                               std::string_view accept) override {
    return acme_https_request(*tls_, method, url, body, accept);
  }

 private:
  std::shared_ptr<const AcmeTlsConfig> tls_;
};

}  // namespace

Result<std::shared_ptr<AcmeTlsConfig>> build_acme_tls_config(const std::optional<std::filesystem::path>&) {
  return fail("the HTTPS transport is not built yet");
}

Result<AcmeResponse> acme_https_request(const AcmeTlsConfig&, std::string_view, std::string_view url,
                                        const std::optional<std::string>&, std::string_view) {
  auto parts = split_acme_url(url);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return fail("the HTTPS transport is not built yet");
}

Result<std::unique_ptr<AcmeTransport>> make_https_transport(const AcmeConfig& config) {
  auto tls = build_acme_tls_config(config.ca_file);
  if (!tls) return std::unexpected(std::move(tls.error()));
  return https_transport(std::move(*tls));
}

std::unique_ptr<AcmeTransport> https_transport(std::shared_ptr<const AcmeTlsConfig> tls) {
  return std::make_unique<HttpsTransport>(std::move(tls));
}

}  // namespace qv
