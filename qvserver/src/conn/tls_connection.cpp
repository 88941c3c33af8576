/*
 * Takes a TLS connection from its raw socket to the common connection loop.
 * serve_server_tls_connection reads the ClientHello under a deadline and a pace, switches the
 * stream to the configuration to serve with and passes it on; serve_paused_tls_connection resumes
 * the handshake and runs serve_connection over a TlsConnectionIo, which maps the loop's calls onto
 * the stream. The slots travel along by value, so an early return gives the client's counts back.
 * The remaining functions turn a TlsSource into a configuration and ask a certificate store about
 * names.
 */
#include "qvserver/src/conn/tls_connection.hpp"

#include <array>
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
  // True only between the first handshake message and the end of the handshake; a connection that
  // has not begun one answers false.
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
  // With no pump or no stop flag nothing is relayed, and the connection goes straight to the close
  // below.
  if (context.tls_upgrade_pump && context.stop) {
    context.tls_upgrade_pump(stream_, std::move(body), std::move(leftover), *context.stop);
  }
  body.backend.close();
  tls_send_close(stream_);
}

bool HelloPace::too_slow(std::uint64_t got, Clock::time_point now) const {
  // After a wait for the thread only the clock decides: bytes received so far buy no more time.
  if (waited()) return now >= slice_end();
  return arrives_too_slowly(got, now - accepted);
}

bool read_client_hello(ServerTlsStream& stream, Clock::time_point accepted, Clock::time_point deadline,
                       const PoolPressure& pressure, const StopFlag& stop) {
  using namespace std::chrono_literals;
  const HelloPace pace{accepted, Clock::now()};
  std::uint64_t got = 0;
  std::array<char, 16384> incoming;  // room for a whole hello in one read
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline || is_stopping(stop)) return false;
    // Silent past its grace with jobs waiting: one last look at what has come.
    const bool give_up = got == 0 && now >= accepted + kNextRequestGrace && pressure.on();
    // Waits are cut to 100 ms so that the stop flag and the pressure are looked at again while the
    // client is silent. The last look lasts 1 ms; if it brings bytes, got is no longer 0 and the
    // usual judging applies.
    Clock::duration slice = give_up ? 1ms : std::min<Clock::duration>(deadline - now, 100ms);
    // One that waited for its thread is looked at again as its slice there ends.
    if (pace.waited() && now < pace.slice_end()) slice = std::min<Clock::duration>(slice, pace.slice_end() - now);
    // A hello already there (the common case: a client sends it at once) costs one read.
    auto n = stream.socket().recv_within(incoming, slice);
    // A time-out is just an empty wait, except on the last look; any other error ends the
    // connection.
    if (!n && (!platform::is_timeout(n.error()) || give_up)) return false;
    if (n) {
      // Zero bytes mean the client closed its side before the hello was whole.
      if (*n == 0) return false;
      got += *n;
      const auto step = stream.feed_client_hello(std::string_view(incoming.data(), *n));
      if (step == ServerTlsStream::HelloStep::rejected) return false;
      if (step == ServerTlsStream::HelloStep::ready) return true;
    }
    // A hello still short is judged after each read and each wait that brought nothing. One that
    // is whole goes on however long the connection waited for its thread: that wait was the
    // server's, not the client's.
    if (pressure.on() && pace.too_slow(got, Clock::now())) return false;
  }
}

void serve_server_tls_connection(platform::Socket socket, const SharedTlsConfig& hello,
                                 const SharedTlsConfig& config, const ConnectionInfo& info,
                                 const Pipeline& pipeline, const ServeContext& context,
                                 ConnectionSlots slots) {
  // Stands in for the stop flag of a context that has none; nothing here raises it.
  static const StopFlag never;
  // Runs from the moment the thread takes the connection, while the pace is measured from the
  // accept, so time spent queued does not use up the idle time-out.
  const auto deadline = Clock::now() + context.limits.request.idle_timeout;
  auto made = ServerTlsStream::make(hello, std::move(socket));
  if (!made) return;  // the socket went with the failed attempt
  ServerTlsStream stream = std::move(*made);
  if (!read_client_hello(stream, info.accepted.value_or(Clock::now()), deadline, context.pressure,
                         context.stop ? *context.stop : never))
    return;
  // Has to come after the hello is read and before the handshake resumes, which goes on under this
  // configuration.
  if (!stream.use_config(config)) return;
  serve_paused_tls_connection(std::move(stream), info, pipeline, context, {}, std::move(slots));
}

void serve_paused_tls_connection(ServerTlsStream stream, const ConnectionInfo& info, const Pipeline& pipeline,
                                 const ServeContext& context, const HostCheck& host_check,
                                 ConnectionSlots slots) {
  // Set before the handshake goes on, since its messages go out through this same stream.
  stream.write_rule.write_timeout = context.limits.write_timeout;
  if (!stream.resume_handshake()) return;
  TlsConnectionIo io(std::move(stream));
  serve_connection(io, info, pipeline, context, {}, std::nullopt, host_check, std::move(slots));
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
  // The closure shares ownership of the store, which therefore lives as long as the check; a null
  // store answers no for every name.
  return [store = std::move(store)](std::string_view name) {
    return store != nullptr && store->resolve_certificate(name);
  };
}

std::shared_ptr<DomainHttpsRedirect> domain_https_redirect(std::uint16_t https_port,
                                                           std::shared_ptr<const CertResolver> store) {
  return std::make_shared<DomainHttpsRedirect>(https_port, certificate_check(std::move(store)));
}

}  // namespace qv
