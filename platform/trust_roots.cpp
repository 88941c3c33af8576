#include "platform/trust_roots.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

namespace qv::platform {
namespace {

// Parsed on first use and kept for the life of the process (never freed, so no exit-time
// destructor races OpenSSL's own clean-up).
const std::vector<X509*>& roots() {
  static const std::vector<X509*>* const parsed = [] {
    auto* out = new std::vector<X509*>;
    const std::string_view pem = builtin_roots_bundle();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return out;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out->push_back(x);
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as "no start line"
    return out;
  }();
  return *parsed;
}

}  // namespace

std::size_t builtin_root_count() {
  return roots().size();
}

X509StorePtr new_builtin_trust_store() {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (X509* x : roots()) {
    if (X509_STORE_add_cert(store.get(), x) != 1) return nullptr;
  }
  return store;
}

}  // namespace qv::platform
