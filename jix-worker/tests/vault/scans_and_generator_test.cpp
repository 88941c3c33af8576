/*
 * Tests the vault's expiry reminders, its category scan and its password generator. The scan tests
 * save entries through the normal check into a fresh migrated database, then alter single columns
 * with raw SQL to reach states a save wouldn't produce, and scan again. The generator tests
 * replace the random source with a fixed list of bytes, so that each password can be worked out by
 * hand; the last one uses the default source and checks only the distribution. Entry ids are
 * relied on to count up from 1 in the order of saving.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/vault/password_generator.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "jix-worker/tests/store/memory_database.hpp"
#include "jix-worker/tests/vault/support/vault_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::checked;
using test::run_sql;

// Turns a day number back into the YYYY-MM-DD text that parse_date reads, so cases can be given as
// offsets from today. The zero padding matters: the scan doesn't take "2025-6-15" for a date.
std::string date_of(std::int64_t day) {
  const CivilDate d = civil_from_days(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
  return text;
}

TEST(ExpiryReminders, TheWindowTheLeadTheDismissalAndTheTitles) {
  Database db = test::migrated_memory_database();
  const DataKey key = test::test_key();
  const std::int64_t today = *parse_date("2025-06-15");
  // Times here are whole minutes since 1970. The 13 hours past midnight show that the comparison
  // goes by day: an entry expiring today is not yet past at 13:00.
  const std::int64_t now = today * kMinutesPerDay + 13 * 60;  // 13:00
  struct Case {
    std::string name;
    std::int64_t offset;  // expiry day minus today
    std::int64_t remind;
    bool reminds;
    bool past;
  };
  // A reminder is due while -30 <= offset <= remind. "in 15" with a lead of 14 misses the upper
  // bound by one day, and "31 ago" misses the lower one even with a lead of 365. These get the ids
  // 1 to 7 in this order, which the SQL further down uses.
  const std::vector<Case> cases = {
      {"today", 0, 0, true, false},   {"yesterday", -1, 0, true, true},   {"in 15", 15, 14, false, false},
      {"in 14", 14, 14, true, false}, {"30 ago", -30, 0, true, true},     {"31 ago", -31, 365, false, true},
      {"tomorrow lead 0", 1, 0, false, false},
  };
  std::map<std::int64_t, Case> by_id;
  for (const Case& c : cases) {
    auto id = save_vault_entry(
        db, key, checked(Json{{"title", c.name}, {"expires", date_of(today + c.offset)}, {"expiry_remind", c.remind}}));
    by_id[**id] = c;
  }
  // Never: trashed, no lead, a date the column holds that isn't one.
  auto trashed = save_vault_entry(db, key, checked(Json{{"title", "t"}, {"expires", date_of(today)}, {"expiry_remind", 1}}));
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, **trashed, true));
  save_vault_entry(db, key, checked(Json{{"title", "no lead"}, {"expires", date_of(today)}}));
  auto odd = save_vault_entry(db, key, checked(Json{{"title", "odd"}, {"expires", date_of(today)}, {"expiry_remind", 1}}));
  // Raw SQL, because the value has to get into the column without passing the entry check.
  run_sql(db, "UPDATE vault_entry SET expires = '2025-6-15' WHERE id = " + std::to_string(**odd));

  auto reminders = vault_expiry_reminders(db, now, key);
  ASSERT_TRUE(reminders) << reminders.error().display();
  std::vector<std::string> seen;
  for (const DueReminder& r : *reminders) {
    // at() throws for an id that isn't in the map, so a reminder for the trashed, the lead-less or
    // the odd entry fails the test here.
    const Case& c = by_id.at(r.item["id"].get<std::int64_t>());
    seen.push_back(c.name);
    const std::string occurrence = date_of(today + c.offset) + "T00:00";
    // The key is the expiry day's midnight in minutes, whatever the time of the scan.
    EXPECT_EQ(r.key, (today + c.offset) * kMinutesPerDay);
    EXPECT_EQ(r.item, (Json{{"kind", "login"}, {"what", "expiry"}, {"id", r.item["id"]}, {"occurrence", occurrence},
                            {"title", c.name + ": expires"}, {"all_day", true}, {"start", occurrence},
                            {"end", occurrence}, {"location", ""}, {"past", c.past}}));
  }
  std::vector<std::string> wanted;
  for (const Case& c : cases)
    if (c.reminds) wanted.push_back(c.name);
  // Compares the order too: today, yesterday, in 14, 30 ago, which is the order of their ids.
  EXPECT_EQ(seen, wanted);

  // A dismissed occurrence stays quiet until the date changes.
  run_sql(db, "UPDATE vault_entry SET expiry_reminded = expires || 'T00:00' WHERE id = 1");
  EXPECT_EQ(vault_expiry_reminders(db, now, key)->size(), wanted.size() - 1);
  // Saving with an "id" changes entry 1 in place. Two days ahead with a lead of 5 is inside the
  // window, and the dismissal was for another occurrence, so the count returns from 3 to 4.
  auto moved = save_vault_entry(db, key, checked(Json{{"id", 1}, {"title", "today"}, {"expires", date_of(today + 2)},
                                                      {"expiry_remind", 5}}));
  ASSERT_TRUE(moved);
  EXPECT_EQ(vault_expiry_reminders(db, now, key)->size(), wanted.size());

  // Without a key, and for a record that doesn't open, the general title; a title that isn't
  // text gives ": expires".
  const auto keyless = vault_expiry_reminders(db, now, std::nullopt);
  for (const DueReminder& r : *keyless)
    EXPECT_EQ(r.item["title"], "A log-in or key expires");
  run_sql(db, "UPDATE vault_entry SET payload = x'00' WHERE id = 2");
  const Json titled{{"title", 5}};
  // Sealed for id 4, the row it is written to, so the record opens and only its title is wrong.
  const Sealed s = seal_record(key, RecordKind::vault_entry, 4, titled);
  auto st = prepare_with(db, "UPDATE vault_entry SET payload = ?1, nonce = ?2 WHERE id = 4", {nullptr, nullptr});
  ASSERT_TRUE(st && st->bind_blob(1, as_text(s.sealed)) && st->bind_blob(2, as_text(s.nonce)) && st->run());
  std::map<std::int64_t, std::string> titles;
  const auto titled_list = vault_expiry_reminders(db, now, key);
  for (const DueReminder& r : *titled_list)
    titles[r.item["id"].get<std::int64_t>()] = r.item["title"];
  EXPECT_EQ(titles.at(2), "A log-in or key expires");
  EXPECT_EQ(titles.at(4), ": expires");

  // A column of another type fails the scan.
  run_sql(db, "UPDATE vault_entry SET expiry_remind = 'x' WHERE id = 4");
  // One bad row makes the whole call an error; it isn't skipped as an unreadable date is.
  EXPECT_FALSE(vault_expiry_reminders(db, now, key));
}

// In C++ -1 / 1440 is 0, which would make today 1970-01-01 and the entry past. Rounding down gives
// day -1, the expiry day itself, so the entry is due with a lead of 0 and not past.
TEST(ExpiryReminders, TodayIsRoundedDownForTimesBefore1970) {
  Database db = test::migrated_memory_database();
  const DataKey key = test::test_key();
  ASSERT_TRUE(save_vault_entry(db, key, checked(Json{{"title", "a"}, {"expires", "1969-12-31"}, {"expiry_remind", 0}})));
  auto r = vault_expiry_reminders(db, -1, key);  // 1969-12-31 23:59
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].item["past"], false);
}

TEST(CategoryCounts, EveryLiveReadableEntryWithACategoryOnce) {
  Database db = test::migrated_memory_database();
  const DataKey key = test::test_key();
  run_sql(db, "INSERT INTO category (id, name) VALUES (40, 'a'), (70, 'b')");
  // Entries 1 to 5. Trashing 5 leaves 40, 40, 70, as entry 4 has no category; spoiling the nonce
  // of 3 then removes the last 70. The result repeats a category for each entry and holds no
  // totals.
  for (const Json& category : {Json(40), Json(40), Json(70), Json(), Json(70)})
    ASSERT_TRUE(save_vault_entry(db, key, checked(Json{{"title", "x"}, {"category_id", category}})));
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, 5, true));
  EXPECT_EQ(*vault_entries_per_category(db, key), (std::vector<std::int64_t>{40, 40, 70}));
  run_sql(db, "UPDATE vault_entry SET nonce = x'00' WHERE id = 3");
  EXPECT_EQ(*vault_entries_per_category(db, key), (std::vector<std::int64_t>{40, 40}));
}

std::function<std::uint8_t()> bytes_from(std::vector<std::uint8_t> bytes) {
  // The position is shared, so copies of the returned function go on through the same bytes and
  // don't start over.
  auto at = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), at]() -> std::uint8_t {
    if (*at >= bytes.size()) {
      ADD_FAILURE() << "the generator drew more bytes than the test gave";
      return 0;
    }
    return bytes[(*at)++];
  };
}

TEST(PasswordGenerator, ThePoolIsTheFilteredClassesInOrderAndIncompleteDrawsAreRepeated) {
  const auto all = chosen_character_classes(Json::object());
  ASSERT_EQ(all.size(), 4u);
  // Without look-alikes the pool has 24 + 24 + 8 + 24 = 80 characters: byte 0 is 'a', 24 'A',
  // 48 '2', 56 '!', and 80 wraps to 'a' again. Bytes from 240 (256 - 256 % 80) are drawn again.
  std::vector<std::uint8_t> first = {0, 24, 48, 56, 80 + 1, 240, 255, 23, 47, 55, 79};
  EXPECT_EQ(generate_password(9, all, false, bytes_from(first)), "aA2!bzZ9/");
  // A draw without a digit is thrown away as a whole.
  std::vector<std::uint8_t> retry = {0, 0, 0, 0, 0, 0, 0, 24, 56, 0, 24, 48, 56, 0, 0, 0};
  EXPECT_EQ(generate_password(8, all, false, bytes_from(retry)), "!aA2!aaa");
  // Here the first eight give "aaaaaA!a", which lacks only the digit.
  EXPECT_EQ(generate_password(4 + 4, all, false, bytes_from({0, 0, 0, 0, 0, 24, 56, 0, 0, 24, 48, 56, 0, 0, 0, 0})),
            "aA2!aaaa");
  // With look-alikes the digits are all ten: the pool is 26 + 26 + 10 + 24 = 86.
  const auto digits = chosen_character_classes(Json{{"lower", false}, {"upper", false}, {"symbols", false}});
  ASSERT_EQ(digits.size(), 1u);
  // A pool of 10 takes bytes below 250 (256 - 256 % 10), so 255, 251 and 250 are skipped, while 25
  // gives '5' and 18 gives '8'.
  EXPECT_EQ(generate_password(8, digits, true, bytes_from({0, 1, 9, 10, 255, 251, 250, 3, 4, 25, 18})), "01903458");
  // A pool of 8 divides 256 evenly, so no byte is skipped: 248 wraps to '2' and 247 to '9'.
  EXPECT_EQ(generate_password(8, digits, false, bytes_from({0, 1, 7, 8, 248, 247, 2, 3})), "23922945");
  EXPECT_TRUE(generator_keeps_char(true, 'O'));
  for (char c : std::string("O0oIl1|")) EXPECT_FALSE(generator_keeps_char(false, c)) << c;
  EXPECT_TRUE(generator_keeps_char(false, 'a'));
}

// 0, null and the text "false" leave a class on, and so does a missing key, as "symbols" shows
// here.
TEST(PasswordGenerator, ClassesAreOffOnlyForTheJsonValueFalse) {
  EXPECT_EQ(chosen_character_classes(Json{{"lower", 0}, {"upper", nullptr}, {"digits", "false"}}).size(), 4u);
  const auto some = chosen_character_classes(Json{{"lower", false}, {"digits", false}});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].key, "upper");
  EXPECT_EQ(some[1].key, "symbols");
}

TEST(PasswordGenerator, TheSystemSourceDrawsEveryPoolCharacterAboutEvenly) {
  const auto all = chosen_character_classes(Json::object());
  std::map<char, int> counts;
  const int passwords = 2000;
  for (int i = 0; i < passwords; ++i) {
    const std::string p = generate_password(128, all, false);
    ASSERT_EQ(p.size(), 128u);
    for (char c : p) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 80u);  // every pool character, and nothing else
  for (char c : std::string("O0oIl1|")) EXPECT_EQ(counts.count(c), 0u);
  // 256000 draws over 80 characters: 3200 each, with a standard deviation near 56; the classes'
  // presence rule moves the mean by well under 1%.
  for (auto [c, n] : counts) {
    // The bounds lie 350 from the mean, about six standard deviations, so a chance failure is very
    // unlikely.
    EXPECT_GT(n, 2850) << c;
    EXPECT_LT(n, 3550) << c;
  }
}

}  // namespace
}  // namespace jix
