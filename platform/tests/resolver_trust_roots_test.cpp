/*
 * Checks name resolution and the compiled-in root certificates against the real system resolver
 * and OpenSSL. The resolver tests look up address texts, localhost and names that must fail, and
 * compare the port, the printed form and the error category. The trust root test counts the
 * certificate markers in the bundle's text and holds that number against the reported count and
 * the contents of two separately built stores.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "platform/socket.hpp"
#include "platform/trust_roots.hpp"

namespace qv::platform {
namespace {

TEST(Resolver, AddressTextsAndNamesCarryThePort) {
  auto v4 = resolve_tcp("127.0.0.1", 5432);
  ASSERT_TRUE(v4) << v4.error().message();
  // One entry for the address, not one for each socket type, which getaddrinfo can return when it
  // isn't restricted.
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].to_string(), "127.0.0.1:5432");

  auto v6 = resolve_tcp("::1", 7);
  ASSERT_TRUE(v6) << v6.error().message();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].to_string(), "[::1]:7");

  // "localhost" gives every loopback address the system lists, each once per address.
  auto local = resolve_tcp("localhost", 80);
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) {
    EXPECT_EQ(a.port, 80);
    EXPECT_TRUE(a.ip == *parse_ip_address("127.0.0.1") || a.ip == *parse_ip_address("::1")) << a.to_string();
  }
}

// The second name is given with its length, 3, because a view made from the literal alone would
// stop at the NUL and look up plain "a".
TEST(Resolver, FailuresAreResolverErrors) {
  // The .invalid domain never resolves; a name with a NUL inside names nothing.
  for (std::string_view name : {std::string_view("no-such-host.invalid"), std::string_view("a\0b", 3)}) {
    auto r = resolve_tcp(name, 80);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().category(), resolver_category()) << r.error().message();
    EXPECT_FALSE(r.error().message().empty());
  }
  EXPECT_EQ(std::error_code(EAI_NONAME, resolver_category()).message(), gai_strerror(EAI_NONAME));
}

TEST(TrustRoots, TheBundleIsCompiledInAndEachStoreIsNew) {
  const auto pem = builtin_roots_bundle();
  ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
  // Each search starts one character past the last hit, so every marker is counted once.
  std::size_t sections = 0;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++sections;
  // Every section of the bundle parses.
  EXPECT_GT(sections, 100u);
  EXPECT_EQ(builtin_root_count(), sections);

  auto a = new_builtin_trust_store();
  auto b = new_builtin_trust_store();
  ASSERT_TRUE(a && b);
  // Separate objects, so a certificate added to one store doesn't turn up in the other.
  EXPECT_NE(a.get(), b.get());
  auto count = [](X509_STORE* s) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(s)); };
  // A root that was parsed but not added to the store would make this fall short.
  EXPECT_EQ(static_cast<std::size_t>(count(a.get())), sections);
  EXPECT_EQ(count(a.get()), count(b.get()));
}

}  // namespace
}  // namespace qv::platform
