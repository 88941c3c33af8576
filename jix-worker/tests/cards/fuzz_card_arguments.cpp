// The card check over any JSON value: it never throws, refuses only with "bad_argument", and a
// card it accepts stays within the record's limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/cards.hpp"

namespace {

// Absent and empty both pass, since either is a legal result for an optional secret. Otherwise the
// byte length is tested before the characters; for text made only of digits, bytes and digits are
// the same count.
bool digits_within(const std::optional<std::string>& text, std::size_t min, std::size_t max) {
  if (!text || text->empty()) return true;
  if (text->size() < min || text->size() > max) return false;
  return text->find_first_not_of("0123456789") == std::string::npos;
}

// Normalizing an accepted amount again must change nothing: "2500.00" passes, "$2,500" would not.
// A refused amount compares unequal and so fails too.
bool amount_form(const std::string& amount) { return amount.empty() || jix::normalize_amount(amount) == amount; }

bool day(const std::optional<std::int64_t>& d) { return !d || (*d >= 1 && *d <= 31); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Malformed text comes back as a discarded value instead of an exception, so an exception seen
  // by the fuzzer comes from the check and not from parsing.
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto card = jix::card_arguments(value);
  if (!card) {
    if (card.error().code != "bad_argument" || card.error().retry) __builtin_trap();
    return 0;
  }
  const jix::CardInput& c = *card;
  if (c.nickname.empty() && c.issuer.empty()) __builtin_trap();
  if (jix::scalar_count(c.nickname) > 100 || jix::scalar_count(c.issuer) > 100 || jix::scalar_count(c.network) > 40 ||
      jix::scalar_count(c.holder) > 100 || jix::scalar_count(c.phone) > 60 || jix::scalar_count(c.url) > 2000 ||
      jix::scalar_count(c.notes) > 20000)
    __builtin_trap();
  if (c.notes.find("\r\n") != std::string::npos) __builtin_trap();
  // An expiry is either empty or seven characters beginning with "20", such as "2099-12". This
  // line looks at the length and the century, not at the month.
  if (!c.expires.empty() && (c.expires.size() != 7 || c.expires.compare(0, 2, "20") != 0)) __builtin_trap();
  if (!digits_within(c.number, 12, 19) || !digits_within(c.cvc, 3, 4) || !digits_within(c.pin, 3, 12)) __builtin_trap();
  if (!amount_form(c.limit) || !amount_form(c.balance)) __builtin_trap();
  if (!day(c.due_day) || !day(c.statement_day)) __builtin_trap();
  // A payment reminder needs a due day and a card that pays for itself, so neither a card tied to
  // a bank account nor a debit card may carry one.
  if (c.due_remind && (!c.due_day || *c.due_remind < 0 || *c.due_remind > 14 || c.bank_account || c.is_debit))
    __builtin_trap();
  // The expiry reminder has its own, wider range, up to 120 days, and needs an expiry month to
  // count back from.
  if (c.expiry_remind && (c.expires.empty() || *c.expiry_remind < 0 || *c.expiry_remind > 120)) __builtin_trap();
  if (c.tags.size() > jix::kMaxTags) __builtin_trap();
  for (const std::string& tag : c.tags) {
    // A comma inside an accepted tag would trap, as would a tag left empty.
    if (tag.empty() || jix::scalar_count(tag) > jix::kMaxTagCharacters || tag.find(',') != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
