// Reading contacts: the link object, the whole contact, the list and the tag names.
#include <initializer_list>
#include <utility>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/row_json.hpp"

namespace jix {

using qv::Json;

namespace {

// Every row of a statement bound with the contact id, as objects.
DbResult<Json> rows_of(const Database& db, std::string_view sql, std::int64_t id, std::initializer_list<Field> fields) {
  // The id is bound as ?1. The fields are matched to the selected columns by position, so a change
  // to a SELECT needs the same change in its field list.
  auto st = prepare_with(db, sql, {id});
  if (!st) return std::unexpected(st.error());
  return all_rows(*st, fields);
}

// The texts of the first column of every row, in order.
DbResult<Json> first_column_texts(Statement& st) {
  // Stays an empty array when there are no rows, so callers get a list and not null.
  Json texts = Json::array();
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return texts;
    auto text = st.read_text(0);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
}

// The word shown for an organization's sort, matched exactly.
const char* sort_text(std::string_view sort) {
  // The stored words are the lower-case ones that contact_arguments accepts. A blank or unknown
  // sort gives an empty text, which is what a person has.
  if (sort == "company") return "Company";
  if (sort == "group") return "Group";
  if (sort == "department") return "Department";
  if (sort == "government") return "Government";
  return "";
}

// Each related value is a subquery, so a contact gives one row however many points, tags or
// memberships it has. ?1 is 1 for the trash and 0 for live contacts. The subqueries for the main
// organization's name and title must keep the same filter and order, or the title could come from
// another membership than the name. Related contacts in the trash are left out, which can make
// these columns NULL. The column order is shared with the field list in list_contacts.
constexpr const char* kListSql =
    "SELECT c.id, c.kind, c.display_name, c.company, c.description, c.updated, c.notes, c.category_id, c.sort, "
    "(SELECT value FROM contact_point p WHERE p.contact_id = c.id AND p.kind = 'phone' ORDER BY position LIMIT 1), "
    "(SELECT value FROM contact_point p WHERE p.contact_id = c.id AND p.kind = 'email' ORDER BY position LIMIT 1), "
    "(SELECT value FROM contact_point p WHERE p.contact_id = c.id AND p.kind = 'url' ORDER BY position LIMIT 1), "
    "(SELECT group_concat(t.name, ', ') FROM contact_tag ct JOIN tag t ON t.id = ct.tag_id WHERE ct.contact_id = "
    "c.id), "
    "(SELECT group_concat(p.value, ' ') FROM contact_point p WHERE p.contact_id = c.id), "
    "(SELECT group_concat(p.value, ' ') FROM contact_point p WHERE p.contact_id = c.id AND p.kind = 'phone'), "
    "(SELECT g.name FROM category g WHERE g.id = c.category_id), "
    "(SELECT p.display_name FROM contact p WHERE p.id = c.parent_id AND p.deleted_at IS NULL), "
    "(SELECT o.display_name FROM contact_org l JOIN contact o ON o.id = l.org_id WHERE l.person_id = c.id AND "
    "o.deleted_at IS NULL ORDER BY l.main DESC, l.position LIMIT 1), "
    "(SELECT l.title FROM contact_org l JOIN contact o ON o.id = l.org_id WHERE l.person_id = c.id AND "
    "o.deleted_at IS NULL ORDER BY l.main DESC, l.position LIMIT 1), "
    "(SELECT group_concat(o.display_name || ' ' || l.title, ' ') FROM contact_org l JOIN contact o ON o.id = "
    "l.org_id WHERE l.person_id = c.id AND o.deleted_at IS NULL), "
    "(SELECT count(*) FROM contact_org l JOIN contact p ON p.id = l.person_id WHERE l.org_id = c.id AND "
    "p.deleted_at IS NULL), "
    "(SELECT group_concat(p.display_name, ' ') FROM contact_org l JOIN contact p ON p.id = l.person_id WHERE "
    "l.org_id = c.id AND p.deleted_at IS NULL) "
    "FROM contact c WHERE (c.deleted_at IS NOT NULL) = ?1 ORDER BY c.display_name COLLATE NOCASE, c.id";

}  // namespace

// Hands out the very text that list_contacts runs, so both stay the same statement.
std::string_view contact_list_statement() { return kListSql; }

// Turns a stored contact id into an object with id, name and trashed. A value that isn't a whole
// number gives JSON null; a contact in the trash keeps its name and has trashed set.
DbResult<Json> contact_link(const Database& db, const Json& value) {
  const auto id = whole_number(value);
  if (!id) return Json(nullptr);
  auto st = prepare_with(db, "SELECT display_name, deleted_at IS NOT NULL FROM contact WHERE id = ?1", {*id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // The id is kept with a null name when its row is gone, so a reader can tell a vanished contact
  // from no link at all.
  if (!*row) return Json{{"id", *id}, {"name", nullptr}, {"trashed", false}};
  auto link = row_object(*st, {{"name", Col::text}, {"trashed", Col::boolean}});
  if (!link) return std::unexpected(link.error());
  (*link)["id"] = *id;
  return std::move(*link);
}

// Reads the contact's own row first and then the parent, children, memberships, members, points
// and tags with separate statements. A failure in any of them fails the whole read, so no
// half-filled contact is returned. The deleted_at column isn't filtered on, which lets a contact
// in the trash be opened.
DbResult<std::optional<Json>> get_contact(const Database& db, std::int64_t id) {
  auto st = prepare_with(db,
                         "SELECT kind, display_name, given, family, company, title, notes, created, updated, "
                         "deleted_at, birthday, birthday_shown, category_id, (SELECT g.name FROM category g WHERE "
                         "g.id = contact.category_id), sort, parent_id, description FROM contact WHERE id = ?1",
                         {id});
  if (!st) return std::unexpected(st.error());
  auto found = st->step();
  if (!found) return std::unexpected(found.error());
  // A missing contact is an empty optional and not an error; contacts_get_function turns it into
  // "not_found".
  if (!*found) return std::optional<Json>();
  // Matched to the SELECT by position. The category name comes from a subquery that is NULL for a
  // contact without a category, so it is read as text_or_empty.
  auto contact = row_object(*st, {{"kind", Col::text},
                                  {"display_name", Col::text},
                                  {"given", Col::text},
                                  {"family", Col::text},
                                  {"company", Col::text},
                                  {"title", Col::text},
                                  {"notes", Col::text},
                                  {"created", Col::text},
                                  {"updated", Col::text},
                                  {"deleted_at", Col::optional_text},
                                  {"birthday", Col::text},
                                  {"birthday_shown", Col::boolean},
                                  {"category_id", Col::optional_integer},
                                  {"category", Col::text_or_empty},
                                  {"sort", Col::text},
                                  {"parent_id", Col::optional_integer},
                                  {"description", Col::text}});
  if (!contact) return std::unexpected(contact.error());
  Json& c = *contact;
  c["id"] = id;
  // A contact without a parent gets a null link. A parent in the trash still gives a link, marked
  // as trashed, because the id stays stored until the parent is purged.
  if (c["parent_id"].is_null()) {
    c["parent_link"] = nullptr;
  } else {
    auto link = contact_link(db, c["parent_id"]);
    if (!link) return std::unexpected(link.error());
    c["parent_link"] = std::move(*link);
  }
  // Direct children only, without those in the trash; deeper levels are found by opening a child.
  auto children = rows_of(db,
                          "SELECT id, display_name, sort FROM contact WHERE parent_id = ?1 AND deleted_at IS NULL "
                          "ORDER BY display_name COLLATE NOCASE, id",
                          id, {{"id", Col::integer}, {"name", Col::text}, {"sort", Col::text}});
  if (!children) return std::unexpected(children.error());
  // Organizations in the trash are kept and marked, unlike children and people, so the contact
  // still shows every membership it has stored.
  auto organizations = rows_of(db,
                               "SELECT o.id, o.display_name, l.title, l.main, o.deleted_at IS NOT NULL FROM "
                               "contact_org l JOIN contact o ON o.id = l.org_id WHERE l.person_id = ?1 ORDER BY "
                               "l.main DESC, l.position, o.display_name COLLATE NOCASE",
                               id,
                               {{"id", Col::integer},
                                {"name", Col::text},
                                {"title", Col::text},
                                {"main", Col::boolean},
                                {"trashed", Col::boolean}});
  if (!organizations) return std::unexpected(organizations.error());
  // The order puts a flagged membership first, so this changes something only when none is
  // flagged, for example after the main one was unlinked. The first by position then stands in as
  // the main one, in the result only; the table isn't changed.
  if (!organizations->empty()) (*organizations)[0]["main"] = true;
  // The reverse side of the memberships: the people linked to this contact as their organization.
  // It is empty for a person, since write_contact removes such rows when it saves one.
  auto people = rows_of(db,
                        "SELECT p.id, p.display_name, l.title FROM contact_org l JOIN contact p ON p.id = "
                        "l.person_id WHERE l.org_id = ?1 AND p.deleted_at IS NULL ORDER BY p.display_name COLLATE "
                        "NOCASE, p.id",
                        id, {{"id", Col::integer}, {"name", Col::text}, {"title", Col::text}});
  if (!people) return std::unexpected(people.error());
  // The position is the index each point had in the saved list, so the user's order comes back.
  auto points = rows_of(db, "SELECT kind, label, value FROM contact_point WHERE contact_id = ?1 ORDER BY position, id",
                        id, {{"kind", Col::text}, {"label", Col::text}, {"value", Col::text}});
  if (!points) return std::unexpected(points.error());
  auto tag_st = prepare_with(db,
                             "SELECT t.name FROM contact_tag ct JOIN tag t ON t.id = ct.tag_id WHERE ct.contact_id = "
                             "?1 ORDER BY t.name COLLATE NOCASE",
                             {id});
  if (!tag_st) return std::unexpected(tag_st.error());
  auto tags = first_column_texts(*tag_st);
  if (!tags) return std::unexpected(tags.error());
  c["children"] = std::move(*children);
  c["organizations"] = std::move(*organizations);
  c["people"] = std::move(*people);
  c["points"] = std::move(*points);
  c["tags"] = std::move(*tags);
  return std::optional<Json>(std::move(c));
}

DbResult<Json> list_contacts(const Database& db, bool deleted) {
  // The bound number is compared with the result of an IS NOT NULL test, which is 0 or 1 in
  // SQLite, so one statement serves both lists.
  auto st = prepare_with(db, kListSql, {std::int64_t{deleted ? 1 : 0}});
  if (!st) return std::unexpected(st.error());
  Json rows = Json::array();
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    // Follows the columns of kListSql by position. Subquery texts are read as text_or_empty
    // because they are NULL when nothing matches; "people" is a count and so has a number even
    // with no members.
    auto r = row_object(*st, {{"id", Col::integer},
                              {"kind", Col::text},
                              {"display_name", Col::text},
                              {"company", Col::text},
                              {"description", Col::text},
                              {"updated", Col::text},
                              {"notes", Col::text},
                              {"category_id", Col::optional_integer},
                              {"sort", Col::text},
                              {"phone", Col::text_or_empty},
                              {"email", Col::text_or_empty},
                              {"url", Col::text_or_empty},
                              {"tags", Col::text_or_empty},
                              {"all_points", Col::text_or_empty},
                              {"phones", Col::text_or_empty},
                              {"category", Col::text_or_empty},
                              {"belongs_to", Col::text_or_empty},
                              {"organization", Col::text_or_empty},
                              {"title", Col::text_or_empty},
                              {"memberships", Col::text_or_empty},
                              {"people", Col::integer},
                              {"members", Col::text_or_empty}});
    if (!r) return std::unexpected(r.error());
    Json& item = *r;
    const std::string& sort = item["sort"].get_ref<const std::string&>();
    item["sort_text"] = sort_text(sort);
    // One text per contact that holds everything a search should match, including values the row
    // itself doesn't carry, such as the notes and all membership titles.
    std::string search;
    bool first = true;
    // The phones go in twice: as typed, within "all_points", and again through digits_only, so
    // that a number can match without the punctuation it was saved with.
    for (const std::string& part :
         {item["display_name"].get<std::string>(), item["description"].get<std::string>(),
          item["tags"].get<std::string>(), item["all_points"].get<std::string>(),
          digits_only(item["phones"].get_ref<const std::string&>()), item["notes"].get<std::string>(),
          item["category"].get<std::string>(), item["belongs_to"].get<std::string>(),
          item["memberships"].get<std::string>(), item["members"].get<std::string>(),
          item["sort_text"].get<std::string>()}) {
      // Tested with a flag and not by whether the text is empty, so blank parts get a separator
      // too. The name "Ann", a blank description and the tag "vip" start the text as "Ann", two
      // spaces, "vip".
      if (!first) search += ' ';
      first = false;
      search += part;
    }
    item["search"] = std::move(search);
    // The same text under a second key; "display_name" stays in the row as well.
    item["name"] = item["display_name"];
    // These columns were read only to build the search text, so they are taken out once it is
    // done; the erasing must stay below the loop that reads them.
    item.erase("notes");
    item.erase("all_points");
    item.erase("phones");
    item.erase("memberships");
    item.erase("members");
    rows.push_back(std::move(item));
  }
}

// Sorted without regard to ASCII case, as are the tags of a single contact, so both lists show the
// same order.
DbResult<Json> list_tags(const Database& db) {
  auto st = Statement::prepare(db, "SELECT name FROM tag ORDER BY name COLLATE NOCASE");
  if (!st) return std::unexpected(st.error());
  return first_column_texts(*st);
}

}  // namespace jix
