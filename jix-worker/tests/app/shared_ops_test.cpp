/*
 * Checks the helpers that the record functions share: text trimming, lower-casing and counting,
 * tag parsing, digit extraction, sorting, orphan tag removal and the items built for audit rows
 * and backup copies. The text and sorting tests work on values alone, with UTF-8 written as byte
 * escapes so the exact input is visible. The orphan test runs on a migrated database in memory,
 * and the backup test on real files behind a fake drive E. Results are compared whole, error
 * messages included, since callers see that text.
 */
#include "jix-worker/src/app/shared_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/tests/app/support/app_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using testing::ElementsAre;

// One message serves two rules, so a tag that is too long and a tag with a comma give the same
// error.
const std::string kTooLong = "A tag can be up to 40 characters and can't contain a comma.";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SharedText, TrimLowerCount) {
  // Every White_Space character at both ends goes; U+200B (not White_Space) stays.
  const std::string ws =
      "\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
      "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";
  EXPECT_EQ(trim_white(ws + "a b" + ws), "a b");
  EXPECT_EQ(trim_white("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  EXPECT_EQ(trim_white(ws), "");
  // The last sigma of a word has its own lower-case form, so the result depends on the letter's
  // position and not on the letter alone.
  EXPECT_EQ(lower_text("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // ΟΔΟΣ → οδος with ς
  EXPECT_EQ(lower_text("\xce\xa3"), "\xcf\x83");                                                  // a lone Σ → σ
  EXPECT_EQ(lower_text("\xc4\xb0"), "i\xcc\x87");  // İ → i + combining dot (full mapping)
  // The text holds characters of 1, 2, 3 and 4 bytes, ten bytes in all, and counts as 4: lengths
  // are in scalar values, not bytes.
  EXPECT_EQ(scalar_count("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
}

// A value that isn't an array means no tags and is no error; a string such as "a,b,c" isn't split
// at its commas.
TEST(SharedOps, ParseTagsNoArray) {
  for (const Json& v : {Json(nullptr), Json("a,b,c"), Json(5), Json::object({{"a", "b"}}), Json(true)}) {
    auto r = parse_tags(v, "note");
    ASSERT_TRUE(r) << v.dump();
    EXPECT_TRUE(r->empty());
  }
}

// Each element is trimmed, dropped if blank, then compared without case to those kept, and the
// length limit applies to what remains. Length is in scalar values: 40 euro signs pass at 120
// bytes, 41 fail. Elements are judged in order, so {"a", 2, "b,c"} reports the number and {"b,c",
// 2} the comma.
TEST(SharedOps, ParseTagsTable) {
  const std::string two = "\xc3\xa9";      // é, two bytes
  const std::string three = "\xe2\x82\xac";  // €, three bytes
  struct Case {
    const char* what;
    Json tags;
    std::vector<std::string> kept;  // when it passes
    std::string error;              // else the message
  };
  std::vector<Case> cases = {
      {"case duplicates and a blank", Json::array({" Work ", "work", "WORK", ""}), {"Work"}, ""},
      {"blanks of every White_Space", Json::array({"\xe3\x80\x80", "\t", "a"}), {"a"}, ""},
      {"2-byte letters at 40", Json::array({repeat(two, 40)}), {repeat(two, 40)}, ""},
      {"3-byte letters at 40", Json::array({repeat(three, 40)}), {repeat(three, 40)}, ""},
      {"2-byte letters at 41", Json::array({repeat(two, 41)}), {}, kTooLong},
      {"3-byte letters at 41", Json::array({repeat(three, 41)}), {}, kTooLong},
      {"40 after trimming", Json::array({"  " + std::string(40, 'x') + "\xc2\xa0"}), {std::string(40, 'x')}, ""},
      {"a comma at the end", Json::array({"a", "b, "}), {}, kTooLong},
      {"a number", Json::array({"a", 3}), {}, "tags are text"},
      {"a null", Json::array({nullptr}), {}, "tags are text"},
      {"a nested array", Json::array({Json::array({"a"})}), {}, "tags are text"},
      {"first failing element decides", Json::array({"a", 2, "b,c"}), {}, "tags are text"},
      {"comma before a number", Json::array({"b,c", 2}), {}, kTooLong},
      // İ lower-cases to i and a combining dot: 42 scalar values that duplicate 21.
      {"duplicate skipped before the length test",
       Json::array({repeat("\xc4\xb0", 21), repeat("i\xcc\x87", 21)}), {repeat("\xc4\xb0", 21)}, ""},
      {"a comma makes no duplicate", Json::array({"Ab", "AB,", "ab"}), {}, kTooLong},
      {"sigma pair", Json::array({"\xce\xa3", "\xcf\x83"}), {"\xce\xa3"}, ""},
      {"final sigma pair", Json::array({"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"}),
       {"\xce\x9f\xce\x94\xce\x9f\xce\xa3"}, ""},
      {"first spelling and order kept", Json::array({"b", "A", "a", "B", "c"}), {"b", "A", "c"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_tags(c.tags, "note");
    // An empty error text in the table marks a case that passes; its kept list is compared with
    // order and spelling.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.kept);
    } else {
      ASSERT_FALSE(r);
      // The last field is the retry flag: sending the same tags again can't help.
      EXPECT_EQ(r.error(), (qv::worker::FunctionError{"bad_argument", c.error, false}));
    }
  }
}

TEST(SharedOps, ParseTagsCount) {
  // The limit applies to distinct tags that aren't blank: t0 to t29 make 30, " T7"-like repeats
  // and blanks add none, and t30 is the 31st.
  Json many = Json::array();
  for (int i = 0; i < 30; ++i) many.push_back("t" + std::to_string(i));
  many.push_back("T7");  // a case duplicate and blanks don't count
  many.push_back(" ");
  auto ok = parse_tags(many, "contact");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 30u);
  many.push_back("t30");
  auto r = parse_tags(many, "contact");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This contact can have up to 30 tags.");
  EXPECT_EQ(r.error().code, "bad_argument");
  // A bad element after the 31st still decides the message: the count comes last.
  many.push_back(1);
  // The type error doesn't name the kind of record, so "site" leaves no trace in the message.
  EXPECT_EQ(parse_tags(many, "site").error().message, "tags are text");
}

TEST(SharedOps, DigitsOnly) {
  EXPECT_EQ(digits_only("+44 (20) 7946-0958"), "442079460958");
  EXPECT_EQ(digits_only("\xd9\xa1\xd9\xa2\xef\xbc\x93"), "");  // Arabic-Indic one, two; full-width three
  // The literal is split because a hex escape takes in every hex digit that follows: "\x91" and
  // "1" written together would be read as one escape.
  EXPECT_EQ(digits_only("a\xef\xbc\x91" "1\xd9\xa3" "2"), "12");
  EXPECT_EQ(digits_only(""), "");
}

TEST(SharedOps, LessIgnoringCase) {
  EXPECT_TRUE(less_ignoring_case("apple", "Banana"));
  // Neither of "A" and "a" is less than the other, so they count as equal and a stable sort leaves
  // them as they came.
  EXPECT_FALSE(less_ignoring_case("A", "a"));
  EXPECT_FALSE(less_ignoring_case("a", "A"));
  EXPECT_TRUE(less_ignoring_case("z", "\xc3\x89"));  // É after z: bytes, not a collation
  EXPECT_TRUE(less_ignoring_case("ab", "ABC"));      // a prefix first
  EXPECT_TRUE(less_ignoring_case("", "a"));
}

TEST(SharedOps, SortRows) {
  // Stable ties, É after z, absent or non-text labels as empty.
  std::vector<Json> rows = {
      Json{{"label", "b"}, {"n", 1}}, Json{{"label", "\xc3\x89t\xc3\xa9"}, {"n", 2}},
      Json{{"label", "A"}, {"n", 3}}, Json{{"label", "z"}, {"n", 4}},
      Json{{"label", "a"}, {"n", 5}}, Json{{"label", 9}, {"n", 6}},
      Json{{"n", 7}},
  };
  // Labels 9 and absent both sort as empty and come first (6, 7), then A and a in their given
  // order (3, 5), then b, z and É.
  sort_rows(rows, "label", IdTieBreak::none);
  std::vector<int> order;
  for (const auto& r : rows) order.push_back(r["n"].get<int>());
  EXPECT_THAT(order, ElementsAre(6, 7, 3, 5, 1, 4, 2));

  // Title then id: no id first (2.5, "7" and 2^63 are no id; ties without one keep their
  // order), then ids ascending.
  std::vector<Json> byid = {
      Json{{"title", "X"}, {"id", 7}, {"n", 1}},
      Json{{"title", "x"}, {"n", 2}},
      Json{{"title", "x"}, {"id", 2.5}, {"n", 3}},
      Json{{"title", "X"}, {"id", "7"}, {"n", 4}},
      Json{{"title", "x"}, {"id", 9223372036854775808ULL}, {"n", 5}},
      Json{{"title", "x"}, {"id", -3}, {"n", 6}},
      Json{{"title", "x"}, {"id", 9223372036854775807ULL}, {"n", 7}},
      Json{{"title", "w"}, {"id", 100}, {"n", 8}},
  };
  // Title w leads (8). Among the x titles, rows 2, 3, 4 and 5 have no usable id and keep their
  // order; then come the ids -3, 7 and 2^63-1, which are rows 6, 1 and 7. 2^63 is one past the
  // largest signed 64-bit value.
  sort_rows(byid, "title", IdTieBreak::id);
  order.clear();
  for (const auto& r : byid) order.push_back(r["n"].get<int>());
  EXPECT_THAT(order, ElementsAre(8, 2, 3, 4, 5, 6, 1, 7));
}

TEST(SharedOps, SortByKeyAndTexts) {
  struct View {
    std::string label;
    int n;
  };
  std::vector<View> views = {{"b", 1}, {"B", 2}, {"a", 3}};
  // The key is a temporary string, so the sort can't hold a view of it beyond the call that made
  // it. The common "x" leaves the order to the labels.
  sort_by_text(views, [](const View& v) { return "x" + v.label; });  // a key made on the spot
  EXPECT_EQ(views[0].n, 3);
  EXPECT_EQ(views[1].n, 1);
  EXPECT_EQ(views[2].n, 2);
  std::vector<std::string> texts = {"b", "\xc3\x89", "B", "a"};
  sort_texts(texts);
  EXPECT_THAT(texts, ElementsAre("a", "b", "B", "\xc3\x89"));
}

TEST(SharedOps, DeleteOrphanTags) {
  auto db = open_memory_database();
  ASSERT_TRUE(db);
  ASSERT_TRUE(migrate(*db));
  ASSERT_TRUE(db->execute("PRAGMA foreign_keys = OFF"));  // link rows without their records
  // Five tags are linked once, each through a different table, so a link table left out of the
  // delete would cost its tag.
  ASSERT_TRUE(db->execute(
      "INSERT INTO tag (id, name) VALUES (1, 'c'), (2, 'n'), (3, 'e'), (4, 'p'), (5, 's');"
      "INSERT INTO contact_tag VALUES (10, 1); INSERT INTO note_tag VALUES (10, 2);"
      "INSERT INTO event_tag VALUES (10, 3); INSERT INTO project_tag VALUES (10, 4);"
      "INSERT INTO shortcut_tag VALUES (10, 5);"));
  auto none = delete_orphan_tags(*db);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // Dropping the note links orphans tag 2, and tags 6 and 7 never had a link, which makes three.
  ASSERT_TRUE(db->execute("INSERT INTO tag (id, name) VALUES (6, 'x'), (7, 'y'); DELETE FROM note_tag;"));
  auto three = delete_orphan_tags(*db);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3);
  auto left = Statement::prepare(*db, "SELECT group_concat(id) FROM (SELECT id FROM tag ORDER BY id)");
  ASSERT_TRUE(left);
  ASSERT_TRUE(*left->step());
  EXPECT_EQ(left->column_text(0), "1,3,4,5");
  // Tag 8 gives the delete something to remove, and query_only makes SQLite refuse the write, so
  // the error has to reach the caller.
  ASSERT_TRUE(db->execute("INSERT INTO tag (id, name) VALUES (8, 'z'); PRAGMA query_only = ON"));
  auto broken = delete_orphan_tags(*db);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DbError::Kind::sqlite);
}

TEST(SharedOps, Items) {
  EXPECT_EQ(qv::json_dump(audit_item(AuditRow{"2026-01-02 03:04:05", "backup", "jix-1.db"})),
            R"({"action":"backup","at":"2026-01-02 03:04:05","detail":"jix-1.db"})");

  test::FakeDrives drives;
  const std::string root = drives.add('E');
  const std::string native = root + "/backups";
  std::filesystem::create_directories(native);
  // Files are made through the native path and read back below through E:\backups. A null key
  // leaves the copy without a key record.
  auto make = [&](const std::string& name, const char* key) {
    auto db = create_database(native + "/" + name, "00112233445566778899aabbccddeeff");
    ASSERT_TRUE(db) << db.error().display();
    if (key != nullptr) {
      ASSERT_TRUE(meta_set(*db, "key", key));
    }
  };
  make("jix-1.db", "K1");
  make("jix-2.db", "K2");
  make("jix-3.db", nullptr);
  test::write_file(native + "/jix-4.db", "not a database");
  const std::string folder = "E:\\backups";
  const std::optional<std::string> k1 = "K1";
  EXPECT_EQ(backup_copy_item(folder, "jix-1.db", 10, k1),
            (Json{{"bytes", 10}, {"name", "jix-1.db"}, {"same_password", true}}));
  // A different key, a copy without one, a file that isn't a database and a missing file all give
  // false, not an error, so one bad copy can't spoil a listing.
  EXPECT_EQ(backup_copy_item(folder, "jix-2.db", 11, k1)["same_password"], false);
  EXPECT_EQ(backup_copy_item(folder, "jix-3.db", 11, k1)["same_password"], false);
  EXPECT_EQ(backup_copy_item(folder, "jix-4.db", 11, k1)["same_password"], false);
  EXPECT_EQ(backup_copy_item(folder, "jix-9.db", 11, k1)["same_password"], false);
  // With no key of our own there is nothing to compare, so the answer is null, meaning unknown,
  // and not false.
  EXPECT_EQ(backup_copy_item(folder, "jix-1.db", 11, std::nullopt)["same_password"], nullptr);
}

}  // namespace
}  // namespace jix
