// The reload on a node folder: each case a change to the settings files of a running node,
// checked through the result, the host states of the status, the answers and the log line;
// and the mend that keeps an administrator's stop across a host.json with errors.
#include <gtest/gtest.h>

#include <functional>

#include "qvserver/src/node/host_actions.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/node/reload.hpp"
#include "qvserver/tests/node/support/node_folder_test.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class ReloadTest : public NodeFolderTest {};

struct ReloadCase {
  const char* what;
  std::function<void(Node&)> change;
  bool applied;
  Texts actions;
  States states;
  std::size_t problems = 0;
};

TEST_F(ReloadTest, EachChangeOfTheFiles) {
  const std::vector<ReloadCase> cases = {
      {"unchanged", [](Node&) {}, true, {"no changes"},
       {{"a", "running"}, {"c", "running"}, {"b", "running"}}},
      {"a syntax error",
       [this](Node&) { write_file(dir.path / "server.json", R"({"schema":1,"hosts":[)"); },
       false, {"nothing changed: server.json can't be used"},
       {{"a", "running"}, {"c", "running"}, {"b", "running"}}, 1},
      {"only the log level", [this](Node&) { write_server({"a", "c", "b"}, R"("logs":{"level":"debug"},)"); },
       true, {"node-wide settings changed: they take effect when the service restarts"},
       {{"a", "running"}, {"c", "running"}, {"b", "running"}}},
      {"one made inactive and one removed", [this](Node&) { write_server({"a", "b:inactive"}); }, true,
       {"b: stopped (no longer active)", "c: stopped (no longer active)"}, {{"a", "running"}}},
      {"a stopped host changed and a stopped host removed",
       [this](Node& node) {
         ASSERT_TRUE(stop_host(node, "b"));
         ASSERT_TRUE(stop_host(node, "c"));
         write_host("b", "b2.test");
         write_server({"a", "b"});
       },
       true, {"b: configuration updated; it stays stopped"}, {{"a", "running"}, {"b", "stopped"}}},
      {"a new host that starts",
       [this](Node&) {
         write_host("d", "d.test");
         write_server({"a", "c", "b", "d"});
       },
       true, {"d: started with its new configuration"},
       {{"a", "running"}, {"c", "running"}, {"b", "running"}, {"d", "running"}}},
      {"a new host that fails",
       [this](Node&) {
         failing->set({"d"});
         write_host("d", "d.test");
         write_server({"a", "c", "b", "d"});
       },
       true, {"d: couldn't be started: made to fail"},
       {{"a", "running"}, {"c", "running"}, {"b", "running"}, {"d", "failed"}}},
      {"a changed host", [this](Node&) { write_host("a", "a2.test"); }, true,
       {"a: restarted with its new configuration"}, {{"a", "running"}, {"c", "running"}, {"b", "running"}}},
      {"a changed host that fails",
       [this](Node&) {
         failing->set({"a"});
         write_host("a", "a2.test");
       },
       true, {"a: couldn't be restarted: made to fail; the running version stays"},
       {{"a", "running"}, {"c", "running"}, {"b", "running"}}},
      {"a running host whose host.json gains an error",
       [this](Node&) { write_host("b", "b.test", R"(,"workers":0)"); }, true,
       {"b: its new configuration has errors (see the problems); the running version stays"},
       {{"a", "running"}, {"c", "running"}, {"b", "running"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    dir.path.swap(fresh.path);  // every case on a folder of its own; `fresh` removes the last one
    failing->set({});
    port = free_port();
    auto node = start_folder();
    c.change(*node);
    const auto before = log->named("config.reloaded").size();
    const ReloadResult r = reload_node(*node);
    EXPECT_EQ(r.applied, c.applied);
    EXPECT_EQ(r.actions, c.actions);
    EXPECT_EQ(r.problems.size(), c.problems) << ::testing::PrintToString(r.problems);
    EXPECT_EQ(states(*node), c.states);
    const auto lines = log->named("config.reloaded");
    if (c.applied) {
      ASSERT_EQ(lines.size(), before + 1);
      std::string joined;
      for (const auto& a : c.actions) joined += (joined.empty() ? "" : "; ") + a;
      EXPECT_EQ(lines.back().msg, "configuration reloaded: " + joined);
      EXPECT_EQ(lines.back().level, LogLevel::info);
      ASSERT_EQ(lines.back().fields.size(), 1u);
      EXPECT_EQ(lines.back().fields[0].first, "actions");
      EXPECT_EQ(lines.back().fields[0].second, Json(c.actions));
    } else {
      EXPECT_EQ(lines.size(), before);
    }
    EXPECT_TRUE(stop_node(*node, 2s));
  }
}

TEST_F(ReloadTest, ChangedAndKeptHostsAnswerAsTheirSettingsSay) {
  auto node = start_folder();
  const auto c_runtime = node->with_running([](RunningNode* r) { return r->hosts.at("c"); });
  failing->set({"b"});
  write_host("a", "a2.test");
  write_host("b", "b2.test");
  const ReloadResult r = reload_node(*node);
  EXPECT_EQ(r.actions, (Texts{"a: restarted with its new configuration",
                              "b: couldn't be restarted: made to fail; the running version stays"}));
  EXPECT_TRUE(answer("a2.test").ends_with("\r\n\r\na"));
  EXPECT_TRUE(answer("b.test").ends_with("\r\n\r\nb"));  // the old version
  // The unchanged host wasn't touched.
  EXPECT_EQ(node->with_running([](RunningNode* running) { return running->hosts.at("c"); }), c_runtime);
  // The running settings are the new ones: a restart by name now takes b's new domain.
  failing->set({});
  ASSERT_TRUE(restart_host_now(*node, "b"));
  EXPECT_TRUE(answer("b2.test").ends_with("\r\n\r\nb"));
}

// A changed host none of whose addresses can be bound keeps its running version where it was,
// while the running settings hold its new ones, as after any failed restart.
TEST_F(ReloadTest, AHostMovedOntoAHeldAddressKeepsServingWhereItWas) {
  auto node = start_folder();
  auto taken = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(taken);
  const std::uint16_t shared = port;
  port = taken->local_address()->port;
  write_host("a", "a.test");
  port = shared;
  const ReloadResult r = reload_node(*node);
  const auto failed = log->named("listen.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].msg.starts_with("can't listen on " + taken->local_address()->to_string() + " (http): "))
      << failed[0].msg;
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.actions, Texts{"a: couldn't be restarted: " + failed[0].msg + "; the running version stays"});
  EXPECT_TRUE(answer("a.test").ends_with("\r\n\r\na"));
  EXPECT_EQ(states(*node), (States{{"a", "running"}, {"c", "running"}, {"b", "running"}}));
  const Json status = *host_status_list(*node);
  EXPECT_EQ(status["hosts"][0]["error"], nullptr);
  // The addresses it is served on: its running version's, not the held one of its new settings.
  EXPECT_EQ(status["hosts"][0]["http"], Json::array({"127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(status["endpoints"], Json::array({"http://127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(log->named("host.started").size(), 3u);  // the node start's, none since
  EXPECT_EQ(reload_node(*node).actions, Texts{"no changes"});
}

TEST_F(ReloadTest, AHostWithErrorsKeepsItsVersionUntilItsFileIsFixed) {
  auto node = start_folder();
  const auto b_runtime = node->with_running([](RunningNode* r) { return r->hosts.at("b"); });
  write_host("b", "b.test", R"(,"workers":0)");
  const ReloadResult broken = reload_node(*node);
  const std::string file = (dir.path / "sites/b/private/config/host.json").string();
  EXPECT_EQ(broken.problems, (Texts{"error: " + file + ": workers: 0 is outside 1..1024",
                                    "error: " + file + ": host \"b\" kept as it was"}));
  // Logged at their severity, which the text doesn't say again (the journal shows the level).
  const auto logged = log->named("config.problem");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, LogLevel::error);
  EXPECT_EQ(logged[0].msg, file + ": workers: 0 is outside 1..1024");
  EXPECT_EQ(logged[1].msg, file + ": host \"b\" kept as it was");
  EXPECT_TRUE(answer("b.test").ends_with("\r\n\r\nb"));
  // Fixed as it was: nothing to do; its old settings were kept as the applied ones.
  write_host("b", "b.test");
  EXPECT_EQ(reload_node(*node).actions, Texts{"no changes"});
  EXPECT_EQ(node->with_running([](RunningNode* r) { return r->hosts.at("b"); }), b_runtime);
  // Broken again, then fixed with a change: restarted.
  write_host("b", "b.test", R"(,"workers":0)");
  (void)reload_node(*node);
  write_host("b", "b3.test");
  EXPECT_EQ(reload_node(*node).actions, Texts{"b: restarted with its new configuration"});
  EXPECT_TRUE(answer("b3.test").ends_with("\r\n\r\nb"));
}

// A stopped host whose host.json gains an error stays stopped, and fixing the file doesn't start
// it against the administrator's stop.
TEST_F(ReloadTest, AnAdministratorsStopSurvivesAHostFileWithErrors) {
  auto node = start_folder();
  ASSERT_TRUE(stop_host(*node, "b"));
  write_host("b", "b.test", R"(,"workers":0)");
  EXPECT_EQ(reload_node(*node).actions, Texts{"no changes"});
  EXPECT_TRUE(node->with_running([](RunningNode* r) { return r->stopped.contains("b"); }));
  write_host("b", "b.test");
  EXPECT_EQ(reload_node(*node).actions, Texts{"b: configuration updated; it stays stopped"});
  EXPECT_EQ(states(*node), (States{{"a", "running"}, {"c", "running"}, {"b", "stopped"}}));
}

TEST_F(ReloadTest, AFailedNewHostIsTriedAgainAndItsEntryGoesWithIt) {
  auto node = start_folder();
  failing->set({"d"});
  write_host("d", "d.test");
  write_server({"a", "c", "b", "d"});
  (void)reload_node(*node);
  EXPECT_EQ((*host_status_list(*node))["hosts"][3]["error"], "made to fail");
  EXPECT_EQ(reload_node(*node).actions, Texts{"d: couldn't be started: made to fail"});
  write_server({"a", "c", "b"});
  EXPECT_EQ(reload_node(*node).actions, Texts{"no changes"});
  EXPECT_TRUE(node->with_running([](RunningNode* r) { return r->failed.empty(); }));
}

TEST_F(ReloadTest, NoRunningNode) {
  auto node = make_node(settings());
  const ReloadResult r = reload_node(*node);
  EXPECT_FALSE(r.applied);
  EXPECT_TRUE(r.actions.empty());
  EXPECT_EQ(r.problems, Texts{"the node isn't running"});
  EXPECT_TRUE(log->named("config.reloaded").empty());
  EXPECT_EQ(reload_result_json(r).dump(),
            R"({"actions":[],"applied":false,"problems":["the node isn't running"]})");
}

}  // namespace
}  // namespace qv::test
