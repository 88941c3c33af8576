// Notes on a migrated database: the argument checks, the writers and readers, the shown title,
// the search words, the excerpts and the list's orders.
#include "jix-worker/src/notes/notes.hpp"

#include <gtest/gtest.h>

#include "jix-worker/tests/store/memory_database.hpp"

#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/notes/note_search.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {
namespace {

using qv::Json;

Database migrated() { return test::migrated_memory_database(); }

// Gives the first column of the first row as text, so a count comes back as "0". The query has to
// return a row.
std::string one_text(const Database& db, const std::string& sql) {
  auto st = Statement::prepare(db, sql);
  EXPECT_TRUE(st);
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->column_text(0);
}

// An accepted note gives an empty text, which lets the table below hold accepted and refused cases
// side by side.
std::string message_of(const Json& note) {
  auto a = note_arguments(note);
  return a ? "" : a.error().code + ": " + a.error().message;
}

// write_note answers on two levels: an error when the database fails, and an empty optional when
// the note wasn't saved. Either one fails the check and gives 0 here.
std::int64_t save(const Database& db, const Json& note) {
  auto a = note_arguments(note);
  EXPECT_TRUE(a) << message_of(note);
  auto id = write_note(db, *a);
  EXPECT_TRUE(id && *id);
  return id && *id ? **id : 0;
}

TEST(NoteArguments, ChecksInTheirOrder) {
  const std::string two_byte_200(400, '\0');
  // These 200 characters take 400 bytes. The title passes at this length and fails with one more
  // character, so the limit counts characters and not bytes.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";
  // The first failing check decides the message: a title that is too long is reported even when
  // the body has the wrong type. Length is measured before trimming, so 199 letters and two spaces
  // are refused. Ids must be whole numbers, which rules out 5.0, while null counts as not given.
  const struct {
    Json note;
    std::string want;
  } cases[] = {
      {Json(), "bad_argument: give the \"note\""},
      {Json::array(), "bad_argument: give the \"note\""},
      {{{"id", 5.0}, {"title", "t"}}, "bad_argument: \"id\" must be a number"},
      {{{"id", "5"}, {"title", "t"}}, "bad_argument: \"id\" must be a number"},
      {{{"title", 3}}, "bad_argument: \"title\" must be text"},
      {{{"title", std::string(201, 'x')}}, "bad_argument: The title is too long. Please keep it to 200 characters or fewer."},
      {{{"title", e200}}, ""},
      {{{"title", e200 + "x"}}, "bad_argument: The title is too long. Please keep it to 200 characters or fewer."},
      {{{"title", std::string(199, 'x') + "  "}}, "bad_argument: The title is too long. Please keep it to 200 characters or fewer."},
      {{{"title", "t"}, {"body", false}}, "bad_argument: \"body\" must be text"},
      {{{"body", std::string(200001, 'b')}}, "bad_argument: The body is too long. Please keep it to 200000 characters or fewer."},
      {{{"title", " \t"}, {"body", "\n \r\n"}}, "bad_argument: Write a title or some text before saving."},
      {Json::object(), "bad_argument: Write a title or some text before saving."},
      {{{"title", " "}, {"body", "x"}}, ""},
      {{{"title", "t"}, {"category_id", "2"}}, "bad_argument: \"category_id\" is a category's id"},
      {{{"title", "t"}, {"category_id", 1.5}}, "bad_argument: \"category_id\" is a category's id"},
      {{{"title", "t"}, {"category_id", nullptr}, {"id", nullptr}}, ""},
      {{{"title", "t"}, {"tags", Json::array({1})}}, "bad_argument: tags are text"},
      {{{"title", std::string(201, 'x')}, {"body", 5}}, "bad_argument: The title is too long. Please keep it to 200 characters or fewer."},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.note), c.want) << c.note.dump().substr(0, 80);

  // The title is trimmed on both sides, but the body keeps its leading indent and loses only
  // trailing white space, with CRLF turned into LF. Tags are trimmed, and "work" folds into
  // "Work", the spelling that came first.
  auto a = note_arguments({{"title", "  My note  "}, {"body", "  indented\r\nline \r\n\r\n  "}, {"tags", {"Work", "work", " x "}}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "My note");
  EXPECT_EQ(a->body, "  indented\nline");
  EXPECT_EQ(a->tags, (std::vector<std::string>{"Work", "x"}));
}

TEST(ShownTitle, TitleElseTheFirstBodyLineElseUntitled) {
  // A title of 150 characters is kept whole; the cut to 80 below applies to a line taken from the
  // body.
  EXPECT_EQ(make_shown_title("Kept " + std::string(145, 'x'), "b").size(), 150U);
  // Lines that are blank or hold nothing but hash marks are passed over, and the marks and spaces
  // before the chosen line are removed.
  EXPECT_EQ(make_shown_title("", "\n#\n  ## Plans for May\nmore"), "Plans for May");
  EXPECT_EQ(make_shown_title("", "# \n ## \n\t"), "Untitled");
  EXPECT_EQ(make_shown_title("", ""), "Untitled");
  EXPECT_EQ(make_shown_title("", "line\r\nnext"), "line");
  EXPECT_EQ(make_shown_title("", std::string(100, 'a')), std::string(80, 'a'));
  std::string wide;
  // Each of these characters takes three bytes, so a cut at 80 characters leaves 240 bytes and
  // never splits one.
  for (int i = 0; i < 90; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(make_shown_title("", wide).size(), 80U * 3);
  // No space is needed after the hash mark, so a line starting with a tag loses its mark as well.
  EXPECT_EQ(make_shown_title("", "#tag line"), "tag line");
}

TEST(Notes, SaveReadFlagTrashRestorePurge) {
  Database db = migrated();
  const std::int64_t id = save(db, {{"title", "Groceries"}, {"body", "milk\r\n"}, {"tags", {"Shop", "home"}}, {"category_id", 2}});
  auto note = get_note(db, id);
  ASSERT_TRUE(note && *note);
  const Json& n = **note;
  std::vector<std::string> keys;
  for (auto it = n.begin(); it != n.end(); ++it) keys.push_back(it.key());
  // The full key list is compared, so adding or renaming a member of get_note has to be done here
  // as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"archived", "body", "category", "category_id", "created", "deleted_at",
                                            "id", "pinned", "shown_title", "tags", "title", "updated"}));
  EXPECT_EQ(n["body"], "milk");
  EXPECT_EQ(n["category"], "Family");
  EXPECT_EQ(n["category_id"], 2);
  // Tags come back sorted without regard to case, as byte order would put "Shop" first. The index
  // row below keeps them in the order they were given.
  EXPECT_EQ(n["tags"], Json::array({"home", "Shop"}));
  EXPECT_EQ(n["deleted_at"], nullptr);
  EXPECT_EQ(n["pinned"], false);
  // The index row uses the note's id as its rowid, which is how the two are matched.
  EXPECT_EQ(one_text(db, "SELECT title || '|' || body || '|' || tags FROM note_fts WHERE rowid = " + std::to_string(id)),
            "Groceries|milk|Shop home");

  // A save to a merged or missing category stores none; "work" links to the stored "Work".
  ASSERT_TRUE(execute_with(db, "INSERT INTO tag (name) VALUES ('Work')", {}));
  ASSERT_TRUE(execute_with(db, "UPDATE category SET merged_into = 1 WHERE id = 3", {}));
  // Giving the id saves over the existing note, and the tag list replaces the old one instead of
  // adding to it.
  save(db, {{"id", id}, {"title", "Groceries"}, {"category_id", 3}, {"tags", {"work"}}});
  note = get_note(db, id);
  EXPECT_EQ((**note)["category_id"], nullptr);
  EXPECT_EQ((**note)["category"], "");
  EXPECT_EQ((**note)["tags"], Json::array({"Work"}));
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM tag WHERE name IN ('Shop', 'home')"), "0");  // orphans went

  EXPECT_TRUE(set_note_flags(db, id, true, std::nullopt).value());
  // An empty optional leaves that flag alone. The call still answers true because the note is
  // live, and the pin set just before stays.
  EXPECT_TRUE(set_note_flags(db, id, std::nullopt, std::nullopt).value());
  EXPECT_EQ((**get_note(db, id))["pinned"], true);
  EXPECT_FALSE(purge_note(db, id).value());  // a live note stays
  // The answer tells whether the call changed something: trashing a second time gives false, and
  // so does setting a flag on a trashed note.
  EXPECT_TRUE(set_note_trashed(db, id, true).value());
  EXPECT_FALSE(set_note_trashed(db, id, true).value());
  EXPECT_FALSE(set_note_flags(db, id, false, std::nullopt).value());
  // The arguments themselves are valid, so it is the writer that turns the save down, with an
  // empty optional instead of an error.
  auto stale = note_arguments({{"id", id}, {"title", "changed"}});
  EXPECT_EQ(write_note(db, *stale).value(), std::nullopt);  // a trashed note isn't saved
  EXPECT_NE((**get_note(db, id))["deleted_at"], nullptr);
  EXPECT_EQ((**get_note(db, id))["title"], "Groceries");
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM note_fts"), "1");  // the trash keeps the index row
  EXPECT_TRUE(set_note_trashed(db, id, false).value());
  EXPECT_FALSE(set_note_trashed(db, id, false).value());
  // Purging works only from the trash, so the restored note has to go back there first.
  EXPECT_TRUE(set_note_trashed(db, id, true).value());
  EXPECT_TRUE(purge_note(db, id).value());
  EXPECT_EQ(get_note(db, id).value(), std::nullopt);
  // Three counts joined as text: the index row, the tag links and the tags left without a note
  // must all be gone.
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM note_fts") + one_text(db, "SELECT count(*) FROM note_tag") +
                one_text(db, "SELECT count(*) FROM tag"),
            "000");
}

TEST(Notes, AFailedTagInsertLeavesNothingOfTheSave) {
  Database db = migrated();
  // The failure comes from the database while the links are written, after the arguments have
  // passed, so it tests the undoing and not the checks.
  ASSERT_TRUE(db.execute("CREATE TRIGGER no_tags BEFORE INSERT ON note_tag BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto a = note_arguments({{"title", "t"}, {"tags", {"x"}}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(write_note(db, *a));
  // The writer opened its own transaction here and must also close it on failure, or the
  // connection would stay inside it.
  EXPECT_FALSE(in_transaction(db));
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM note") + one_text(db, "SELECT count(*) FROM tag") +
                one_text(db, "SELECT count(*) FROM note_fts"),
            "000");
  // Inside an outer transaction the writer's savepoint goes and the outer one decides.
  ASSERT_TRUE(db.execute("DROP TRIGGER no_tags"));
  {
    // The guard is never committed, so leaving the block rolls back the note that write_note
    // reported as saved. This is why the count below is 0.
    auto outer = Transaction::begin(db);
    ASSERT_TRUE(outer);
    EXPECT_TRUE(write_note(db, *a).value());
    EXPECT_TRUE(in_transaction(db));
  }
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM note"), "0");
}

TEST(Notes, RoundTripThroughTheExportAndImportPieces) {
  // The export reads get_note; the import drops "id", resolves the category by name, checks the
  // object with note_arguments, writes it and sets the flags with the flag statement.
  Database from = migrated();
  const std::int64_t id = save(from, {{"title", "Trip"}, {"body", "  pack\n\tbags"}, {"tags", {"b", "A"}}, {"category_id", 8}});
  ASSERT_TRUE(set_note_flags(from, id, true, true));
  Json exported = **get_note(from, id);

  Database to = migrated();
  // Category 8 gets another name in the target, so carrying the number over would file the note
  // wrongly. Resolving by name makes a new category with id 10 instead.
  ASSERT_TRUE(execute_with(to, "UPDATE category SET name = 'Trips' WHERE id = 8", {}));
  // The record still holds members that aren't arguments, such as shown_title and created, and
  // note_arguments has to accept it with them.
  Json record = exported;
  record.erase("id");
  ASSERT_TRUE(resolve_category_argument(to, record));
  auto args = note_arguments(record);
  ASSERT_TRUE(args) << args.error().message;
  auto new_id = write_note(to, *args);
  ASSERT_TRUE(new_id && *new_id);
  ASSERT_TRUE(set_note_flags(to, **new_id, record["pinned"].get<bool>(), record["archived"].get<bool>()));
  Json imported = **get_note(to, **new_id);
  EXPECT_EQ(imported["category"], "Travel");
  EXPECT_EQ(imported["category_id"], 10);  // made by name in the new database
  // The id and the two times aren't compared, since the target sets its own, and category_id is
  // checked separately above.
  for (const char* key : {"title", "body", "tags", "pinned", "archived", "shown_title", "deleted_at"}) {
    EXPECT_EQ(imported[key], exported[key]) << key;
  }
}

TEST(NoteSearch, WordsTermsAndShortening) {
  // Words that are operators in a full-text query come out as plain words here, and punctuation
  // only separates. The underscore and the raised 2 belong to words.
  EXPECT_EQ(search_words("pai, OR NOT \"x\" near(a) é_1 ²"),
            (std::vector<std::string>{"pai", "OR", "NOT", "x", "near", "a", "é_1", "²"}));
  // Each word is quoted and given a star, so it matches as a prefix and OR or NEAR can't act as an
  // operator.
  EXPECT_EQ(search_query(search_words("a b")), "\"a\"* \"b\"*");
  // Words after the twelfth are dropped.
  EXPECT_EQ(search_words("1 2 3 4 5 6 7 8 9 10 11 12 13").size(), 12U);
  EXPECT_TRUE(search_words("?! -- ()").empty());

  EXPECT_EQ(shorten_text("one  two\nthree", 140), "one two three");
  // The ellipsis isn't counted in the limit: "aaa bbb" has 7 characters and still fits at 7. At 6
  // the cut falls inside the second word, so that word goes entirely.
  EXPECT_EQ(shorten_text("aaa bbb ccc", 8), "aaa bbb…");
  EXPECT_EQ(shorten_text("aaa bbb ccc", 7), "aaa bbb…");
  EXPECT_EQ(shorten_text("aaa bbb ccc", 6), "aaa…");
  // A single word offers no space to cut at, so only the ellipsis is left.
  EXPECT_EQ(shorten_text(std::string(10, 'w'), 10), "…");
  // The text is 4 characters in 6 bytes, so it stays whole at a limit of 5 only because characters
  // are counted.
  EXPECT_EQ(shorten_text("\xC3\xA9\xC3\xA9 x", 5), "\xC3\xA9\xC3\xA9 x");
  EXPECT_EQ(shorten_text("", 5), "");
}

std::vector<std::string> titles(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& row : answer["rows"]) out.push_back(row["title"]);
  return out;
}

TEST(NoteSearch, ViewsOrdersExcerptsAndPreviews) {
  Database db = migrated();
  // Saves made within the same second would have equal times, so each note gets a fixed one and
  // the order by time is certain.
  auto at = [&](std::int64_t id, const char* time) {
    ASSERT_TRUE(execute_with(db, "UPDATE note SET updated = ?2 WHERE id = ?1", {id, time}));
  };
  const std::int64_t a = save(db, {{"title", "Painting"}, {"body", "the fence"}});
  const std::int64_t b = save(db, {{"title", "Shopping"}, {"body", "buy paint and brushes"}});
  const std::int64_t c = save(db, {{"body", "Single line"}});
  const std::int64_t d = save(db, {{"body", "\n  Title line\nthe rest\nof it"}, {"tags", {"café"}}});
  at(a, "2024-01-01T00:00:00Z");
  at(b, "2024-01-02T00:00:00Z");
  at(c, "2024-01-03T00:00:00Z");
  at(d, "2024-01-04T00:00:00Z");
  ASSERT_TRUE(set_note_flags(db, a, true, std::nullopt));
  ASSERT_TRUE(set_note_flags(db, c, std::nullopt, true));

  auto notes = list_notes(db, *notes_view_argument("notes"), "");
  ASSERT_TRUE(notes);
  // The pinned note leads although it is the oldest; the others follow newest first. The archived
  // one is missing from this view.
  EXPECT_EQ(titles(*notes), (std::vector<std::string>{"Painting", "Title line", "Shopping"}));
  const Json& first = (*notes)["rows"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"archived", "category", "category_id", "id", "pinned", "preview", "tags",
                                            "title", "updated"}));
  EXPECT_EQ(first["preview"], "the fence");
  // The first body line already serves as the title, so the preview starts after it and joins the
  // remaining lines with spaces.
  EXPECT_EQ((*notes)["rows"][1]["preview"], "the rest of it");
  EXPECT_EQ((*notes)["rows"][1]["tags"], "café");
  EXPECT_EQ(titles(list_notes(db, *notes_view_argument("archive"), " ").value()), std::vector<std::string>{"Single line"});
  // The note's only line became its title, which leaves nothing for the preview.
  EXPECT_EQ(list_notes(db, *notes_view_argument("archive"), "").value()["rows"][0]["preview"], "");

  // Prefix terms, every word must match, the title weighs most, pinning plays no part.
  EXPECT_EQ(titles(list_notes(db, *notes_view_argument("notes"), "pai").value()),
            (std::vector<std::string>{"Painting", "Shopping"}));
  // Both words have to match as prefixes: "brush" finds "brushes", and the painting note has no
  // such word.
  EXPECT_EQ(titles(list_notes(db, *notes_view_argument("notes"), "paint brush").value()),
            std::vector<std::string>{"Shopping"});
  EXPECT_EQ(list_notes(db, *notes_view_argument("notes"), "paint brush").value()["rows"][0]["preview"],
            "buy paint and brushes");
  // The match is in the tag, so tags are searched too, and neither case nor the accent matters.
  EXPECT_EQ(titles(list_notes(db, *notes_view_argument("notes"), "CAFE").value()), std::vector<std::string>{"Title line"});
  // A search text without a usable word finds nothing, whereas the blank text used for the archive
  // above lists the whole view.
  EXPECT_TRUE(list_notes(db, *notes_view_argument("notes"), "?!").value()["rows"].empty());
  EXPECT_TRUE(list_notes(db, *notes_view_argument("notes"), "\"NEAR(a b)").value()["rows"].empty());
  EXPECT_TRUE(list_notes(db, *notes_view_argument("notes"), "OR").value()["rows"].empty());

  ASSERT_TRUE(set_note_trashed(db, b, true));
  // The search follows the view: the trashed note is found in the trash and no longer among the
  // live notes.
  EXPECT_EQ(titles(list_notes(db, *notes_view_argument("trash"), "brush").value()), std::vector<std::string>{"Shopping"});
  EXPECT_TRUE(list_notes(db, *notes_view_argument("notes"), "brush").value()["rows"].empty());

  // View names are compared exactly, so a capital letter or a leading space is refused.
  EXPECT_FALSE(notes_view_argument("Notes"));
  EXPECT_EQ(notes_view_argument(" trash").error().message, "\"view\" is \"notes\", \"archive\" or \"trash\"");
}

TEST(NoteSearch, LongBodiesPreviewOnOneLine) {
  Database db = migrated();
  std::string body;
  // A line break follows each word whose index divides by 7, so the start of the body spans
  // several lines and the preview has to join them.
  for (int i = 0; i < 300; ++i) body += "word" + std::to_string(i % 10) + (i % 7 == 0 ? "\n" : " ");
  save(db, {{"title", "Long"}, {"body", body}});
  const std::string preview = list_notes(db, *notes_view_argument("notes"), "").value()["rows"][0]["preview"];
  EXPECT_TRUE(preview.ends_with("…"));
  EXPECT_EQ(preview.find('\n'), std::string::npos);
  // The words are plain ASCII, so 140 characters are 140 bytes, and the ellipsis adds 3.
  EXPECT_LE(preview.size(), 140U + 3);
  const std::string excerpt = list_notes(db, *notes_view_argument("notes"), "word5").value()["rows"][0]["preview"];
  EXPECT_NE(excerpt.find("word5"), std::string::npos);
}

}  // namespace
}  // namespace jix
