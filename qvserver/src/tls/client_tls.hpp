// The client side of TLS, for every connection the server opens itself (database, mail, ACME):
// a client configuration trusting the built-in roots and any extra certificates, and the
// client stream over a socket that is already connected (a protocol may speak in the clear
// before it switches, as PostgreSQL does after its SSLRequest). Every byte after the switch
// goes through the TLS session; the socket's own time-outs bound every read and write.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket.hpp"
#include "qvserver/src/tls/openssl_util.hpp"
#include "qvserver/src/tls/tls_stream.hpp"

namespace qv {

// Shared and immutable: TLS 1.2 and 1.3, the peer's chain checked against the trust store and
// its name against the name each stream is made with, no client certificate, no ALPN.
class ClientTlsConfig {
 public:
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  friend Result<std::shared_ptr<const ClientTlsConfig>> build_client_tls_config(std::span<const std::string>);
  SslCtxPtr ctx_;
};
using SharedClientTlsConfig = std::shared_ptr<const ClientTlsConfig>;

// A configuration whose trust store holds the built-in roots and every certificate of
// `extra_roots` (DER). A certificate the store refuses is an error.
Result<SharedClientTlsConfig> build_client_tls_config(std::span<const std::string> extra_roots = {});

// The certificates (DER) of a CA file: its CERTIFICATE sections in order, other sections
// skipped; an empty file gives none. A file that can't be read or a bad section is an error.
Result<std::vector<std::string>> read_ca_file(const std::filesystem::path& path);

class ClientTlsStream {
 public:
  // A client session over a connected socket, checking the server's certificate against
  // `server_name`: an IP address text gets the IP address check and no SNI, any other name the
  // host-name check and SNI. Nothing is sent yet: the handshake runs on the first write, read
  // or flush.
  static Result<ClientTlsStream> make(SharedClientTlsConfig config, platform::Socket socket,
                                      std::string_view server_name);

  ClientTlsStream(ClientTlsStream&&) noexcept = default;
  ClientTlsStream& operator=(ClientTlsStream&&) noexcept = default;

  // Runs the handshake to its end (nothing when it is done already).
  platform::IoResult<void> handshake();
  // Finishes the handshake, takes the bytes into the session and sends the records at once.
  platform::IoResult<void> write(std::string_view data);
  // Finishes the handshake, then gives decrypted bytes, reading records as needed; 0 when the
  // peer ended the stream (its close notification or the socket's end).
  platform::IoResult<std::size_t> read(std::span<char> buf);
  // Without waiting: whether the server has sent anything since the last read, that is data
  // the session holds or can decrypt from what has come, its close notification, the socket's
  // end or an error. Records that carry no data (a session ticket, a key update) are taken in
  // and don't count; a record that has come only in part does.
  bool input_waiting();
  // Queues the close notification and sends it; errors are ignored. The socket stays open
  // until the stream is released.
  void send_close_notify();

  // The text for an error of this stream: OpenSSL's text (with the certificate check's reason
  // when that failed) for a TLS error, the system's text otherwise.
  std::string error_text(std::error_code ec) const;

  const platform::Socket& socket() const { return socket_; }
  SSL* ssl() const { return ssl_.get(); }
  std::string version_text() const { return tls_version_text(ssl_.get()); }

 private:
  friend platform::IoResult<void> flush_tls_stream(ClientTlsStream&);
  ClientTlsStream() = default;
  // Sends what is pending, then reads the socket once into the session: false at its end.
  platform::IoResult<bool> exchange();
  std::unexpected<std::error_code> tls_failure();

  SharedClientTlsConfig config_;
  SslPtr ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  std::string unsent_;   // records taken from wbio_ that the socket hasn't taken yet
  platform::Socket socket_;
  bool peer_ended_ = false;
  bool failed_ = false;
  std::string last_tls_error_;
};

// Finishes any handshake, then writes every pending record to the socket (interrupted writes
// are retried; a socket that takes no bytes is an error).
platform::IoResult<void> flush_tls_stream(ClientTlsStream& stream);

}  // namespace qv
