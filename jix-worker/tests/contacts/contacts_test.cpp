/*
 * Tests the checking, saving, linking, trashing and listing of contacts, each test on freshly
 * migrated databases. JSON goes through contact_arguments into write_contact, and the result is
 * read back as a contact object with get_contact or straight from the tables with SQL; the helpers
 * checked, save, fetch and count wrap these steps. Later steps use the ids that earlier saves
 * returned, so the order of calls within a test matters. The fault tests make SQLite refuse one
 * chosen statement and then compare the tables with their state before the call.
 */
#include "jix-worker/src/contacts/contacts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/tests/store/memory_database.hpp"

namespace jix {
namespace {

using qv::Json;

// A refusal fails the test but yields default arguments, so the caller can go on without reading a
// missing value.
ContactArguments checked(const Json& value) {
  auto c = contact_arguments(value);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? *c : ContactArguments{};
}

// Both an error and an unfound contact are recorded as failures; after an error the id is 0.
std::int64_t save(const Database& db, const Json& value) {
  auto w = write_contact(db, checked(value));
  EXPECT_TRUE(w) << (w ? std::string() : w.error().display());
  EXPECT_TRUE(w && w->found);
  return w ? w->id : 0;
}

// Reads one integer from the first row, which the tests also use for sums and stored values. The
// query must return a row.
std::int64_t count(const Database& db, const std::string& sql) {
  auto st = Statement::prepare(db, sql);
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->step().value_or(false));
  return st->column_int(0);
}

Json fetch(const Database& db, std::int64_t id) {
  auto c = get_contact(db, id);
  // The outer test is for a database error, the inner one for a missing contact. Trashed contacts
  // are returned too.
  EXPECT_TRUE(c && *c);
  return c && *c ? **c : Json();
}

// A chain of organizations: ids[0] has no parent, ids[i] has ids[i-1] as parent.
std::vector<std::int64_t> org_chain(const Database& db, int n) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < n; ++i) {
    Json org = {{"kind", "organization"}, {"company", "Org " + std::to_string(i)}};
    // The parent has to be saved first, since its id is needed here.
    if (i > 0) org["parent_id"] = ids.back();
    ids.push_back(save(db, org));
  }
  return ids;
}

TEST(ContactArguments, RefusalsInOrderWithTheirTexts) {
  // One character above the limit of 200.
  const std::string long201(201, 'x');
  // Several cases sit at a border. 9223372036854775808 is one more than a signed 64-bit id can
  // hold, so it isn't accepted as a number. 1750-01-01 is on the calendar, yet it gets the same
  // refusal as 2023-02-29. "1984-06-300" has 11 characters, so the length is reported before the
  // date is looked at. "Person" and "Company" are refused because these words are matched with
  // their case.
  struct Case {
    Json value;
    const char* message;
  } cases[] = {
      {nullptr, "give the \"contact\""},
      {{{"id", "3"}}, "\"id\" must be a number"},
      {{{"id", 3.5}}, "\"id\" must be a number"},
      {{{"id", 9223372036854775808ULL}}, "\"id\" must be a number"},
      {{{"kind", "Person"}}, "\"kind\" is \"person\" or \"organization\""},
      {{{"given", 5}}, "\"given\" must be text"},
      {{{"company", long201}}, "The company is too long. Please keep it to 200 characters or fewer."},
      {{{"given", "A"}, {"points", Json::array({{{"kind", "fax"}, {"value", "1"}}})}},
       "a phone, email, address or web entry has an unknown kind"},
      {{{"given", "A"}, {"points", Json::array({7})}}, "a phone, email, address or web entry has an unknown kind"},
      {Json::object(), "Enter a first name or a last name."},
      {{{"kind", "organization"}}, "Enter the organization's name."},
      {{{"given", "A"}, {"birthday", "--02-30"}},
       "That birthday isn't a real date. Please check the month and the day."},
      {{{"given", "A"}, {"birthday", "2023-02-29"}},
       "That birthday isn't a real date. Please check the month and the day."},
      {{{"given", "A"}, {"birthday", "1750-01-01"}},
       "That birthday isn't a real date. Please check the month and the day."},
      {{{"given", "A"}, {"birthday", "1984-06-300"}},
       "The birthday is too long. Please keep it to 10 characters or fewer."},
      {{{"given", "A"}, {"category_id", "2"}}, "\"category_id\" is a category's id"},
      {{{"given", "A"}, {"sort", 1}}, "\"sort\" must be text"},
      {{{"given", "A"}, {"sort", std::string(21, 'a')}},
       "The sort is too long. Please keep it to 20 characters or fewer."},
      {{{"company", "G"}, {"sort", "Company"}}, "\"sort\" is one of: company, group, department, government."},
      {{{"given", "A"}, {"parent_id", "1"}}, "\"parent_id\" is an organization's id"},
      {{{"id", 4}, {"company", "G"}, {"parent_id", 4}}, "An organization can't belong to itself."},
      {{{"given", "A"}, {"organizations", "x"}}, "\"organizations\" is a list"},
      {{{"given", "A"}, {"organizations", Json::array({{{"id", 1.5}}})}},
       "an organization's \"id\" must be a number"},
      {{{"given", "A"}, {"notes", std::string(20001, 'n')}},
       "The notes is too long. Please keep it to 20000 characters or fewer."},
  };
  for (const Case& c : cases) {
    auto r = contact_arguments(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    // The code is the same for every refusal, so only the message tells which check stopped the
    // value.
    EXPECT_EQ(r.error().code, "bad_argument");
    EXPECT_EQ(r.error().message, c.message) << c.value.dump();
  }
}

TEST(ContactArguments, DerivedNamesAndKinds) {
  // With only a typed name, the given name takes it over; the derived name then equals the typed
  // one, and the description stays empty.
  auto a = checked({{"display_name", "Alpha Beta"}});
  EXPECT_EQ(a.kind, "person");
  EXPECT_EQ(a.given, "Alpha Beta");
  EXPECT_EQ(a.display_name, "Alpha Beta");
  EXPECT_EQ(a.description, "");

  // Given and family name decide the display name. The typed name differs from "Alpha Beta", so it
  // is kept as the description and not lost.
  auto dr = checked({{"given", "Alpha"}, {"family", "Beta"}, {"display_name", "Dr Alpha Beta"}});
  EXPECT_EQ(dr.display_name, "Alpha Beta");
  EXPECT_EQ(dr.description, "Dr Alpha Beta");
  // A description key that is present, even as empty text or null, stops the typed name from being
  // put there.
  auto dr_empty = checked({{"given", "Alpha"}, {"family", "Beta"}, {"display_name", "Dr"}, {"description", ""}});
  EXPECT_EQ(dr_empty.description, "");
  auto dr_null = checked({{"given", "Alpha"}, {"family", "Beta"}, {"display_name", "Dr"}, {"description", nullptr}});
  EXPECT_EQ(dr_null.description, "");

  // A person with only a company is an organization from then on: its sort and parent count.
  auto g = checked({{"company", "Gamma"}, {"sort", "group"}, {"parent_id", 9}, {"organizations", 5}});
  EXPECT_EQ(g.kind, "organization");
  EXPECT_EQ(g.display_name, "Gamma");
  EXPECT_EQ(g.sort, "group");
  EXPECT_EQ(g.parent_id, 9);
  // A person's "organizations" must be a list, but this contact has become an organization, so the
  // 5 is neither refused nor kept.
  EXPECT_FALSE(g.organizations);

  auto o = checked({{"kind", "organization"}, {"display_name", "Gamma"}});
  EXPECT_EQ(o.company, "Gamma");

  // A person's sort and parent are read, then dropped; a number as kind is a person.
  auto p = checked({{"kind", 3}, {"given", "A"}, {"sort", "company"}, {"parent_id", 4}, {"birthday_shown", true}});
  EXPECT_EQ(p.kind, "person");
  EXPECT_EQ(p.sort, "");
  EXPECT_FALSE(p.parent_id);
  // The flag was true, but without a birthday there is nothing to show, so it is dropped.
  EXPECT_FALSE(p.birthday_shown);

  // The given name from a typed name is 100 scalar values, not bytes; White_Space is trimmed
  // (U+00A0, U+3000) before counting, U+200B is not White_Space.
  std::string typed;
  // Each emoji is one scalar value of four bytes, so 150 of them take 600 bytes and the first 100
  // take 400.
  for (int i = 0; i < 150; ++i) typed += "\xF0\x9F\x98\x80";
  auto emoji = checked({{"display_name", "\xC2\xA0" + typed.substr(0, 4 * 150) + "\xE3\x80\x80"}});
  EXPECT_EQ(emoji.given, typed.substr(0, 400));
  EXPECT_EQ(emoji.description, typed);  // typed and derived differ
  // The two U+200B stay and are counted: 99 + 2 = 101, one over the limit of 100.
  auto zw = contact_arguments({{"given", std::string(99, 'a') + "\xE2\x80\x8B\xE2\x80\x8B"}});
  ASSERT_FALSE(zw);
  // 98 + 2 = 100 scalar values once the outer spaces are gone, exactly at the limit, although the
  // text takes 103 bytes.
  auto at_limit = checked({{"given", " \xE3\x80\x80" + std::string(98, 'a') + "\xC3\xA9\xE2\x82\xAC  "}});
  EXPECT_EQ(at_limit.given, std::string(98, 'a') + "\xC3\xA9\xE2\x82\xAC");

  // Without a year, 29 February is accepted; 30 February is not.
  auto bd = checked({{"given", "A"}, {"birthday", " --02-29 "}, {"birthday_shown", true}});
  EXPECT_EQ(bd.birthday, "--02-29");
  EXPECT_TRUE(bd.birthday_shown);
  // Only a JSON true switches the flag on; the number 1 does not.
  EXPECT_FALSE(checked({{"given", "A"}, {"birthday", "1984-06-30"}, {"birthday_shown", 1}}).birthday_shown);
}

TEST(ContactArguments, PointsAndOrganizationLimits) {
  Json points = Json::array();
  for (int i = 0; i < 60; ++i) points.push_back({{"kind", "phone"}, {"value", std::to_string(i)}});
  points.push_back({{"kind", "email"}, {"value", "  "}, {"label", 5}});  // dropped before its label is read
  // 61 entries go in and the blank email isn't counted, so the contact is exactly at the limit.
  EXPECT_EQ(checked({{"given", "A"}, {"points", points}}).points.size(), 60u);
  points.push_back({{"kind", "url"}, {"value", "x"}});
  auto over = contact_arguments({{"given", "A"}, {"points", points}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "A contact can have up to 60 phones, emails, addresses and websites.");

  Json orgs = Json::array();
  for (int i = 0; i < 30; ++i) orgs.push_back({{"name", "O" + std::to_string(i)}});
  // An entry with a blank name and one that isn't an object are passed over without an error, so
  // 32 entries still give 30.
  orgs.push_back({{"name", " "}, {"title", "skipped"}});
  orgs.push_back(5);
  EXPECT_EQ(checked({{"given", "A"}, {"organizations", orgs}}).organizations->size(), 30u);
  // This entry is counted although no organization has the id -3: contact_arguments has no
  // database to look it up in.
  orgs.push_back({{"id", -3}});
  auto many = contact_arguments({{"given", "A"}, {"organizations", orgs}});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "A person can belong to up to 30 organizations.");
}

TEST(ParentChain, NinetyNineAncestorsCountAsALoop) {
  Database db = test::migrated_memory_database();
  // Gives chain[0] to chain[100], enough to test both sides of the limit on the walk upwards.
  auto chain = org_chain(db, 101);
  const std::int64_t outsider = save(db, {{"company", "Outsider"}});
  // chain[98] has 98 ancestors, chain[99] has 99.
  EXPECT_EQ(parent_chain_contains(db, outsider, chain[98]), false);
  // The outsider isn't in this chain. The walk gives up at 99 ancestors and answers true, so a
  // chain too long to follow is treated like a loop.
  EXPECT_EQ(parent_chain_contains(db, outsider, chain[99]), true);
  // The starting organization counts as part of its own chain, which is how belonging to itself is
  // caught.
  EXPECT_EQ(parent_chain_contains(db, chain[5], chain[5]), true);
  EXPECT_EQ(parent_chain_contains(db, chain[0], chain[98]), true);
  // An id without a row has no ancestors, so the answer is false and not an error.
  EXPECT_EQ(parent_chain_contains(db, chain[3], 999999), false);
}

TEST(Memberships, SetPersonOrganizationsSkipsAndPlaces) {
  Database db = test::migrated_memory_database();
  const std::int64_t a = save(db, {{"company", "A"}});
  const std::int64_t person = save(db, {{"given", "P"}});
  // Shows the stored rows as "name:main:position", because the contact object hides gaps in the
  // positions and marks a main organization even when none is stored.
  auto rows = [&] {
    std::string out;
    auto st = prepare_with(db,
                           "SELECT o.display_name, l.main, l.position FROM contact_org l JOIN contact o ON o.id = "
                           "l.org_id WHERE l.person_id = ?1 ORDER BY l.position",
                           {person});
    while (st->step().value_or(false)) {
      out += st->column_text(0) + ":" + std::to_string(st->column_int(1)) + ":" + std::to_string(st->column_int(2)) + " ";
    }
    return out;
  };
  using E = OrganizationEntry;
  // The position is the index in the list, and the entry marked main wins over the first one. B
  // and C are given by name only and are created on the way.
  ASSERT_TRUE(set_person_organizations(db, person, {E{a, "", "", false}, E{{}, "B", "", true}, E{{}, "C", "", false}}));
  EXPECT_EQ(rows(), "A:0:0 B:1:1 C:0:2 ");
  // An id naming no organization (here the person itself) is skipped but keeps its place.
  ASSERT_TRUE(
      set_person_organizations(db, person, {E{person, "", "", false}, E{{}, "B", "", true}, E{{}, "C", "", false}}));
  // B and C keep positions 1 and 2, and 0 stays unused.
  EXPECT_EQ(rows(), "B:1:1 C:0:2 ");
  // The skipped entry held the main place: no membership is main.
  ASSERT_TRUE(set_person_organizations(db, person, {E{-5, "", "", false}, E{{}, "b", "", false}, E{a, "", "", false}}));
  // With no entry marked, the main place falls to the first one, here the id -5 that names
  // nothing. The lower-case "b" finds the existing B.
  EXPECT_EQ(rows(), "B:0:1 A:0:2 ");
  // A second entry for the same organization is ignored.
  ASSERT_TRUE(set_person_organizations(db, person, {E{a, "", "x", false}, E{a, "", "y", true}}));
  // The ignored entry was the one marked main, so A ends up without the mark. B and C are gone
  // because each call replaces the whole list.
  EXPECT_EQ(rows(), "A:0:0 ");
}

TEST(Memberships, LinkMainPositionAndTitle) {
  Database db = test::migrated_memory_database();
  const std::int64_t person = save(db, {{"given", "P"}});
  const std::int64_t a = save(db, {{"company", "A"}});
  const std::int64_t b = save(db, {{"company", "B"}});
  EXPECT_EQ(link_person_to_organization(db, person, a, "one", true), true);
  EXPECT_EQ(link_person_to_organization(db, person, b, "two", true), true);
  // Linking an organization a second time updates its title and main mark and adds no second
  // membership.
  EXPECT_EQ(link_person_to_organization(db, person, a, "uno", true), true);
  // The two ids are swapped here: an organization can't be the member, nor a person the
  // organization.
  EXPECT_EQ(link_person_to_organization(db, a, person, "", true), false);
  Json orgs = fetch(db, person)["organizations"];
  // Only one membership is main at a time: B took the mark from A, and the third call gave it
  // back. A also keeps its first place in the list.
  EXPECT_EQ(orgs, Json::parse(R"([{"id":)" + std::to_string(a) + R"(,"main":true,"name":"A","title":"uno","trashed":false},
    {"id":)" + std::to_string(b) + R"(,"main":false,"name":"B","title":"two","trashed":false}])"));
  EXPECT_EQ(link_person_to_organization(db, person, a, "", false), true);
  // Taking the mark from A doesn't pass it on to B, so no stored row is main.
  EXPECT_EQ(count(db, "SELECT sum(main) FROM contact_org"), 0);
  // The contact object still marks its first organization as main.
  EXPECT_EQ(fetch(db, person)["organizations"][0]["main"], true);
}

TEST(Organizations, FindOrCreateAndParents) {
  Database db = test::migrated_memory_database();
  const std::int64_t gamma = save(db, {{"company", "Gamma"}});
  // The search ignores ASCII case, so the existing organization is returned.
  EXPECT_EQ(find_or_create_organization(db, "gamma"), gamma);
  ASSERT_TRUE(trash_or_restore_contact(db, gamma, true));
  // An organization in the trash isn't found by name, so a new one is made with the spelling given
  // here.
  auto made = find_or_create_organization(db, "gamma");
  ASSERT_TRUE(made);
  EXPECT_NE(*made, gamma);
  EXPECT_EQ(fetch(db, *made)["company"], "gamma");

  const std::int64_t top = save(db, {{"company", "Top"}});
  const std::int64_t low = save(db, {{"company", "Low"}, {"parent_id", top}});
  EXPECT_EQ(set_parent_organization(db, top, "low"), false);  // would close a loop
  EXPECT_EQ(set_parent_organization(db, top, "Top"), false);  // itself
  // An unknown parent name answers false, where find_or_create_organization would have made the
  // organization.
  EXPECT_EQ(set_parent_organization(db, low, "nobody"), false);
  EXPECT_EQ(set_parent_organization(db, *made, "TOP"), true);
  EXPECT_EQ(fetch(db, *made)["parent_link"], Json::parse(R"({"id":)" + std::to_string(top) + R"(,"name":"Top","trashed":false})"));

  // An exported list that can't be read is dropped; an organization takes none.
  const std::int64_t person = save(db, {{"given", "P"}});
  // The import still reports success, so one unreadable list doesn't stop the contacts around it.
  ASSERT_TRUE(import_person_organizations(db, person, "bad"));
  ASSERT_TRUE(import_person_organizations(db, top, Json::array({{{"name", "X"}}})));
  EXPECT_EQ(count(db, "SELECT count(*) FROM contact_org"), 0);
  ASSERT_TRUE(import_person_organizations(db, person, Json::array({{{"name", "Low"}, {"title", "t"}}})));
  // The exported name is matched to the organization that is already there.
  EXPECT_EQ(fetch(db, person)["organizations"][0]["id"], low);
}

TEST(WriteContact, SavesTheWholeShape) {
  Database db = test::migrated_memory_database();
  // Category 80 is merged into 70, for the save further down that names a merged category.
  ASSERT_TRUE(db.execute("INSERT INTO category (id, name) VALUES (70, 'Job'); INSERT INTO category (id, name, "
                         "merged_into) VALUES (80, 'Old', 70)"));
  const std::int64_t person =
      save(db, {{"given", "Ann"},
                {"company", "Gamma"},
                {"title", "Buyer"},
                {"category_id", 70},
                {"tags", {"b", "A"}},
                {"points", {{{"kind", "phone"}, {"value", "(01) 2-3"}}, {{"kind", "url"}, {"value", "x.y"}}}}});
  Json c = fetch(db, person);
  // A person's company and title aren't kept on the contact: they become a membership in the
  // organization Gamma, which carries the title.
  EXPECT_EQ(c["company"], "");
  EXPECT_EQ(c["title"], "");
  EXPECT_EQ(c["category"], "Job");
  // The tags come back sorted, not in the order they were given.
  EXPECT_EQ(c["tags"], Json::array({"A", "b"}));
  EXPECT_EQ(c["organizations"][0]["name"], "Gamma");
  EXPECT_EQ(c["organizations"][0]["title"], "Buyer");
  // Lists without entries must be empty arrays, not null or absent keys. Every round saves another
  // bare contact.
  for (const char* key : {"points", "tags", "organizations", "people", "children"}) {
    EXPECT_TRUE(fetch(db, save(db, {{"given", "Bare"}}))[key].is_array()) << key;
  }

  // A save replaces the whole contact; tags used nowhere go; a merged category is stored NULL.
  auto again = write_contact(db, checked({{"id", person}, {"given", "Ann"}, {"category_id", 80}}));
  ASSERT_TRUE(again && again->found);
  c = fetch(db, person);
  EXPECT_EQ(c["points"], Json::array());
  EXPECT_TRUE(c["category_id"].is_null());
  EXPECT_EQ(count(db, "SELECT count(*) FROM tag"), 0);
  EXPECT_EQ(c["organizations"].size(), 1u);  // no list and no company: memberships stay

  ASSERT_TRUE(trash_or_restore_contact(db, person, true));
  auto trashed = write_contact(db, checked({{"id", person}, {"given", "Changed"}}));
  ASSERT_TRUE(trashed);
  // Saving over a trashed contact is no error: the call succeeds with found false and writes
  // nothing, as the unchanged name below shows.
  EXPECT_FALSE(trashed->found);
  EXPECT_EQ(fetch(db, person)["given"], "Ann");
}

TEST(WriteContact, RolledBackWithTheCallersTransaction) {
  Database db = test::migrated_memory_database();
  {
    // This transaction is never committed, so the end of the block rolls it back. The save inside
    // must join it; a commit of its own would leave rows behind.
    auto outer = Transaction::begin(db);
    ASSERT_TRUE(outer);
    // The values are chosen so that all five tables counted below get a row.
    save(db, {{"given", "P"}, {"company", "Gamma"}, {"tags", {"t"}}, {"points", {{{"kind", "email"}, {"value", "e"}}}}});
  }
  for (const char* table : {"contact", "contact_point", "contact_tag", "contact_org", "tag"}) {
    EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The id mark is written in the same transaction and has to disappear with the contacts.
  EXPECT_EQ(count(db, "SELECT count(*) FROM meta WHERE key = 'contact_id_mark'"), 0);
}

TEST(WriteContact, AFailingInsertLeavesNothing) {
  for (const char* table : {"contact_point", "contact_tag", "contact_org"}) {
    Database db = test::migrated_memory_database();
    // This contact gets id 1 and sets the id mark to 1, the state that must remain after the
    // failed save.
    save(db, {{"given", "First"}});
    // Each round blocks inserts into another table, so the save breaks off at a different step.
    ASSERT_TRUE(db.execute(std::string("CREATE TRIGGER no_more BEFORE INSERT ON ") + table +
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto w = write_contact(db, checked({{"given", "P"},
                                        {"company", "Gamma"},
                                        {"tags", {"t"}},
                                        {"points", {{{"kind", "email"}, {"value", "e"}}}}}));
    EXPECT_FALSE(w) << table;
    // Only First is left: neither the new person nor the organization Gamma made for it stays.
    EXPECT_EQ(count(db, "SELECT count(*) FROM contact"), 1) << table;
    EXPECT_EQ(count(db, "SELECT count(*) FROM tag"), 0) << table;
    // Reads the mark's value, not a number of rows: the failed save hasn't moved it on.
    EXPECT_EQ(count(db, "SELECT value FROM meta WHERE key = 'contact_id_mark'"), 1) << table;
  }
}

// SQLite calls this for each access while it compiles a statement. For SQLITE_READ the first two
// names are the table and the column, and a denial makes the compiling fail. Only
// contact.parent_id is denied, so other statements work as usual.
int deny_parent_reads(void*, int action, const char* table, const char* column, const char*, const char*) {
  if (action == SQLITE_READ && table != nullptr && column != nullptr && std::string(table) == "contact" &&
      std::string(column) == "parent_id") {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST(WriteContact, AFailedLoopWalkFailsTheSave) {
  Database db = test::migrated_memory_database();
  const std::int64_t top = save(db, {{"company", "Top"}});
  const std::int64_t org = save(db, {{"company", "Org"}, {"notes", "before"}});
  // Set after the two saves, so that only the update below meets the fault.
  sqlite3_set_authorizer(db.handle(), deny_parent_reads, nullptr);
  auto w = write_contact(db, checked({{"id", org}, {"company", "Org"}, {"notes", "after"}, {"parent_id", top}}));
  // Taken off before the checks, because fetch reads parent_id itself.
  sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
  // A walk that can't be finished must not pass for "no loop"; otherwise a parent could be stored
  // unchecked.
  EXPECT_FALSE(w);
  Json c = fetch(db, org);
  // The new notes are gone too: the save is undone as a whole, not just the parent.
  EXPECT_EQ(c["notes"], "before");
  EXPECT_TRUE(c["parent_id"].is_null());
  // Without the fault the same save writes the parent.
  ASSERT_TRUE(write_contact(db, checked({{"id", org}, {"company", "Org"}, {"parent_id", top}})));
  EXPECT_EQ(fetch(db, org)["parent_id"], top);
}

TEST(IdMark, PurgedIdsNeverComeBack) {
  // The second round deletes the stored mark first, so the purge has to keep the id from being
  // reused without it.
  for (bool drop_mark : {false, true}) {
    Database db = test::migrated_memory_database();
    save(db, {{"given", "A"}});
    const std::int64_t newest = save(db, {{"given", "B"}, {"tags", {"t"}}});
    ASSERT_TRUE(trash_or_restore_contact(db, newest, true));
    if (drop_mark) {
      ASSERT_TRUE(db.execute("DELETE FROM meta WHERE key = 'contact_id_mark'"));
    }
    EXPECT_EQ(purge_contact(db, newest), true);
    // The purged contact was the only one with this tag, so the tag goes with it.
    EXPECT_EQ(count(db, "SELECT count(*) FROM tag"), 0);
    const std::int64_t next = save(db, {{"given", "C"}});
    auto org = find_or_create_organization(db, "Bank");
    ASSERT_TRUE(org);
    // The purged contact had the highest id. If numbering went by the remaining rows alone, the
    // next contact would get that id and old references would point at the wrong one.
    EXPECT_GT(next, newest);
    EXPECT_GT(*org, next);
    // A link to a purged contact is answered with a null name, not with an error.
    auto link = contact_link(db, newest);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, Json::parse(R"({"id":)" + std::to_string(newest) + R"(,"name":null,"trashed":false})"));
  }
  // People and organizations share one run of ids, which starts at 1.
  Database fresh = test::migrated_memory_database();
  EXPECT_EQ(save(fresh, {{"given", "A"}}), 1);
  EXPECT_EQ(save(fresh, {{"given", "B"}}), 2);
  EXPECT_EQ(find_or_create_organization(fresh, "C"), 3);
}

TEST(Trash, PurgeClearsEveryLink) {
  Database db = test::migrated_memory_database();
  const std::int64_t org = save(db, {{"company", "Org"}});
  const std::int64_t child = save(db, {{"company", "Child"}, {"parent_id", org}});
  const std::int64_t person = save(db, {{"given", "P"}, {"organizations", {{{"id", org}}}}, {"tags", {"keep"}}});
  save(db, {{"given", "Q"}, {"tags", {"keep"}}});
  // The shortcut is one of three places that refer to the organization, besides the child's parent
  // and the person's membership.
  ASSERT_TRUE(db.execute("INSERT INTO shortcut (name, url, organization_id, created, updated) VALUES ('s', "
                         "'http://x', " + std::to_string(org) + ", '', '')"));
  EXPECT_EQ(purge_contact(db, org), false);  // live
  ASSERT_TRUE(trash_or_restore_contact(db, org, true));
  // Already in the trash, so nothing changes and the answer is false.
  EXPECT_EQ(trash_or_restore_contact(db, org, true), false);
  EXPECT_EQ(purge_contact(db, org), true);
  EXPECT_TRUE(fetch(db, child)["parent_id"].is_null());
  EXPECT_EQ(fetch(db, person)["organizations"], Json::array());
  // The shortcut itself stays; only its reference is cleared.
  EXPECT_EQ(count(db, "SELECT count(*) FROM shortcut WHERE organization_id IS NOT NULL"), 0);
  ASSERT_TRUE(trash_or_restore_contact(db, person, true));
  EXPECT_EQ(purge_contact(db, person), true);
  // Q still uses the tag, so purging the other contact must leave it.
  EXPECT_EQ(count(db, "SELECT count(*) FROM tag WHERE name = 'keep'"), 1);
}

TEST(Trash, AFailingPurgeStepLeavesEverything) {
  Database db = test::migrated_memory_database();
  const std::int64_t org = save(db, {{"company", "Org"}, {"tags", {"t"}}});
  ASSERT_TRUE(db.execute("INSERT INTO shortcut (name, url, organization_id, created, updated) VALUES ('s', "
                         "'http://x', " + std::to_string(org) + ", '', '')"));
  ASSERT_TRUE(trash_or_restore_contact(db, org, true));
  // Purging has to clear organization_id on the shortcut, and this trigger makes that step fail.
  ASSERT_TRUE(db.execute("CREATE TRIGGER no_update BEFORE UPDATE ON shortcut BEGIN SELECT RAISE(ABORT, 'no'); END"));
  // The result holds an error here, unlike the plain false that a live contact gets.
  EXPECT_FALSE(purge_contact(db, org));
  // The tags and the contact are still there, so the steps of the purge are undone together.
  EXPECT_EQ(fetch(db, org)["tags"], Json::array({"t"}));
  EXPECT_EQ(count(db, "SELECT count(*) FROM shortcut WHERE organization_id IS NOT NULL"), 1);
}

TEST(ContactList, ItemsAndSearchText) {
  Database db = test::migrated_memory_database();
  // Listed first among the person's organizations and trashed later, so that the list has to pass
  // over it.
  const std::int64_t gone = save(db, {{"company", "Gone"}});
  const std::int64_t org = save(db, {{"company", "Acme"}, {"sort", "company"}});
  const std::int64_t person =
      save(db, {{"given", "Ann"},
                {"notes", "n"},
                {"organizations", {{{"id", gone}, {"title", "x"}}, {{"id", org}, {"title", "Boss"}}}},
                {"points", {{{"kind", "phone"}, {"value", "(01) 2-3"}}, {{"kind", "phone"}, {"value", "45"}}}}});
  const std::int64_t bare = save(db, {{"given", "Zed"}});
  ASSERT_TRUE(trash_or_restore_contact(db, gone, true));
  auto rows = list_contacts(db, false);
  ASSERT_TRUE(rows);
  // The order is by name: Acme, Ann, Zed.
  ASSERT_EQ(rows->size(), 3u);
  const Json& acme = (*rows)[0];
  const Json& ann = (*rows)[1];
  EXPECT_EQ(acme["people"], 1);
  EXPECT_EQ(acme["sort_text"], "Company");
  // The parts of the search text are joined by single spaces, and an empty part still adds its
  // space, hence the run of nine. An organization can also be found by the people in it, here Ann.
  EXPECT_EQ(acme["search"], "Acme" + std::string(9, ' ') + "Ann Company");
  EXPECT_EQ(ann["id"], person);
  // Gone is first in the list but in the trash, so the next live membership supplies both the
  // organization and the title.
  EXPECT_EQ(ann["organization"], "Acme");
  EXPECT_EQ(ann["title"], "Boss");
  EXPECT_EQ(ann["phone"], "(01) 2-3");
  // Both phones appear as typed, followed by their digits run together: "(01) 2-3" gives 0123 and
  // "45" follows, making 012345. That lets a search without punctuation match. Nothing of the
  // trashed Gone or its title "x" appears.
  EXPECT_EQ(ann["search"], "Ann   (01) 2-3 45 012345 n   Acme Boss  ");
  EXPECT_EQ((*rows)[2]["search"], "Zed" + std::string(10, ' '));
  EXPECT_EQ((*rows)[2]["id"], bare);
  EXPECT_TRUE((*rows)[2]["category_id"].is_null());
  auto trash = list_contacts(db, true);
  ASSERT_TRUE(trash);
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0]["id"], gone);
}

TEST(ContactList, EverySubquerySearchesByIndex) {
  Database db = test::migrated_memory_database();
  // SQLite answers with one row for each step of its plan, the description being in column 3.
  auto st = prepare_with(db, "EXPLAIN QUERY PLAN " + std::string(contact_list_statement()), {std::int64_t{0}});
  ASSERT_TRUE(st);
  int lines = 0;
  while (st->step().value_or(false)) {
    const std::string detail = st->column_text(3);
    ++lines;
    // Only the outer table c may be read from end to end. A scan in a subquery would be repeated
    // for every contact and slow the list as the table grows.
    if (detail.rfind("SCAN ", 0) == 0) {
      EXPECT_EQ(detail, "SCAN c") << detail;
    }
  }
  // An empty or broken-off plan would pass the loop without a single check, so a minimum number of
  // steps is required.
  EXPECT_GT(lines, 10);
}

}  // namespace
}  // namespace jix
