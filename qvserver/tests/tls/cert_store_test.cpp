#include "qvserver/src/tls/cert_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "qvserver/tests/tls/support/tls_test_support.hpp"

namespace qv {
namespace {

using test::cert_text;

std::shared_ptr<const CertifiedKey> key_of(const std::string& cert, const std::string& key) {
  auto k = certified_key_from_pem(cert_text(cert), cert_text(key));
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().one_line());
  return k ? k->key : nullptr;
}

TEST(CertifiedKeyFromPem, KeyFormsAndChain) {
  for (const char* key : {"ec.key", "ec-pkcs8.key"}) {
    auto k = certified_key_from_pem(cert_text("san.pem"), cert_text(key));
    ASSERT_TRUE(k.has_value()) << key << ": " << k.error().one_line();
    EXPECT_EQ(k->not_before, 1704067200);
    EXPECT_EQ(k->not_after, 2019686400);
  }
  EXPECT_TRUE(certified_key_from_pem(cert_text("rsa.pem"), cert_text("rsa.key")).has_value());
  // A key block before two certificate blocks: a chain of two, dates of the first.
  auto k = certified_key_from_pem(cert_text("keyfirst.pem"), cert_text("keyfirst.pem"));
  ASSERT_TRUE(k.has_value()) << k.error().one_line();
  EXPECT_EQ(k->key->chain_der().size(), 2u);
  EXPECT_EQ(k->not_after, 2019686400);
}

TEST(CertifiedKeyFromPem, Errors) {
  auto none = certified_key_from_pem(cert_text("ec.key"), cert_text("ec.key"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().one_line(), "empty certificate chain");
  auto nokey = certified_key_from_pem(cert_text("san.pem"), cert_text("san.pem"));
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().one_line(), "no private key found in the PEM text");
  auto mismatch = certified_key_from_pem(cert_text("san.pem"), cert_text("other.key"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().one_line(), "the private key does not belong to the first certificate of the chain");
  auto bad = certified_key_from_pem("-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n",
                                    cert_text("ec.key"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().one_line(), testing::StartsWith("malformed PEM block"));
}

TEST(CertResolver, NamesCaseDotsAndFallback) {
  auto shop = key_of("shop-cert.pem", "shop-key.pem");
  auto other = key_of("other-cert.pem", "other-key.pem");
  auto store = new_cert_resolver();
  EXPECT_EQ(store->resolve_for_handshake("shop.example.test"), nullptr);
  EXPECT_FALSE(store->resolve_certificate("shop.example.test"));
  store->insert_certificate({"Shop.Example.Test"}, shop);
  EXPECT_EQ(store->resolve_for_handshake("SHOP.EXAMPLE.TEST.."), shop);
  EXPECT_EQ(store->find_certificate("shop.example.test"), shop);
  EXPECT_EQ(store->find_certificate("shop.example.test."), nullptr);  // dots only at handshakes
  EXPECT_FALSE(store->resolve_certificate("shop.example.test."));
  EXPECT_EQ(store->find_certificate("x.shop.example.test"), nullptr);
  EXPECT_EQ(store->resolve_for_handshake(std::nullopt), nullptr);
  // A later key for the same name (any case) replaces the earlier one.
  store->insert_certificate({"a.example.test"}, shop);
  store->insert_certificate({"A.example.test"}, other);
  EXPECT_EQ(store->find_certificate("a.EXAMPLE.test"), other);
  store->insert_certificate({}, shop);
  // The fallback answers every other name and a hello without one.
  store->set_any_certificate(other);
  EXPECT_EQ(store->resolve_for_handshake(std::nullopt), other);
  EXPECT_EQ(store->resolve_for_handshake("unknown.test"), other);
  EXPECT_EQ(store->resolve_for_handshake("shop.example.test"), shop);
  EXPECT_TRUE(store->resolve_certificate("anything"));
  auto single = new_cert_resolver(shop);
  EXPECT_EQ(single->resolve_for_handshake("x"), shop);
}

TEST(ReadCertificateFolder, ValidMissingDamagedAndExpired) {
  const auto dir = test::cert_dir() / "folder-test";
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; };
  put("cert.pem", cert_text("san.pem"));
  EXPECT_FALSE(read_certificate_folder(dir, 1800000000));  // no key file
  put("cert-key.pem", cert_text("ec.key"));
  auto loaded = read_certificate_folder(dir, 1800000000);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cert_pem, cert_text("san.pem"));
  EXPECT_EQ(loaded->not_after, 2019686400);
  EXPECT_TRUE(read_certificate_folder(dir, 2019686399));
  EXPECT_FALSE(read_certificate_folder(dir, 2019686400));  // expires at this very second
  EXPECT_TRUE(read_certificate_folder(dir, 0));             // not_before plays no part
  EXPECT_TRUE(read_certificate_folder(dir));                // the system clock: before 2034
  put("cert-key.pem", cert_text("other.key"));
  EXPECT_FALSE(read_certificate_folder(dir, 1800000000));
  put("cert-key.pem", cert_text("ec.key"));
  put("cert.pem", cert_text("ec.key"));  // no certificate block
  EXPECT_FALSE(read_certificate_folder(dir, 1800000000));
  put("cert.pem", "\xff\xfe not text");
  EXPECT_FALSE(read_certificate_folder(dir, 1800000000));
}

}  // namespace
}  // namespace qv
