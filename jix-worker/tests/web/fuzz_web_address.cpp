// Web addresses over any text: the written text parses back to an equal address, the canonical
// text is its own canonical text, resolved paths keep the byte rules and the leading "/", and
// nothing throws. The input is split at its first newline into a base and a link.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jix-worker/src/web/web_address.hpp"

namespace {

void check_address(const jix::WebAddress& a) {
  if (a.host.empty() || a.host.size() > 253 || a.path.empty() || a.path.front() != '/') __builtin_trap();
  for (char c : a.path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F || c == '#') __builtin_trap();
  }
  for (char c : a.host) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
  auto again = jix::parse_web_address(jix::web_address_text(a));
  if (!again || *again != a) __builtin_trap();
  (void)jix::site_key(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  std::string_view first = text.substr(0, newline);
  std::string_view link = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  for (std::string_view t : {first, text}) {
    if (auto a = jix::parse_web_address(t)) check_address(*a);
    if (auto n = jix::normalize_web_address(t)) {
      auto again = jix::normalize_web_address(*n);
      if (!again || *again != *n) __builtin_trap();
      auto parsed = jix::parse_web_address(*n);
      if (!parsed) __builtin_trap();
      check_address(*parsed);
      if (jix::site_host(*n).size() > n->size()) __builtin_trap();
    }
    (void)jix::site_host(t);
  }
  jix::WebAddress base;
  if (auto a = jix::parse_web_address(first)) {
    base = *a;
  } else {
    base.host = "10.1.2.3";
    base.path = "/a/b/c?x";
  }
  if (auto r = jix::resolve_link(base, link)) check_address(*r);
  if (auto r = jix::resolve_link(base, first)) check_address(*r);
  return 0;
}
