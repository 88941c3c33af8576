// The ACME client's HTTPS transport: the TLS settings of one order run (the built-in public
// roots plus the settings' CA file, the authority's chain and name always checked) and one
// request on a fresh connection, read until the authority closes it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "qvserver/src/acme/acme_client.hpp"
#include "qvserver/src/acme/acme_config.hpp"
#include "qvserver/src/acme/acme_http.hpp"
#include "qvserver/src/tls/client_tls.hpp"

namespace qv {

// The read and write time-out of every request's socket.
inline constexpr std::chrono::milliseconds acme_socket_timeout{30000};
// The largest answer taken: 4 MiB.
inline constexpr std::size_t acme_max_response = 4u << 20;

// Shared by the requests of one run; read-only once built.
struct AcmeTlsConfig {
  SharedClientTlsConfig client;
  std::chrono::milliseconds io_timeout = acme_socket_timeout;
};

// The built-in roots plus every certificate of `ca_file` as a trust anchor.
Result<std::shared_ptr<AcmeTlsConfig>> build_acme_tls_config(const std::optional<std::filesystem::path>& ca_file);

// One request: "GET", "HEAD" or "POST" (with a body) to an https URL.
Result<AcmeResponse> acme_https_request(const AcmeTlsConfig& tls, std::string_view method, std::string_view url,
                                        const std::optional<std::string>& body, std::string_view accept);

// The transport of an order run over `build_acme_tls_config` of the settings' CA file.
Result<std::unique_ptr<AcmeTransport>> make_https_transport(const AcmeConfig& config);
// The same over given TLS settings.
std::unique_ptr<AcmeTransport> https_transport(std::shared_ptr<const AcmeTlsConfig> tls);

}  // namespace qv
