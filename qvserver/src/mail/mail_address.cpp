/*
 * Checks mail domains and addresses byte by byte against ASCII ranges, so a byte outside ASCII
 * fails wherever it stands. The address check judges the local part itself, hands the rest to the
 * domain check and then asks for a period on top, which the domain check alone doesn't.
 */
#include "qvserver/src/mail/mail_address.hpp"

namespace qv {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_mail_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = domain.find('.', start);
    const bool last = dot == std::string_view::npos;
    // "a." ends here with an empty label after its period and fails.
    if (last) dot = domain.size();
    const auto label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (last) return true;
    start = dot + 1;
  }
}

bool check_mail_address(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || address.size() > 254) return false;
  const auto local = address.substr(0, at);
  const auto domain = address.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  constexpr std::string_view specials = ".!#$%&'*+/=?^_`{|}~-";
  for (const char c : local) {
    if (!is_alnum(c) && specials.find(c) == std::string_view::npos) return false;
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  return is_valid_mail_domain(domain) && domain.find('.') != std::string_view::npos;
}

}  // namespace qv
