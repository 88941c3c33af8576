// One PostgreSQL session over TCP, optionally inside TLS, speaking protocol 3.0: the message
// framing every part of the client uses, opening and signing in, and the farewell on drop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/pg/connect_config.hpp"
#include "qvserver/src/pg/pg_error.hpp"
#include "qvserver/src/tls/client_tls.hpp"

namespace qv {

template <class T>
using PgResult = std::expected<T, PgError>;

// Backend lengths count themselves (4 bytes) and the body; anything outside is refused.
inline constexpr std::uint32_t kMinBackendLength = 4;
inline constexpr std::uint32_t kMaxBackendLength = 1u << 30;

// A frontend message: the type byte when there is one, the big-endian length (body + 4), the body.
std::string build_message(std::optional<char> type, std::string_view body);

struct BackendMessage {
  char type = 0;
  std::string body;
};

// A read position inside a message body.
struct BodyCursor {
  std::string_view rest;
};

// The text up to the next NUL (invalid UTF-8 replaced), the cursor moved past the NUL;
// "protocol" "unterminated string" when no NUL follows.
PgResult<std::string> read_cstring(BodyCursor& cursor);

// The plain socket or the TLS client stream (kept on the heap) a connection talks over.
class PgStream {
 public:
  PgStream() = default;
  explicit PgStream(platform::Socket socket) : socket_(std::move(socket)) {}
  explicit PgStream(std::unique_ptr<ClientTlsStream> tls) : tls_(std::move(tls)) {}

  bool is_tls() const { return tls_ != nullptr; }
  bool is_open() const { return tls_ != nullptr || socket_.valid(); }
  // Writes every byte; under TLS the records are flushed at once.
  PgResult<void> write_all(std::string_view data);
  // One read of at most `buf.size()` bytes; 0 at the end of the stream.
  PgResult<std::size_t> read_some(std::span<char> buf);
  // Without waiting: whether anything has come or the stream has ended (an error counts);
  // under TLS as ClientTlsStream::input_waiting judges it. A byte that came on a plain socket
  // is taken: the caller gives the stream up.
  bool input_waiting();
  // The TLS close notification (nothing on a plain socket); errors are ignored.
  void end_tls();

 private:
  PgError failure(std::error_code ec) const;

  platform::Socket socket_;
  std::unique_ptr<ClientTlsStream> tls_;
};

// One signed-in session, owned by one holder at a time and used by one thread at a time.
class PgConnection {
 public:
  explicit PgConnection(PgStream stream) : stream_(std::move(stream)) {}
  PgConnection(PgConnection&& other) noexcept;
  PgConnection& operator=(PgConnection&& other) noexcept;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  // Unless broken, sends Terminate (failures ignored); then closes the stream.
  ~PgConnection();

  // ParameterStatus values received during start-up.
  std::map<std::string, std::string> server_params;
  // Final once set: the connection runs nothing more and is closed without a farewell.
  bool broken = false;
  // Set and cleared by the statement runner.
  bool in_transaction = false;

  bool is_tls() const { return stream_.is_tls(); }

  // Sends one whole framed message; a failure marks the connection broken.
  PgResult<void> send(std::string_view framed);
  // The next backend message; any failure marks the connection broken.
  PgResult<BackendMessage> read_message();
  // The same into `into`, whose body keeps its capacity from one message to the next.
  PgResult<void> read_message_into(BackendMessage& into);
  // Without waiting: whether anything has come from the server since the last message taken,
  // or the stream has ended. Between statements nothing should: what comes to an idle session
  // in this server's use is its server ending it.
  bool input_waiting();

 private:
  void close();
  // Makes at least `n` bytes (n <= the buffer's size) readable in the buffer.
  PgResult<void> fill(std::size_t n);

  PgStream stream_;
  std::unique_ptr<std::array<char, 65536>> buffer_ = std::make_unique<std::array<char, 65536>>();
  std::size_t start_ = 0;  // the unread bytes are buffer_[start_, end_)
  std::size_t end_ = 0;
};

PgResult<BackendMessage> read_message(PgConnection& connection);

// Ends, from another thread, the opening and the reads of the connection it watches: its socket
// is shut down, which ends a connect or a read that waits on a server that never answers. Once
// aborted it stays so, and every later watch is refused.
class PgAbort {
 public:
  PgAbort() = default;
  PgAbort(const PgAbort&) = delete;
  PgAbort& operator=(const PgAbort&) = delete;

  void abort();
  [[nodiscard]] bool aborted() const { return stopped_.is_set(); }
  // Waits at most `timeout`; true when aborted.
  bool wait_aborted(std::chrono::nanoseconds timeout) const { return stopped_.wait(timeout); }
  // Watches the socket `fd` (a copy of the descriptor is kept, so that the owner may close its
  // own at any time); false when aborted already.
  bool watch(int fd);
  // Lets the watched socket go; an abort no longer reaches it.
  void unwatch();

 private:
  StopFlag stopped_;
  std::mutex mu_;
  platform::UniqueFd watched_;  // a copy of the watched socket's descriptor
};

// Resolves, connects, negotiates TLS when asked, and signs in. On failure nothing stays open.
// With `abort`, the socket is watched from before the connect on; the caller lets it go with
// `unwatch` when it no longer needs the abort.
PgResult<PgConnection> open_connection(const ConnectConfig& config, PgAbort* abort = nullptr);

// The StartupMessage and the sign-in loop up to ReadyForQuery. Called by open_connection.
PgResult<void> startup_and_sign_in(PgConnection& connection, const ConnectConfig& config);

// The StartupMessage for `config`, framed.
std::string startup_message(const ConnectConfig& config);

// The TLS client configuration of one connection: the built-in roots and every certificate of
// the CA file. Built anew for every connection, so a changed file counts from the next one.
PgResult<SharedClientTlsConfig> build_pg_tls_config(const std::optional<std::string>& ca_file);

}  // namespace qv
