// The bank-account check over any JSON value: it never throws, refuses only with
// "bad_argument", and an account it accepts stays within the record's limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/cards.hpp"

namespace {

// Empty text passes, because there is no character to reject, so a caller that needs a minimum
// length tests the size itself.
bool made_of(const std::string& text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string::npos;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kCode = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A stored amount must be a fixed point of the normalizer: "1234.50" comes back unchanged, while
// "1,234.5" would come back different and fail. Empty stands for no amount.
bool amount_form(const std::string& amount) { return amount.empty() || jix::normalize_amount(amount) == amount; }

bool day(const std::optional<std::int64_t>& d) { return !d || (*d >= 1 && *d <= 31); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions off, malformed text gives a discarded value, so only well-formed JSON reaches
  // the check.
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto account = jix::account_arguments(value);
  if (!account) {
    if (account.error().code != "bad_argument" || account.error().retry) __builtin_trap();
    return 0;
  }
  const jix::AccountArguments& a = *account;
  if (a.nickname.empty() && a.bank.empty()) __builtin_trap();
  if (jix::scalar_count(a.nickname) > 100 || jix::scalar_count(a.bank) > 100 || jix::scalar_count(a.holder) > 100 ||
      jix::scalar_count(a.registration) > 60 || jix::scalar_count(a.phone) > 60 || jix::scalar_count(a.url) > 2000 ||
      jix::scalar_count(a.notes) > 20000)
    __builtin_trap();
  // An absent number and an empty one are both legal results, so the length rule applies only to a
  // number with characters in it.
  if (a.number && !a.number->empty()) {
    // These four kinds take digits only, up to 20. Other kinds may also hold capitals, up to 24
    // characters, as when a brokerage's "ab-12 3" is kept as "AB123".
    const bool digits = a.kind == "checking" || a.kind == "savings" || a.kind == "money_market" || a.kind == "cd";
    if (digits && (a.number->size() < 3 || a.number->size() > 20 || !made_of(*a.number, kDigits))) __builtin_trap();
    if (!digits && (a.number->size() < 3 || a.number->size() > 24 || !made_of(*a.number, kCode))) __builtin_trap();
  }
  if (!a.routing.empty() && (a.routing.size() < 5 || a.routing.size() > 12 || !made_of(a.routing, kDigits)))
    __builtin_trap();
  // Empty codes pass here: only an upper length and the alphabet are required. Lower-case letters
  // or leftover spaces would trap.
  if (a.swift.size() > 11 || !made_of(a.swift, kCode) || a.iban.size() > 34 || !made_of(a.iban, kCode))
    __builtin_trap();
  if (!amount_form(a.limit) || !amount_form(a.balance)) __builtin_trap();
  if (!day(a.due_day) || !day(a.statement_day)) __builtin_trap();
  if ((a.due_day || a.due_remind) && !jix::kind_has_due_day(a.kind)) __builtin_trap();
  // The missing due day is tested first; a reminder counts days back from it, so one can't stand
  // without the other.
  if (a.due_remind && (!a.due_day || *a.due_remind < 0 || *a.due_remind > 14)) __builtin_trap();
  if (a.logins) {
    for (std::size_t i = 0; i < a.logins->size(); ++i) {
      // Each id must occur exactly once, so a list such as 4, 4, 7 has to arrive here as 4, 7.
      if (std::count(a.logins->begin(), a.logins->end(), (*a.logins)[i]) != 1) __builtin_trap();
    }
  }
  if (a.holders) {
    for (const jix::AccountHolder& h : *a.holders) {
      if (h.role != "owner" && h.role != "joint" && h.role != "authorized" && h.role != "beneficiary") __builtin_trap();
    }
  }
  // Only the pair is barred; a lone carriage return may stay in the notes.
  if (a.notes.find("\r\n") != std::string::npos || a.tags.size() > jix::kMaxTags) __builtin_trap();
  return 0;
}
