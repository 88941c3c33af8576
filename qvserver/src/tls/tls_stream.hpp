// The TLS connection of an accepted socket. OpenSSL works on two memory buffers; every byte
// that reaches or leaves the socket goes through our own reads and writes here, so the read
// deadline, the pending records and the bounded close drain are under our control.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"
#include "platform/socket.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/http/request_reader.hpp"
#include "qvserver/src/http/response_writer.hpp"
#include "qvserver/src/tls/openssl_util.hpp"
#include "qvserver/src/tls/tls_config.hpp"

namespace qv {

enum class TlsErrc {
  read_deadline_passed = 1,  // "read deadline passed"
  invalid_data,              // the peer's records could not be processed (a TLS error)
  plaintext_buffer_full,     // "received plaintext buffer full"
  not_ready,                 // writing before the handshake has finished
};
const std::error_category& tls_category();
inline std::error_code make_error_code(TlsErrc e) { return {static_cast<int>(e), tls_category()}; }

class ServerTlsStream {
 public:
  // A server connection made from the shared configuration over an accepted socket.
  static Result<ServerTlsStream> make(SharedTlsConfig config, platform::Socket socket);

  ServerTlsStream(ServerTlsStream&&) noexcept = default;
  ServerTlsStream& operator=(ServerTlsStream&&) noexcept = default;

  // Set by the request reader before each read, and by `tls_close` for its drain.
  std::optional<Clock::time_point> read_deadline;
  // What the writes outside an answer heed (the handshake, alerts, the close): by default 15 s
  // without progress and no pressure.
  WriteRule write_rule;
  // While an answer is written: the sends of that answer, which judge its reader's pace.
  AnswerSender* answer = nullptr;
  // What the connection's client was given and took, over all its writes.
  SentTally sent;

  const platform::Socket& socket() const { return socket_; }
  SSL* ssl() const { return ssl_.get(); }
  // The name the client sent in its hello, when it sent one.
  std::optional<std::string> server_name() const;
  std::string version_text() const { return tls_version_text(ssl_.get()); }
  // The negotiated application protocol ("" for none).
  std::string alpn() const;
  // OpenSSL's text for the last invalid-data error.
  const std::string& last_tls_error() const { return last_tls_error_; }

  // Takes decrypted bytes into the connection's outgoing records (nothing is sent yet).
  platform::IoResult<void> write(std::string_view data);
  // Writes every pending outgoing record to the socket; what a failed send left unwritten goes
  // first the next time.
  platform::IoResult<void> write_pending();
  // Processes records already received without reading the socket: true when decrypted bytes,
  // an end or an error are ready to be reported by the next read.
  bool has_ready_input();

  // For a stream made from `client_hello_front_config`: hands bytes the socket gave to the
  // connection and tries the handshake up to the end of the ClientHello. `rejected`: the
  // library refused what it read; its alert has been sent.
  enum class HelloStep { more, ready, rejected };
  HelloStep feed_client_hello(std::string_view bytes);
  // What the client-hello callback saw.
  const ClientHelloSeen& client_hello() const { return *hello_; }
  // Switches a paused connection to another configuration (a host's certificate and settings).
  Result<void> use_config(SharedTlsConfig config);
  // Continues a paused handshake and sends what it produced; false when the library refused
  // (its alert has been sent).
  bool resume_handshake();

 private:
  friend platform::IoResult<std::size_t> tls_read_with_deadline(ServerTlsStream&, std::span<char>);
  ServerTlsStream() = default;
  void note_tls_error();
  void queue_plain_alert();

  SharedTlsConfig config_;
  std::unique_ptr<ClientHelloSeen> hello_;  // the connection's app data; stays put when moved
  SslPtr ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  std::string unsent_;   // records taken from wbio_ that the socket hasn't taken yet
  platform::Socket socket_;
  bool peer_ended_ = false;  // the socket reached its end
  bool failed_ = false;      // a TLS error was reported
  std::string last_tls_error_;
};

// Decrypted bytes into `buf` (0: the peer ended the stream), driving the handshake and
// honouring `read_deadline`.
platform::IoResult<std::size_t> tls_read_with_deadline(ServerTlsStream& stream, std::span<char> buf);

// True when a read will not block, false when nothing arrived within `timeout`.
platform::IoResult<bool> tls_wait_readable(ServerTlsStream& stream, std::chrono::nanoseconds timeout);

// Sends what is pending and the close notification, and shuts down the sending side.
void tls_send_close(ServerTlsStream& stream);

// Sends what is pending and the close notification, shuts down the sending side, and drains
// what the peer still sends for at most 2 s and 256 KiB. Never fails. The socket is closed
// when the stream is released.
void tls_close(ServerTlsStream& stream);

// Appends at most 4,096 decrypted bytes before `deadline`: the count (0 at the end), TimedOut
// or Io.
ReadResult<std::size_t> read_more_tls(ServerTlsStream& stream, std::string& buffer, Clock::time_point deadline);
ReadResult<Request> read_request_tls(ServerTlsStream& stream, std::string& buffer,
                                     const RequestLimits& limits, const PoolPressure& pressure = {},
                                     std::optional<Clock::time_point> began = {});

// Answer bytes through the TLS stream, every pending record pushed to the socket after each
// write.
class TlsSink final : public ByteSink {
 public:
  explicit TlsSink(ServerTlsStream& stream) : stream_(stream) {}
  platform::IoResult<void> write_all(std::string_view data) override;

 private:
  ServerTlsStream& stream_;
};

// The answer's sends follow `rule` (see `AnswerSender`).
platform::IoResult<std::uint64_t> write_response_tls(ServerTlsStream& stream, Response response, bool is_head,
                                                     bool keep_alive, const WriteRule& rule = {});

// Copies `count` bytes of the file to the TLS client; a file that ends before `count` bytes is
// an unexpected-end error, so that the caller closes the connection.
platform::IoResult<std::uint64_t> copy_to_tls_client(int file, std::uint64_t count, ServerTlsStream& stream);

}  // namespace qv

template <>
struct std::is_error_code_enum<qv::TlsErrc> : std::true_type {};
