// The public root certificates that every TLS client of both programs trusts: Debian's
// ca-certificates bundle, compiled in when the program is built. The machine's own store is
// never read at run time, so what a program trusts is fixed by its build.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace qv::platform {

// The compiled-in bundle as PEM text.
std::string_view builtin_roots_bundle();

// How many roots the bundle holds (it is parsed once, on first use).
std::size_t builtin_root_count();

struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// A new trust store holding every built-in root; null only when OpenSSL is out of memory.
// Each caller gets its own store, so certificates added to it stay with that caller.
X509StorePtr new_builtin_trust_store();

}  // namespace qv::platform
