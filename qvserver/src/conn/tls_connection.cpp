#include "qvserver/src/conn/tls_connection.hpp"

#include <variant>

namespace qv {

platform::IoResult<bool> TlsConnectionIo::wait_readable(std::chrono::nanoseconds timeout) {
  return tls_wait_readable(stream_, timeout);
}

ReadResult<Request> TlsConnectionIo::read_request(std::string& buffer, const RequestLimits& limits,
                                                  const PoolPressure& pressure,
                                                  std::optional<Clock::time_point> began) {
  return read_request_tls(stream_, buffer, limits, pressure, began);
}

bool TlsConnectionIo::mid_handshake() {
  return SSL_in_before(stream_.ssl()) == 0 && SSL_is_init_finished(stream_.ssl()) == 0;
}

platform::IoResult<std::uint64_t> TlsConnectionIo::write_response(Response response, bool is_head,
                                                                  bool keep_alive, const WriteRule& rule) {
  return write_response_tls(stream_, std::move(response), is_head, keep_alive, rule);
}

std::optional<TlsInfo> TlsConnectionIo::tls_info() {
  if (!SSL_is_init_finished(stream_.ssl())) return std::nullopt;
  return TlsInfo{stream_.server_name(), stream_.version_text()};
}

void TlsConnectionIo::close_after_answer() { tls_close(stream_); }

void TlsConnectionIo::hand_over_upgraded(UpgradedBody body, std::string leftover, const ServeContext& context) {
  if (context.tls_upgrade_pump && context.stop) {
    context.tls_upgrade_pump(stream_, std::move(body), std::move(leftover), *context.stop);
  }
  body.backend.close();
  tls_send_close(stream_);
}

void serve_server_tls_connection(platform::Socket socket, const SharedTlsConfig& config,
                                 const ConnectionInfo& info, const Pipeline& pipeline,
                                 const ServeContext& context, std::string buffer,
                                 std::optional<Request> first, const HostCheck& host_check) {
  auto stream = ServerTlsStream::make(config, std::move(socket));
  if (!stream) return;  // the socket went with the failed attempt
  stream->write_rule.write_timeout = context.limits.write_timeout;
  TlsConnectionIo io(std::move(*stream));
  serve_connection(io, info, pipeline, context, std::move(buffer), std::move(first), host_check);
}

void serve_paused_tls_connection(ServerTlsStream stream, const ConnectionInfo& info, const Pipeline& pipeline,
                                 const ServeContext& context, const HostCheck& host_check) {
  stream.write_rule.write_timeout = context.limits.write_timeout;
  if (!stream.resume_handshake()) return;
  TlsConnectionIo io(std::move(stream));
  serve_connection(io, info, pipeline, context, {}, std::nullopt, host_check);
}

Result<SharedTlsConfig> tls_config_for_source(const TlsSource& source) {
  if (const auto* files = std::get_if<TlsCertificateFiles>(&source)) {
    auto cfg = load_certificate_files(files->cert_file, files->key_file);
    if (!cfg) return fail(cfg.error().wrap("loading the certificate"));
    return cfg;
  }
  if (const auto* ready = std::get_if<TlsReady>(&source)) {
    if (!ready->config) return fail("no TLS configuration");
    return ready->config;
  }
  if (std::holds_alternative<TlsAcme>(source)) return fail("an ACME certificate is made when the server starts");
  return fail("https endpoints need a certificate");
}

CertificateCheck certificate_check(std::shared_ptr<const CertResolver> store) {
  return [store = std::move(store)](std::string_view name) {
    return store != nullptr && store->resolve_certificate(name);
  };
}

std::shared_ptr<DomainHttpsRedirect> domain_https_redirect(std::uint16_t https_port,
                                                           std::shared_ptr<const CertResolver> store) {
  return std::make_shared<DomainHttpsRedirect>(https_port, certificate_check(std::move(store)));
}

}  // namespace qv
