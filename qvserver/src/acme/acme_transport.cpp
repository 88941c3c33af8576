/*
 * Carries ACME requests over HTTPS. The TLS settings are built once, from the built-in roots and
 * an optional CA file, and a transport object passes them to each request. A request then runs in
 * a fixed order: split the URL, connect, set time-outs, prepare the TLS checks, write, flush, and
 * read to the end of the stream before parsing. Only the settings are shared between requests;
 * sockets and buffers last for one call.
 */
#include "qvserver/src/acme/acme_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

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
  // Shared ownership keeps the settings alive for as long as the transport, whatever their builder
  // does with its own pointer.
  std::shared_ptr<const AcmeTlsConfig> tls_;
};

// The first address of `host` that accepts a connection. Connecting has no time-out of its
// own: the kernel gives up on an unanswered connection long before this bound.
Result<platform::Socket> connect_host(const std::string& host, std::uint16_t port) {
  auto addresses = platform::resolve_tcp(host, port);
  if (!addresses) return fail(addresses.error().message());
  std::optional<std::string> last;
  // Addresses are tried in the resolver's order, so a host whose first address refuses can still
  // be reached by the next. Only the last failure is reported; the fallback text below covers an
  // empty list.
  for (const auto& address : *addresses) {
    auto socket = platform::Socket::connect_tcp(address, std::chrono::hours(24));
    if (socket) return std::move(*socket);
    last = socket.error().message();
  }
  return fail(last.value_or("could not resolve to any addresses"));
}

}  // namespace

Result<std::shared_ptr<AcmeTlsConfig>> build_acme_tls_config(const std::optional<std::filesystem::path>& ca_file) {
  std::vector<std::string> extra;
  if (ca_file) {
    auto certs = read_ca_file(*ca_file);
    if (!certs) return std::unexpected(std::move(certs.error()));
    extra = std::move(*certs);
  }
  // Without a CA file `extra` is empty, which leaves just the built-in roots.
  auto client = build_client_tls_config(extra);
  if (!client) return std::unexpected(std::move(client.error()));
  auto tls = std::make_shared<AcmeTlsConfig>();
  tls->client = std::move(*client);
  return tls;
}

Result<AcmeResponse> acme_https_request(const AcmeTlsConfig& tls, std::string_view method, std::string_view url,
                                        const std::optional<std::string>& body, std::string_view accept) {
  auto parts = split_acme_url(url);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // A bracketed IPv6 literal names its address without the brackets.
  std::string host = parts->host;
  // `[::1]` becomes `::1`, while the size check leaves `[]` as it is. Connecting and the TLS name
  // use this bare form; the request head is built from the unchanged `parts`.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto socket = connect_host(host, parts->port);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // Set before the TLS stream takes the socket over, so the handshake is bounded too. The limit
  // holds for each single read or write, not for the whole exchange.
  if (auto r = socket->set_read_timeout(tls.io_timeout); !r) return fail(r.error().message());
  if (auto r = socket->set_write_timeout(tls.io_timeout); !r) return fail(r.error().message());
  auto stream = ClientTlsStream::make(tls.client, std::move(*socket), host);
  if (!stream) return std::unexpected(std::move(stream.error()));
  SSL* ssl = stream->ssl();
  // Trust anchors of the CA file need not be self-signed roots; no partial wildcards.
  X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl), X509_V_FLAG_PARTIAL_CHAIN);
  // A `*` that fills a whole label still matches; one that fills part of it, as in `c*`, doesn't.
  // Like the flag above, this must be set before the handshake, so nothing may be written to the
  // stream earlier.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The wire form of a protocol list puts a length byte before each name; `http/1.1` has 8
  // characters.
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // Returns 0 on success, the reverse of most OpenSSL calls.
  if (SSL_set_alpn_protos(ssl, alpn, sizeof alpn) != 0) return fail("setting the application protocol");

  // An empty body still passes a length, 0, while a request without a body passes none.
  const std::string head = acme_request_head(method, *parts, accept,
                                             body ? std::optional<std::size_t>(body->size()) : std::nullopt);
  if (auto w = stream->write(head); !w) return fail(stream->error_text(w.error()));
  if (body) {
    if (auto w = stream->write(*body); !w) return fail(stream->error_text(w.error()));
  }
  // Bytes still held back in the stream have to go out before reading starts, or the server could
  // wait for the rest of the request while this side waits for the answer.
  if (auto w = flush_tls_stream(*stream); !w) return fail(stream->error_text(w.error()));

  std::string received;
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = stream->read(buffer);
    if (!n) return fail(stream->error_text(n.error()));
    if (*n == 0) break;
    received.append(buffer.data(), *n);
    // Checked after each piece, so memory use stays bounded: an answer of exactly 4 MiB passes,
    // and at most one 16 KiB buffer beyond that is held before the request fails.
    if (received.size() > acme_max_response) return fail("ACME response too large");
  }
  // The end without the closing alert counts as the end once bytes came.
  if (received.empty() && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return fail("unexpected end of file");
  }
  return read_http_response(received);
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
