/*
 * Opens a PostgreSQL session and carries its messages in both directions. A socket goes from the
 * connect through the optional TLS switch into a stream, the stream into a connection, and the
 * sign-in then runs over that connection's ordinary framed sends and buffered reads. Reads share
 * one buffer that may already hold the start of later messages, so nothing else may read the
 * stream behind its back. A failed send or message read sets `broken`, after which neither touches
 * the stream again. An abort works from another thread, through its own copy of the socket's
 * descriptor.
 */
#include "qvserver/src/pg/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/pg/scram.hpp"

namespace qv {
namespace {

// The size is passed because the text begins with NUL bytes: measured as a C string it would be
// empty. The first four bytes are the length, 8, which counts itself; there is no type byte.
constexpr std::string_view kSslRequest("\x00\x00\x00\x08\x04\xD2\x16\x2F", 8);
constexpr std::string_view kTerminate("X\x00\x00\x00\x04", 5);
// The major version in the upper 16 bits and the minor in the lower: 3 * 65536 + 0.
constexpr std::uint32_t kProtocol30 = 196608;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Each byte goes through unsigned char because plain char may be signed: a byte of 0x80 or more
// would be sign-extended and overwrite the higher bytes. 00 00 01 2C gives 300.
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

PgError system_failure(std::error_code ec) {
  return io_error(ec.message());
}

}  // namespace

// The length counts itself but not the type byte: type 'p' with a body of 4 bytes carries the
// length 8 and takes 9 bytes in all.
std::string build_message(std::optional<char> type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 5);
  if (type) out += *type;
  put_u32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.append(body);
  return out;
}

// The text is a copy, so it may outlive the message body. When no NUL is found the cursor stays
// where it was.
PgResult<std::string> read_cstring(BodyCursor& cursor) {
  const auto nul = cursor.rest.find('\0');
  if (nul == std::string_view::npos) return std::unexpected(pg_error("protocol", "unterminated string"));
  std::string text = utf8_replacing(cursor.rest.substr(0, nul));
  cursor.rest.remove_prefix(nul + 1);
  return text;
}

// --- the stream ---

PgError PgStream::failure(std::error_code ec) const {
  return io_error(tls_ ? tls_->error_text(ec) : ec.message());
}

PgResult<void> PgStream::write_all(std::string_view data) {
  if (tls_) {
    if (auto w = tls_->write(data); !w) return std::unexpected(failure(w.error()));
    if (auto f = flush_tls_stream(*tls_); !f) return std::unexpected(failure(f.error()));
    return {};
  }
  if (auto w = socket_.send_all(data); !w) return std::unexpected(failure(w.error()));
  return {};
}

PgResult<std::size_t> PgStream::read_some(std::span<char> buf) {
  auto n = tls_ ? tls_->read(buf) : socket_.recv(buf);
  if (!n) return std::unexpected(failure(n.error()));
  return *n;
}

// On a plain socket a timeout is the one result that means nothing has come; a byte, the end of
// the stream and any other error all give true.
bool PgStream::input_waiting() {
  if (tls_) return tls_->input_waiting();
  char byte = 0;
  auto n = socket_.recv_now(std::span(&byte, 1));
  return n || !platform::is_timeout(n.error());
}

void PgStream::end_tls() {
  if (tls_) tls_->send_close_notify();
}

// --- the connection ---

PgConnection::PgConnection(PgConnection&& o) noexcept
    : server_params(std::move(o.server_params)),
      broken(o.broken),
      in_transaction(o.in_transaction),
      stream_(std::exchange(o.stream_, PgStream())),
      buffer_(std::move(o.buffer_)),
      start_(std::exchange(o.start_, 0)),
      end_(std::exchange(o.end_, 0)) {}

PgConnection& PgConnection::operator=(PgConnection&& o) noexcept {
  if (this != &o) {
    // This object's own session must end before its stream is overwritten, or the server would get
    // no Terminate. The source is left with a closed stream, so its destructor sends nothing, and
    // without a buffer, so it can't be read from again.
    close();
    server_params = std::move(o.server_params);
    broken = o.broken;
    in_transaction = o.in_transaction;
    stream_ = std::exchange(o.stream_, PgStream());
    buffer_ = std::move(o.buffer_);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
  }
  return *this;
}

PgConnection::~PgConnection() {
  close();
}

void PgConnection::close() {
  if (!stream_.is_open()) return;
  // Terminate goes out before the TLS close notification because it has to travel inside the TLS
  // session. A broken stream may have stopped in the middle of a message, so nothing more is
  // written to it.
  if (!broken) {
    (void)stream_.write_all(kTerminate);
    stream_.end_tls();
  }
  // Dropping the old stream closes the socket, and the empty one makes a second call return at
  // once.
  stream_ = PgStream();
}

PgResult<void> PgConnection::send(std::string_view framed) {
  if (broken) return std::unexpected(io_error("the connection is broken"));
  auto w = stream_.write_all(framed);
  // Part of the message may have gone out, and the server would take the next one for its
  // remainder.
  if (!w) broken = true;
  return w;
}

// Unread bytes are first moved to the front so that `n` bytes fit: with start_ 65530, end_ 65536
// and n 20, six bytes move and at least 14 more are read. As n is at most the buffer's size, each
// read has room; a read into no space could return 0 and pass for the end. A read takes whatever
// fits, so later messages may come along. Marking the connection broken is left to the caller.
PgResult<void> PgConnection::fill(std::size_t n) {
  if (end_ - start_ >= n) return {};
  if (start_ > 0) {
    std::memmove(buffer_->data(), buffer_->data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < n) {
    auto got = stream_.read_some(std::span(buffer_->data() + end_, buffer_->size() - end_));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(system_failure(platform::IoErrc::unexpected_end));
    end_ += *got;
  }
  return {};
}

PgResult<BackendMessage> PgConnection::read_message() {
  BackendMessage m;
  if (auto read = read_message_into(m); !read) return std::unexpected(std::move(read.error()));
  return m;
}

PgResult<void> PgConnection::read_message_into(BackendMessage& m) {
  if (broken) return std::unexpected(io_error("the connection is broken"));
  auto fail_broken = [this](PgError e) {
    broken = true;
    return std::unexpected(std::move(e));
  };
  // The type byte and the four bytes of length, which every backend message starts with.
  if (auto f = fill(5); !f) return fail_broken(f.error());
  m.type = (*buffer_)[start_];
  const std::uint32_t length = get_u32(buffer_->data() + start_ + 1);
  start_ += 5;
  // Checked before the subtraction below, where a length under 4 would wrap to a huge size.
  // Exactly 4 is a message with an empty body.
  if (length < kMinBackendLength || length > kMaxBackendLength)
    return fail_broken(io_error("bad message length"));
  std::size_t remaining = length - 4;
  // What the buffer already holds, then either refills of the buffer (small bodies) or reads
  // straight into the body, which grows only with the bytes that arrive.
  const std::size_t buffered = std::min(remaining, end_ - start_);
  m.body.assign(buffer_->data() + start_, buffered);
  start_ += buffered;
  remaining -= buffered;
  // Bytes still missing here mean the buffer has been emptied, so reading straight from the stream
  // can't skip or reorder anything.
  while (remaining > 0) {
    // A remainder smaller than the buffer goes through it, which meets the limit of `fill` and
    // lets one read also bring the messages that follow.
    if (remaining < buffer_->size()) {
      if (auto f = fill(remaining); !f) return fail_broken(f.error());
      m.body.append(buffer_->data() + start_, remaining);
      start_ += remaining;
      break;
    }
    // A step is at most the buffer's size or the bytes received so far, whichever is larger. A
    // header that announces 1 GiB therefore makes the body grow by 64 KiB at first, and at most
    // double after that.
    const std::size_t step = std::min(remaining, std::max(buffer_->size(), m.body.size()));
    const std::size_t old = m.body.size();
    m.body.resize(old + step);
    auto got = stream_.read_some(std::span(m.body.data() + old, step));
    if (!got) return fail_broken(got.error());
    if (*got == 0) return fail_broken(system_failure(platform::IoErrc::unexpected_end));
    // Cuts the body back to what arrived, since a read may return less than was asked for and the
    // next one must continue right behind it.
    m.body.resize(old + *got);
    remaining -= *got;
  }
  return {};
}

bool PgConnection::input_waiting() {
  // The buffer is asked before the stream because an earlier read may have fetched bytes that the
  // socket no longer shows.
  return broken || end_ > start_ || stream_.input_waiting();
}

PgResult<BackendMessage> read_message(PgConnection& connection) {
  return connection.read_message();
}

// --- opening and signing in ---

PgResult<SharedClientTlsConfig> build_pg_tls_config(const std::optional<std::string>& ca_file) {
  std::vector<std::string> extra;
  if (ca_file) {
    auto certs = read_ca_file(*ca_file);
    if (!certs) return std::unexpected(pg_error("config", "TLS: " + certs.error().one_line()));
    extra = std::move(*certs);
  }
  auto config = build_client_tls_config(extra);
  if (!config) return std::unexpected(pg_error("config", "TLS: " + config.error().one_line()));
  return std::move(*config);
}

// Names and values alternate, each ended by a NUL, and one more NUL closes the list. Date style,
// time zone, encoding and float digits are fixed here so that values arrive in the same text form
// whatever the server's defaults are.
std::string startup_message(const ConnectConfig& config) {
  std::string body;
  put_u32(body, kProtocol30);
  const std::pair<std::string_view, std::string_view> params[] = {
      {"user", config.user},
      {"database", config.database},
      {"application_name", config.application_name},
      {"client_encoding", "UTF8"},
      {"DateStyle", "ISO, YMD"},
      {"TimeZone", "UTC"},
      {"extra_float_digits", "3"},
  };
  for (const auto& [name, value] : params) {
    body.append(name);
    body += '\0';
    body.append(value);
    body += '\0';
  }
  body += '\0';
  return build_message(std::nullopt, body);
}

// The server leads: each message decides the next step, and only ReadyForQuery ends the loop with
// success. Code 0 merely accepts the sign-in; parameter values and other messages still follow it.
PgResult<void> startup_and_sign_in(PgConnection& c, const ConnectConfig& config) {
  if (auto sent = c.send(startup_message(config)); !sent) return sent;
  std::optional<ScramState> scram;
  bool scram_verified = false;
  for (;;) {
    auto m = c.read_message();
    if (!m) return std::unexpected(m.error());
    switch (m->type) {
      case 'R': {
        if (m->body.size() < 4) return std::unexpected(pg_error("protocol", "message too short"));
        const std::uint32_t code = get_u32(m->body.data());
        const std::string_view rest = std::string_view(m->body).substr(4);
        switch (code) {
          case 0:
            // Once SCRAM has begun, only a server that proved its signature may end it.
            if (scram && !scram_verified) {
              return std::unexpected(pg_error("auth", "the server's SCRAM signature is wrong"));
            }
            break;
          case 3:
            if (!c.is_tls()) {
              return std::unexpected(
                  pg_error("auth", "the server asks for the password in clear text; use TLS or SCRAM"));
            }
            // Reached only under TLS, so the clear-text password never crosses an open socket. The
            // NUL added below belongs to the message body.
            if (!config.password) return std::unexpected(pg_error("auth", "a password is required"));
            if (auto sent = c.send(build_message('p', *config.password + '\0')); !sent) return sent;
            break;
          case 5:
            return std::unexpected(pg_error(
                "auth", "the server asks for MD5 passwords; set password_encryption = scram-sha-256"));
          case 10: {
            auto state = sasl_start(rest, c, config.password);
            if (!state) return std::unexpected(state.error());
            scram = std::move(*state);
            // A new exchange has to prove itself again; a signature checked in an earlier one
            // doesn't count for it.
            scram_verified = false;
            break;
          }
          case 11:
            if (auto r = sasl_continue(scram ? &*scram : nullptr, rest, c); !r) return r;
            break;
          case 12:
            if (auto r = sasl_final(scram ? &*scram : nullptr, rest); !r) return r;
            scram_verified = true;
            break;
          default:
            return std::unexpected(
                pg_error("auth", "unsupported sign-in request (" + std::to_string(code) + ")"));
        }
        break;
      }
      case 'S': {
        BodyCursor cursor{m->body};
        auto name = read_cstring(cursor);
        if (!name) return std::unexpected(name.error());
        auto value = read_cstring(cursor);
        if (!value) return std::unexpected(value.error());
        c.server_params[std::move(*name)] = std::move(*value);
        break;
      }
      case 'K':
      case 'N':
        break;
      case 'E': {
        PgError e = parse_error_response(m->body);
        // Codes starting with "28" are the SQLSTATE class for refused authorization; their detail
        // is dropped before the error travels on.
        if (e.code.starts_with("28")) e.detail.reset();
        return std::unexpected(std::move(e));
      }
      case 'Z':
        return {};
      default:
        return std::unexpected(
            pg_error("protocol", std::string("unexpected message '") + m->type + "' while signing in"));
    }
  }
}

void PgAbort::abort() {
  stopped_.set();  // before the lock: a watch from here on is refused
  std::lock_guard lock(mu_);
  // Shutting down acts on the connection itself, so it also ends what the owner is waiting for on
  // its own descriptor; closing the copy would not.
  if (watched_) (void)::shutdown(watched_.get(), SHUT_RDWR);
}

bool PgAbort::watch(int fd) {
  std::lock_guard lock(mu_);
  // Tested under the lock: either the flag is seen here, or the copy is stored before `abort` gets
  // the lock and shuts it down. No socket slips between the two.
  if (stopped_.is_set()) return false;
  watched_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return true;
}

// Closes the copy. While it is held, the owner's close alone doesn't end the TCP connection,
// because a descriptor still refers to it.
void PgAbort::unwatch() {
  std::lock_guard lock(mu_);
  watched_.reset();
}

PgResult<PgConnection> open_connection(const ConnectConfig& config, PgAbort* abort) {
  auto addresses = platform::resolve_tcp(config.host, config.port);
  if (!addresses) return std::unexpected(system_failure(addresses.error()));
  if (addresses->empty()) return std::unexpected(pg_error("config", config.host + " doesn't resolve"));
  // Only the first address; no other is tried.
  std::function<bool(int)> watch;
  // Without an abort the function stays empty. With one, only the pointer is captured, so the
  // object must outlive this call.
  if (abort != nullptr) watch = [abort](int fd) { return abort->watch(fd); };
  auto socket = platform::Socket::connect_tcp(addresses->front(), config.connect_timeout, watch);
  if (!socket) return std::unexpected(system_failure(socket.error()));
  if (auto r = socket->set_nodelay(true); !r) return std::unexpected(system_failure(r.error()));
  // Both time limits are set before the first exchange, so a server that goes silent during TLS or
  // sign-in ends in an error.
  if (auto r = socket->set_read_timeout(config.io_timeout); !r)
    return std::unexpected(system_failure(r.error()));
  if (auto r = socket->set_write_timeout(config.io_timeout); !r)
    return std::unexpected(system_failure(r.error()));

  PgStream stream;
  if (config.tls.on) {
    if (auto w = socket->send_all(kSslRequest); !w) return std::unexpected(system_failure(w.error()));
    // Exactly one byte, straight from the socket: whatever follows the "S" belongs to the TLS
    // session, so nothing sent ahead of the handshake can pass as protected data.
    char answer = 0;
    auto n = socket->recv(std::span(&answer, 1));
    if (!n) return std::unexpected(system_failure(n.error()));
    if (*n == 0) return std::unexpected(system_failure(platform::IoErrc::unexpected_end));
    if (answer != 'S')
      return std::unexpected(pg_error("config", "the server doesn't accept TLS connections"));
    auto tls_config = build_pg_tls_config(config.tls.ca_file);
    if (!tls_config) return std::unexpected(tls_config.error());
    auto name = tls_server_name(config.host);
    if (!name) return std::unexpected(name.error());
    // The socket moves into the TLS stream, and from here on every byte goes through it. The name
    // was checked first, so an unusable one is refused before the handshake.
    auto tls = ClientTlsStream::make(std::move(*tls_config), std::move(*socket), name->name);
    if (!tls) return std::unexpected(io_error(tls.error().one_line()));
    stream = PgStream(std::make_unique<ClientTlsStream>(std::move(*tls)));
  } else {
    stream = PgStream(std::move(*socket));
  }

  // Built before signing in so that its destructor closes the stream when the sign-in fails.
  PgConnection connection(std::move(stream));
  if (auto r = startup_and_sign_in(connection, config); !r) return std::unexpected(r.error());
  return connection;
}

}  // namespace qv
