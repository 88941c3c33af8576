// The checks of the "card" and "account" arguments, in their fixed order: the first problem is
// the answer, so the order is what the user sees. Text limits count characters as sent, before
// the texts are trimmed of White_Space.
#include <algorithm>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/notes/notes.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {
namespace {

using qv::Json;
using qv::worker::FunctionError;

// Every refusal worded in this file leaves through here, so they share the code "bad_argument" and
// differ in their message alone. Errors from text_argument, optional_id and parse_tags are passed
// on as they come.
std::unexpected<FunctionError> refuse(std::string_view message) {
  return std::unexpected(qv::worker::worker_error("bad_argument", message));
}

std::string n(std::int64_t v) { return std::to_string(v); }

// True for an empty text as well, so a caller for which empty is wrong has to test that itself, as
// normalize_amount does for the whole part. The plain range test keeps the answer independent of
// the locale and of the sign of char.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_ascii_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Bytes outside a-z, those of multi-byte characters included, pass through unchanged, so the later
// all_ascii_alnum check still sees and refuses them.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A text member of at most `limit` characters as sent: none when missing or null, else trimmed.
Checked<std::optional<std::string>> text_field(const Json& object, std::string_view key, std::size_t limit) {
  // Answering here keeps a missing member apart from an empty text: the first gives none, the
  // second "". digits_field passes that difference on to its callers.
  if (member_or_null(object, key).is_null()) return std::optional<std::string>();
  auto text = text_argument(object, key, limit);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::string(trim_white(*text)));
}

// The same, none read as "".
Checked<std::string> plain_text(const Json& object, std::string_view key, std::size_t limit) {
  auto text = text_field(object, key, limit);
  if (!text) return std::unexpected(text.error());
  return text->value_or("");
}

// Digits with spaces and hyphens dropped: none stays none; "" or min to max ASCII digits.
Checked<std::optional<std::string>> digits_field(const Json& object, std::string_view key, std::string_view label,
                                                 std::size_t min, std::size_t max) {
  // The 40 characters cover the separators too, since the limit is applied before they are
  // dropped. A number within its digit range can therefore still be refused for its length when it
  // is sent with very many spaces.
  auto text = text_field(object, key, 40);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>();
  std::string digits = strip_spaces_and_hyphens(**text);
  // An empty result skips the minimum, so "" or " - " is accepted as an emptied field. With a
  // range of 3 to 20, "12-34" becomes "1234" and passes, while "1-2" becomes "12" and is refused.
  if (!digits.empty() && (!all_ascii_digits(digits) || digits.size() < min || digits.size() > max)) {
    return refuse("The " + std::string(label) + " should be " + std::to_string(min) + " to " + std::to_string(max) +
                  " digits, with no letters.");
  }
  return std::optional<std::string>(std::move(digits));
}

// A missing, null or empty amount comes back as "", because normalize_amount accepts the empty
// text. What is returned is the normalized form, not the text as typed, so "1,500" gives
// "1500.00".
Checked<std::string> amount_field(const Json& object, std::string_view key, std::string_view label) {
  auto text = plain_text(object, key, 30);
  if (!text) return std::unexpected(text.error());
  auto amount = normalize_amount(*text);
  if (!amount) return refuse("Enter the " + std::string(label) + " as an amount, such as 1500 or 1,234.56.");
  return std::move(*amount);
}

// A whole number from `low` to `high`, or none when missing or null.
Checked<std::optional<std::int64_t>> ranged_number(const Json& object, std::string_view key, std::int64_t low,
                                                   std::int64_t high, const std::string& message) {
  const Json& v = member_or_null(object, key);
  if (v.is_null()) return std::optional<std::int64_t>();
  auto number = whole_number(v);
  // A value that is not a whole number and one outside the range get the same message, so the
  // message has to explain both. Both bounds are themselves allowed.
  if (!number || *number < low || *number > high) return refuse(message);
  return number;
}

// The month is not known here, so 31 is accepted for a payment that also falls in shorter months.
// The month walk of the reminders later clamps it to the length of each month.
Checked<std::optional<std::int64_t>> day_field(const Json& object, std::string_view key, std::string_view label) {
  return ranged_number(object, key, 1, 31,
                       "The " + std::string(label) + " should be a day of the month, from 1 to 31.");
}

// 0 is a real reminder, shown from the due day itself, and differs from none, which means no
// reminder. Callers must test whether the optional holds a value, not whether the number is zero.
Checked<std::optional<std::int64_t>> reminder_field(const Json& object, std::string_view key, std::int64_t max) {
  return ranged_number(object, key, 0, max, "A reminder is from 0 to " + n(max) + " days before.");
}

Checked<std::optional<std::int64_t>> contact_field(const Json& object, std::string_view key) {
  return optional_id(object, key, "\"" + std::string(key) + "\" is a contact's id");
}

constexpr std::string_view kRoles = "A holder's role is one of: owner, joint, authorized, beneficiary.";

// A holder element's role: "owner" when missing, not text or empty.
Checked<std::string> holder_role_field(const Json& element) {
  const Json& role = member_or_null(element, "role");
  // A role of the wrong JSON type falls back to "owner" just as a missing one does; a non-empty
  // text outside the list is what gets refused.
  if (!role.is_string() || role.get_ref<const std::string&>().empty()) return std::string("owner");
  const std::string& r = role.get_ref<const std::string&>();
  if (!is_one_of(r, {"owner", "joint", "authorized", "beneficiary"})) return refuse(kRoles);
  return r;
}

// This message repeats the list in is_account_kind, so a kind added to one has to be added to the
// other. A new kind also needs a decision in has_digit_number, or its account number may contain
// letters.
constexpr std::string_view kKindList =
    "The account type is one of: checking, savings, money_market, cd, credit_card, brokerage, retirement, loan, "
    "mortgage, online, other.";

bool is_account_kind(std::string_view kind) {
  return is_one_of(kind, {"checking", "savings", "money_market", "cd", "credit_card", "brokerage", "retirement", "loan",
                          "mortgage", "online", "other"});
}

// These kinds take an account number of 3 to 20 digits. The others go through the letters and
// digits branch of account_arguments, with up to 24 characters.
bool has_digit_number(std::string_view kind) { return is_one_of(kind, {"checking", "savings", "money_market", "cd"}); }

}  // namespace

// Accepts exactly YYYY-MM with years 2000 to 2099: "2027-05" passes, "2027-5", "2027-13" and
// "1999-12" do not. The size test comes first because text[4] and the substr calls rely on it, and
// the digit tests keep std::stoi from throwing. card_due_reminders also calls this before it cuts
// the year and month out of a stored text.
bool parse_card_expiry(std::string_view text) {
  if (text.size() != 7 || text[4] != '-' || !all_ascii_digits(text.substr(0, 4)) || !all_ascii_digits(text.substr(5)))
    return false;
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(5)));
  return year >= 2000 && year <= 2099 && month >= 1 && month <= 12;
}

namespace {

// Evaluates a Checked expression once, then either returns its error from the enclosing function
// or moves the value into the target. The return leaves the innermost function or lambda, which
// card_arguments makes use of. The do-while makes it a single statement, so it can stand under an
// if without braces.
#define JIX_READ(target, expr)                               \
  do {                                                       \
    auto jix_read_result = (expr);                           \
    if (!jix_read_result) return std::unexpected(jix_read_result.error()); \
    target = std::move(*jix_read_result);                    \
  } while (false)

}  // namespace

std::string strip_spaces_and_hyphens(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Other separators, such as tabs or dots, are kept on purpose of the check that follows: they
    // then fail the digit or letter test instead of vanishing from the number.
    if (c != ' ' && c != '-') out += c;
  }
  return out;
}

std::string strip_money_punctuation(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The hyphen stays, unlike in strip_spaces_and_hyphens, because normalize_amount reads a
    // leading one as the minus sign. Commas go wherever they stand, so "1,2,3" reads as 123.
    if (c != ' ' && c != '$' && c != ',') out += c;
  }
  return out;
}

// Gives one canonical form: an optional minus, a whole part without leading zeros, a dot and two
// decimals. "$1,234.5" becomes "1234.50" and "-007" becomes "-7.00". An empty text, or one of
// punctuation alone such as "$", gives "", while nullopt means the text is no amount.
std::optional<std::string> normalize_amount(std::string_view text) {
  const std::string kept = strip_money_punctuation(text);
  std::string_view rest = kept;
  if (rest.empty()) return std::string();
  std::string out;
  if (rest.front() == '-') {
    out = "-";
    rest.remove_prefix(1);
  }
  const std::size_t dot = rest.find('.');
  // Without a dot, find gives npos and substr(0, npos) takes the whole rest, so the fraction is
  // then empty. "5." is read the same way and gives "5.00".
  std::string_view whole = rest.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  // The whole part is required, so "-", "." and ".50" are refused. The limit of 12 digits counts
  // leading zeros, as they are removed further down.
  if (whole.empty() || whole.size() > 12 || !all_ascii_digits(whole)) return std::nullopt;
  // A second dot lands in the fraction and fails here: "1.2.3" leaves "2.3", which is too long,
  // and "1.2." leaves "2.", which is not all digits. The size limit also keeps the subtraction in
  // the padding step from wrapping around.
  if (fraction.size() > 2 || !all_ascii_digits(fraction)) return std::nullopt;
  // A whole part of zeros alone has no first non-zero digit and is written as one "0", so "000"
  // gives "0.00".
  const std::size_t first = whole.find_first_not_of('0');
  out += first == std::string_view::npos ? std::string_view("0") : whole.substr(first);
  out += '.';
  out += fraction;
  out.append(2 - fraction.size(), '0');
  return out;
}

void CardInput::wipe_secrets() {
  // The loop goes over pointers to the members, so it is the card's own texts that reach wipe_text
  // and not copies. A member that was never set is skipped.
  for (std::optional<std::string>* secret : {&number, &cvc, &pin}) {
    if (*secret) wipe_text(**secret);
  }
}

void AccountArguments::wipe_secrets() {
  if (number) wipe_text(*number);
  wipe_text(iban);
}

std::expected<AccountArguments, FunctionError> account_arguments(const Json& value) {
  if (!value.is_object()) return refuse("give the \"account\"");
  AccountArguments out;
  JIX_READ(out.id, optional_id(value, "id", "\"id\" must be a number"));
  JIX_READ(out.nickname, plain_text(value, "nickname", 100));
  JIX_READ(out.bank, plain_text(value, "bank", 100));
  if (out.nickname.empty() && out.bank.empty())
    return refuse("Pick the institution or enter an account name, so the account has a name in the list.");

  const Json& kind = member_or_null(value, "kind");
  // A kind that is missing, empty or not text leaves out.kind at its default. This step has to
  // precede the number and the due day, which are both read according to the kind.
  if (kind.is_string() && !kind.get_ref<const std::string&>().empty()) {
    if (!is_account_kind(kind.get_ref<const std::string&>())) return refuse(kKindList);
    out.kind = kind.get<std::string>();
  }

  if (has_digit_number(out.kind)) {
    JIX_READ(out.number, digits_field(value, "number", "account number", 3, 20));
  } else {
    std::optional<std::string> number;
    JIX_READ(number, text_field(value, "number", 40));
    // None leaves out.number unset, while an empty text sets it to "". A caller can so tell a
    // number that was not sent from one that was cleared.
    if (number) {
      std::string code = upper_ascii(strip_spaces_and_hyphens(*number));
      wipe_text(*number);
      if (!code.empty() && (code.size() < 3 || code.size() > 24 || !all_ascii_alnum(code)))
        return refuse("The account number should be 3 to 24 letters and digits.");
      out.number = std::move(code);
    }
  }

  JIX_READ(out.balance_date, plain_text(value, "balance_date", 10));
  if (!out.balance_date.empty() && !parse_date(out.balance_date))
    return refuse("Enter the date of the balance, or leave it empty.");

  // For other kinds the two members are not even looked at, so a leftover due day or reminder in
  // the argument causes no refusal and is not taken over.
  if (kind_has_due_day(out.kind)) {
    JIX_READ(out.due_remind, reminder_field(value, "due_remind", 14));
    JIX_READ(out.due_day, day_field(value, "due_day", "payment due day"));
    if (out.due_remind && !out.due_day) return refuse("To get a payment reminder, first enter the payment due day.");
  }

  const Json& logins = member_or_null(value, "logins");
  const Json& password_entry = member_or_null(value, "password_entry");
  constexpr std::string_view kLoginId = "a log-in is named by a password entry's id";
  // "logins" takes precedence, and "password_entry" is read when "logins" is missing or null. An
  // empty list assigns an empty list, whereas leaving out both members does not touch out.logins.
  if (!logins.is_null()) {
    if (!logins.is_array()) return refuse("\"logins\" is a list of password entries' ids");
    std::vector<std::int64_t> ids;
    for (const Json& e : logins) {
      auto id = whole_number(e);
      if (!id) return refuse(kLoginId);
      // Repeated ids are dropped and the first position is kept, so [5, 3, 5] gives [5, 3].
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
    out.logins = std::move(ids);
  } else if (!password_entry.is_null()) {
    auto id = whole_number(password_entry);
    if (!id) return refuse(kLoginId);
    out.logins = std::vector<std::int64_t>{*id};
  }

  const Json& holders = member_or_null(value, "holders");
  if (!holders.is_null()) {
    if (!holders.is_array()) return refuse("\"holders\" is a list, each with a \"contact\" and a \"role\"");
    std::vector<AccountHolder> list;
    for (const Json& e : holders) {
      auto contact = whole_number_member(e, "contact");
      if (!contact) return refuse("a holder is named by a \"contact\"'s id");
      // The first entry of a contact wins. The repeat is skipped before its role is read, so an
      // unknown role on a repeat is not refused.
      if (std::any_of(list.begin(), list.end(), [&](const AccountHolder& h) { return h.contact == *contact; }))
        continue;
      std::string role;
      JIX_READ(role, holder_role_field(e));
      list.push_back(AccountHolder{*contact, std::move(role)});
    }
    out.holders = std::move(list);
  } else if (value.contains("holder_contact")) {
    std::optional<std::int64_t> contact;
    JIX_READ(contact, contact_field(value, "holder_contact"));
    out.holders = contact ? std::vector<AccountHolder>{AccountHolder{*contact, "owner"}} : std::vector<AccountHolder>{};
  }

  JIX_READ(out.holder, plain_text(value, "holder", 100));
  std::optional<std::string> routing;
  JIX_READ(routing, digits_field(value, "routing", "routing number", 5, 12));
  out.routing = routing.value_or("");
  // The two codes share one set of steps, and each tuple carries the address of the member to
  // fill. The tuples must have the same type to form one list, which is why the maximum is an int
  // and is cast for the comparison. An empty code passes and is stored as "".
  for (auto [key, label, max, target] : {std::tuple{"swift", "A SWIFT code", 11, &out.swift},
                                         std::tuple{"iban", "An IBAN", 34, &out.iban}}) {
    std::string text;
    JIX_READ(text, plain_text(value, key, 60));
    std::string code = upper_ascii(strip_spaces_and_hyphens(text));
    wipe_text(text);
    if (code.size() > static_cast<std::size_t>(max) || !all_ascii_alnum(code))
      return refuse(std::string(label) + " is made of letters and digits, up to " + n(max) + " of them.");
    *target = std::move(code);
  }
  JIX_READ(out.registration, plain_text(value, "registration", 60));
  JIX_READ(out.limit, amount_field(value, "limit", "credit limit"));
  JIX_READ(out.balance, amount_field(value, "balance", "balance"));
  JIX_READ(out.statement_day, day_field(value, "statement_day", "statement day"));
  JIX_READ(out.phone, plain_text(value, "phone", 60));
  JIX_READ(out.url, plain_text(value, "url", 2000));
  out.closed = member_text(value, "status") == "closed";
  std::string notes;
  JIX_READ(notes, plain_text(value, "notes", 20000));
  // The 20000 characters were counted before the line endings are converted, so a carriage return
  // counts towards the limit.
  out.notes = unix_line_endings(notes);
  JIX_READ(out.tags, parse_tags(member_or_null(value, "tags"), "account"));
  JIX_READ(out.bank_contact, contact_field(value, "bank_contact"));
  return out;
}

std::expected<CardInput, FunctionError> card_arguments(const Json& value) {
  if (!value.is_object()) return refuse("give the \"card\"");
  CardInput out;
  JIX_READ(out.id, optional_id(value, "id", "\"id\" must be a number"));
  JIX_READ(out.nickname, plain_text(value, "nickname", 100));
  JIX_READ(out.issuer, plain_text(value, "issuer", 100));
  if (out.nickname.empty() && out.issuer.empty())
    return refuse("Enter the issuer or a nickname, so the card has a name in the list.");
  // The limit of 7 is the length of YYYY-MM and counts characters as sent, so a valid month with a
  // space in front is refused by the limit before parse_card_expiry sees it.
  JIX_READ(out.expires, plain_text(value, "expires", 7));
  if (!out.expires.empty() && !parse_card_expiry(out.expires))
    return refuse("Give the month the card expires, or leave it empty.");
  JIX_READ(out.balance_date, plain_text(value, "balance_date", 10));
  if (!out.balance_date.empty() && !parse_date(out.balance_date))
    return refuse("Enter the date of the balance, or leave it empty.");
  out.is_debit = member_text(value, "kind") == "debit";
  JIX_READ(out.bank_account, optional_id(value, "bank_account", "\"bank_account\" is an account's id"));
  JIX_READ(out.due_day, day_field(value, "due_day", "payment due day"));
  // is_debit and bank_account must be read before this line. For a debit card or one tied to a
  // bank account the payment reminder is not read and stays unset, so the check for a missing due
  // day cannot refuse such a card.
  if (!out.bank_account && !out.is_debit) JIX_READ(out.due_remind, reminder_field(value, "due_remind", 14));
  JIX_READ(out.expiry_remind, reminder_field(value, "expiry_remind", 120));
  if (out.due_remind && !out.due_day) return refuse("To get a payment reminder, first enter the payment due day.");
  if (out.expiry_remind && out.expires.empty())
    return refuse("To get an expiration reminder, first choose when the card expires.");
  JIX_READ(out.network, plain_text(value, "network", 40));
  JIX_READ(out.holder, plain_text(value, "holder", 100));
  // On a refusal the secrets read so far go with `out`, wiped.
  auto wiped = [&out](FunctionError e) {
    out.wipe_secrets();
    return std::unexpected(std::move(e));
  };
  // From here on `out` may hold secrets, so errors go through wiped instead of JIX_READ, whose
  // plain return would skip the wiping. The checks above return directly because no secret has
  // been read by then.
  auto number = digits_field(value, "number", "card number", 12, 19);
  if (!number) return wiped(number.error());
  out.number = std::move(*number);
  auto cvc = digits_field(value, "cvc", "CVC", 3, 4);
  if (!cvc) return wiped(cvc.error());
  out.cvc = std::move(*cvc);
  auto pin = digits_field(value, "pin", "PIN", 3, 12);
  if (!pin) return wiped(pin.error());
  out.pin = std::move(*pin);
  // The lambda is called on the spot so that a return inside JIX_READ leaves the lambda and not
  // card_arguments. All refusals of these later fields thus meet in one check below, which wipes
  // the number, CVC and PIN.
  auto rest = [&]() -> Checked<void> {
    JIX_READ(out.limit, amount_field(value, "limit", "credit limit"));
    JIX_READ(out.balance, amount_field(value, "balance", "balance"));
    JIX_READ(out.statement_day, day_field(value, "statement_day", "statement day"));
    JIX_READ(out.phone, plain_text(value, "phone", 60));
    JIX_READ(out.url, plain_text(value, "url", 2000));
    out.is_closed = member_text(value, "status") == "closed";
    std::string notes;
    JIX_READ(notes, plain_text(value, "notes", 20000));
    out.notes = unix_line_endings(notes);
    JIX_READ(out.tags, parse_tags(member_or_null(value, "tags"), "card"));
    JIX_READ(out.holder_contact, contact_field(value, "holder_contact"));
    JIX_READ(out.issuer_contact, contact_field(value, "issuer_contact"));
    return {};
  }();
  if (!rest) return wiped(rest.error());
  return out;
}

}  // namespace jix

// The file's own macros end with it, also where a unity build goes on with another file.
#undef JIX_READ
