/*
 * Runs the client side of TLS over a connected socket by way of two memory BIOs, so OpenSSL itself
 * never touches the socket. Handshake, write and read all try an OpenSSL call and, when it wants
 * more input, let exchange() send the pending records and feed in one socket read before trying
 * again. Any other OpenSSL error goes to tls_failure(), which marks the stream as failed, and
 * handshake() then refuses further use. Since write, read and flush begin with handshake(),
 * callers need not run it themselves.
 */
#include "qvserver/src/tls/client_tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/trust_roots.hpp"
#include "qvserver/src/tls/pem.hpp"
#include "qvserver/src/tls/tls_bios.hpp"

namespace qv {
namespace {

// Bounds one socket read and one SSL_write_ex call. It is the most plaintext a TLS record may
// carry; an encrypted record can be a little larger and then takes more than one read.
constexpr std::size_t record_chunk = 16384;

}  // namespace

Result<SharedClientTlsConfig> build_client_tls_config(std::span<const std::string> extra_roots) {
  auto made = tls12_13_context(TLS_client_method());
  if (!made) return std::unexpected(made.error());
  SslCtxPtr ctx = std::move(*made);
  // Without this a client session would finish its handshake even when the server's chain doesn't
  // verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  platform::X509StorePtr store = platform::new_builtin_trust_store();
  if (!store) return fail(openssl_error("making the trust store"));
  for (const std::string& der : extra_roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return fail(openssl_error("reading a CA certificate"));
    // The store takes its own reference, so x can release its one at the end of each round.
    if (X509_STORE_add_cert(store.get(), x.get()) != 1) return fail(openssl_error("adding a CA certificate"));
  }
  // The context takes over the store and frees it later, hence release() and not get().
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  auto cfg = std::make_shared<ClientTlsConfig>();
  cfg->ctx_ = std::move(ctx);
  return SharedClientTlsConfig(std::move(cfg));
}

Result<std::vector<std::string>> read_ca_file(const std::filesystem::path& path) {
  auto text = read_pem_file(path);
  if (!text) return std::unexpected(text.error());
  auto certs = read_pem_certificates(*text);
  if (!certs) return fail(certs.error().wrap("reading " + path.string()));
  return certs;
}

Result<ClientTlsStream> ClientTlsStream::make(SharedClientTlsConfig config, platform::Socket socket,
                                              std::string_view server_name) {
  if (!config) return fail("no TLS client configuration");
  ClientTlsStream s;
  ERR_clear_error();
  s.ssl_.reset(SSL_new(config->ctx()));
  if (!s.ssl_) return fail(openssl_error("making a TLS client session"));
  const std::string name(server_name);
  // The calls below take C strings, which end at the first NUL: "a.example\0.b" would be checked
  // as "a.example", so such a name is refused.
  if (name.empty() || name.find('\0') != std::string::npos) return fail("no usable TLS server name");
  if (platform::parse_ip_address(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl_.get()), name.c_str()) != 1) {
      return fail(openssl_error("setting the server's address"));
    }
  } else if (SSL_set_tlsext_host_name(s.ssl_.get(), name.c_str()) != 1 ||
             SSL_set1_host(s.ssl_.get(), name.c_str()) != 1) {
    return fail(openssl_error("setting the server name"));
  }
  if (!attach_memory_bios(s.ssl_.get(), s.rbio_, s.wbio_)) return fail("out of memory");
  // Chooses the client role, which SSL_do_handshake needs to have been set; no bytes are produced
  // yet.
  SSL_set_connect_state(s.ssl_.get());
  s.config_ = std::move(config);
  s.socket_ = std::move(socket);
  return s;
}

std::unexpected<std::error_code> ClientTlsStream::tls_failure() {
  // Only the first failure records its text and sends the alert; later ones return the same code
  // and keep the first reason.
  if (!failed_) {
    failed_ = true;
    last_tls_error_ = openssl_error_text("TLS error");
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      last_tls_error_ += " (";
      last_tls_error_ += X509_verify_cert_error_string(verify);
      last_tls_error_ += ")";
    }
    // The alert that tells the server why.
    (void)send_pending_records(wbio_, socket_, unsent_);
  }
  // The text has been saved by now, so the queue can be emptied for the next OpenSSL user on this
  // thread.
  ERR_clear_error();
  return std::unexpected(make_error_code(TlsErrc::invalid_data));
}

platform::IoResult<bool> ClientTlsStream::exchange() {
  // Sending comes before receiving because the server may be waiting for these very records;
  // reading first could leave both sides waiting until the socket times out.
  if (auto w = send_pending_records(wbio_, socket_, unsent_); !w) return std::unexpected(w.error());
  if (peer_ended_) return false;
  std::array<char, record_chunk> incoming;
  auto n = socket_.recv(incoming);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    peer_ended_ = true;
    return false;
  }
  if (BIO_write(rbio_, incoming.data(), static_cast<int>(*n)) != static_cast<int>(*n)) {
    return std::unexpected(make_error_code(TlsErrc::plaintext_buffer_full));
  }
  return true;
}

platform::IoResult<void> ClientTlsStream::handshake() {
  if (failed_) return std::unexpected(make_error_code(TlsErrc::invalid_data));
  while (SSL_is_init_finished(ssl_.get()) == 0) {
    // SSL_get_error looks at the thread's error queue as well as the session, so a leftover entry
    // would make a plain want-read look like a failure.
    ERR_clear_error();
    if (SSL_do_handshake(ssl_.get()) == 1) break;
    if (SSL_get_error(ssl_.get(), 0) != SSL_ERROR_WANT_READ) return tls_failure();
    auto more = exchange();
    if (!more) return std::unexpected(more.error());
    // The socket ended in the middle of the handshake. write() passes this error on, while read()
    // turns it into an end of stream.
    if (!*more) return std::unexpected(make_error_code(platform::IoErrc::unexpected_end));
  }
  // The client's last handshake flight.
  return send_pending_records(wbio_, socket_, unsent_);
}

platform::IoResult<void> ClientTlsStream::write(std::string_view data) {
  if (auto h = handshake(); !h) return h;
  while (!data.empty()) {
    // 40000 bytes go out as 16384, 16384 and 7232. Sending after each piece keeps the outgoing BIO
    // from collecting the whole of a large write.
    const std::size_t n = std::min(data.size(), record_chunk);
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), data.data(), n, &written) != 1) {
      if (SSL_get_error(ssl_.get(), 0) != SSL_ERROR_WANT_READ) return tls_failure();
      auto more = exchange();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(make_error_code(platform::IoErrc::unexpected_end));
      // Nothing was taken, so data is unchanged and the next round repeats the call with the same
      // pointer and length, as OpenSSL requires of a retried write.
      continue;
    }
    data.remove_prefix(written);
    if (auto w = send_pending_records(wbio_, socket_, unsent_); !w) return w;
  }
  return {};
}

platform::IoResult<std::size_t> ClientTlsStream::read(std::span<char> buf) {
  if (auto h = handshake(); !h) {
    if (h.error() == platform::IoErrc::unexpected_end) return 0;
    return std::unexpected(h.error());
  }
  if (buf.empty()) return 0;
  for (;;) {
    std::size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got) == 1) return got;
    const int e = SSL_get_error(ssl_.get(), 0);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e != SSL_ERROR_WANT_READ) return tls_failure();
    auto more = exchange();
    if (!more) return std::unexpected(more.error());
    if (!*more) return 0;
  }
}

bool ClientTlsStream::input_waiting() {
  // A failed or ended stream counts as waiting so that the caller goes on to read and learns of it
  // there.
  if (failed_ || peer_ended_ || SSL_pending(ssl_.get()) > 0) return true;
  std::array<char, record_chunk> incoming;
  for (;;) {
    if (BIO_ctrl_pending(rbio_) > 0) {
      char byte = 0;
      std::size_t got = 0;
      ERR_clear_error();
      // Peeking makes the session process the records that have come but leaves the data byte for
      // the next read. Records without data are used up and end in want-read.
      if (SSL_peek_ex(ssl_.get(), &byte, 1, &got) == 1) return true;
      const int e = SSL_get_error(ssl_.get(), 0);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ) return true;  // its close notification, or an error
    }
    auto n = socket_.recv_now(incoming);
    // A time-out here means that nothing more has come for now; what is left to ask is whether the
    // session holds part of a record. Any other socket error counts as input.
    if (!n) return !platform::is_timeout(n.error()) || SSL_has_pending(ssl_.get()) == 1;
    if (*n == 0) {
      peer_ended_ = true;
      return true;
    }
    if (BIO_write(rbio_, incoming.data(), static_cast<int>(*n)) != static_cast<int>(*n)) return true;
  }
}

void ClientTlsStream::send_close_notify() {
  if (failed_ || !ssl_) return;
  ERR_clear_error();
  // A single call only queues this side's notification; it doesn't wait for the server's.
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
  (void)send_pending_records(wbio_, socket_, unsent_);
}

std::string ClientTlsStream::error_text(std::error_code ec) const {
  // The saved text is used because tls_failure() has already emptied OpenSSL's queue.
  if (ec == TlsErrc::invalid_data && !last_tls_error_.empty()) return last_tls_error_;
  return ec.message();
}

platform::IoResult<void> flush_tls_stream(ClientTlsStream& stream) {
  if (auto h = stream.handshake(); !h) return h;
  return send_pending_records(stream.wbio_, stream.socket_, stream.unsent_);
}

}  // namespace qv
