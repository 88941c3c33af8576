// The certificate store read by many handshakes while certificates are inserted and replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/tls/cert_store.hpp"
#include "qvserver/tests/tls/support/tls_test_support.hpp"

namespace qv {
namespace {

TEST(CertResolverConcurrency, ReadersSeeWholeKeysWhileWritersReplaceThem) {
  auto shop = certified_key_from_pem(test::cert_text("shop-cert.pem"), test::cert_text("shop-key.pem"));
  auto other = certified_key_from_pem(test::cert_text("other-cert.pem"), test::cert_text("other-key.pem"));
  ASSERT_TRUE(shop && other);
  auto store = new_cert_resolver();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    auto t = platform::spawn_thread("reader-" + std::to_string(i), [&] {
      while (!stop) {
        auto k = store->resolve_for_handshake("Shop.Test.");
        if (k && k != shop->key && k != other->key) ++bad;
        (void)store->resolve_certificate("x.test");
        // Readers that never pause keep the writer out of the read-preferring lock for many
        // seconds when there are fewer cores than threads.
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(t.has_value());
    threads.push_back(std::move(*t));
  }
  auto writer = platform::spawn_thread("writer", [&] {
    for (int i = 0; i < 2000; ++i) {
      store->insert_certificate({"shop.test", "n" + std::to_string(i % 50) + ".test"}, i % 2 ? shop->key : other->key);
      store->set_any_certificate(i % 2 ? other->key : shop->key);
    }
  });
  ASSERT_TRUE(writer.has_value());
  writer->join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(store->find_certificate("shop.test"), shop->key);  // the last insert (i = 1999)
}

}  // namespace
}  // namespace qv
