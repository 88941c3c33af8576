/*
 * Plays a list of steps against one client connection on a background thread. Each step factory
 * returns a closure that works on the FakeSession, and read_exact and write choose between the
 * plain socket and the TLS stream, so the same steps serve both. The first step to return false
 * ends the script, and whatever the client still sends is drained either way. The server thread
 * writes the session while it runs, so a test reads it through finish(), which joins that thread
 * first.
 */
#include "qvserver/tests/pg/support/fake_pg_server.hpp"

#include <gtest/gtest.h>

#include <array>

#include "platform/thread.hpp"
#include "qvserver/src/pg/connection.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
// Applies to each single read afresh, not to a whole step. It is longer than the 5 s io_timeout in
// config(), so a client facing a stalled server times out first.
constexpr auto kPatience = 10s;

// Needs at least four bytes in `p`. The bytes 00 00 01 02 give 258.
std::uint32_t get_u32(std::string_view p) {
  std::uint32_t v = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended where char is signed and
  // overwrite the higher bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// One read of what the client sent, within the patience: the bytes, "" at its end, none on a
// failure or time-out.
std::optional<std::string> read_some(FakeSession& s) {
  std::array<char, 16384> buf;
  if (s.tls) {
    s.tls->read_deadline = Clock::now() + kPatience;
    auto n = tls_read_with_deadline(*s.tls, buf);
    // Asked after the read, because the name is known only once the client's hello has arrived,
    // and before the result is checked, so a failed read still records it.
    if (!s.sni) s.sni = s.tls->server_name();
    if (!n) return std::nullopt;
    return std::string(buf.data(), *n);
  }
  // After hang_up there is neither a stream nor an open socket, and the final drain ends here.
  if (!s.socket.valid()) return std::nullopt;
  auto n = s.socket.recv_within(buf, kPatience);
  if (!n) return std::nullopt;
  return std::string(buf.data(), *n);
}

}  // namespace

// With `n` of 0 it returns an empty string without reading, which a message with an empty body
// needs.
std::optional<std::string> FakeSession::read_exact(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    // Read no further than asked, so bytes after this message stay for the next step.
    std::array<char, 1> one;
    std::optional<std::string> got;
    if (tls) {
      tls->read_deadline = Clock::now() + kPatience;
      auto r = tls_read_with_deadline(*tls, one);
      if (!sni) sni = tls->server_name();
      if (r) got = std::string(one.data(), *r);
    } else {
      auto r = socket.recv_within(one, kPatience);
      if (r) got = std::string(one.data(), *r);
    }
    // Bytes that came before the end stay in `received`, but the caller doesn't get the partial
    // message.
    if (!got || got->empty()) return std::nullopt;
    out += *got;
    received += *got;
  }
  return out;
}

bool FakeSession::write(std::string_view bytes) {
  if (tls) return tls->write(bytes) && tls->write_pending();
  return socket.valid() && socket.send_all(bytes).has_value();
}

FakeStep expect(std::string bytes) {
  return [bytes](FakeSession& s) {
    auto got = s.read_exact(bytes.size());
    // An empty optional compares unequal to any string, so a time-out or an early end takes the
    // failure path too.
    if (got == bytes) return true;
    s.failure = "expected other bytes";
    return false;
  };
}

FakeStep recv_startup() {
  return [](FakeSession& s) {
    auto len = s.read_exact(4);
    // The length counts its own four bytes: 8 means a body of 4. Below 4 the unsigned subtraction
    // would wrap round to a huge size.
    if (!len || get_u32(*len) < 4) return false;
    auto body = s.read_exact(get_u32(*len) - 4);
    if (!body) return false;
    s.messages.push_back(*body);
    return true;
  };
}

// The head is the type byte plus the length, and the length doesn't count the type. The type is
// not checked here; it is found only in `received`.
FakeStep recv_message() {
  return [](FakeSession& s) {
    auto head = s.read_exact(5);
    if (!head || get_u32(head->substr(1)) < 4) return false;
    auto body = s.read_exact(get_u32(head->substr(1)) - 4);
    if (!body) return false;
    s.messages.push_back(*body);
    return true;
  };
}

FakeStep send(std::string bytes) {
  return [bytes](FakeSession& s) { return s.write(bytes); };
}

// `make` runs when the step is reached, not when the script is built, so it can use what the
// client has sent by then, such as its nonce.
FakeStep send_with(std::function<std::string(const FakeSession&)> make) {
  return [make](FakeSession& s) { return s.write(make(s)); };
}

FakeStep start_tls(SharedTlsConfig config) {
  return [config](FakeSession& s) {
    // The "S" has to go out in the clear, before the socket moves into the stream; from then on
    // reads and writes go through `tls`.
    if (!s.write("S")) return false;
    auto stream = ServerTlsStream::make(config, std::move(s.socket));
    if (!stream) return false;
    s.tls = std::make_unique<ServerTlsStream>(std::move(*stream));
    return true;
  };
}

FakeStep stall() {
  return [](FakeSession& s) {
    // Each read that brings bytes starts the wait again. The step succeeds however the reading
    // ends.
    while (auto got = read_some(s)) {
      if (got->empty()) break;
      s.received += *got;
    }
    return true;
  };
}

FakeStep hang_up() {
  return [](FakeSession& s) {
    // start_tls moved the socket into the stream, so both are dropped to reach whichever holds the
    // connection.
    s.tls.reset();
    s.socket.close();
    return true;
  };
}

std::string backend(char type, std::string_view body) {
  return build_message(type, body);
}

// The inverse of get_u32: 258 becomes 00 00 01 02.
std::string be_u32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

std::string auth(std::uint32_t code, std::string_view rest) {
  return backend('R', be_u32(code).append(rest));
}

std::string ready() {
  return backend('Z', "I");
}

// Counts on the script having read the startup message and then this one. Reading another message
// first, even with recv_startup, would shift the index, while expect() adds nothing to `messages`.
// With the NUL at 13 the bare message starts at 21.
std::string client_first_bare(const FakeSession& s) {
  // "SCRAM-SHA-256" NUL, a 4-byte length, "n,," and the bare message.
  if (s.messages.size() < 2) return {};
  const std::string& body = s.messages[1];
  const auto nul = body.find('\0');
  if (nul == std::string::npos || body.size() < nul + 5 + 3) return {};
  return body.substr(nul + 5 + 3);
}

// Takes everything after the first "r=", which fits a message with an empty name and the nonce at
// its end: "n=,r=XY" gives "XY".
std::string client_nonce(const FakeSession& s) {
  const std::string bare = client_first_bare(s);
  const auto r = bare.find("r=");
  return r == std::string::npos ? std::string() : bare.substr(r + 2);
}

// Listening starts before the thread does, so the port is known and a client can connect as soon
// as the constructor returns. With port 0 the system picks a free one. If listening fails, no
// thread starts and `port_` stays 0.
FakePgServer::FakePgServer(std::vector<FakeStep> script, platform::SocketAddress address)
    : script_(std::move(script)), address_(address) {
  auto listener = platform::Socket::listen_tcp(address_);
  EXPECT_TRUE(listener) << "listening: " << listener.error().message();
  if (!listener) return;
  port_ = listener->local_address()->port;
  auto t = platform::spawn_thread(
      "fake-pg",
      [this, l = std::make_shared<platform::Socket>(std::move(*listener))] { run(std::move(*l)); });
  EXPECT_TRUE(t);
  if (t) thread_ = std::move(*t);
}

// The thread uses this object's members, and destroying a joinable std::thread would end the
// process.
FakePgServer::~FakePgServer() {
  if (thread_.joinable()) thread_.join();
}

void FakePgServer::run(platform::Socket listener) {
  // Waiting first keeps a test whose client never connects from blocking in accept for good.
  auto ready_to_accept = listener.wait_readable(kPatience);
  if (!ready_to_accept || !*ready_to_accept) {
    session_.failure = "no client came";
    return;
  }
  auto accepted = listener.accept();
  if (!accepted) {
    session_.failure = "accept failed";
    return;
  }
  session_.socket = std::move(accepted->socket);
  for (std::size_t i = 0; i < script_.size(); ++i) {
    if (!script_[i](session_)) {
      // A step's own message is kept; otherwise its index, counted from 0, tells which one failed.
      if (session_.failure.empty()) session_.failure = "step " + std::to_string(i) + " failed";
      break;
    }
  }
  // What the client still writes, up to its end.
  stall()(session_);
}

ConnectConfig FakePgServer::config() const {
  ConnectConfig c;
  c.host = address_.ip.to_string();
  c.port = port_;
  c.user = "alice";
  c.database = "shop";
  c.password = "secret";
  c.io_timeout = std::chrono::seconds(5);
  return c;
}

// Call it once the client is done, or the join waits out the drain. Later calls return at once.
const FakeSession& FakePgServer::finish() {
  if (thread_.joinable()) thread_.join();
  return session_;
}

}  // namespace qv::test
