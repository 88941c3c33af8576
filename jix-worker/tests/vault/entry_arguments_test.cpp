/*
 * Checks how a JSON entry becomes an EntryArguments value or is refused with an exact message. One
 * long table covers the refusals and the values just inside each limit, and a second test fixes
 * which message wins when several things are wrong. The later tests pass accepted entries through
 * a helper and look at the resulting fields: trimming, line ends, tags and the difference between
 * a missing and a null key. The last one covers the labels of the kinds and the joined text of the
 * tags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/vault/vault.hpp"
#include "jix-worker/tests/vault/support/vault_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::checked;

// The count is of pieces, not bytes: 200 pieces of a two-byte letter are 400 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// "é" as two bytes, and "e" with a combining acute accent: two scalar values, one character seen.
const std::string kTwoByte = "\xC3\xA9";
// Each copy counts as two towards a limit, so 100 of them fill a limit of 200.
const std::string kCombined = "e\xCC\x81";

// The entry is taken by value, so kBase stays unchanged between cases. A key in `extra` replaces
// one of the same name.
Json with(Json entry, const Json& extra) {
  for (auto& [k, v] : extra.items()) entry[k] = v;
  return entry;
}

// A title alone is enough for an entry to be accepted, so each case built on this tests just the
// keys it adds.
const Json kBase{{"title", "Bank"}};

TEST(EntryArguments, EachCheckRefusesWithItsMessageAndTheEdgesPass) {
  const std::string too_long_title = "The title is too long. Please keep it to 200 characters or fewer.";
  const std::string reminder = "A reminder is from 0 to 365 days before.";
  const std::string bad_date = "Enter the date it expires, or leave it empty.";
  struct Case {
    Json entry;
    std::string message;  // empty: accepted
  };
  // Lengths count scalar values and are taken before trimming. 200 two-byte letters pass and 201
  // don't; 100 combined pairs pass, and one "x" more makes 201. 200 letters and a space are
  // refused although the trimmed title would fit, and " 2024-02-29", with eleven characters, gets
  // the length message instead of the date one. The password's limit depends on the kind: 1001
  // characters are too many for a plain password but pass for a key, while recovery codes stop at
  // 20000.
  const std::vector<Case> cases = {
      {Json(), "give the \"entry\""},
      {Json::array(), "give the \"entry\""},
      {with(kBase, {{"id", "12"}}), "\"id\" must be a number"},
      {with(kBase, {{"id", 12.0}}), "\"id\" must be a number"},
      {with(kBase, {{"id", 9223372036854775808ull}}), "\"id\" must be a number"},
      {with(kBase, {{"id", -4}}), ""},
      {with(kBase, {{"id", nullptr}}), ""},
      {Json::object(), "Enter a title for this log-in."},
      {Json{{"title", " \t\xE3\x80\x80"}}, "Enter a title for this log-in."},
      {Json{{"title", 5}}, "\"title\" must be text"},
      {Json{{"title", repeat("a", 200)}}, ""},
      {Json{{"title", repeat("a", 200) + " "}}, too_long_title},
      {Json{{"title", repeat(kTwoByte, 200)}}, ""},
      {Json{{"title", repeat(kTwoByte, 201)}}, too_long_title},
      {Json{{"title", repeat(kCombined, 100)}}, ""},
      {Json{{"title", repeat(kCombined, 100) + "x"}}, too_long_title},
      {with(kBase, {{"category_id", "3"}}), "\"category_id\" is a category's id"},
      {with(kBase, {{"category_id", 1.5}}), "\"category_id\" is a category's id"},
      {with(kBase, {{"kind", "PIN"}}), "The type is one of: password, pin, api_key, recovery, key."},
      {with(kBase, {{"kind", "recovery "}}), "The type is one of: password, pin, api_key, recovery, key."},
      {with(kBase, {{"kind", ""}}), ""},
      {with(kBase, {{"kind", 4}}), ""},
      {with(kBase, {{"expires", "2024-02-30"}}), bad_date},
      {with(kBase, {{"expires", "2024-2-3"}}), bad_date},
      {with(kBase, {{"expires", "2201-01-01"}}), bad_date},
      {with(kBase, {{"expires", " 2024-02-29"}}),
       "The expires is too long. Please keep it to 10 characters or fewer."},
      {with(kBase, {{"expires", 20240229}}), "\"expires\" must be text"},
      {with(kBase, {{"expires", "2024-02-29"}}), ""},
      {with(kBase, {{"expires", "1800-01-01"}}), ""},
      {with(kBase, {{"expires", "2024-02-29"}, {"expiry_remind", 0}}), ""},
      {with(kBase, {{"expires", "2024-02-29"}, {"expiry_remind", 365}}), ""},
      {with(kBase, {{"expires", "2024-02-29"}, {"expiry_remind", 366}}), reminder},
      {with(kBase, {{"expires", "2024-02-29"}, {"expiry_remind", -1}}), reminder},
      {with(kBase, {{"expires", "2024-02-29"}, {"expiry_remind", 1.5}}), reminder},
      {with(kBase, {{"expires", "2024-02-29"}, {"expiry_remind", 7.0}}), reminder},
      {with(kBase, {{"expires", "2024-02-29"}, {"expiry_remind", "7"}}), reminder},
      {with(kBase, {{"expiry_remind", 7}}), "To get a reminder, first enter the date it expires."},
      {with(kBase, {{"expires", ""}, {"expiry_remind", 7}}), "To get a reminder, first enter the date it expires."},
      {with(kBase, {{"password", repeat("p", 1000)}}), ""},
      {with(kBase, {{"password", repeat("p", 1001)}}),
       "The password is too long. Please keep it to 1000 characters or fewer."},
      {with(kBase, {{"password", repeat(kTwoByte, 1000)}}), ""},
      {with(kBase, {{"password", repeat(kTwoByte, 1001)}}),
       "The password is too long. Please keep it to 1000 characters or fewer."},
      {with(kBase, {{"kind", "key"}, {"password", repeat("p", 1001)}}), ""},
      {with(kBase, {{"kind", "recovery"}, {"password", repeat("p", 20001)}}),
       "The password is too long. Please keep it to 20000 characters or fewer."},
      {with(kBase, {{"password", 1234}}), "\"password\" must be text"},
      {with(kBase, {{"organization_id", "12"}}), "\"organization_id\" is an organization's id"},
      {with(kBase, {{"organization_id", true}}), "\"organization_id\" is an organization's id"},
      {with(kBase, {{"site", 2.0}}), "\"site\" is a site's id"},
      {with(kBase, {{"url", repeat("u", 2001)}}), "The url is too long. Please keep it to 2000 characters or fewer."},
      {with(kBase, {{"url", repeat("u", 2000)}}), ""},
      {with(kBase, {{"username", repeat(kCombined, 100) + " "}}),
       "The username is too long. Please keep it to 200 characters or fewer."},
      {with(kBase, {{"notes", repeat(kTwoByte, 20000)}}), ""},
      {with(kBase, {{"notes", repeat(kTwoByte, 20001)}}),
       "The notes is too long. Please keep it to 20000 characters or fewer."},
      {with(kBase, {{"tags", Json::array({"a", 1})}}), "tags are text"},
      {with(kBase, {{"tags", Json::array({"a,b"})}}), "A tag can be up to 40 characters and can't contain a comma."},
      {with(kBase, {{"tags", Json::array({repeat("t", 41)})}}),
       "A tag can be up to 40 characters and can't contain a comma."},
      {with(kBase, {{"tags", "not a list"}}), ""},
  };
  for (const Case& c : cases) {
    auto args = entry_arguments(c.entry);
    if (c.message.empty()) {
      // The dump is cut to 200 bytes because some entries hold texts of 20000 characters. The
      // error is read only if there is one.
      EXPECT_TRUE(args) << c.entry.dump().substr(0, 200) << ": " << (args ? "" : args.error().message);
    } else {
      // This has to end the test, because the lines below read an error that an accepted entry
      // doesn't have.
      ASSERT_FALSE(args) << c.entry.dump().substr(0, 200);
      EXPECT_EQ(args.error().code, "bad_argument");
      EXPECT_EQ(args.error().message, c.message) << c.entry.dump().substr(0, 200);
      EXPECT_FALSE(args.error().retry);
    }
  }
  std::vector<Json> tags;
  // The tags t0 to t30 all differ, so dropping repeats can't bring the 31 down to the allowed 30.
  for (int i = 0; i < 31; ++i) tags.emplace_back("t" + std::to_string(i));
  auto many = entry_arguments(with(kBase, {{"tags", tags}}));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "This log-in can have up to 30 tags.");
}

TEST(EntryArguments, TheFirstFailingCheckInOrderIsTheAnswer) {
  // A bad id comes before a missing title, the title before the kind, the kind before the date.
  EXPECT_EQ(entry_arguments(Json{{"id", "x"}}).error().message, "\"id\" must be a number");
  // There is no title here, so the wrong kind isn't reported yet.
  EXPECT_EQ(entry_arguments(Json{{"kind", "PIN"}}).error().message, "Enter a title for this log-in.");
  EXPECT_EQ(entry_arguments(with(kBase, {{"kind", "x"}, {"expires", "x"}})).error().message,
            "The type is one of: password, pin, api_key, recovery, key.");
  // Both values have the wrong type, and the password is looked at before the url.
  EXPECT_EQ(entry_arguments(with(kBase, {{"password", 1}, {"url", 1}})).error().message, "\"password\" must be text");
}

TEST(EntryArguments, TextsAreTrimmedAndLineEndsUnifiedAsEachKeyAsks) {
  // The title ends in a no-break space, which is trimmed like the ASCII blanks around the other
  // values.
  const EntryArguments plain =
      checked(Json{{"title", "  Bank\xC2\xA0"}, {"url", " example.com "}, {"username", "\tme "},
                   {"password", " pass\r\nword "}, {"notes", "  first\r\nsecond \r\n\r\n  \t"}});
  EXPECT_EQ(plain.title, "Bank");
  EXPECT_EQ(plain.url, "example.com");
  EXPECT_EQ(plain.username, "me");
  EXPECT_EQ(plain.password, " pass\r\nword ");  // a password is never trimmed, and keeps CR LF
  // Notes lose blanks and empty lines at the end only. The two leading spaces stay, and the inner
  // CR LF becomes a line feed.
  EXPECT_EQ(plain.notes, "  first\nsecond");
  EXPECT_EQ(plain.kind, "password");
  // For these kinds the password is text of several lines, so CR LF becomes LF, but nothing is
  // trimmed: the last line feed and the lone carriage return stay.
  for (const char* kind : {"recovery", "key"}) {
    const EntryArguments codes = checked(Json{{"title", "x"}, {"kind", kind}, {"password", "a\r\nb\rc\r\n"}});
    EXPECT_EQ(codes.password, "a\nb\rc\n") << kind;
  }
  const EntryArguments pin = checked(Json{{"title", "x"}, {"kind", "pin"}, {"notes", "a\r\nb"}});
  EXPECT_EQ(pin.kind, "pin");
  EXPECT_EQ(pin.notes, "a\nb");
  // A missing or null password gives no value, while "" gives an empty one. The difference matters
  // when an entry is changed: no value keeps the stored password and an empty one clears it.
  EXPECT_FALSE(pin.password);
  EXPECT_EQ(checked(Json{{"title", "x"}, {"password", ""}}).password, "");
  EXPECT_FALSE(checked(Json{{"title", "x"}, {"password", nullptr}}).password);
}

TEST(EntryArguments, OrganizationHasThreeStatesAndTagsDropBlanksAndRepeats) {
  using State = OrganizationArgument::State;
  // A missing key and a null one must stay apart, because a change keeps the stored organization
  // for the first and clears it for the second.
  EXPECT_EQ(checked(kBase).organization.state, State::absent);
  EXPECT_EQ(checked(with(kBase, {{"organization_id", nullptr}})).organization.state, State::null);
  const EntryArguments set = checked(with(kBase, {{"organization_id", 12}}));
  EXPECT_EQ(set.organization.state, State::id);
  EXPECT_EQ(set.organization.id, 12);
  // " a" is trimmed to "a", "A" then counts as a repeat whatever its case, and the empty tag is
  // dropped. The first spelling is the one that stays.
  EXPECT_EQ(checked(with(kBase, {{"tags", Json::array({" a", "A", "", "b"})}})).tags,
            (std::vector<std::string>{"a", "b"}));
  // Keys that aren't arguments are ignored, even with values of odd types, instead of being
  // refused.
  const EntryArguments other = checked(with(kBase, {{"created", 5}, {"kind_text", 1}, {"category", {1}}}));
  EXPECT_EQ(other.title, "Bank");
}

// The match is exact, case included: "pin" has its own label, while "PIN" falls back to that of a
// password.
TEST(EntryKinds, LabelsOfTheFiveKindsAndPasswordForAnyOtherText) {
  EXPECT_EQ(entry_kind_label("password"), "Password");
  EXPECT_EQ(entry_kind_label("pin"), "PIN");
  EXPECT_EQ(entry_kind_label("api_key"), "API key");
  EXPECT_EQ(entry_kind_label("recovery"), "Recovery codes");
  EXPECT_EQ(entry_kind_label("key"), "Private key");
  EXPECT_EQ(entry_kind_label(""), "Password");
  EXPECT_EQ(entry_kind_label("PIN"), "Password");
  // Elements that aren't text are left out of the joined text, and a value that isn't a list gives
  // an empty one.
  EXPECT_EQ(entry_tags_text(Json{{"tags", Json::array({"a", 1, "b", Json::object()})}}), "a, b");
  EXPECT_EQ(entry_tags_text(Json{{"tags", "a"}}), "");
}

}  // namespace
}  // namespace jix
