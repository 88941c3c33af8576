// Many first commands of one model entry at once, each thread on a connection of its own: every
// one discovers or reads the shared column list, and all answer alike.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/data/model/model_command.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

struct ModelsAtOnce : test::PgDatabaseTest {};

TEST_F(ModelsAtOnce, FirstCommandsShareOneEntry) {
  sql("CREATE TABLE items (id serial PRIMARY KEY, name varchar(20), done boolean)");
  sql("INSERT INTO items (name, done) VALUES ('pen', true)");
  auto parsed = parse_model_definition(R"({"model": "Item", "table": "items", "fields": ["name", "done"]})");
  ASSERT_TRUE(parsed);
  ModelEntry entry(std::make_shared<const ModelDef>(*parsed));

  constexpr int kThreads = 8;
  // One PostgreSQL connection can't serve two threads at once. All are opened before any thread
  // starts, so a failed assertion here returns with no thread left to join.
  std::vector<PgConnection> connections;
  for (int i = 0; i < kThreads; ++i) {
    auto opened = open_connection(db.config());
    ASSERT_TRUE(opened) << opened.error().text();
    connections.push_back(std::move(*opened));
  }
  // Sized in advance, so each thread writes only its own element and needs no lock.
  std::vector<std::string> answers(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is copied because the loop goes on changing it; everything captured by reference
    // outlives the joins below.
    auto t = platform::spawn_thread("model-" + std::to_string(i), [&, i] {
      start.arrive_and_wait();
      // Even threads open the row inserted above, whose serial id is 1, and odd ones ask for a new
      // record. Both must describe the same schema.
      const Json data = {{"command", i % 2 == 0 ? "open" : "new"}, {"id", 1}};
      auto r = run_model_command(entry, connections[static_cast<std::size_t>(i)], data, std::nullopt, std::nullopt, {});
      answers[static_cast<std::size_t>(i)] = r ? json_dump((*r)["recordSet"]["schema"]) : "refused: " + r.error().message;
    });
    if (!t) {
      ADD_FAILURE() << t.error().message;
      // If the thread for `i` = 3 fails, three threads will arrive and 8 - 3 = 5 counts make up
      // the rest. Returning here instead would destroy joinable threads and end the process.
      start.count_down(kThreads - i);  // let the threads already started run and end
      break;
    }
    threads.push_back(std::move(*t));
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(kThreads));
  for (const std::string& answer : answers) {
    // The length 20 comes from `varchar(20)`, and the boolean column has none.
    EXPECT_EQ(answer, R"([{"bind":true,"len":20,"name":"name","ord":0,"ro":false,"type":"string"},)"
                      R"({"bind":true,"len":null,"name":"done","ord":1,"ro":false,"type":"bool"}])");
  }
  ASSERT_TRUE(entry.columns.get());
  EXPECT_EQ(entry.columns.get()->size(), 2u);
}

}  // namespace
}  // namespace qv
