// The certificate walker on arbitrary bytes: it must never read outside its input, and the
// names it gives are always lower-cased.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "qvserver/src/tls/der_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> der(data, size);
  (void)qv::certificate_validity(der);
  if (auto names = qv::certificate_dns_names(der)) {
    for (const auto& n : *names) {
      for (const char c : n) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
  }
  if (size > 0) (void)qv::read_der_time(data[0], der.subspan(1));
  (void)qv::certificate_covers_names(std::string_view(reinterpret_cast<const char*>(data), size), {"a.test"});
  return 0;
}
