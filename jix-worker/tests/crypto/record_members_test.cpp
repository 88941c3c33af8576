/*
 * Holds the member reader, which picks named members out of a record's JSON text, to the answers
 * of a full parse. Each sample text goes through both ways: the reader must accept it exactly when
 * the parse gives an object, and then each named member must match. A second test reads members
 * from sealed rows, and expects a refusal for the wrong row and for a payload that isn't an
 * object.
 */
#include "jix-worker/src/crypto/record_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/crypto/seal_opener.hpp"

namespace jix {
namespace {

using qv::Json;

// The span points into the caller's text, which must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A member's value as read from the record that open_record would make of the same text.
RecordMembers::Value from_record(const Json& record, const char* name) {
  // The defaults stand for a member that is absent, so a missing name and a reader slot left
  // untouched compare as equal.
  RecordMembers::Value e;
  auto it = record.find(name);
  if (it == record.end()) return e;
  if (it->is_string()) {
    e.text = it->get<std::string>();
    e.is_text = true;
  }
  e.integer = qv::whole_number(*it);
  if (it->is_array()) {
    e.is_list = true;
    for (const Json& element : *it) {
      // Elements that aren't text are passed over and the rest keep their order: ["a",1,"b"] gives
      // "a" and "b".
      if (element.is_string()) e.texts.push_back(element.get<std::string>());
    }
  }
  return e;
}

TEST(RecordMembers, ReadWhatTheParsedRecordHolds) {
  // The samples cover repeated names, where the last value wins even if its type differs, names
  // inside nested values, which must not count, integers at and just past the 64-bit limit, and
  // text that is cut short, followed by more, or not UTF-8.
  const char* const texts[] = {
      R"({"title":"Bank","tags":["a",1,"b"],"id":7,"password":"pw"})",
      R"({"title":"first","title":5})",
      R"({"title":5,"title":"second"})",
      R"({"tags":["x"],"tags":"not a list"})",
      R"({"tags":["a",["nested"],{"title":"inner","tags":["deep"]},"b"],"title":"outer"})",
      R"({"meta":{"title":"inside","id":1},"id":-3})",
      R"({"id":9223372036854775807,"title":null})",
      R"({"id":9223372036854775808})",
      R"({"id":5.0,"tags":[]})",
      R"({"id":"12","title":true})",
      R"({})",
      R"({"title":"caf\u00e9 \"q\"","tags":[[],[]]})",
      "{\"title\":\"\xff\"}",
      R"(["title","x"])",
      R"("title")",
      R"(7)",
      R"({"title":"x"} trailing)",
      R"({"title":"x")",
      "",
  };
  // One reader for every text: nothing of one read stays for the next.
  RecordMembers members{"title", "tags", "id", "password"};
  // The reader's slots are found by index, so this list must keep the order given to its
  // constructor.
  const char* const names[] = {"title", "tags", "id", "password"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Parsing without exceptions gives a discarded value for bad text; that isn't an object, so
    // malformed text and a list expect the same refusal.
    const Json record = Json::parse(text, nullptr, false);
    const bool opens = record.is_object();
    ASSERT_EQ(members.read(bytes_of(text)), opens);
    if (!opens) continue;
    for (std::size_t i = 0; i < std::size(names); ++i) {
      SCOPED_TRACE(names[i]);
      const RecordMembers::Value e = from_record(record, names[i]);
      // Reuse shows here: the first text sets the password slot to "pw", and the second has no
      // password, so the slot must be empty again.
      EXPECT_EQ(members[i].text, e.text);
      EXPECT_EQ(members[i].is_text, e.is_text);
      EXPECT_EQ(members[i].integer, e.integer);
      EXPECT_EQ(members[i].texts, e.texts);
      EXPECT_EQ(members[i].is_list, e.is_list);
    }
  }
}

TEST(RecordMembers, OpenOnlyWhereTheRecordWouldOpen) {
  const DataKey key{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
  const Sealed sealed = seal_record(key, RecordKind::card, 12, Json{{"nickname", "Travel"}, {"cvc", "123"}});
  SealOpener opener(key);
  RecordMembers members{"nickname"};
  // The sealed bytes come before the nonce here, the reverse of open_sealed, and both pass through
  // as_text, so take care not to swap them.
  ASSERT_TRUE(opener.open_members(RecordKind::card, 12, as_text(sealed.sealed), as_text(sealed.nonce), members));
  EXPECT_EQ(members[0].text, "Travel");
  EXPECT_FALSE(opener.open_members(RecordKind::card, 13, as_text(sealed.sealed), as_text(sealed.nonce), members));
  EXPECT_FALSE(opener.open_members(RecordKind::bank_account, 12, as_text(sealed.sealed), as_text(sealed.nonce), members));
  // This list is sealed properly for card 12, so it decrypts; both ways of opening then refuse it
  // because a record must be an object.
  const Sealed list = seal(key, record_associated_data(RecordKind::card, 12), R"(["nickname"])");
  EXPECT_FALSE(opener.open_members(RecordKind::card, 12, as_text(list.sealed), as_text(list.nonce), members));
  EXPECT_EQ(opener.open_record(RecordKind::card, 12, as_text(list.sealed), as_text(list.nonce)), std::nullopt);
}

}  // namespace
}  // namespace jix
