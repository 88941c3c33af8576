// The TLS side of the connection loops: the transport over a `ServerTlsStream`, the loop that
// serves a TLS connection of a `Server`, and the TLS configuration a `TlsSource` names.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/socket.hpp"
#include "qvserver/src/conn/serve.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/src/tls/cert_store.hpp"
#include "qvserver/src/tls/tls_config.hpp"
#include "qvserver/src/tls/tls_stream.hpp"

namespace qv {

class TlsConnectionIo final : public ConnectionIo {
 public:
  explicit TlsConnectionIo(ServerTlsStream stream) : stream_(std::move(stream)) {}
  platform::IoResult<bool> wait_readable(std::chrono::nanoseconds timeout) override;
  ReadResult<Request> read_request(std::string& buffer, const RequestLimits& limits,
                                   const PoolPressure& pressure,
                                   std::optional<Clock::time_point> began) override;
  platform::IoResult<std::uint64_t> write_response(Response response, bool is_head, bool keep_alive,
                                                   const WriteRule& rule) override;
  // The server name the client sent and "TLSv1.2", "TLSv1.3" or "other"; none before a
  // handshake.
  std::optional<TlsInfo> tls_info() override;
  void close_after_answer() override;
  void abort() override { (void)stream_.socket().set_abortive_close(); }
  // Runs the context's TLS pump (none: the back end is closed at once), then sends the close
  // notification and shuts down the sending side.
  void hand_over_upgraded(UpgradedBody body, std::string leftover, const ServeContext& context) override;
  bool mid_handshake() override;
  ServerTlsStream& stream() { return stream_; }

 private:
  ServerTlsStream stream_;
};

// When a ClientHello still short gives its thread up while the pool has jobs waiting. A
// connection that waited for its thread has given its client that time to send the hello, which
// a client sends at once: one slice on the thread is all it gets. One whose thread came at once
// (its hello arrives as the thread looks) is judged by its pace since the accept
// (`arrives_too_slowly`).
struct HelloPace {
  Clock::time_point accepted;  // when the connection was accepted
  Clock::time_point started;   // when it got its thread
  [[nodiscard]] bool too_slow(std::uint64_t got, Clock::time_point now) const;
  [[nodiscard]] bool waited() const { return started - accepted >= kSliceAfterWaiting; }
  [[nodiscard]] Clock::time_point slice_end() const { return started + kSliceAfterWaiting; }
};

// Reads a connection's ClientHello into `stream` (made from `client_hello_front_config`), fed to
// the library as it arrives, in socket waits of at most 100 ms, until `deadline` or the stop.
// While `pressure` is on, a client silent past its grace since `accepted`, or one whose hello is
// too slow by `HelloPace` (judged while it is still short, after each read and each wait), gives
// its thread up. True once the hello is whole; false when the connection is to be closed (a
// refused hello has had the library's alert).
bool read_client_hello(ServerTlsStream& stream, Clock::time_point accepted, Clock::time_point deadline,
                       const PoolPressure& pressure, const StopFlag& stop);

// Reads the ClientHello through a stream made from `hello` as `read_client_hello` does, within
// the idle time-out, its pace counted from the connection's accept; then switches the connection
// to `config` and serves it. A connection that can't be made, is given up or is refused is closed
// with no answer. The stream and its socket are closed on return.
void serve_server_tls_connection(platform::Socket socket, const SharedTlsConfig& hello,
                                 const SharedTlsConfig& config, const ConnectionInfo& info,
                                 const Pipeline& pipeline, const ServeContext& context,
                                 ConnectionSlots slots = {});

// Serves a connection whose ClientHello the node's front has read and whose configuration it
// has chosen: the paused handshake goes on here first; a refused one ends with the library's
// alert and no answer. The stream and its socket are closed on return.
void serve_paused_tls_connection(ServerTlsStream stream, const ConnectionInfo& info, const Pipeline& pipeline,
                                 const ServeContext& context, const HostCheck& host_check,
                                 ConnectionSlots slots = {});

// The TLS configuration of a server's https listeners: certificate files are loaded (an error
// carries the context "loading the certificate"), a ready configuration is used as it is.
// None and ACME are errors here (the server's start makes an ACME certificate with its starter).
Result<SharedTlsConfig> tls_config_for_source(const TlsSource& source);

// The domain redirect's question put to a certificate store: would a handshake for this name
// get a certificate (its own, or the store's certificate for any name)?
CertificateCheck certificate_check(std::shared_ptr<const CertResolver> store);

// A `DomainHttpsRedirect` to `https_port` for the names that `store` can serve.
std::shared_ptr<DomainHttpsRedirect> domain_https_redirect(std::uint16_t https_port,
                                                           std::shared_ptr<const CertResolver> store);

}  // namespace qv
