// Checking and writing contacts, their memberships and parents, and the trash.
#include <array>
#include <utility>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/store/id_mark.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionError;
using qv::worker::worker_error_with;

namespace {

// The text limits are compared with scalar_count of the trimmed text, not with its bytes, so
// accented letters don't use up the limit faster. The two kMax limits count list entries left
// after blank ones are dropped.
constexpr std::size_t kNameLimit = 100;
constexpr std::size_t kLongLimit = 200;
constexpr std::size_t kNotesLimit = 20000;
constexpr std::size_t kPointValueLimit = 500;
constexpr std::size_t kPointLabelLimit = 40;
constexpr std::size_t kMaxPoints = 60;
constexpr std::size_t kMaxOrganizations = 30;
constexpr std::size_t kBirthdayLimit = 10;
constexpr std::size_t kSortLimit = 20;
// The most parents one walk up the chain reads before it gives up.
constexpr int kChainReads = 100;

// For refusals of what the user sent; database failures travel in DbResult instead.
template <class T>
using Checked = std::expected<T, FunctionError>;

FunctionError bad_argument(std::string message) { return worker_error_with("bad_argument", std::move(message)); }

// Drops the count of changed rows, for statements where zero is a fine outcome. Where the count
// decides something, execute_with is called directly.
DbResult<void> run(const Database& db, std::string_view sql, std::initializer_list<SqlParam> params) {
  auto r = execute_with(db, sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The first id a single-column statement gives, or none.
DbResult<std::optional<std::int64_t>> first_id(const Database& db, std::string_view sql,
                                               std::initializer_list<SqlParam> params) {
  // No row and a NULL in the first column both come out as none; parent_chain_contains relies on
  // this. It also serves statements whose single column is a count or a truth value.
  auto st = prepare_with(db, sql, params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return st->read_optional_integer(0);
}

}  // namespace

namespace contacts {
// A missing or null member counts as blank, while any other value that isn't text is refused. The
// limit is tested after trimming, and a text of exactly the limit passes.
Checked<std::string> text_argument(const Json& object, std::string_view key, std::size_t limit) {
  const Json& v = member_or_null(object, key);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::unexpected(bad_argument("\"" + std::string(key) + "\" must be text"));
  const std::string_view text = trim_white(v.get_ref<const std::string&>());
  if (scalar_count(text) > limit) {
    return std::unexpected(bad_argument("The " + std::string(key) + " is too long. Please keep it to " +
                                        std::to_string(limit) + " characters or fewer."));
  }
  return std::string(text);
}
}  // namespace contacts

using contacts::text_argument;

// ---- arguments ----

Checked<std::vector<OrganizationEntry>> parse_organizations(const Json& value) {
  // Keeps the entries in the order given, because set_person_organizations stores each entry's
  // index as its position.
  if (!value.is_array()) return std::unexpected(bad_argument("\"organizations\" is a list"));
  std::vector<OrganizationEntry> entries;
  for (const Json& element : value) {
    OrganizationEntry entry;
    auto id = optional_id(element, "id", "an organization's \"id\" must be a number");
    if (!id) return std::unexpected(id.error());
    entry.id = *id;
    auto name = text_argument(element, "name", kLongLimit);
    if (!name) return std::unexpected(name.error());
    auto title = text_argument(element, "title", kLongLimit);
    if (!title) return std::unexpected(title.error());
    // An entry with neither an id nor a name is dropped without an error, so a blank line in a
    // list doesn't block the save. An entry with an id may have a blank name, since the id alone
    // finds the organization.
    if (!entry.id && name->empty()) continue;
    entry.name = std::move(*name);
    entry.title = std::move(*title);
    entry.main = boolean_member(element, "main", false);
    entries.push_back(std::move(entry));
  }
  if (entries.size() > kMaxOrganizations) {
    return std::unexpected(
        bad_argument("A person can belong to up to " + std::to_string(kMaxOrganizations) + " organizations."));
  }
  return entries;
}

// Checks and completes a contact without touching the database. The kind is settled first, because
// the display name, memberships, sort and parent all depend on it. Ids are only checked for form
// here; whether they still name a live category or an organization is decided by write_contact's
// statements.
Checked<ContactArguments> contact_arguments(const Json& value) {
  if (!value.is_object()) return std::unexpected(bad_argument("give the \"contact\""));
  ContactArguments c;
  auto id = optional_id(value, "id", "\"id\" must be a number");
  if (!id) return std::unexpected(id.error());
  c.id = *id;
  // Also the result when "kind" is missing or isn't text; only a text other than the two known
  // words is refused.
  c.kind = "person";
  if (const Json& kind = member_or_null(value, "kind"); kind.is_string()) {
    const std::string& k = kind.get_ref<const std::string&>();
    if (k != "person" && k != "organization") {
      return std::unexpected(bad_argument("\"kind\" is \"person\" or \"organization\""));
    }
    c.kind = k;
  }
  for (auto [key, field, limit] : {std::tuple{"given", &c.given, kNameLimit}, std::tuple{"family", &c.family, kNameLimit},
                                   std::tuple{"company", &c.company, kLongLimit}}) {
    auto text = text_argument(value, key, limit);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  // Someone who gave only a company name meant the company: with company "Harbour Cafe" and no
  // first or last name, the contact becomes an organization called "Harbour Cafe". This must come
  // before the person flag below is fixed.
  if (c.kind == "person" && c.given.empty() && c.family.empty() && !c.company.empty()) c.kind = "organization";
  const bool person = c.kind == "person";

  // Without a "points" array the list stays empty, and since write_contact replaces all stored
  // points, such a save clears them.
  if (const Json& points = member_or_null(value, "points"); points.is_array()) {
    for (const Json& element : points) {
      const Json& kind = member_or_null(element, "kind");
      // A kind that isn't text becomes blank and is refused below. The kind is tested before the
      // value, so even an entry with a blank value needs a known kind.
      const std::string_view k = kind.is_string() ? std::string_view(kind.get_ref<const std::string&>()) : "";
      if (k != "phone" && k != "email" && k != "address" && k != "url") {
        return std::unexpected(bad_argument("a phone, email, address or web entry has an unknown kind"));
      }
      auto v = text_argument(element, "value", kPointValueLimit);
      if (!v) return std::unexpected(v.error());
      // Blank entries go before the count, so they don't use up the limit.
      if (v->empty()) continue;
      auto label = text_argument(element, "label", kPointLabelLimit);
      if (!label) return std::unexpected(label.error());
      c.points.push_back(PointEntry{std::string(k), std::move(*label), std::move(*v)});
    }
    if (c.points.size() > kMaxPoints) {
      return std::unexpected(bad_argument("A contact can have up to " + std::to_string(kMaxPoints) +
                                          " phones, emails, addresses and websites."));
    }
  }

  auto tags = parse_tags(member_or_null(value, "tags"), "contact");
  if (!tags) return std::unexpected(tags.error());
  c.tags = std::move(*tags);

  // Kept apart from the final display name, because it may serve as a first name, as an
  // organization's name or as a description.
  auto typed = text_argument(value, "display_name", kLongLimit);
  if (!typed) return std::unexpected(typed.error());
  if (person) {
    // The typed name may have 200 characters but a first name only 100, so it is cut and not
    // refused.
    if (c.given.empty() && c.family.empty()) c.given = std::string(first_scalars(*typed, kNameLimit));
    c.display_name = c.given;
    // The space is added only between two names: "Ann" and "Lee" give "Ann Lee", while a last name
    // alone gives "Lee" with no space before it.
    if (!c.family.empty()) c.display_name += (c.display_name.empty() ? "" : " ") + c.family;
    if (c.display_name.empty()) return std::unexpected(bad_argument("Enter a first name or a last name."));
  } else {
    // The company name wins over the typed display name, which fills in only when the company is
    // blank. Company and display name are therefore equal for an organization.
    if (c.company.empty()) c.company = *typed;
    c.display_name = c.company;
    if (c.display_name.empty()) return std::unexpected(bad_argument("Enter the organization's name."));
  }

  auto description = text_argument(value, "description", kLongLimit);
  if (!description) return std::unexpected(description.error());
  c.description = std::move(*description);
  // A caller that doesn't send "description" at all keeps a differing typed name here: company
  // "Harbour Cafe" with display name "Cafe on the pier" gets the latter as its description. A
  // description that is present but blank counts as sent, and the typed name is then not copied.
  if (!value.contains("description") && *typed != c.display_name) c.description = *typed;

  // Left unset when the member is missing or null, which tells write_contact not to replace the
  // memberships; an empty list is set and removes them all. For an organization the member is
  // ignored.
  if (const Json& orgs = member_or_null(value, "organizations"); !orgs.is_null() && person) {
    auto entries = parse_organizations(orgs);
    if (!entries) return std::unexpected(entries.error());
    c.organizations = std::move(*entries);
  }

  auto birthday = text_argument(value, "birthday", kBirthdayLimit);
  if (!birthday) return std::unexpected(birthday.error());
  if (!birthday->empty() && parse_birthday(*birthday).kind == Birthday::Kind::invalid) {
    return std::unexpected(bad_argument("That birthday isn't a real date. Please check the month and the day."));
  }
  c.birthday = std::move(*birthday);
  // The flag can't be on without a birthday, whatever the caller sent.
  c.birthday_shown = !c.birthday.empty() && boolean_member(value, "birthday_shown", false);

  auto category = optional_id(value, "category_id", "\"category_id\" is a category's id");
  if (!category) return std::unexpected(category.error());
  c.category_id = *category;

  auto sort = text_argument(value, "sort", kSortLimit);
  if (!sort) return std::unexpected(sort.error());
  // A person's sort is ignored and stays blank, although its type and length were checked above. A
  // blank sort is allowed for an organization.
  if (!person && !sort->empty()) {
    constexpr std::array<std::string_view, 4> kSorts{"company", "group", "department", "government"};
    if (std::find(kSorts.begin(), kSorts.end(), *sort) == kSorts.end()) {
      return std::unexpected(bad_argument("\"sort\" is one of: company, group, department, government."));
    }
    c.sort = std::move(*sort);
  }

  auto parent = optional_id(value, "parent_id", "\"parent_id\" is an organization's id");
  if (!parent) return std::unexpected(parent.error());
  // A parent is ignored for a person. Only the direct case of an organization under itself can be
  // seen here; longer loops need the stored chain and are found by parent_chain_contains.
  if (!person && *parent) {
    if (c.id && *c.id == **parent) return std::unexpected(bad_argument("An organization can't belong to itself."));
    c.parent_id = *parent;
  }

  auto title = text_argument(value, "title", kLongLimit);
  if (!title) return std::unexpected(title.error());
  c.title = std::move(*title);
  auto notes = text_argument(value, "notes", kNotesLimit);
  if (!notes) return std::unexpected(notes.error());
  c.notes = std::move(*notes);
  return c;
}

// ---- memberships and parents ----

DbResult<bool> parent_chain_contains(const Database& db, std::int64_t target, std::int64_t start) {
  // Walks upwards from start through parent_id and tells whether target is met. To put
  // organization 7 under 4, the target is 7 and the start is 4: if 4 already belongs to 7, the
  // answer is true, and writing the parent would close a loop.
  std::int64_t current = start;
  for (int reads = 1;; ++reads) {
    if (current == target) return true;
    auto parent = first_id(db, "SELECT parent_id FROM contact WHERE id = ?1", {current});
    if (!parent) return std::unexpected(parent.error());
    // After the hundredth read the answer is true whatever that read gave. A loop already stored
    // among other records, or an extremely deep chain, is thus refused as a parent and can't keep
    // the walk going for ever.
    if (reads == kChainReads) return true;
    // The top of the chain, or an id that has no row any more.
    if (!*parent) return false;
    current = **parent;
  }
}

// Matches live organizations only, ignoring ASCII case, and takes the lowest id when several share
// the name. A name found only in the trash gets a new organization. The caller supplies any
// transaction.
DbResult<std::int64_t> find_or_create_organization(const Database& db, std::string_view name) {
  auto found = first_id(db,
                        "SELECT id FROM contact WHERE kind = 'organization' AND deleted_at IS NULL AND display_name = "
                        "?1 COLLATE NOCASE ORDER BY id LIMIT 1",
                        {name});
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;
  // The id comes from next_id and not from SQLite's own choice, because purge_contact keeps purged
  // ids taken and a new row mustn't reuse one.
  auto id = next_id(db, IdTable::contact);
  if (!id) return std::unexpected(id.error());
  JIX_TRY(run(db,
              "INSERT INTO contact (id, kind, display_name, company, created, updated) VALUES (?2, 'organization', "
              "?1, ?1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
              {name, *id}));
  return *id;
}

DbResult<bool> link_person_to_organization(const Database& db, std::int64_t person, std::int64_t organization,
                                           std::string_view title, bool on) {
  // Adds two counts in one query: 2 means that the first id is a person and the second an
  // organization. Any other sum, for example from swapped ids, refuses the link. Contacts in the
  // trash are accepted.
  auto both = first_id(db,
                       "SELECT (SELECT count(*) FROM contact WHERE id = ?1 AND kind = 'person') + (SELECT count(*) "
                       "FROM contact WHERE id = ?2 AND kind = 'organization')",
                       {person, organization});
  if (!both) return std::unexpected(both.error());
  if (*both != 2) return false;
  if (on) {
    // The first membership a person gets becomes the main one, and a later one goes after the
    // others: with two stored, the third gets main 0 and position 2. If the link exists already,
    // only its title changes, so its place and main flag are kept.
    JIX_TRY(run(db,
                "INSERT INTO contact_org (person_id, org_id, title, main, position) VALUES (?1, ?2, ?3, NOT EXISTS "
                "(SELECT 1 FROM contact_org WHERE person_id = ?1), (SELECT count(*) FROM contact_org WHERE "
                "person_id = ?1)) ON CONFLICT (person_id, org_id) DO UPDATE SET title = excluded.title",
                {person, organization, title}));
  } else {
    // Removing a link that isn't there still counts as done. No other membership is flagged as
    // main in its place; get_contact lets the first one stand in.
    JIX_TRY(run(db, "DELETE FROM contact_org WHERE person_id = ?1 AND org_id = ?2", {person, organization}));
  }
  return true;
}

DbResult<void> set_person_organizations(const Database& db, std::int64_t person,
                                        const std::vector<OrganizationEntry>& entries) {
  // The whole list is replaced. There is no transaction here, so the removal and the inserts stand
  // or fall together only inside the caller's, as in write_contact.
  JIX_TRY(run(db, "DELETE FROM contact_org WHERE person_id = ?1", {person}));
  // Exactly one entry is chosen as main: the first one flagged, or the first entry when none is.
  // Flags of no, yes, yes choose place 1, and the third entry's flag is ignored.
  std::size_t main_place = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].main) {
      main_place = k;
      break;
    }
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const OrganizationEntry& entry = entries[k];
    std::int64_t org = 0;
    if (entry.id) {
      // The id must name an organization other than this contact. One that doesn't is skipped
      // without an error, which leaves a gap in the positions; only their order matters to the
      // readers.
      auto found = first_id(db, "SELECT id FROM contact WHERE id = ?1 AND kind = 'organization' AND id <> ?2",
                            {*entry.id, person});
      if (!found) return std::unexpected(found.error());
      if (!*found) continue;
      org = **found;
    } else {
      auto made = find_or_create_organization(db, entry.name);
      if (!made) return std::unexpected(made.error());
      org = *made;
    }
    // The same organization may be listed twice, once by id and once by name. The later row is
    // ignored, so the first entry's title and position stay.
    JIX_TRY(run(db,
                "INSERT OR IGNORE INTO contact_org (person_id, org_id, title, main, position) VALUES (?1, ?2, ?3, "
                "?4, ?5)",
                {person, org, entry.title, std::int64_t{k == main_place ? 1 : 0}, static_cast<std::int64_t>(k)}));
  }
  return {};
}

DbResult<bool> set_parent_organization(const Database& db, std::int64_t organization, std::string_view parent_name) {
  // Looks only for an existing live organization and creates none, unlike
  // find_or_create_organization. The organization itself is excluded, so one that shares its
  // parent's name can still find the parent.
  auto parent = first_id(db,
                         "SELECT id FROM contact WHERE kind = 'organization' AND deleted_at IS NULL AND id <> ?1 AND "
                         "display_name = ?2 COLLATE NOCASE ORDER BY id LIMIT 1",
                         {organization, parent_name});
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return false;
  auto loop = parent_chain_contains(db, organization, **parent);
  if (!loop) return std::unexpected(loop.error());
  // A parent that would close a loop gives the same false as an unknown name, and nothing is
  // written.
  if (*loop) return false;
  auto changed =
      execute_with(db, "UPDATE contact SET parent_id = ?2 WHERE id = ?1 AND kind = 'organization'", {organization, **parent});
  if (!changed) return std::unexpected(changed.error());
  // No row changes when the first id doesn't name an organization, so that case gives false too.
  return *changed == 1;
}

DbResult<void> import_person_organizations(const Database& db, std::int64_t contact, const Json& value) {
  auto entries = parse_organizations(value);
  // A list that can't be parsed counts as nothing to import: the contact keeps its memberships and
  // the caller sees success. Database failures are still passed on.
  if (!entries) return {};
  // Gives 1 for a person, 0 for an organization and none for a missing contact; only 1 goes on,
  // since an organization has no memberships of its own.
  auto person = first_id(db, "SELECT kind = 'person' FROM contact WHERE id = ?1", {contact});
  if (!person) return std::unexpected(person.error());
  if (!*person || **person == 0) return {};
  return set_person_organizations(db, contact, *entries);
}

// ---- writing ----

DbResult<ContactWrite> write_contact(const Database& db, const ContactArguments& c) {
  // Everything from the contact's row to the tag clean-up is one transaction. Each early return
  // before the commit leaves the guard to roll back, so a failed step can't leave a contact with
  // its old points removed and the new ones missing.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  const bool person = c.kind == "person";
  // A person's company and title aren't kept in the contact's own columns; further down they
  // become a membership, which carries the title. Only organizations fill these columns.
  const std::string company = person ? std::string() : c.company;
  const std::string title = person ? std::string() : c.title;
  const std::int64_t shown = c.birthday_shown ? 1 : 0;
  std::int64_t id = 0;
  if (c.id) {
    id = *c.id;
    std::optional<std::int64_t> parent = c.parent_id;
    if (parent) {
      // A walk that fails fails the save: writing NULL would drop the parent the user chose.
      auto loop = parent_chain_contains(db, id, *parent);
      if (!loop) return std::unexpected(loop.error());
      // The parent is dropped and the rest of the save goes on, so a loop is never written here.
      // contacts_save_function runs the same walk beforehand to give the user a message.
      if (*loop) parent.reset();
    }
    // The subqueries turn a category that was merged or is gone, and a parent that isn't an
    // organization, into NULL without failing the save. The id is bound as ?8, in the middle of
    // the list, so the values must keep their places. Only a live contact matches; one in the
    // trash has to be restored before it can be edited.
    auto changed = execute_with(
        db,
        "UPDATE contact SET kind = ?1, display_name = ?2, given = ?3, family = ?4, company = ?5, title = ?6, notes = "
        "?7, birthday = ?9, birthday_shown = ?10, category_id = (SELECT id FROM category WHERE id = ?11 AND "
        "merged_into IS NULL), sort = ?12, parent_id = (SELECT p.id FROM contact p WHERE p.id = ?13 AND p.kind = "
        "'organization' AND p.id <> ?8), description = ?14, updated = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE "
        "id = ?8 AND deleted_at IS NULL",
        {c.kind, c.display_name, c.given, c.family, company, title, c.notes, id, c.birthday, shown, c.category_id,
         c.sort, parent, c.description});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return ContactWrite{false, id};  // the guard rolls back
  } else {
    // Taken inside the transaction, so the id is chosen and used in one unit.
    auto next = next_id(db, IdTable::contact);
    if (!next) return std::unexpected(next.error());
    id = *next;
    // Applies the same category and parent rules as the update. There is no test against the
    // contact's own id, because the new row doesn't exist yet when the parent is looked up. The id
    // is bound last, as ?14, unlike in the update.
    JIX_TRY(run(db,
                "INSERT INTO contact (kind, display_name, given, family, company, title, notes, birthday, "
                "birthday_shown, category_id, sort, parent_id, description, created, updated, id) VALUES (?1, ?2, "
                "?3, ?4, ?5, ?6, ?7, ?8, ?9, (SELECT id FROM category WHERE id = ?10 AND merged_into IS NULL), ?11, "
                "(SELECT p.id FROM contact p WHERE p.id = ?12 AND p.kind = 'organization'), ?13, "
                "strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), ?14)",
                {c.kind, c.display_name, c.given, c.family, company, title, c.notes, c.birthday, shown, c.category_id,
                 c.sort, c.parent_id, c.description, id}));
  }
  // Points are replaced as a whole and not compared with the stored ones. Their index becomes the
  // position, so reordering the list is saved too.
  JIX_TRY(run(db, "DELETE FROM contact_point WHERE contact_id = ?1", {id}));
  for (std::size_t i = 0; i < c.points.size(); ++i) {
    const PointEntry& p = c.points[i];
    JIX_TRY(run(db, "INSERT INTO contact_point (contact_id, kind, label, value, position) VALUES (?1, ?2, ?3, ?4, ?5)",
                {id, p.kind, p.label, p.value, static_cast<std::int64_t>(i)}));
  }
  JIX_TRY(run(db, "DELETE FROM contact_tag WHERE contact_id = ?1", {id}));
  for (const std::string& tag : c.tags) {
    // Creates the tag if its name is new and then links it by name, since an insert that does
    // nothing gives no id to use. A tag listed twice is linked once.
    JIX_TRY(run(db, "INSERT INTO tag (name) VALUES (?1) ON CONFLICT (name) DO NOTHING", {tag}));
    JIX_TRY(run(db, "INSERT OR IGNORE INTO contact_tag (contact_id, tag_id) SELECT ?1, id FROM tag WHERE name = ?2",
                {id, tag}));
  }
  if (person) {
    // The contact may have been an organization until this save; rows that name it as someone's
    // organization would then point at a person.
    JIX_TRY(run(db, "DELETE FROM contact_org WHERE org_id = ?1", {id}));
    // A given list replaces all memberships, even when it is empty. Without one, a company name
    // adds or retitles a single membership and leaves the others, and with neither the stored
    // memberships aren't touched.
    if (c.organizations) {
      JIX_TRY(set_person_organizations(db, id, *c.organizations));
    } else if (!c.company.empty()) {
      auto org = find_or_create_organization(db, c.company);
      if (!org) return std::unexpected(org.error());
      JIX_TRY(link_person_to_organization(db, id, *org, c.title, true));
    }
  } else {
    // The opposite change of kind: a contact that was a person loses its memberships when it is
    // saved as an organization.
    JIX_TRY(run(db, "DELETE FROM contact_org WHERE person_id = ?1", {id}));
  }
  // Has to follow the rewriting of the tag links, because only then is it known which tags have
  // lost their last contact.
  JIX_TRY(delete_orphan_tags(db));
  JIX_TRY(tx->commit());
  return ContactWrite{true, id};
}

// ---- trash ----

DbResult<bool> trash_or_restore_contact(const Database& db, std::int64_t id, bool trash) {
  // The test on deleted_at makes a repeated call change nothing and return false, so trashing
  // twice keeps the first time. Memberships, points and parent links stay stored, and a restored
  // contact gets them back as they were.
  auto changed =
      execute_with(db,
                   trash ? "UPDATE contact SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ?1 AND "
                           "deleted_at IS NULL"
                         : "UPDATE contact SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                   {id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

DbResult<bool> purge_contact(const Database& db, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  // Only a contact in the trash can be purged; for a live or missing one no row is deleted and the
  // result is false.
  auto deleted = execute_with(db, "DELETE FROM contact WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted == 1) {
    // Organizations that belonged to the purged one stay and simply lose their parent. These
    // clean-ups run only after a row was really deleted, or a refused purge would strip the links
    // of a live contact.
    JIX_TRY(run(db, "UPDATE contact SET parent_id = NULL WHERE parent_id = ?1", {id}));
    // The purged contact may be either side of a membership, so both columns are tested.
    JIX_TRY(run(db, "DELETE FROM contact_org WHERE person_id = ?1 OR org_id = ?1", {id}));
    // A shortcut outlives its organization and only loses the reference to it.
    JIX_TRY(run(db, "UPDATE shortcut SET organization_id = NULL WHERE organization_id = ?1", {id}));
    // The purged id stays taken: sealed records may still name it.
    JIX_TRY(raise_id_mark(db, IdTable::contact, id));
  }
  JIX_TRY(delete_orphan_tags(db));
  JIX_TRY(tx->commit());
  return *deleted == 1;
}

}  // namespace jix
