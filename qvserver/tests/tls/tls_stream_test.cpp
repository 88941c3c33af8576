/*
 * Exercises the server side of the TLS stream against a real OpenSSL client over loopback sockets.
 * In the usual test, serve() runs the server's part on its own thread, the test plays the client,
 * and done.get() waits for the server before the results it wrote into captured locals are
 * checked. The session test drives the ClientHello by hand instead, to change configuration in
 * mid-handshake. The last tests go beneath that: file copies into a stream, loading certificate
 * files, and sending pending records over a plain socket pair.
 */
#include "qvserver/src/tls/tls_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/tls/pem.hpp"
#include "qvserver/src/tls/tls_bios.hpp"
#include "qvserver/tests/tls/support/tls_test_support.hpp"

namespace qv {
namespace {

using std::chrono::milliseconds;
using test::ClientOptions;
using test::TlsClient;

// `pem` receives the certificate itself, so that a client can trust exactly this one. Separate
// calls make separate certificates.
SharedTlsConfig self_signed_config(std::string* pem = nullptr) {
  auto ss = self_signed_certificate({"localhost", "127.0.0.1"});
  EXPECT_TRUE(ss.has_value()) << (ss ? "" : ss.error().one_line());
  if (pem) *pem = ss->cert_pem;
  return ss->config;
}

// Runs `body` with a server stream on its own thread; the client side stays with the test.
template <class F>
std::future<void> serve(SharedTlsConfig config, platform::Socket socket, F body) {
  auto stream = ServerTlsStream::make(std::move(config), std::move(socket));
  EXPECT_TRUE(stream.has_value());
  auto s = std::make_shared<ServerTlsStream>(std::move(*stream));
  // A future from std::async waits for its thread when destroyed. If an ASSERT leaves the test
  // early, locals declared before the future therefore outlive the body that refers to them.
  return std::async(std::launch::async, [s, body]() mutable {
    platform::set_current_thread_name("tls-test-server");
    body(*s);
  });
}

// Short enough for the silent-client test, which has to wait the idle time out in full.
RequestLimits short_limits() {
  RequestLimits l;
  l.idle_timeout = milliseconds(1500);
  l.request_timeout = milliseconds(1500);
  return l;
}

// What the server's read of the first request gave, as text.
std::string describe(const ReadResult<Request>& r) {
  // A good read gives "request GET /x"; a failed one gives the error's description, with the
  // system's message in parentheses if there is one.
  if (r) return "request " + r->method + " " + r->path;
  return r.error().describe() + (r.error().io ? " (" + r.error().io.message() + ")" : "");
}

// The certificate is its own trust anchor here: the client trusts the PEM the server made, and
// checks it first for the address and then for the name.
TEST(SelfSignedCertificate, VerifiesForItsNamesWithTls13AndAlpn) {
  std::string pem;
  auto config = self_signed_config(&pem);
  // The certificate names both: "localhost" as a DNS entry, 127.0.0.1 as an IP entry.
  auto der = read_first_pem_certificate(pem);
  ASSERT_TRUE(der && *der);
  // d2i_X509() moves this pointer past what it read, so it has to be a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>((*der)->data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>((*der)->size()));
  ASSERT_NE(x, nullptr);
  // These checks return 1 for a match, 0 for none and a negative number for an error, so a test
  // for non-zero would let errors through.
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  X509_free(x);

  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto [server, client] = test::loopback_pair();
    std::string got;
    auto done = serve(config, std::move(server), [&](ServerTlsStream& s) {
      std::string buf;
      auto req = read_request_tls(s, buf, short_limits());
      got = describe(req);
      Response r;
      r.status = 200;
      r.body = BytesBody{"hello over tls"};
      auto w = write_response_tls(s, std::move(r), false, false);
      EXPECT_TRUE(w.has_value());
      // Ends the stream that the client's read_all() is waiting on.
      tls_close(s);
    });
    ClientOptions o;
    o.alpn = {"http/1.1"};
    o.trust_pem = pem;
    o.verify_host = host;
    o.min_version = TLS1_3_VERSION;
    // Server names in TLS are host names, not addresses, so the first round sends none and must
    // still get the certificate.
    if (std::string(host) == "localhost") o.sni = "localhost";
    TlsClient c(std::move(client), o);
    ASSERT_TRUE(c.handshake()) << c.error();
    EXPECT_EQ(SSL_get_verify_result(c.ssl()), X509_V_OK);
    EXPECT_EQ(c.alpn(), "http/1.1");
    EXPECT_EQ(c.version(), TLS1_3_VERSION);
    ASSERT_TRUE(c.write("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string answer = c.read_all();
    // `got` is written by the server thread, so it may be read after this wait but not before.
    done.get();
    EXPECT_EQ(got, "request GET /x");
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, testing::EndsWith("\r\n\r\nhello over tls"));
  }
}

TEST(ServerTlsStream, VersionsAndAlpnChoices) {
  auto config = self_signed_config();
  struct Case {
    const char* what;
    ClientOptions options;
    bool ok;
    const char* alpn;
    int version;
  };
  ClientOptions tls12;
  tls12.max_version = TLS1_2_VERSION;
  // h2 is offered first, yet http/1.1 must be chosen: the client's order doesn't decide.
  tls12.alpn = {"h2", "http/1.1"};
  ClientOptions tls11;
  tls11.min_version = TLS1_VERSION;
  tls11.max_version = TLS1_1_VERSION;
  // At its default security level OpenSSL 3 won't speak TLS 1.1 at all. Level 0 lets the client
  // really offer it, so that the refusal is the server's.
  tls11.ciphers = "DEFAULT:@SECLEVEL=0";
  ClientOptions h2_only;
  // Offering protocols without a common one is refused, while `no_alpn`, which offers nothing, is
  // served.
  h2_only.alpn = {"h2"};
  ClientOptions no_alpn;
  ClientOptions tls12_chacha;
  tls12_chacha.max_version = TLS1_2_VERSION;
  // An ECDSA suite needs a certificate with an EC key, so this row passes just because the
  // self-signed one has such a key.
  tls12_chacha.ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305";
  ClientOptions tls12_cbc = tls12_chacha;
  tls12_cbc.ciphers = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA";
  // In the refused rows the protocol and version are fillers; they are compared after a successful
  // handshake alone.
  const Case cases[] = {
      {"TLS 1.2", tls12, true, "http/1.1", TLS1_2_VERSION},
      {"TLS 1.2 with ChaCha20-Poly1305", tls12_chacha, true, "", TLS1_2_VERSION},
      {"TLS 1.2 with only CBC suites: refused", tls12_cbc, false, "", 0},
      {"TLS 1.1 refused", tls11, false, "", 0},
      {"only h2 offered: refused", h2_only, false, "", 0},
      {"no ALPN: served without", no_alpn, true, "", TLS1_3_VERSION},
  };
  for (const auto& c : cases) {
    auto [server, client] = test::loopback_pair();
    std::string got;
    std::string version;
    auto done = serve(config, std::move(server), [&](ServerTlsStream& s) {
      std::string buf;
      got = describe(read_request_tls(s, buf, short_limits()));
      version = s.version_text();
      tls_close(s);
    });
    TlsClient tc(std::move(client), c.options);
    const bool ok = tc.handshake();
    EXPECT_EQ(ok, c.ok) << c.what << ": " << tc.error();
    if (ok) {
      EXPECT_EQ(tc.alpn(), c.alpn) << c.what;
      EXPECT_EQ(tc.version(), c.version) << c.what;
      tc.write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    // Lets a server still reading or closing see the end of the connection instead of waiting for
    // more. Unlike the other test, no answer is read here.
    tc.socket().close();
    done.get();
    if (ok) {
      EXPECT_EQ(got, "request GET /") << c.what;
      EXPECT_EQ(version, c.version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
    } else {
      EXPECT_THAT(got, testing::HasSubstr("invalid TLS data")) << c.what;
    }
  }
}

TEST(ServerTlsStream, ServerNamePicksTheCertificate) {
  auto shop = certified_key_from_pem(test::cert_text("shop-cert.pem"), test::cert_text("shop-key.pem"));
  auto other = certified_key_from_pem(test::cert_text("other-cert.pem"), test::cert_text("other-key.pem"));
  ASSERT_TRUE(shop && other);
  // No fallback: a client with an unknown name or none must fail the handshake.
  auto store = new_cert_resolver();
  store->insert_certificate({"shop.test"}, shop->key);
  auto named_only = server_tls_config(store);
  ASSERT_TRUE(named_only.has_value());
  // Same named certificate, but with `other` for clients that match nothing.
  auto store2 = new_cert_resolver(other->key);
  store2->insert_certificate({"shop.test"}, shop->key);
  auto with_fallback = server_tls_config(store2);
  ASSERT_TRUE(with_fallback.has_value());

  struct Case {
    SharedTlsConfig config;
    std::optional<std::string> sni;
    const char* cn;  // "" for a failed handshake
  };
  // Names match without regard to case, and trailing dots are dropped: "SHOP.TEST.." finds
  // shop.test. The nope.test and nameless rows show the fallback's effect: a failure without it,
  // other.test with it.
  const Case cases[] = {
      {*named_only, "SHOP.TEST..", "shop.test"}, {*named_only, "shop.test", "shop.test"},
      {*named_only, "nope.test", ""},            {*named_only, std::nullopt, ""},
      {*with_fallback, std::nullopt, "other.test"}, {*with_fallback, "nope.test", "other.test"},
      {*with_fallback, "Shop.Test", "shop.test"},
  };
  for (const auto& c : cases) {
    auto [server, client] = test::loopback_pair();
    std::optional<std::string> seen;
    auto done = serve(c.config, std::move(server), [&](ServerTlsStream& s) {
      std::string buf;
      (void)read_request_tls(s, buf, short_limits());
      seen = s.server_name();
      tls_close(s);
    });
    ClientOptions o;
    o.sni = c.sni;
    TlsClient tc(std::move(client), o);
    const bool ok = tc.handshake();
    EXPECT_EQ(ok, std::string(c.cn) != "") << c.sni.value_or("(none)") << tc.error();
    if (ok) {
      // The common name tells which of the two certificates was served.
      EXPECT_EQ(tc.peer_common_name(), c.cn);
    }
    tc.socket().close();
    done.get();
  }
}

// The shared listener's way: the ClientHello read with the front's configuration, then the
// connection switched to the configuration of the host its server name picks. A session or ticket
// resumes only under the host that made it.
TEST(ServerTlsStream, SessionsResumeOnlyForTheHostThatMadeThem) {
  auto front = client_hello_front_config();
  auto shop = self_signed_certificate({"shop.test"});
  auto other = self_signed_certificate({"other.test"});
  ASSERT_TRUE(front && shop && other);
  // One connection: the request's answer is the name of the host that served it.
  // Without tickets a session comes back by its ID from the server's cache.
  const auto connect = [&](const ClientOptions& options, bool tickets, SSL_SESSION* session, bool* reused) {
    auto [server, client] = test::loopback_pair();
    auto made = ServerTlsStream::make(*front, std::move(server));
    EXPECT_TRUE(made.has_value());
    auto s = std::make_shared<ServerTlsStream>(std::move(*made));
    auto done = std::async(std::launch::async, [s, &shop, &other] {
      platform::set_current_thread_name("tls-test-front");
      std::array<char, 4096> incoming;
      auto step = ServerTlsStream::HelloStep::more;
      (void)s->socket().set_read_timeout(std::chrono::seconds(60));
      // A ClientHello may arrive in several pieces, so bytes are fed until the stream has the
      // whole message or refuses it.
      while (step == ServerTlsStream::HelloStep::more) {
        auto n = s->socket().recv(incoming);
        if (!n || *n == 0) return;
        step = s->feed_client_hello(std::string_view(incoming.data(), *n));
      }
      if (step != ServerTlsStream::HelloStep::ready) return;
      const bool is_shop = s->client_hello().server_name == "shop.test";
      // The configuration has to change between these two steps: the name is known once the hello
      // is read, and the server's answer, with its certificate, is made when the handshake
      // resumes.
      if (!s->use_config(is_shop ? shop->config : other->config) || !s->resume_handshake()) return;
      std::string buf;
      if (read_request_tls(*s, buf, short_limits())) {
        (void)s->write(is_shop ? "shop" : "other");
      }
      tls_close(*s);
    });
    TlsClient tc(std::move(client), options);
    // A TLS 1.2 client that offers no ticket support gets a session ID instead.
    if (!tickets) SSL_set_options(tc.ssl(), SSL_OP_NO_TICKET);
    // This is an offer: a server that declines the session carries on with a full handshake, so
    // handshake() succeeds either way.
    if (session != nullptr) SSL_set_session(tc.ssl(), session);
    EXPECT_TRUE(tc.handshake()) << tc.error();
    tc.write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // Must come before the session is taken: TLS 1.3 sends its tickets after the handshake, and
    // the client stores them while reading.
    auto answer = tc.read_all();
    *reused = SSL_session_reused(tc.ssl()) == 1;
    // get1 adds a reference, so the session outlives the client that made it.
    SSL_SESSION* kept = SSL_get1_session(tc.ssl());
    SSL_shutdown(tc.ssl());  // a connection freed without its close notification spoils its session
    tc.socket().close();
    done.get();
    return std::pair{answer, kept};
  };
  ClientOptions tls13;
  tls13.min_version = TLS1_3_VERSION;
  ClientOptions tls12_ticket;
  tls12_ticket.max_version = TLS1_2_VERSION;
  const struct {
    const char* what;
    ClientOptions options;
    bool tickets;
  } cases[] = {{"TLS 1.3", tls13, true},
               {"TLS 1.2 ticket", tls12_ticket, true},
               {"TLS 1.2 session ID", tls12_ticket, false}};
  // Copied, because the server name is changed within the round.
  for (auto c : cases) {
    c.options.sni = "shop.test";
    // Starts as the opposite of what is expected, so the check below can't pass on an untouched
    // value.
    bool reused = true;
    auto [first, session] = connect(c.options, c.tickets, nullptr, &reused);
    EXPECT_EQ(first, "shop") << c.what;
    EXPECT_FALSE(reused) << c.what;
    ASSERT_NE(session, nullptr) << c.what;
    auto again = connect(c.options, c.tickets, session, &reused);
    EXPECT_EQ(again.first, "shop") << c.what;
    EXPECT_TRUE(reused) << c.what << ": the same host resumes";
    SSL_SESSION_free(again.second);
    c.options.sni = "other.test";
    // Offers the shop's session under the other host's name. The connection must work and be
    // answered by that host, but after a full handshake.
    auto elsewhere = connect(c.options, c.tickets, session, &reused);
    EXPECT_EQ(elsewhere.first, "other") << c.what;
    EXPECT_FALSE(reused) << c.what << ": another host makes a new session";
    SSL_SESSION_free(elsewhere.second);
    SSL_SESSION_free(session);
  }
}

TEST(ServerTlsStream, PlainHttpGetsAnAlertAndAnInvalidDataError) {
  auto [server, client] = test::loopback_pair();
  std::string got;
  auto done = serve(self_signed_config(), std::move(server), [&](ServerTlsStream& s) {
    std::string buf;
    got = describe(read_request_tls(s, buf, short_limits()));
  });
  // Sent on the bare socket: the "G" arrives where a TLS record's type byte belongs.
  ASSERT_TRUE(client.send_all("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  (void)client.set_read_timeout(std::chrono::seconds(5));
  char buf[64];
  auto n = client.recv(buf);
  done.get();
  EXPECT_THAT(got, testing::HasSubstr("invalid TLS data"));
  ASSERT_TRUE(n.has_value());
  ASSERT_GE(*n, 1u);
  EXPECT_EQ(buf[0], '\x15');  // a TLS alert record
}

TEST(ServerTlsStream, SilentClientTimesOutWithoutAnAnswer) {
  // The first round never starts the handshake; the second completes it and then sends no request.
  // Both must end the same way.
  for (bool after_handshake : {false, true}) {
    auto [server, client] = test::loopback_pair();
    std::optional<ReadError::Kind> kind;
    std::chrono::steady_clock::duration waited{};
    auto done = serve(self_signed_config(), std::move(server), [&](ServerTlsStream& s) {
      std::string buf;
      const auto start = std::chrono::steady_clock::now();
      auto r = read_request_tls(s, buf, short_limits());
      waited = std::chrono::steady_clock::now() - start;
      if (!r) kind = r.error().kind;
    });
    // Declared outside the branch so that the connection stays open until the server is done. In
    // either round the server meets silence, not a closed peer.
    std::unique_ptr<TlsClient> tc;
    if (after_handshake) {
      tc = std::make_unique<TlsClient>(std::move(client), ClientOptions{});
      ASSERT_TRUE(tc->handshake()) << tc->error();
    }
    done.get();
    // Silence before a request began ends the connection quietly, once the idle time passed.
    EXPECT_EQ(kind, ReadError::Kind::Closed) << after_handshake;
    // A little under the 1500 ms idle limit, to leave room for timer rounding.
    EXPECT_GE(waited, milliseconds(1400)) << after_handshake;
  }
}

TEST(ServerTlsStream, WaitReadableSeesBufferedRequests) {
  auto [server, client] = test::loopback_pair();
  std::vector<bool> ready;
  auto done = serve(self_signed_config(), std::move(server), [&](ServerTlsStream& s) {
    auto first = tls_wait_readable(s, milliseconds(3000));  // the handshake's first bytes
    ready.push_back(first && *first);
    std::string buf;
    auto req = read_request_tls(s, buf, short_limits());
    ready.push_back(req.has_value());
    // The second request's record was read from the socket with the first: it is buffered.
    auto second = tls_wait_readable(s, milliseconds(1));
    ready.push_back(second && *second);
    // Served from what is already buffered, as the client sends nothing after its second request.
    auto req2 = read_request_tls(s, buf, short_limits());
    ready.push_back(req2.has_value());
    // With both requests consumed there is nothing buffered, so this wait runs its 100 ms and
    // reports false.
    auto idle = tls_wait_readable(s, milliseconds(100));
    ready.push_back(idle && *idle);
  });
  TlsClient tc(std::move(client), ClientOptions{});
  ASSERT_TRUE(tc.handshake()) << tc.error();
  // Two records in one TCP segment: the server's one socket read takes both.
  int on = 1;
  // While corked, the kernel holds back segments that aren't full, so the two small writes wait
  // and leave together.
  ASSERT_EQ(::setsockopt(tc.socket().fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  ASSERT_TRUE(tc.write("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(tc.write("GET /2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Taking the cork out sends what was held.
  on = 0;
  ASSERT_EQ(::setsockopt(tc.socket().fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  // The client is still open at this point, so the server's last wait sees a quiet connection and
  // not its end.
  done.get();
  EXPECT_THAT(ready, testing::ElementsAre(true, true, true, true, false));
}

TEST(ServerTlsStream, CloseDrainIsBoundedByBytes) {
  auto [server, client] = test::loopback_pair();
  // Atomic because the client's loop polls it while the server thread sets it.
  std::atomic<bool> closed{false};
  auto done = serve(self_signed_config(), std::move(server), [&](ServerTlsStream& s) {
    std::string buf;
    (void)read_request_tls(s, buf, short_limits());
    tls_close(s);
    closed = true;
  });
  TlsClient tc(std::move(client), ClientOptions{});
  ASSERT_TRUE(tc.handshake());
  ASSERT_TRUE(tc.write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Keep sending: the server stops reading after 256 KiB, well before its 2 s.
  const std::string chunk(16384, 'x');
  // Counts whole chunks that were accepted; a failed write ends the loop and adds nothing.
  std::size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  (void)tc.socket().set_write_timeout(milliseconds(200));
  // The limits of 64 MiB and 20 s keep the test from hanging should the server go on reading.
  while (!closed && sent < (64u << 20) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (!tc.write(chunk)) break;
    sent += chunk.size();
  }
  done.get();
  EXPECT_TRUE(closed);
  // 262144 is 256 KiB, or 16 chunks of 16384. A server that dropped the connection at once would
  // make the writes fail sooner.
  EXPECT_GE(sent, 262144u);
}

TEST(ServerTlsStream, CloseDrainIsBoundedByTime) {
  auto [server, client] = test::loopback_pair();
  std::atomic<bool> closed{false};
  auto done = serve(self_signed_config(), std::move(server), [&](ServerTlsStream& s) {
    std::string buf;
    (void)read_request_tls(s, buf, short_limits());
    tls_close(s);
    closed = true;
  });
  TlsClient tc(std::move(client), ClientOptions{});
  ASSERT_TRUE(tc.handshake());
  ASSERT_TRUE(tc.write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  int writes = 0;
  // One byte every 50 ms is some 40 bytes in 2 s, far from the 256 KiB limit, so the time limit
  // has to end the drain.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (!tc.write("y")) break;
    ++writes;
    std::this_thread::sleep_for(milliseconds(50));
  }
  done.get();
  EXPECT_TRUE(closed);
  // Well above the drain's 2 s, for slow machines, but far below the loop's own 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Six writes with a 50 ms pause after each show that the server kept draining for a while and
  // didn't close at once.
  EXPECT_GT(writes, 5);
}

TEST(CopyToTlsClient, ShortFileIsAnUnexpectedEnd) {
  auto [server, client] = test::loopback_pair();
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("0123456789", f);
  // The copies go through the descriptor, which doesn't see bytes still in the FILE buffer.
  std::fflush(f);
  std::vector<std::string> results;
  auto done = serve(self_signed_config(), std::move(server), [&](ServerTlsStream& s) {
    std::string buf;
    (void)read_request_tls(s, buf, short_limits());
    ::lseek(::fileno(f), 0, SEEK_SET);
    // Copying starts at the descriptor's current offset, which is why the file is rewound before
    // each copy.
    auto whole = copy_to_tls_client(::fileno(f), 10, s);
    results.push_back(whole ? std::to_string(*whole) : whole.error().message());
    ::lseek(::fileno(f), 0, SEEK_SET);
    auto part = copy_to_tls_client(::fileno(f), 4, s);
    results.push_back(part ? std::to_string(*part) : part.error().message());
    ::lseek(::fileno(f), 0, SEEK_SET);
    // Asks for 11 bytes of a 10-byte file. The shortfall must be an error, since a caller that had
    // promised 11 bytes would otherwise take the answer for complete.
    auto too_long = copy_to_tls_client(::fileno(f), 11, s);
    results.push_back(too_long ? std::to_string(*too_long) : (too_long.error() == platform::IoErrc::unexpected_end ? "unexpected end" : "other"));
    tls_close(s);
  });
  TlsClient tc(std::move(client), ClientOptions{});
  ASSERT_TRUE(tc.handshake());
  ASSERT_TRUE(tc.write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string got = tc.read_all();
  done.get();
  // After the wait, because the server thread reads through this file's descriptor.
  std::fclose(f);
  EXPECT_THAT(results, testing::ElementsAre("10", "4", "unexpected end"));
  // The over-long copy sent the whole file before it found the end.
  EXPECT_EQ(got, "0123456789" "0123" "0123456789");
}

TEST(LoadCertificateFiles, Errors) {
  const auto dir = test::cert_dir();
  EXPECT_TRUE(load_certificate_files(dir / "shop-cert.pem", dir / "shop-key.pem").has_value());
  EXPECT_TRUE(load_certificate_files(dir / "rsa.pem", dir / "rsa.key").has_value());
  auto missing = load_certificate_files(dir / "nope.pem", dir / "shop-key.pem");
  ASSERT_FALSE(missing);
  // The message has to name the path that couldn't be read.
  EXPECT_THAT(missing.error().one_line(), testing::HasSubstr("nope.pem"));
  // The key path holds valid PEM, but with a certificate in it and no key.
  auto nokey = load_certificate_files(dir / "shop-cert.pem", dir / "shop-cert.pem");
  ASSERT_FALSE(nokey);
  EXPECT_THAT(nokey.error().one_line(), testing::HasSubstr("no private key"));
  // Both files are readable on their own; the pair is refused at loading because the key belongs
  // to another certificate.
  auto mismatch = load_certificate_files(dir / "shop-cert.pem", dir / "other-key.pem");
  EXPECT_FALSE(mismatch);
}

// Records the socket didn't take when a send gave up part-way stay for the next push: the
// peer, reading at last, gets every byte once and in order.
TEST(SendPendingRecords, AWriteStoppedPartWayKeepsItsUnsentBytes) {
  std::string records(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes. The i / 251 term shifts the pattern, so bytes 0 and 256
  // are 0 and 1, and a lost or repeated block shows up in the comparison.
  for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<char>(i * 7 + i / 251);
  // A memory BIO takes the place of the one TLS would leave its records in, so no handshake is
  // needed.
  BIO* wbio = BIO_new(BIO_s_mem());
  ASSERT_NE(wbio, nullptr);
  ASSERT_EQ(BIO_write(wbio, records.data(), static_cast<int>(records.size())),
            static_cast<int>(records.size()));
  auto pair = platform::Socket::pair();
  ASSERT_TRUE(pair);
  auto& [server, client] = *pair;
  // A send into a full socket returns after 5 ms, which gives the sender a chance to notice that
  // its 50 ms are over.
  ASSERT_TRUE(server.set_write_timeout(milliseconds(5)));
  std::string unsent;
  AnswerSender impatient(WriteRule{{}, milliseconds(50)});
  // 1 MiB is more than the socket's buffers take while nobody reads, so the push stops part-way.
  EXPECT_FALSE(send_pending_records(wbio, server, unsent, impatient));  // the peer reads nothing yet
  EXPECT_FALSE(unsent.empty());
  std::string got;
  // Started after the first push has failed; a reader running earlier could have let that push
  // finish.
  std::thread reader([&] {
    platform::set_current_thread_name("tls-test-client");
    std::array<char, 65536> buf;
    for (;;) {
      auto n = client.recv(buf);
      if (!n || *n == 0) return;
      got.append(buf.data(), *n);
    }
  });
  AnswerSender patient(WriteRule{{}, std::chrono::hours(1)});
  // The same `unsent` has to be passed again: its bytes come before those still in the BIO, and a
  // fresh string would leave a gap in the stream.
  EXPECT_TRUE(send_pending_records(wbio, server, unsent, patient));
  EXPECT_TRUE(unsent.empty());
  // The close makes the reader's recv() return 0. Without it the join below would wait forever.
  server.close();
  reader.join();
  BIO_free(wbio);
  EXPECT_EQ(got.size(), records.size());
  // Compared as a bool, so that a failure doesn't print a megabyte of bytes.
  EXPECT_TRUE(got == records);
}

}  // namespace
}  // namespace qv
