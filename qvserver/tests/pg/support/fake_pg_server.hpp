// A scripted PostgreSQL server for the client's tests: a loopback listener on a thread of its
// own that takes one connection and plays a script of steps (expect bytes, read a message,
// send bytes, switch to TLS through the server TLS stream, stall, close). It records every
// byte the client wrote and the name the client sent in its TLS hello.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.hpp"
#include "qvserver/src/pg/connect_config.hpp"
#include "qvserver/src/tls/tls_stream.hpp"

namespace qv::test {

struct FakeSession {
  platform::Socket socket;
  std::unique_ptr<ServerTlsStream> tls;
  std::string received;               // every byte the client wrote, decrypted under TLS
  std::vector<std::string> messages;  // the bodies read by recv_message/recv_startup, in order
  std::optional<std::string> sni;
  std::string failure;  // the first step that went wrong, empty when none did

  // Exactly `n` bytes from the client (recorded), or none at its end or after 10 s.
  std::optional<std::string> read_exact(std::size_t n);
  bool write(std::string_view bytes);
};

using FakeStep = std::function<bool(FakeSession&)>;

FakeStep expect(std::string bytes);
FakeStep recv_startup();  // one message without a type byte
FakeStep recv_message();  // one message with a type byte
FakeStep send(std::string bytes);
FakeStep send_with(std::function<std::string(const FakeSession&)> make);
FakeStep start_tls(SharedTlsConfig config);  // answers "S", then speaks TLS
FakeStep stall();                            // waits for the client to go (at most 10 s)
FakeStep hang_up();                          // closes the connection

// Server messages.
std::string be_u32(std::uint32_t v);  // four bytes, most significant first
std::string backend(char type, std::string_view body);
std::string auth(std::uint32_t code, std::string_view rest = {});
std::string ready();  // 'Z' idle
// The nonce of the SASLInitialResponse, the second message the session read.
std::string client_nonce(const FakeSession& s);
// The bare client-first message of that SASLInitialResponse.
std::string client_first_bare(const FakeSession& s);

class FakePgServer {
 public:
  explicit FakePgServer(std::vector<FakeStep> script,
                        platform::SocketAddress address = {platform::IpAddress::v4(127, 0, 0, 1), 0});
  ~FakePgServer();
  FakePgServer(const FakePgServer&) = delete;
  FakePgServer& operator=(const FakePgServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Settings pointing at the server: user "alice", database "shop", password "secret", and a
  // short time-out for every read and write.
  ConnectConfig config() const;
  // Waits for the script and the drain after it to end (the client's end, or 10 s).
  const FakeSession& finish();

 private:
  void run(platform::Socket listener);

  std::vector<FakeStep> script_;
  std::uint16_t port_ = 0;
  platform::SocketAddress address_;
  FakeSession session_;
  std::thread thread_;
};

}  // namespace qv::test
