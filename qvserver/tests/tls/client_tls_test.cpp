#include "qvserver/src/tls/client_tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/random.hpp"
#include "platform/thread.hpp"
#include "qvserver/src/tls/pem.hpp"
#include "qvserver/tests/tls/support/tls_test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct SelfSignedServer {
  SharedTlsConfig config;
  std::string der;  // the certificate, for the client's trust store
};

const SelfSignedServer& server_cert() {
  static const SelfSignedServer s = [] {
    auto ss = self_signed_certificate({"localhost", "127.0.0.1"});
    EXPECT_TRUE(ss) << ss.error().one_line();
    auto der = read_first_pem_certificate(ss->cert_pem);
    EXPECT_TRUE(der && *der);
    return SelfSignedServer{ss->config, **der};
  }();
  return s;
}

// A TLS server on its own thread that echoes one message back in upper case and records the
// name the client sent.
struct EchoServer {
  std::future<void> done;
  std::optional<std::string> sni;
  std::string received;
  std::string failure;
};

std::unique_ptr<EchoServer> echo(platform::Socket socket) {
  auto out = std::make_unique<EchoServer>();
  auto stream = ServerTlsStream::make(server_cert().config, std::move(socket));
  EXPECT_TRUE(stream);
  auto s = std::make_shared<ServerTlsStream>(std::move(*stream));
  EchoServer* e = out.get();
  out->done = std::async(std::launch::async, [s, e] {
    platform::set_current_thread_name("tls-echo");
    s->read_deadline = Clock::now() + 5s;
    std::array<char, 256> buf;
    auto n = tls_read_with_deadline(*s, buf);
    if (!n) {
      e->failure = n.error().message() + " " + s->last_tls_error();
      return;
    }
    e->sni = s->server_name();
    e->received.assign(buf.data(), *n);
    std::string reply = e->received;
    for (char& c : reply) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    (void)s->write(reply);
    (void)s->write_pending();
    tls_close(*s);
  });
  return out;
}

ClientTlsStream client_for(platform::Socket socket, std::string_view name, bool trust_server = true) {
  std::vector<std::string> extra;
  if (trust_server) extra.push_back(server_cert().der);
  auto config = build_client_tls_config(extra);
  EXPECT_TRUE(config) << config.error().one_line();
  auto stream = ClientTlsStream::make(*config, std::move(socket), name);
  EXPECT_TRUE(stream) << stream.error().one_line();
  return std::move(*stream);
}

TEST(ClientTlsStream, TalksToTheServerByNameWithSniAndByAddressWithout) {
  struct Case {
    const char* name;
    std::optional<std::string> sni;
  };
  for (const Case& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", std::nullopt}}) {
    auto [server, client] = test::loopback_pair();
    ASSERT_TRUE(client.set_read_timeout(5s));
    auto e = echo(std::move(server));
    auto s = std::make_unique<ClientTlsStream>(client_for(std::move(client), c.name));
    ASSERT_TRUE(s->write("hello")) << c.name;
    ASSERT_TRUE(flush_tls_stream(*s));
    std::string got;
    std::array<char, 64> buf;
    for (;;) {
      auto n = s->read(buf);
      ASSERT_TRUE(n) << s->error_text(n.error());
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    const std::string version = s->version_text();
    s->send_close_notify();
    s.reset();  // the server's close drain ends with the socket
    e->done.get();
    EXPECT_EQ(e->failure, "");
    EXPECT_EQ(e->received, "hello");
    EXPECT_EQ(got, "HELLO");
    EXPECT_EQ(e->sni, c.sni) << c.name;
    EXPECT_EQ(version, "TLSv1.3");
  }
}

TEST(ClientTlsStream, HandshakeFailuresComeBackFromTheWriteOrReadThatDroveThem) {
  struct Case {
    const char* what;
    const char* name;
    bool trust;
    bool by_read;
    const char* reason;
  };
  const Case cases[] = {
      {"another name", "other.test", true, false, "hostname mismatch"},
      {"another address", "127.0.0.2", true, true, "IP address mismatch"},
      {"an untrusted chain", "localhost", false, false, "self-signed certificate"},
  };
  for (const Case& c : cases) {
    auto [server, client] = test::loopback_pair();
    ASSERT_TRUE(client.set_read_timeout(5s));
    auto e = echo(std::move(server));
    ClientTlsStream s = client_for(std::move(client), c.name, c.trust);
    std::error_code ec;
    if (c.by_read) {
      std::array<char, 16> buf;
      auto n = s.read(buf);
      ASSERT_FALSE(n) << c.what;
      ec = n.error();
    } else {
      auto w = s.write("hello");
      ASSERT_FALSE(w) << c.what;
      ec = w.error();
    }
    EXPECT_EQ(ec, TlsErrc::invalid_data) << c.what;
    EXPECT_THAT(s.error_text(ec), testing::HasSubstr("certificate verify failed")) << c.what;
    EXPECT_THAT(s.error_text(ec), testing::HasSubstr(c.reason)) << c.what;
    // Later calls keep failing; the server got the client's alert, not data.
    EXPECT_FALSE(flush_tls_stream(s));
    e->done.get();
    EXPECT_NE(e->failure, "") << c.what;
  }
}

TEST(ClientTlsStream, PeerThatClosesOrStalls) {
  {
    auto [server, client] = test::loopback_pair();
    ASSERT_TRUE(client.set_read_timeout(5s));
    server.close();
    ClientTlsStream s = client_for(std::move(client), "localhost");
    auto w = s.write("x");
    ASSERT_FALSE(w);
    std::array<char, 16> buf;
    auto n = s.read(buf);
    ASSERT_TRUE(n) << s.error_text(n.error());
    EXPECT_EQ(*n, 0u);
  }
  {
    // A server that never answers the hello: the socket's time-out ends the handshake.
    auto [server, client] = test::loopback_pair();
    ASSERT_TRUE(client.set_read_timeout(100ms));
    ClientTlsStream s = client_for(std::move(client), "localhost");
    auto w = s.write("x");
    ASSERT_FALSE(w);
    EXPECT_TRUE(platform::is_timeout(w.error())) << w.error().message();
  }
}

TEST(ClientTlsConfig, CaFilesAndExtraRoots) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv-client-tls-" + std::to_string(platform::random_u64()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  const std::string cert_pem = der_certificate_to_pem(server_cert().der);
  // Key sections are skipped; certificates are kept in order.
  auto mixed = read_ca_file(write(
      "mixed.pem", "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n" + cert_pem + cert_pem));
  ASSERT_TRUE(mixed) << mixed.error().one_line();
  EXPECT_EQ(mixed->size(), 2u);
  auto empty = read_ca_file(write("empty.pem", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = read_ca_file(dir / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().one_line(), testing::StartsWith("cannot open "));
  auto bad = read_ca_file(write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(bad);
  // A certificate that isn't DER is refused by the store.
  EXPECT_FALSE(build_client_tls_config(std::vector<std::string>{"not a certificate"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
