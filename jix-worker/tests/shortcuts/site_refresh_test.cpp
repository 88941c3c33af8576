// The refresh of a shortcut's site and the icons of a list, on an App whose database lives on a
// test drive, against scripted loopback servers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/function_table.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"
#include "jix-worker/tests/web/support/fixture_server.hpp"
#include "platform/thread.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using qv::Json;
using test::FixtureServer;
using test::http_answer;

// The eight signature bytes of a PNG and some filler: enough for the refresh to store it as
// image/png, though it isn't a real picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png";
const std::string kGif = "GIF89a-gif";

// A signed-in App, shared as the frame loop shares it, with its database on drive E.
class Refresh : public ::testing::Test {
 protected:
  // The order matters: the drive must exist before the database is created on it, and the database
  // before the app loads it. Signing in comes last, on the loaded app.
  void SetUp() override {
    root_ = drives_.add('E', qv::platform::DriveBus::usb, "STICK", 8ull << 30);
    ASSERT_TRUE(create_database(kPath, test::kTestDbId));
    shared_ = qv::worker::make_shared_app<App>(test::drive_settings());
    auto app = shared_->lock();
    auto loaded = load_from_drive(*app, kPath, 0ms);
    ASSERT_TRUE(loaded) << loaded.error().message;
    token_ = test::sign_in(*app);
  }

  // A shortcut with `url` through the change path; its id.
  std::int64_t add(const std::string& url, bool trashed = false) {
    auto app = shared_->lock();
    // Going through apply_change puts the row in the memory copy and in the drive's file, which
    // the tests that compare the two rely on.
    auto id = apply_change(*app, [&](const Database& db) -> DbResult<std::int64_t> {
      auto done = execute_with(db,
                               "INSERT INTO shortcut (name, url, created, updated, deleted_at) VALUES ('s', ?1, "
                               "'', '', ?2)",
                               {url, trashed ? SqlParam("2026-01-01T00:00:00Z") : SqlParam(nullptr)});
      if (!done) return std::unexpected(done.error());
      auto st = Statement::prepare(db, "SELECT max(id) FROM shortcut");
      if (!st) return std::unexpected(st.error());
      (void)st->step();
      return st->column_int(0);
    });
    // A failure gives -1, an id no shortcut here has, so the test that uses it fails on its own
    // checks.
    return id.value_or(-1);
  }

  // Hands over the shared app without locking it, because the refresh takes the lock itself and
  // lets it go while it waits on the network.
  qv::worker::FunctionResult refresh(Json id) { return refresh_shortcut(shared_, Json{{"token", token_}, {"id", id}}); }

  // Unlike the refresh, this handler works on an app that its caller keeps locked for the whole
  // call.
  qv::worker::FunctionResult icons(Json data) {
    data["token"] = token_;
    auto app = shared_->lock();
    return shortcuts_icons_function(*app, data, qv::worker::FunctionCall{});
  }

  // One column of a shortcut in the memory copy and in the drive's file.
  std::string memory_column(std::int64_t id, const std::string& column) {
    auto app = shared_->lock();
    return column_of(*app->memory, id, column);
  }
  std::string drive_column(std::int64_t id, const std::string& column) {
    // Opens the file anew each time, by its real path under the fake drive's root, so it sees what
    // was written there and not the app's copy.
    auto db = open_database_file(root_ + "/JIX/jix.db", SQLITE_OPEN_READWRITE);
    if (!db) return "(no file)";
    return column_of(*db, id, column);
  }
  static std::string column_of(const Database& db, std::int64_t id, const std::string& column) {
    // quote() tells NULL from an empty text, which comes back as ''. The column is pasted into the
    // statement, so an expression such as hex(icon) works too; only a literal from the test
    // belongs there.
    auto st = prepare_with(db, "SELECT quote(" + column + ") FROM shortcut WHERE id = ?1", {id});
    if (!st || !st->step().value_or(false)) return "(no row)";
    return st->column_text(0);
  }

  static constexpr const char* kPath = "E:\\JIX\\jix.db";
  test::FakeDrives drives_;
  std::string root_;
  SharedApp shared_;
  std::string token_;
};

TEST_F(Refresh, StoresTheCheckAndAnswersTheShortcut) {
  FixtureServer server;
  // A path given twice answers in that order: the first check of "/" finds an icon and the second
  // doesn't, and "/old" redirects once and then stays.
  server.route("/", http_answer(200, "<head><link rel=icon href=/i.png></head>"));
  server.route("/i.png", http_answer(200, kPng));
  server.route("/", http_answer(200, "<html>no icon now</html>"));
  server.route("/old", http_answer(301, "", {"Location: /"}));
  server.route("/old", http_answer(200, "stays"));
  server.start();
  const std::int64_t site = add(server.url("/"));
  const std::int64_t moving = add(server.url("/old"));
  EXPECT_EQ(memory_column(site, "checked_at"), "NULL");

  auto first = refresh(site);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["id"], site);
  EXPECT_EQ((*first)["result"], "ok");
  EXPECT_EQ((*first)["icon"], icon_data_link("image/png", kPng));
  EXPECT_TRUE((*first)["checked_at"].is_string());
  // What the check stored must be the same in memory and on the drive. hex() turns the icon's
  // bytes into text that can be compared.
  for (const char* column : {"result", "detail", "moved_to", "icon_type", "hex(icon)"}) {
    EXPECT_EQ(memory_column(site, column), drive_column(site, column)) << column;
  }
  EXPECT_EQ(memory_column(site, "detail"), "''");
  EXPECT_EQ(memory_column(site, "icon_type"), "'image/png'");

  // A later check that finds no icon keeps the one stored.
  auto second = refresh(site);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["icon"], icon_data_link("image/png", kPng));

  // Moved, then no longer: moved_to goes back to ''.
  auto moved = refresh(moving);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["result"], "moved");
  // The redirect said only "/", but the full address is stored.
  EXPECT_EQ((*moved)["moved_to"], server.url("/"));
  auto settled = refresh(moving);
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)["result"], "ok");
  EXPECT_EQ((*settled)["moved_to"], "");
  EXPECT_EQ(drive_column(moving, "moved_to"), "''");
}

TEST_F(Refresh, ArgumentsAndTheTrash) {
  FixtureServer server;
  server.start();
  const std::int64_t trashed = add(server.url("/"), true);
  auto gone = refresh(trashed);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
  EXPECT_EQ(gone.error().message, "That site no longer exists.");
  // A shortcut in the trash is turned away before any request goes out.
  EXPECT_TRUE(server.requests().empty());
  // An id given as text is refused, not converted to a number.
  auto text = refresh("5");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, "bad_argument");
  EXPECT_EQ(text.error().message, "give the shortcut's \"id\"");
  // Without a token the call is refused as unauthorized, although the id is of the right type.
  auto nobody = refresh_shortcut(shared_, Json{{"id", trashed}});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().code, "unauthorized");
  // A site that doesn't answer is an outcome, stored and answered.
  const std::int64_t silent = add("http://127.0.0.1:1/");
  auto refused = refresh(silent);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["result"], "no_answer");
  // The detail is the system's own message; 111 is Linux's number for a refused connection.
  EXPECT_EQ(memory_column(silent, "detail"), "'Connection refused (os error 111)'");
  EXPECT_TRUE((*refused)["checked_at"].is_string());
}

TEST_F(Refresh, TheLockIsFreeDuringTheCheck) {
  FixtureServer server;
  server.route("/", http_answer(200, "up"));
  server.start();
  struct Case {
    const char* name;
    // Runs with the lock held while the refresh is waiting for the server's answer.
    std::function<void(App&, std::int64_t)> meanwhile;
    const char* code;  // nullptr: an answer
  };
  const std::vector<Case> cases = {
      {"the tick closes a secure area whose time is up",
       [](App& app, std::int64_t) {
         // Having a key makes the area open, and the last activity lies one second beyond the
         // allowed time, so the tick closes it. That doesn't end the session, and the refresh
         // still answers.
         app.data_key = std::array<std::uint8_t, 32>{};
         app.secure_activity = Clock::now() - app.settings.secure_time - 1s;
         tick(app);
         EXPECT_FALSE(app.data_key);
       },
       nullptr},
      {"the row deleted",
       [](App& app, std::int64_t id) {
         ASSERT_TRUE(apply_change(app, [&](const Database& db) -> DbResult<void> {
           auto d = execute_with(db, "DELETE FROM shortcut WHERE id = ?1", {id});
           if (!d) return std::unexpected(d.error());
           return {};
         }));
       },
       "not_found"},
      {"the memory copy dropped", [](App& app, std::int64_t) { unload_database(app); }, "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add(server.url("/"));
    // Holding the server before the thread starts ensures that no answer can arrive before the
    // change has been made.
    server.hold();
    // Starts as an error that no case expects, so a refresh that never set its result can't pass.
    qv::worker::FunctionResult result = std::unexpected(qv::worker::worker_error("none", ""));
    auto thread = qv::platform::spawn_thread("test refresh", [&] { result = refresh(id); });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(server.wait_for_requests(server.requests().size() + 1));
    {
      auto app = shared_->lock();  // free while the refresh waits on the network
      c.meanwhile(*app, id);
    }
    // The lock has been given up by now. The refresh needs it again to store its result, and the
    // join below would otherwise never end.
    server.release();
    thread->join();
    if (c.code == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ((*result)["result"], "ok");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.code);
      if (std::string_view(c.code) == "not_found") {
        // The late result must not bring the deleted row back into the drive's file.
        EXPECT_EQ(drive_column(id, "result"), "(no row)");
      }
    }
  }
}

TEST_F(Refresh, ADrivePulledDuringTheCheckLeavesTheResultInMemory) {
  FixtureServer server;
  server.route("/", http_answer(200, "up"));
  server.start();
  const std::int64_t site = add(server.url("/"));
  server.hold();
  qv::worker::FunctionResult result = std::unexpected(qv::worker::worker_error("none", ""));
  auto thread = qv::platform::spawn_thread("test refresh", [&] { result = refresh(site); });
  ASSERT_TRUE(thread);
  ASSERT_TRUE(server.wait_for_requests(1));
  {
    auto app = shared_->lock();
    // The drive goes while the request is open, so the result can be stored in memory but not
    // written to the file.
    drives_.remove('E');
  }
  server.release();
  thread->join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(memory_column(site, "result"), "'ok'");
  auto app = shared_->lock();
  // The one change that didn't reach the drive is still counted as waiting.
  EXPECT_EQ(app->pending, 1u);
}

TEST_F(Refresh, Icons) {
  const std::int64_t a = add("https://a.example/");
  const std::int64_t b = add("https://b.example/", true);
  const std::int64_t none = add("https://c.example/");
  {
    auto app = shared_->lock();
    ASSERT_TRUE(apply_change(*app, [&](const Database& db) -> DbResult<void> {
      SiteCheck with_png{"ok", "", "", SiteIcon{kPng, "image/png"}};
      SiteCheck with_gif{"ok", "", "", SiteIcon{kGif, "image/gif"}};
      // store_site_check answers false when no row has the id, so that counts as a failure here
      // along with a database error.
      if (auto s = store_site_check(db, a, with_png); !s || !*s) return std::unexpected(DbError::text("not stored"));
      if (auto s = store_site_check(db, b, with_gif); !s || !*s) return std::unexpected(DbError::text("not stored"));
      // This row has an icon type but no icon, and must be left out of the answer.
      auto t = execute_with(db, "UPDATE shortcut SET icon_type = 'image/png' WHERE id = ?1", {none});
      if (!t) return std::unexpected(t.error());
      return {};
    }));
  }
  const Json png = {{"id", a}, {"icon", icon_data_link("image/png", kPng)}};
  const Json gif = {{"id", b}, {"icon", icon_data_link("image/gif", kGif)}};
  // The text, the fraction, the shortcut without an icon and the unknown 999 are passed over. The
  // trashed one still gives its icon, and `a`, asked for twice, is answered twice, in the order of
  // the ids.
  auto mixed = icons(Json{{"ids", Json::array({a, "x", 3.5, b, none, a, 999})}});
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(*mixed, (Json{{"icons", Json::array({png, gif, png})}}));
  auto missing = icons(Json::object());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (Json{{"icons", Json::array()}}));
  // Only the first 50 ids count, also those that find nothing.
  Json sixty = Json::array();
  // 49 misses and then `a` make exactly 50, so `a` is the last id looked at and the ten after it
  // are cut off.
  for (int i = 0; i < 49; ++i) sixty.push_back(999);
  sixty.push_back(a);
  for (int i = 0; i < 10; ++i) sixty.push_back(b);
  auto capped = icons(Json{{"ids", sixty}});
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, (Json{{"icons", Json::array({png})}}));
}

TEST(SiteCheckStore, TextsNeverNullAndTheTrashIgnored) {
  auto db = open_memory_database();
  ASSERT_TRUE(db && migrate(*db));
  ASSERT_TRUE(db->execute(
      "INSERT INTO shortcut (id, name, url, created, updated, deleted_at, moved_to) VALUES (1, 's', 'https://a.example/', "
      "'', '', 'x', 'https://old.example/')"));
  // The row is in the trash and is updated all the same: the store goes by the id alone. The old
  // moved_to is replaced with an empty text, and no icon leaves the column NULL.
  auto stored = store_site_check(*db, 1, SiteCheck{"no_answer", "it took too long to answer", "", std::nullopt});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  auto st = Statement::prepare(*db, "SELECT quote(moved_to), quote(icon), result, checked_at FROM shortcut");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->column_text(0), "''");
  EXPECT_EQ(st->column_text(1), "NULL");
  EXPECT_EQ(st->column_text(2), "no_answer");
  EXPECT_EQ(st->column_text(3).size(), 20u);  // 2026-12-15T12:00:00Z
  // An id without a row isn't an error; the call succeeds and answers false.
  auto absent = store_site_check(*db, 2, SiteCheck{"ok", "", "", SiteIcon{kPng, "image/png"}});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(FunctionTable, RefreshIsTheSharedFunction) {
  // The refresh must be the handler that receives the shared app, since one called under the lock
  // couldn't let it go during the check.
  EXPECT_EQ(shared_function_handler(), &refresh_shortcut);
  const auto table = function_table();
  const auto icons = std::find_if(table.begin(), table.end(), [](const auto& e) { return e.name == "shortcuts.icons"; });
  // Stops here if the name isn't in the table, because the next line would otherwise read past its
  // end.
  ASSERT_NE(icons, table.end());
  EXPECT_EQ(icons->handler, &shortcuts_icons_function);
}

}  // namespace
}  // namespace jix
