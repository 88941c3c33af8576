// Events on a migrated database: the argument checks in their order, the stored values, the
// reminded rule, tags, trash and purge, the list, and the round trip of the export and import.
#include "jix-worker/src/events/functions/events.hpp"

#include <gtest/gtest.h>

#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/tests/store/memory_database.hpp"

namespace jix {
namespace {

using qv::Json;

// Gives the first column of the first row. An SQL null becomes the text NULL, and a query without
// a row is recorded as a failure.
std::string one_text(const Database& db, const std::string& sql) {
  auto st = Statement::prepare(db, sql);
  EXPECT_TRUE(st);
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? (st->column_is_null(0) ? "NULL" : st->column_text(0)) : "";
}

// Accepted arguments give an empty string and refused ones "code: message", so one comparison
// covers both the outcome and the wording.
std::string message_of(const Json& event) {
  auto a = event_arguments(event);
  return a ? "" : a.error().code + ": " + a.error().message;
}

// Holds just a title, a start and an end, which is enough to be accepted. The cases change it one
// or two fields at a time.
Json base_event() {
  return Json{{"title", "Meet"}, {"starts", "2024-03-10T09:00"}, {"ends", "2024-03-10T10:00"}};
}
// The event is taken by value, so the caller's object stays as it was and calls can be nested to
// set several fields.
Json with(Json event, const std::string& key, Json value) {
  event[key] = std::move(value);
  return event;
}

// The result of write_event has two layers: the outer one fails on an error, the inner one is
// empty when there was no event to save. Both are recorded as failures here and give 0.
std::int64_t save(const Database& db, const Json& event) {
  auto a = event_arguments(event);
  EXPECT_TRUE(a) << message_of(event);
  if (!a) return 0;
  auto id = write_event(db, *a);
  EXPECT_TRUE(id && *id) << (id ? "not found" : id.error().display());
  return id && *id ? **id : 0;
}

TEST(EventArguments, ChecksInTheirOrder) {
  // 200 characters are accepted. The case that adds a space has 201 and is refused although
  // trimming would bring it back to 200, so the length is checked before the title is trimmed.
  const std::string long_title = std::string(200, 'a');
  const struct {
    Json event;
    std::string want;
  } cases[] = {
      {Json(), "give the \"event\""},
      {Json::array(), "give the \"event\""},
      {with(base_event(), "id", 3.5), "\"id\" must be a number"},
      {with(base_event(), "id", "3"), "\"id\" must be a number"},
      {with(base_event(), "title", 5), "\"title\" must be text"},
      {with(base_event(), "title", long_title + " "),
       "The title is too long. Please keep it to 200 characters or fewer."},
      {with(base_event(), "title", " \t "), "Enter a title for this event."},
      {with(base_event(), "starts", "2024-03-10"), "Choose the date and time the event starts."},
      {with(with(base_event(), "all_day", true), "starts", "2024-03-10"), "Choose the date the event starts."},
      {with(base_event(), "ends", 5), "Choose the date and time the event ends."},
      {with(base_event(), "ends", "2024-03-10T08:59"), "An event can't end before it starts."},
      {with(base_event(), "ends", "2025-03-11T09:01"), "An event can last up to a year."},
      {with(base_event(), "repeat", "Daily"), "\"repeat\" is daily, weekly, monthly, yearly or nothing"},
      {with(base_event(), "repeat_until", "2024-02-30"), "Choose the date the repeats stop, or leave it empty."},
      {with(base_event(), "repeat_until", 20240310), "Choose the date the repeats stop, or leave it empty."},
      {with(base_event(), "repeat_until", "2024-03-09"), "The repeats can't stop before the event starts."},
      {with(base_event(), "remind", 40321), "A reminder can be set from 0 minutes to 4 weeks before."},
      {with(base_event(), "remind", -1), "A reminder can be set from 0 minutes to 4 weeks before."},
      {with(base_event(), "remind", 10.5), "A reminder can be set from 0 minutes to 4 weeks before."},
      {with(base_event(), "remind", "5"), "A reminder can be set from 0 minutes to 4 weeks before."},
      {with(base_event(), "location", std::string(201, 'x')),
       "The location is too long. Please keep it to 200 characters or fewer."},
      {with(base_event(), "notes", std::string(20001, 'x')),
       "The notes is too long. Please keep it to 20000 characters or fewer."},
      {with(base_event(), "tags", Json::array({5})), "bad_argument"},
  };
  for (const auto& c : cases) {
    const std::string got = message_of(c.event);
    // For a bad tag only the code is compared, its 12 characters, so the wording of that message
    // can change without breaking this test.
    if (c.want == "bad_argument") {
      EXPECT_EQ(got.substr(0, 12), "bad_argument") << c.event.dump();
    } else {
      EXPECT_EQ(got, "bad_argument: " + c.want) << c.event.dump();
    }
  }
}

TEST(EventArguments, AcceptsTheBoundaries) {
  // A "repeat" that isn't text is accepted and means no repeat, while unknown text such as "Daily"
  // is refused. The end on 2025-03-11 is exactly 366 days after the start, and one minute more is
  // too long.
  const Json ok[] = {
      with(base_event(), "ends", "2025-03-11T09:00"),  // 527040 minutes
      with(base_event(), "remind", 40320),
      with(base_event(), "remind", nullptr),
      with(base_event(), "repeat", 5),
      with(base_event(), "repeat", true),
      with(base_event(), "repeat_until", "2024-03-10"),
      with(base_event(), "repeat_until", ""),
      with(base_event(), "title", std::string(200, 'a')),
      with(base_event(), "id", -4),
  };
  for (const Json& e : ok) EXPECT_EQ(message_of(e), "") << e.dump();
  // The end at 09:00 is earlier than the start at 15:30, yet an all-day event passes because both
  // are cut to 00:00 before they are compared. The year 1969 makes the minutes negative, where
  // cutting must round down: rounding toward zero would give 11 March.
  auto a = event_arguments(Json{{"title", " T "}, {"all_day", true}, {"starts", "1969-03-10T15:30"},
                                {"ends", "1969-03-10T09:00"}, {"notes", " a\r\nb\rc "}, {"repeat", 1},
                                {"location", " here "}});
  ASSERT_TRUE(a);
  EXPECT_EQ(format_date_time(a->starts), "1969-03-10T00:00");
  EXPECT_EQ(a->ends, a->starts);
  EXPECT_EQ(a->title, "T");
  EXPECT_EQ(a->location, "here");
  // The notes are trimmed and a "\r\n" becomes "\n", but a "\r" on its own stays.
  EXPECT_EQ(a->notes, "a\nb\rc");
  EXPECT_EQ(a->repeat, "");
}

TEST(WriteEvent, StoresValuesAndKeepsOrClearsReminded) {
  Database db = test::migrated_memory_database();
  Json e = base_event();
  e["all_day"] = true;
  e["starts"] = "2024-03-10T15:30";  // kept as 00:00, which the later saves send
  e["ends"] = "2024-03-11T09:00";
  e["repeat"] = "weekly";
  e["remind"] = 30;
  const std::int64_t id = save(db, e);
  const std::string where = " FROM event WHERE id = " + std::to_string(id);
  // Joining text with a null gives null in SQL, so quote() is needed to turn an empty repeat_until
  // into the word NULL and keep the rest of the line.
  EXPECT_EQ(one_text(db, "SELECT all_day || ' ' || starts || ' ' || ends || ' ' || quote(repeat_until)" + where),
            "1 2024-03-10T00:00 2024-03-11T00:00 NULL");
  // With an "id" the later saves update this row instead of adding another.
  e["id"] = id;
  e["starts"] = "2024-03-10T00:00";
  // A new start, repeat or remind clears the reminded mark, and the other fields leave it alone.
  // The order matters: all_day is turned off before the start moves to 00:01, since an all-day
  // event would cut that back to 00:00 and nothing would have changed.
  const struct {
    const char* key;
    Json value;
    bool keeps;
  } changes[] = {
      {"title", "Other", true},          {"all_day", false, true},
      {"ends", "2024-03-12T10:00", true}, {"location", "x", true},
      {"notes", "n", true},              {"repeat_until", "2024-12-01", true},
      {"tags", Json::array({"a"}), true}, {"starts", "2024-03-10T00:01", false},
      {"repeat", "daily", false},        {"remind", nullptr, false},
  };
  for (const auto& c : changes) {
    // The mark is set again for each change, because one that clears it would leave nothing for
    // the next to keep or clear.
    ASSERT_TRUE(db.execute("UPDATE event SET reminded = '2024-03-10T00:00' WHERE id = " + std::to_string(id)));
    Json changed = with(e, c.key, c.value);
    save(db, changed);
    EXPECT_EQ(one_text(db, "SELECT quote(reminded)" + where), c.keeps ? "'2024-03-10T00:00'" : "NULL") << c.key;
    // Otherwise the next save would send the old value back and differ from the stored row in two
    // fields. Going back from daily to weekly, for example, would clear the mark before remind was
    // tested.
    e = changed;  // each change stays for the next one
  }
}

TEST(WriteEvent, TagsOrphansTrashAndPurge) {
  Database db = test::migrated_memory_database();
  ASSERT_TRUE(db.execute("INSERT INTO tag (name) VALUES ('work')"));
  // Tag names match without regard to case. "home" joins the "Home" before it, and "WORK" uses the
  // stored "work" with its spelling, so four names give three tags.
  const std::int64_t id = save(db, with(base_event(), "tags", Json::array({"Home", "home", "WORK", "solo"})));
  EXPECT_EQ(one_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM tag ORDER BY name)"),
            "Home,solo,work");
  auto got = get_event(db, id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["tags"], Json::array({"Home", "solo", "work"}));
  EXPECT_FALSE((**got).contains("reminded"));
  // A trashed event can't be saved; nothing of that save stays.
  ASSERT_TRUE(set_event_trashed(db, id, true).value_or(false));
  // The second call changes nothing and answers false. The fallback of true makes an error fail
  // this check too, instead of passing as "nothing done".
  EXPECT_FALSE(set_event_trashed(db, id, true).value_or(true));
  auto a = event_arguments(with(with(base_event(), "id", id), "tags", Json::array({"new"})));
  ASSERT_TRUE(a);
  auto w = write_event(db, *a);
  ASSERT_TRUE(w);
  // The save itself succeeds, but its inner value is empty: the trashed event counts as not found.
  EXPECT_FALSE(*w);
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM tag WHERE name = 'new'"), "0");
  // The three links are those of the first save, so the refused one didn't replace them either.
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM event_tag"), "3");
  // Purging a live event does nothing; a trashed one goes with its orphan tags.
  const std::int64_t live = save(db, with(base_event(), "tags", Json::array({"solo2"})));
  EXPECT_FALSE(purge_event(db, live).value_or(true));
  // The note takes a link to "Home", which keeps that tag in use once the event is purged.
  // last_insert_rowid() is the id of the note added just before.
  ASSERT_TRUE(db.execute("INSERT INTO note (title, body, created, updated) VALUES ('n', '', '', '');"
                         "INSERT INTO note_tag (note_id, tag_id) SELECT last_insert_rowid(), id FROM tag WHERE name = 'Home'"));
  EXPECT_TRUE(purge_event(db, id).value_or(false));
  // "solo" and "work" lost their last link and are gone, even though "work" was there before the
  // event. "Home" stays through the note and "solo2" through the live event.
  EXPECT_EQ(one_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM tag ORDER BY name)"), "Home,solo2");
}

TEST(WriteEvent, AFailingTagLinkLeavesNothing) {
  Database db = test::migrated_memory_database();
  // A link needs the ids of both the event and the tag, so the trigger stops the save after those
  // rows are written. They must be rolled back with it.
  ASSERT_TRUE(db.execute("CREATE TRIGGER no_links BEFORE INSERT ON event_tag BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto a = event_arguments(with(base_event(), "tags", Json::array({"t"})));
  ASSERT_TRUE(a);
  // Here the outer result fails, unlike the save of a trashed event, which succeeds with an empty
  // value.
  EXPECT_FALSE(write_event(db, *a));
  EXPECT_EQ(one_text(db, "SELECT (SELECT count(*) FROM event) + (SELECT count(*) FROM tag)"), "0");
}

TEST(ListEvents, OrderSearchAndUnreadableTimes) {
  Database db = test::migrated_memory_database();
  const std::int64_t a = save(db, Json{{"title", "A"}, {"starts", "2024-01-01T09:00"}, {"ends", "2024-01-01T09:00"}});
  const std::int64_t b = save(db, Json{{"title", "B"}, {"starts", "2024-01-01T09:00"}, {"ends", "2024-01-01T09:00"},
                                       {"location", "L"}, {"notes", "N"}, {"tags", Json::array({"x"})}});
  const std::int64_t c = save(db, Json{{"title", "C"}, {"starts", "2024-05-01T09:00"}, {"ends", "2024-05-01T09:00"}});
  // A save would refuse this text, so it is written straight into the row.
  ASSERT_TRUE(db.execute("UPDATE event SET ends = 'junk' WHERE id = " + std::to_string(c)));
  auto list = list_events(db, false);
  ASSERT_TRUE(list);
  const Json& rows = (*list)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  // The latest start comes first. The two events that start at the same minute follow in the order
  // they were saved.
  EXPECT_EQ(rows[0]["id"], c);
  EXPECT_EQ(rows[0]["end"], "1970-01-01T00:00");
  EXPECT_EQ(rows[1]["id"], a);
  // The search text joins title, location, tags and notes with single spaces. Empty parts keep
  // their space, so a lone title ends in three.
  EXPECT_EQ(rows[1]["search"], "A   ");
  EXPECT_EQ(rows[2]["id"], b);
  EXPECT_EQ(rows[2]["search"], "B L x N");
  // The notes can be searched but aren't sent as a field of their own.
  EXPECT_FALSE(rows[2].contains("notes"));
  auto trash = list_events(db, true);
  ASSERT_TRUE(trash);
  EXPECT_EQ(*trash, (Json{{"rows", Json::array()}}));
}

TEST(EventExport, OneEventSurvivesTheRoundTrip) {
  Database db = test::migrated_memory_database();
  const std::int64_t id = save(db, Json{{"title", "Trip"}, {"starts", "2024-02-29T08:15"}, {"ends", "2024-03-02T18:00"},
                                        {"location", "Rome"}, {"notes", "line\nline"}, {"repeat", "yearly"},
                                        {"repeat_until", "2030-01-01"}, {"remind", 90},
                                        {"tags", Json::array({"b", "A"})}});
  auto exported = get_event(db, id);
  ASSERT_TRUE(exported && *exported);
  Json file_object = **exported;
  // With the id left in, the save would update the exported event instead of adding a second one.
  file_object.erase("id");
  file_object.erase("deleted_at");
  // The import: without "id", inside one transaction.
  Json imported_object = file_object;
  // write_event has to work inside a transaction that is already open, while the other tests call
  // it without one.
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx);
  auto a = event_arguments(imported_object);
  ASSERT_TRUE(a) << message_of(imported_object);
  auto new_id = write_event(db, *a);
  ASSERT_TRUE(new_id && *new_id);
  ASSERT_TRUE(tx->commit());
  auto again = get_event(db, **new_id);
  ASSERT_TRUE(again && *again);
  Json back = **again;
  back.erase("id");
  back.erase("deleted_at");
  // Both sides drop the two time stamps, so the comparison covers just what the user entered, with
  // the tags in the same order.
  back.erase("created");
  back.erase("updated");
  file_object.erase("created");
  file_object.erase("updated");
  EXPECT_EQ(back, file_object);
}

}  // namespace
}  // namespace jix
