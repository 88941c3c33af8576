// The due list over a memory copy: the event scan's window and dismissal at named minutes, the
// merged order of every kind, the column each dismissal writes, the two functions' checks and
// answers with the secure area open and closed, failures, and the status count.
#include "jix-worker/src/events/due/due_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/app/status.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/tests/cards/support/cards_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::put_bank_account;
using test::put_card;
using test::run_sql;
using test::SecureApp;
using test::sql_text;
using test::test_key;

// Gives the minute count that the scans take as "now". The result is used unchecked, so the text
// must be a full date and time.
std::int64_t at(const char* text) {
  return *parse_date_time(text);
}

// The lead is in minutes before the start, and an empty repeat means the event happens once.
void put_event(const Database& db, std::int64_t id, const std::string& starts, const std::string& ends,
               std::int64_t remind, const std::string& repeat = "") {
  run_sql(db,
          "INSERT INTO event (id, title, starts, ends, location, repeat, remind, created, updated) VALUES (" +
              std::to_string(id) + ", 'Event " + std::to_string(id) + "', '" + starts + "', '" + ends +
              "', 'Room', '" + repeat + "', " + std::to_string(remind) + ", 'c', 'u')");
}

// A vault entry titled "Mail" that expires on that date.
void put_expiring_entry(const Database& db, std::int64_t id, const std::string& expires,
                        std::int64_t remind) {
  // The title is sealed in the record, while the expiry date is written to a plain column; the
  // list can therefore tell that the entry is due without the key.
  test::put_vault_entry(db, test_key(), id, Json{{"title", "Mail"}, {"category_id", 1}});
  run_sql(db, "UPDATE vault_entry SET expires = '" + expires +
                  "', expiry_remind = " + std::to_string(remind) + " WHERE id = " + std::to_string(id));
}

// "occurrence past" of each event item, or the error.
std::vector<std::string> events_at(const Database& db, std::int64_t now) {
  auto list = event_due_reminders(db, now);
  // An error becomes an element of the result, so a comparison that fails prints it.
  if (!list) return {"(error) " + list.error().display()};
  std::vector<std::string> out;
  for (const DueReminder& r : *list) {
    // The sort key is the occurrence's start in minutes. Event items carry no "kind", which is how
    // a reader of the merged list knows them from the others.
    EXPECT_EQ(r.key, at(r.item["start"].get<std::string>().c_str()));
    EXPECT_FALSE(r.item.contains("kind"));
    out.push_back(r.item["occurrence"].get<std::string>() + (r.item["past"].get<bool>() ? " past" : ""));
  }
  return out;
}

TEST(EventDueReminders, WindowLeadPastAndDismissal) {
  SecureApp a;
  put_event(a.db(), 1, "2024-03-04T10:00", "2024-03-04T11:00", 15);
  struct Case {
    const char* now;
    std::vector<std::string> shown;
  };
  // With a lead of 15 the window opens at 10:00 - 0:15 = 09:45, so 09:44 shows nothing. At 10:00
  // sharp the event isn't past yet; a minute later it is. The last two rows put the end of the
  // window between 29 and 31 days after the event's end.
  const Case cases[] = {
      {"2024-03-04T09:44", {}},
      {"2024-03-04T09:45", {"2024-03-04T10:00"}},
      {"2024-03-04T10:00", {"2024-03-04T10:00"}},
      {"2024-03-04T10:01", {"2024-03-04T10:00 past"}},
      {"2024-04-02T11:00", {"2024-03-04T10:00 past"}},  // ended 29 days ago
      {"2024-04-04T11:00", {}},                         // ended 31 days ago
  };
  for (const Case& c : cases) EXPECT_EQ(events_at(a.db(), at(c.now)), c.shown) << c.now;

  // A daily event with lead 0: yesterday's before today's start, today's from it on; once
  // today's is dismissed nothing until tomorrow's start.
  put_event(a.db(), 2, "2024-03-01T08:00", "2024-03-01T08:30", 0, "daily");
  // The first event is removed so that the lists below hold the daily one alone.
  run_sql(a.db(), "DELETE FROM event WHERE id = 1");
  EXPECT_EQ(events_at(a.db(), at("2024-03-05T07:59")), std::vector<std::string>{"2024-03-04T08:00 past"});
  EXPECT_EQ(events_at(a.db(), at("2024-03-05T08:00")), std::vector<std::string>{"2024-03-05T08:00"});
  // The empty kind stands for an event. The arguments are the kind, the id, the occurrence and
  // then which of the record's reminders is meant.
  ASSERT_EQ(mark_reminded(a.db(), "", 2, "2024-03-05T08:00", ""), true);
  // Dismissing today's occurrence must not bring yesterday's back, though that one was never
  // dismissed itself.
  EXPECT_TRUE(events_at(a.db(), at("2024-03-05T20:00")).empty());
  EXPECT_TRUE(events_at(a.db(), at("2024-03-06T07:59")).empty());
  EXPECT_EQ(events_at(a.db(), at("2024-03-06T08:00")), std::vector<std::string>{"2024-03-06T08:00"});
  // The event's writer clearing the column brings the dismissed one back.
  run_sql(a.db(), "UPDATE event SET reminded = NULL WHERE id = 2");
  EXPECT_EQ(events_at(a.db(), at("2024-03-05T20:00")), std::vector<std::string>{"2024-03-05T08:00 past"});
  // Trashed events and events without a lead give nothing.
  put_event(a.db(), 3, "2024-03-05T09:00", "2024-03-05T10:00", 0);
  run_sql(a.db(), "UPDATE event SET deleted_at = 'x' WHERE id = 2");
  // NULL means no reminder, unlike 0, which reminds at the start.
  run_sql(a.db(), "UPDATE event SET remind = NULL WHERE id = 3");
  EXPECT_TRUE(events_at(a.db(), at("2024-03-05T20:00")).empty());
}

TEST(DueReminders, EqualKeysKeepTheOrderOfTheScans) {
  SecureApp a;
  // Rows go in roughly the reverse of the expected order and each has its own id, so neither
  // insertion order nor id order could give the result by chance.
  put_expiring_entry(a.db(), 7, "2024-05-15", 3);
  put_bank_account(a.db(), test_key(), 5, Json{{"nickname", "House"}});
  run_sql(a.db(), "UPDATE bank SET due_day = 15, due_remind = 0");
  put_card(a.db(), test_key(), 4, Json{{"nickname", "Blue"}});
  run_sql(a.db(), "UPDATE card SET due_day = 15, due_remind = 0");
  // Three events surround the tie. Event 1 starts a minute before midnight and event 2 at 09:00;
  // event 3 starts at midnight, the minute that date-only items count from, so it ties with the
  // task, the card, the account and the log-in.
  put_event(a.db(), 3, "2024-05-15T00:00", "2024-05-15T01:00", 0);
  put_event(a.db(), 2, "2024-05-15T09:00", "2024-05-15T10:00", 0);
  put_event(a.db(), 1, "2024-05-14T23:59", "2024-05-15T00:00", 0);
  run_sql(a.db(), "INSERT INTO task (id, project_id, title, due, remind, created, updated) "
                  "VALUES (6, 1, 'Pay rent', '2024-05-15', 0, 'c', 'u')");
  const auto kinds = [](const DbResult<std::vector<DueReminder>>& list) {
    std::vector<std::string> out;
    // The list is used unchecked here, so a call that failed must be caught before this, as the
    // ASSERT below does for the first one.
    for (const DueReminder& r : *list)
      out.push_back(r.item.value("kind", std::string("event")) + " " +
                    std::to_string(r.item["id"].get<int>()) + " " + r.item["title"].get<std::string>());
    return out;
  };
  const auto with_key = due_reminders(a.db(), at("2024-05-15T12:00"), test_key());
  ASSERT_TRUE(with_key);
  EXPECT_EQ(
      kinds(with_key),
      (std::vector<std::string>{"event 1 Event 1", "event 3 Event 3", "task 6 Pay rent", "card 4 Blue: payment due",
                                "account 5 House: payment due", "login 7 Mail: expires", "event 2 Event 2"}));
  // Without the key, titles that come from sealed records give way to fixed wording. Events and
  // tasks keep their titles, and neither the order nor the number of items changes.
  EXPECT_EQ(kinds(due_reminders(a.db(), at("2024-05-15T12:00"), std::nullopt)),
            (std::vector<std::string>{"event 1 Event 1", "event 3 Event 3", "task 6 Pay rent",
                                      "card 4 A card payment is due",
                                      "account 5 A payment is due", "login 7 A log-in or key expires",
                                      "event 2 Event 2"}));
  // Counting takes no key, so the count is the same whether the secure area is open or closed.
  EXPECT_EQ(count_due_reminders(a.db(), at("2024-05-15T12:00")), 7U);
  // A dismissed task stays away until its due changes.
  ASSERT_EQ(mark_reminded(a.db(), "task", 6, "2024-05-15T00:00", ""), true);
  EXPECT_EQ(count_due_reminders(a.db(), at("2024-05-15T12:00")), 6U);

  // A row that can't be read fails the whole list, and the count.
  run_sql(a.db(), "UPDATE bank SET due_day = 'fifteen'");
  EXPECT_FALSE(due_reminders(a.db(), at("2024-05-15T12:00"), test_key()));
  EXPECT_FALSE(count_due_reminders(a.db(), at("2024-05-15T12:00")));
}

TEST(MarkReminded, EachKindWritesItsOwnColumn) {
  SecureApp a;
  // Each record has id 1, so the kind alone decides which table a dismissal reaches.
  put_expiring_entry(a.db(), 1, "2024-05-15", 3);
  put_card(a.db(), test_key(), 1, Json::object());
  put_bank_account(a.db(), test_key(), 1, Json::object());
  put_event(a.db(), 1, "2024-05-15T00:00", "2024-05-15T01:00", 0);
  run_sql(
      a.db(),
      "INSERT INTO task (id, project_id, title, created, updated) VALUES (1, (SELECT id FROM project WHERE "
      "builtin = 1), 'T', 'c', 'u')");
  struct Case {
    const char *kind, *what, *occurrence, *column;
  };
  // A card has two columns: "expiry" picks one, and "due" or an empty "what" the other. An account
  // has one, so "expiry" still lands in due_reminded. An unknown kind, even "Login" with a capital
  // or text holding SQL, counts as an event.
  const Case cases[] = {
      {"login", "expiry", "2024-01-01T00:00", "SELECT expiry_reminded FROM vault_entry"},
      {"card", "due", "2024-01-02T00:00", "SELECT due_reminded FROM card"},
      {"card", "expiry", "2024-01-03T00:00", "SELECT expiry_reminded FROM card"},
      {"card", "", "2024-01-04T00:00", "SELECT due_reminded FROM card"},
      {"account", "expiry", "2024-01-05T00:00", "SELECT due_reminded FROM bank"},
      {"task", "", "2024-01-06T00:00", "SELECT reminded FROM task"},
      {"event", "", "2024-01-07T00:00", "SELECT reminded FROM event"},
      {"Login", "expiry", "2024-01-08T00:00", "SELECT reminded FROM event"},
      {"x'; DROP TABLE event; --", "", "2024-01-09T00:00", "SELECT reminded FROM event"},
  };
  // Each case has its own occurrence, so a value left by an earlier case can't pass for a new
  // write; the second and fourth cases share a column and rely on this.
  for (const Case& c : cases) {
    EXPECT_EQ(mark_reminded(a.db(), c.kind, 1, c.occurrence, c.what), true) << c.kind;
    EXPECT_EQ(sql_text(a.db(), c.column), c.occurrence) << c.kind << " " << c.what;
  }
  // The card's expiry still holds the third case's value, so the fourth, which wrote the due
  // column, left it alone.
  EXPECT_EQ(sql_text(a.db(), "SELECT expiry_reminded FROM card"), "2024-01-03T00:00");
  for (const char* kind : {"login", "card", "account", "task", "event"}) {
    // A missing record is answered with false, a successful result that differs from a database
    // error; the dismiss function turns it into "not_found".
    EXPECT_EQ(mark_reminded(a.db(), kind, 2, "2024-01-01T00:00", ""), false) << kind;  // no such record
  }
  run_sql(a.db(), "UPDATE bank SET deleted_at = 'x'");
  EXPECT_EQ(mark_reminded(a.db(), "account", 1, "2024-01-01T00:00", ""), false);  // in the trash
}

TEST(DueFunctions, DismissChecksInOrderAndAnswers) {
  SecureApp a;
  put_event(a.db(), 12, "2024-05-15T00:00", "2024-05-15T01:00", 0);
  const std::string id = "bad_argument: give the event's \"id\"";
  const std::string occurrence = "bad_argument: give the \"occurrence\"";
  // The id is checked before the occurrence: with both missing, the id is the one asked for.
  EXPECT_EQ(a.refusal("events.dismiss", Json::object()), id);
  // Event 12 exists, so 12.0 and "12" are refused for their type, not for naming nothing.
  EXPECT_EQ(a.refusal("events.dismiss", Json{{"id", 12.0}, {"occurrence", "2024-03-04T10:00"}}), id);
  EXPECT_EQ(a.refusal("events.dismiss", Json{{"id", "12"}, {"occurrence", "2024-03-04T10:00"}}), id);
  EXPECT_EQ(a.refusal("events.dismiss", Json{{"id", 12}}), occurrence);
  // A date without a time isn't an occurrence, even for kinds whose due date has no time.
  EXPECT_EQ(a.refusal("events.dismiss", Json{{"id", 12}, {"occurrence", "2024-03-04"}}), occurrence);
  EXPECT_EQ(a.refusal("events.dismiss", Json{{"id", 12}, {"occurrence", 5}}), occurrence);
  const std::string gone = "not_found: That event no longer exists.";
  // A negative id passes the argument check and simply matches no row.
  EXPECT_EQ(a.refusal("events.dismiss", Json{{"id", -12}, {"occurrence", "2024-03-04T10:00"}}), gone);
  // "Login" falls back to events, and there is no event 3; a missing card gets the same wording.
  EXPECT_EQ(
      a.refusal("events.dismiss", Json{{"kind", "Login"}, {"id", 3}, {"occurrence", "2024-03-04T10:00"}}),
      gone);
  EXPECT_EQ(
      a.refusal("events.dismiss", Json{{"kind", "card"}, {"id", 3}, {"occurrence", "2024-03-04T10:00"}}),
      gone);
  // A kind that isn't text counts as the empty one: the event.
  const std::uint64_t pending = a.app.pending;
  EXPECT_EQ(a.ok("events.dismiss",
                 Json{{"kind", 5}, {"what", true}, {"id", 12}, {"occurrence", "2024-03-04T10:00"}}),
            (Json{{"id", 12}}));
  EXPECT_EQ(sql_text(a.db(), "SELECT reminded FROM event WHERE id = 12"), "2024-03-04T10:00");
  // Without a drive the dismissal is kept in memory and counted as pending.
  EXPECT_EQ(a.app.pending, pending + 1);

  // The session comes before every argument.
  const auto no_session = events_dismiss_function(a.app, Json{{"token", "00"}}, {});
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().code, "unauthorized");
}

TEST(DueFunctions, DueListUsesTheKeyOnlyWhenItIsThereAndRenewsNothing) {
  SecureApp a;
  // The function under test reads the clock itself, so the rows are built around the current local
  // day instead of a fixed date.
  auto now = local_now(a.db());
  ASSERT_TRUE(now);
  const std::string today = format_date(day_of_minute(*now));
  put_expiring_entry(a.db(), 7, today, 0);
  put_card(a.db(), test_key(), 4, Json{{"nickname", "Blue"}});
  const CivilDate date = civil_from_days(day_of_minute(*now));
  // The due day is a day of the month; taking today's makes the payment due today, in the same
  // minute as the entry's expiry.
  run_sql(a.db(), "UPDATE card SET due_day = " + std::to_string(date.day) + ", due_remind = 0");
  // The activity time is set to the clock's zero, so a call that renewed it would leave another
  // value for the check below to see.
  a.app.secure_activity = {};
  const auto titles = [&] {
    std::vector<std::string> out;
    // The answer is kept in a named value because the loop walks a reference into it; before
    // C++23, looping over a member of the temporary itself would read destroyed data.
    const Json due = a.ok("events.due");
    for (const Json& item : due["due"]) out.push_back(item["title"].get<std::string>());
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"Blue: payment due", "Mail: expires"}));
  EXPECT_EQ(a.app.secure_activity, Clock::time_point{});
  // Dropping the key closes the secure area: both items stay, with wording that gives away no
  // names.
  a.app.data_key.reset();
  EXPECT_EQ(titles(), (std::vector<std::string>{"A card payment is due", "A log-in or key expires"}));
  EXPECT_EQ(status_answer(a.app, Json{{"token", a.token}})["reminders"], 2);

  run_sql(a.db(), "UPDATE card SET due_day = 'x'");
  EXPECT_EQ(a.refusal("events.due"), "internal: Ondrel couldn't save that. The details are in its log file.");
  // The same unreadable row that fails the list leaves the status call answering, with a count of
  // 0.
  EXPECT_EQ(status_answer(a.app, Json{{"token", a.token}})["reminders"], 0);
  a.app.memory.reset();
  // With the memory copy gone the caller is told to log in, and gets no internal error.
  EXPECT_EQ(a.refusal("events.due"), "unauthorized: You are not logged in to Ondrel.");
}

}  // namespace
}  // namespace jix
