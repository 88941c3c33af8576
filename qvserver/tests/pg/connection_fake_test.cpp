// The client against the scripted server: framing, the sign-in loop, SCRAM tampering and TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/random.hpp"
#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/pg/connection.hpp"
#include "qvserver/src/pg/scram.hpp"
#include "qvserver/src/tls/pem.hpp"
#include "qvserver/src/tls/tls_config.hpp"
#include "qvserver/tests/pg/support/fake_pg_server.hpp"

namespace qv {
namespace {

using test::auth;
using test::backend;
using test::be_u32;
using test::FakePgServer;
using test::FakeStep;
using test::ready;
using testing::HasSubstr;

const std::string kSslRequest("\x00\x00\x00\x08\x04\xD2\x16\x2F", 8);
const std::string kTerminate("X\x00\x00\x00\x04", 5);
const std::string kSalt = "pepper-and-salt!";

// The start-up message the client must send for FakePgServer::config(), byte for byte.
std::string expected_startup() {
  using namespace std::string_literals;
  const std::string body = be_u32(196608) +
                           "user\0alice\0database\0shop\0application_name\0qvserver\0client_encoding\0UTF8\0"
                           "DateStyle\0ISO, YMD\0TimeZone\0UTC\0extra_float_digits\0003\0\0"s;
  return be_u32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

std::string code_and_message(const PgResult<PgConnection>& r) {
  if (r) return "ok";
  return r.error().code + ": " + r.error().message + (r.error().detail ? " / " + *r.error().detail : "");
}

std::string server_first_for(const test::FakeSession& s, std::string_view iterations = "4096",
                             std::string_view salt_b64 = {}) {
  const std::string salt = salt_b64.empty() ? base64_encode(kSalt) : std::string(salt_b64);
  return "r=" + test::client_nonce(s) + "SRV,s=" + salt + ",i=" + std::string(iterations);
}

// The signature a server that knows "secret" sends, for the exchange the session has seen:
// messages are [startup, SASLInitialResponse, SASLResponse].
std::string server_signature(const test::FakeSession& s) {
  const std::string& client_final = s.messages.at(2);
  const std::string without_proof = client_final.substr(0, client_final.find(",p="));
  const std::string auth_message =
      test::client_first_bare(s) + "," + server_first_for(s) + "," + without_proof;
  const ScramKeys keys = scram_keys(
      "secret", std::span(reinterpret_cast<const std::uint8_t*>(kSalt.data()), kSalt.size()), 4096);
  std::array<std::uint8_t, 32> sig{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), keys.server_key.data(), 32, reinterpret_cast<const unsigned char*>(auth_message.data()),
       auth_message.size(), sig.data(), &len);
  return base64_encode(std::span<const std::uint8_t>(sig));
}

std::vector<FakeStep> scram_until_final() {
  return {test::recv_startup(), test::send(auth(10, std::string("SCRAM-SHA-256\0\0", 15))),
          test::recv_message(),
          test::send_with([](const test::FakeSession& s) { return auth(11, server_first_for(s)); }),
          test::recv_message()};
}

std::vector<FakeStep> with(std::vector<FakeStep> a, const std::vector<FakeStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kAfterOk = backend('S', std::string("server_version\00015.9\0", 20)) +
                             backend('K', be_u32(42) + be_u32(7)) + backend('N', "") + ready();

TEST(PgStartup, ExactBytesOfTheStartupAndTheScramExchangeAndTheFarewell) {
  FakePgServer server(with(scram_until_final(), {test::send_with([](const test::FakeSession& s) {
                             return auth(12, "v=" + server_signature(s)) + auth(0) + kAfterOk;
                           })}));
  {
    auto c = open_connection(server.config());
    ASSERT_TRUE(c) << code_and_message(c);
    EXPECT_EQ(c->server_params.at("server_version"), "15.9");
    EXPECT_FALSE(c->broken);
  }
  const auto& s = server.finish();
  EXPECT_EQ(s.failure, "");
  ASSERT_EQ(s.messages.size(), 3u);
  ASSERT_TRUE(s.received.starts_with(expected_startup()));
  // SASLInitialResponse: the mechanism, its length-prefixed client-first message.
  const std::string nonce = test::client_nonce(s);
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_TRUE(base64_decode(nonce));
  const std::string client_first = "n,,n=,r=" + nonce;
  EXPECT_EQ(s.messages[1], std::string("SCRAM-SHA-256\0", 14) + be_u32(32) + client_first);
  EXPECT_THAT(s.messages[2], testing::StartsWith("c=biws,r=" + nonce + "SRV,p="));
  EXPECT_TRUE(s.received.ends_with(kTerminate));
}

TEST(PgStartup, TheNonceIsNewForEverySignIn) {
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    FakePgServer server({test::recv_startup(), test::send(auth(10, std::string("SCRAM-SHA-256\0\0", 15))),
                         test::recv_message(), test::hang_up()});
    (void)open_connection(server.config());
    nonces.insert(test::client_nonce(server.finish()));
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST(PgStartup, SignInRequestsAndMessages) {
  struct Case {
    const char* what;
    std::string server_sends;
    const char* result;
    bool farewell;  // the connection wasn't broken, so Terminate follows
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"trust: Ok without a request", auth(0) + kAfterOk, "ok", true},
      {"data row while signing in", backend('D', ""), "protocol: unexpected message 'D' while signing in",
       true},
      {"short R", backend('R', "\0\0"s), "protocol: message too short", true},
      {"S without NUL", backend('S', "server_version"), "protocol: unterminated string", true},
      {"S value without NUL", backend('S', "a\0b"s), "protocol: unterminated string", true},
      {"unknown request", auth(7), "auth: unsupported sign-in request (7)", true},
      {"clear text on plain TCP", auth(3),
       "auth: the server asks for the password in clear text; use TLS or SCRAM", true},
      {"MD5", auth(5, "salt"),
       "auth: the server asks for MD5 passwords; set password_encryption = scram-sha-256", true},
      {"SASLContinue before SASL", auth(11, "r=x,s=eA==,i=1"), "protocol: SASL continue without a start",
       true},
      {"SASLFinal before SASL", auth(12, "v=eA=="), "protocol: SASL final without a start", true},
      {"a sign-in error loses its detail",
       backend('E', "SFATAL\0C28P01\0Mpassword authentication failed\0Dwhy\0\0"s),
       "28P01: password authentication failed", true},
      {"other errors keep it", backend('E', "SFATAL\0C53300\0Mtoo many clients\0Dsorry\0\0"s),
       "53300: too many clients / sorry", true},
      {"length 3", "R"s + be_u32(3), "io: bad message length", false},
      {"length 2^30+1", "R"s + be_u32((1u << 30) + 1), "io: bad message length", false},
      {"the server hangs up", "", "io", false},
  };
  for (const Case& c : cases) {
    std::vector<FakeStep> script{test::recv_startup(), test::send(c.server_sends)};
    if (c.server_sends.empty()) script.push_back(test::hang_up());
    FakePgServer server(script);
    auto r = open_connection(server.config());
    const std::string got = code_and_message(r);
    if (std::string_view(c.result) == "io") {
      EXPECT_THAT(got, testing::StartsWith("io: ")) << c.what;
    } else {
      EXPECT_EQ(got, c.result) << c.what;
    }
    r = std::unexpected(pg_error("", ""));  // dropped
    const auto& s = server.finish();
    EXPECT_EQ(s.received, expected_startup() + (c.farewell ? kTerminate : "")) << c.what;
  }
}

TEST(PgStartup, ScramTampering) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::vector<FakeStep> script;
    const char* result;
  };
  auto start = [](std::string mechanisms) {
    return std::vector<FakeStep>{test::recv_startup(), test::send(auth(10, mechanisms)),
                                 test::recv_message()};
  };
  auto first = [](std::function<std::string(const test::FakeSession&)> f) {
    return test::send_with([f](const test::FakeSession& s) { return auth(11, f(s)); });
  };
  const std::string scram = "SCRAM-SHA-256\0\0"s;
  const Case cases[] = {
      {"not offered",
       {test::recv_startup(), test::send(auth(10, "SCRAM-SHA-1\0OAUTHBEARER\0\0"s))},
       "auth: no supported sign-in method among [\"SCRAM-SHA-1\", \"OAUTHBEARER\"]"},
      {"nothing offered",
       {test::recv_startup(), test::send(auth(10, "\0"s))},
       "auth: no supported sign-in method among []"},
      {"nonce not extended", with(start(scram), {first([](const auto& s) {
                                    return "r=" + test::client_nonce(s) + ",s=" + base64_encode(kSalt) +
                                           ",i=4096";
                                  })}),
       "auth: the server's SCRAM nonce doesn't extend ours"},
      {"another nonce", with(start(scram), {first([](const auto&) {
                               return "r=AAAAAAAAAAAAAAAAAAAAAAAAAAAA,s=" + base64_encode(kSalt) + ",i=4096";
                             })}),
       "auth: the server's SCRAM nonce doesn't extend ours"},
      {"0 iterations", with(start(scram), {first([](const auto& s) { return server_first_for(s, "0"); })}),
       "auth: malformed SCRAM challenge"},
      {"iterations above the cap",
       with(start(scram), {first([](const auto& s) { return server_first_for(s, "10000001"); })}),
       "auth: malformed SCRAM challenge"},
      {"iterations above 32 bits",
       with(start(scram), {first([](const auto& s) { return server_first_for(s, "4294967296"); })}),
       "auth: malformed SCRAM challenge"},
      {"salt not base64",
       with(start(scram), {first([](const auto& s) { return server_first_for(s, "4096", "c2Fsd!=="); })}),
       "auth: malformed SCRAM challenge"},
      {"no salt",
       with(start(scram), {first([](const auto& s) { return "r=" + test::client_nonce(s) + "x,i=1"; })}),
       "auth: malformed SCRAM challenge"},
      {"one bit flipped", with(scram_until_final(), {test::send_with([](const auto& s) {
                                 std::string sig = server_signature(s);
                                 auto raw = *base64_decode(sig);
                                 raw[5] ^= 0x10;
                                 return auth(12, "v=" + base64_encode(std::span<const std::uint8_t>(raw)));
                               })}),
       "auth: the server's SCRAM signature is wrong"},
      {"an error in place of the verifier",
       with(scram_until_final(), {test::send(auth(12, "e=invalid-proof"))}),
       "auth: the server's SCRAM signature is wrong"},
      {"final before continue", with(start(scram), {test::send(auth(12, "v=eA=="))}),
       "auth: the server's SCRAM signature is wrong"},
      {"Ok right after the start", with(start(scram), {test::send(auth(0) + kAfterOk)}),
       "auth: the server's SCRAM signature is wrong"},
      {"Ok after the challenge, without a final", with(scram_until_final(), {test::send(auth(0) + kAfterOk)}),
       "auth: the server's SCRAM signature is wrong"},
      {"Ok after a verified final", with(scram_until_final(), {test::send_with([](const auto& s) {
                                           return auth(12, "v=" + server_signature(s)) + auth(0) + kAfterOk;
                                         })}),
       "ok"},
  };
  for (const Case& c : cases) {
    FakePgServer server(c.script);
    auto r = open_connection(server.config());
    EXPECT_EQ(code_and_message(r), c.result) << c.what;
  }
  // No password: refused before anything is sent.
  FakePgServer server({test::recv_startup(), test::send(auth(10, scram))});
  auto config = server.config();
  config.password.reset();
  EXPECT_EQ(code_and_message(open_connection(config)), "auth: a password is required");
  EXPECT_EQ(server.finish().received, expected_startup() + kTerminate);
}

TEST(PgFraming, AHugeAnnouncedBodyCostsOnlyWhatArrives) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  using namespace std::string_literals;
  FakePgServer server({test::recv_startup(), test::send("R"s + be_u32(1u << 30) + std::string(100000, 'x')),
                       test::hang_up()});
  auto r = open_connection(server.config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";  // far below 1 GiB
  EXPECT_EQ(server.finish().received, expected_startup());            // broken: no farewell
}

TEST(PgFraming, MessagesSplitAcrossReadsAndLargerThanTheBuffer) {
  using namespace std::string_literals;
  const std::string big(100000, 'v');
  // A parameter value larger than the read buffer, and many small messages in one write.
  std::string small;
  for (int i = 0; i < 500; ++i) small += backend('N', "");
  FakePgServer server({test::recv_startup(), test::send(auth(0) + small),
                       test::send(backend('S', "big\0"s + big + "\0"s) + ready())});
  auto c = open_connection(server.config());
  ASSERT_TRUE(c) << code_and_message(c);
  EXPECT_EQ(c->server_params.at("big"), big);
}

TEST(PgFraming, AStallInsideAMessageTimesOutAndBreaksTheConnection) {
  using namespace std::string_literals;
  FakePgServer server({test::recv_startup(), test::send("R\0\0"s), test::stall()});
  auto config = server.config();
  config.io_timeout = std::chrono::seconds(1);
  auto r = open_connection(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  EXPECT_EQ(server.finish().received, expected_startup());
}

TEST(PgTls, TheAnswerToTheSslRequest) {
  using namespace std::string_literals;
  const std::pair<const char*, std::string> answers[] = {
      {"N", "N"},
      {"an error", backend('E', "SFATAL\0C08P01\0Mno\0\0"s)},
  };
  for (const auto& [what, answer] : answers) {
    FakePgServer server({test::expect(kSslRequest), test::send(answer)});
    auto config = server.config();
    config.tls.on = true;
    EXPECT_EQ(code_and_message(open_connection(config)), "config: the server doesn't accept TLS connections")
        << what;
    EXPECT_EQ(server.finish().received, kSslRequest) << what;
  }
}

struct TempDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qv-pg-tls-" + std::to_string(platform::random_u64()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return (path / name).string();
  }
};

TEST(PgTls, NamesSniAndTheCertificateCheck) {
  TempDir dir;
  auto good = self_signed_certificate({"localhost", "127.0.0.1"});
  auto wrong = self_signed_certificate({"wrong.test"});
  ASSERT_TRUE(good && wrong);
  const std::string good_ca = dir.write("good.pem", good->cert_pem);
  const std::string wrong_ca = dir.write("wrong.pem", wrong->cert_pem);
  auto localhost = platform::resolve_tcp("localhost", 0);
  ASSERT_TRUE(localhost && !localhost->empty());

  struct Case {
    const char* what;
    platform::SocketAddress listen;
    std::string host;
    SharedTlsConfig cert;
    std::string ca;
    const char* code;
    std::optional<std::string> sni;
  };
  const platform::SocketAddress loopback{platform::IpAddress::v4(127, 0, 0, 1), 0};
  const Case cases[] = {
      {"by address: no SNI", loopback, "127.0.0.1", good->config, good_ca, "ok", std::nullopt},
      {"by name: SNI", localhost->front(), "localhost", good->config, good_ca, "ok", "localhost"},
      {"the wrong name on 127.0.0.1", loopback, "127.0.0.1", wrong->config, wrong_ca, "io", std::nullopt},
      {"no CA file: an untrusted chain", loopback, "127.0.0.1", good->config, "", "io", std::nullopt},
  };
  for (const Case& c : cases) {
    FakePgServer server({test::expect(kSslRequest), test::start_tls(c.cert), test::recv_startup(),
                         test::send(auth(3)), test::recv_message(), test::send(auth(0) + kAfterOk)},
                        c.listen);
    auto config = server.config();
    config.host = c.host;
    config.tls.on = true;
    if (!c.ca.empty()) config.tls.ca_file = c.ca;
    {
      auto r = open_connection(config);
      if (std::string_view(c.code) == "ok") {
        ASSERT_TRUE(r) << c.what << ": " << code_and_message(r);
        EXPECT_TRUE(r->is_tls());
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
        EXPECT_THAT(r.error().message, HasSubstr("certificate verify failed")) << c.what;
      }
    }
    const auto& s = server.finish();
    EXPECT_EQ(s.sni, c.sni) << c.what;
    if (std::string_view(c.code) == "ok") {
      // The clear-text password went inside TLS, then the farewell.
      ASSERT_EQ(s.messages.size(), 2u) << c.what;
      EXPECT_EQ(s.messages[1], std::string("secret\0", 7));
      EXPECT_TRUE(s.received.ends_with(kTerminate)) << c.what;
    }
  }
}

TEST(PgTls, BytesAheadOfTheHandshakeNeverPassAsProtectedData) {
  // "S" and, in the same write, a plain AuthenticationOk and ReadyForQuery: they must go to
  // the TLS engine, which refuses them.
  FakePgServer server({test::expect(kSslRequest), test::send("S" + auth(0) + ready())});
  auto config = server.config();
  config.tls.on = true;
  auto r = open_connection(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
}

// What an idle session's look counts under TLS: a record that carries no message (a key update)
// is taken in and counts for nothing; the server's error before it closes counts.
TEST(PgTls, AnIdleSessionsLookCountsMessagesButNotARecordWithoutOne) {
  using namespace std::literals;
  TempDir dir;
  auto cert = self_signed_certificate({"localhost", "127.0.0.1"});
  ASSERT_TRUE(cert);
  std::promise<void> update_now, error_now;
  const test::FakeStep key_update = [go = update_now.get_future().share()](test::FakeSession& s) {
    go.wait();
    return SSL_key_update(s.tls->ssl(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(s.tls->ssl()) == 1 &&
           s.tls->write_pending().has_value();
  };
  const test::FakeStep fatal = [go = error_now.get_future().share()](test::FakeSession& s) {
    go.wait();
    return s.write(backend('E', "SFATAL\0C57P01\0Mterminating connection due to administrator command\0\0"s));
  };
  FakePgServer server({test::expect(kSslRequest), test::start_tls(cert->config), test::recv_startup(),
                       test::send(auth(0) + kAfterOk), key_update, fatal, test::hang_up()});
  auto config = server.config();
  config.host = "127.0.0.1";
  config.tls.on = true;
  config.tls.ca_file = dir.write("ca.pem", cert->cert_pem);
  auto c = open_connection(config);
  ASSERT_TRUE(c) << code_and_message(c);
  EXPECT_FALSE(c->input_waiting());
  update_now.set_value();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(c->input_waiting()) << i;
    std::this_thread::sleep_for(10ms);
  }
  error_now.set_value();
  bool came = false;
  for (int i = 0; i < 1000 && !came; ++i) {
    came = c->input_waiting();
    if (!came) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(came);
  // It reads as the server's message: the key update was applied on the way.
  auto m = c->read_message();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, 'E');
}

TEST(PgTls, CaFileProblemsAreConfigErrorsWhenConnecting) {
  TempDir dir;
  using namespace std::string_literals;
  const std::pair<const char*, std::string> files[] = {
      {"missing", (dir.path / "missing.pem").string()},
      {"bad PEM", dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n")},
  };
  for (const auto& [what, file] : files) {
    FakePgServer server({test::expect(kSslRequest), test::send("S")});
    auto config = server.config();
    config.tls.on = true;
    config.tls.ca_file = file;
    auto r = open_connection(config);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code, "config") << what;
    EXPECT_THAT(r.error().message, testing::StartsWith("TLS: ")) << what;
  }
  // An empty file and one with only a key add nothing, and refuse nothing.
  for (const std::string& text : {""s, "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n"s}) {
    EXPECT_TRUE(build_pg_tls_config(dir.write("quiet.pem", text)));
  }
}

TEST(PgConnect, ResolverAndConnectFailures) {
  ConnectConfig c;
  c.host = "no-such-host.invalid";
  c.user = "u";
  c.database = "d";
  auto r = open_connection(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  // A port nobody listens on.
  auto listener = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(listener);
  c.host = "127.0.0.1";
  c.port = listener->local_address()->port;
  listener->close();
  r = open_connection(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
}

}  // namespace
}  // namespace qv
