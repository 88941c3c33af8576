// Site creations and removals at the same time on one running node: two creations of one name,
// and a creation racing the removal of its name. One at a time, each clean-up takes away only
// what its own call made.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/node/site_creation.hpp"
#include "qvserver/tests/node/support/site_folder_test.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class SiteCreationMtTest : public SiteFolderTest {
 protected:
  // Runs the calls on threads of their own, all let go at once.
  void at_once(const std::vector<std::function<void()>>& calls) {
    std::latch go(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto t = platform::spawn_thread("site-op-" + std::to_string(i), [&, i] {
        go.arrive_and_wait();
        calls[i]();
      });
      ASSERT_TRUE(t);
      threads.push_back(std::move(*t));
    }
    for (auto& t : threads) t.join();
  }

  // The site is whole: both files, and the page served at its domain.
  void expect_whole(const std::string& name) {
    EXPECT_TRUE(fs::is_regular_file(site(name) / "private" / "config" / "host.json"));
    EXPECT_TRUE(fs::is_regular_file(site(name) / "index.html"));
    EXPECT_NE(answer(name + ".test").find("<h1>" + name + ".test</h1>"), std::string::npos);
  }
};

TEST_F(SiteCreationMtTest, TwoCreationsOfOneName) {
  auto node = start_sites();
  for (const std::string name : {"twin0", "twin1", "twin2"}) {
    SCOPED_TRACE(name);
    Result<std::string> first, second;
    at_once({[&] { first = create_site(*node, name, name + ".test", std::nullopt); },
             [&] { second = create_site(*node, name, name + ".test", std::nullopt); }});
    ASSERT_NE(first.has_value(), second.has_value());
    const auto& refused = first ? second : first;
    EXPECT_EQ(refused.error().message, "this server already has a site named " + name);
    expect_whole(name);
  }
  EXPECT_EQ(rows(*node), (std::vector<std::string>{"twin0", "twin1", "twin2"}));
}

TEST_F(SiteCreationMtTest, ACreationRacingARemoval) {
  auto node = start_sites();
  for (const std::string name : {"pair0", "pair1", "pair2"}) {
    SCOPED_TRACE(name);
    Result<std::string> made, removed;
    at_once({[&] { made = create_site(*node, name, name + ".test", std::nullopt); },
             [&] { removed = remove_site(*node, name); }});
    ASSERT_TRUE(made) << made.error().one_line();
    EXPECT_TRUE(fs::is_regular_file(site(name) / "private" / "config" / "host.json"));
    EXPECT_TRUE(fs::is_regular_file(site(name) / "index.html"));
    const auto listed = rows(*node);
    const bool has_row = std::find(listed.begin(), listed.end(), name) != listed.end();
    if (removed) {
      // The removal came second: the row is gone, the files stay.
      EXPECT_FALSE(has_row);
      EXPECT_FALSE(knows(*node, name));
    } else {
      EXPECT_EQ(removed.error().message,
                name + " isn't a site that was added here; a site listed in server.json is removed there");
      EXPECT_TRUE(has_row);
      expect_whole(name);
    }
  }
}

// A creation waiting in its host's start holds nobody's status read or site list.
TEST_F(SiteCreationMtTest, StatusReadsGoOnDuringACreation) {
  auto node = start_sites();
  std::latch entered(1);
  std::latch let_go(1);
  node->host_handler_factory = [&](const HostSettings& h) -> Result<std::shared_ptr<RouteHandler>> {
    if (h.name == "slow") {
      entered.count_down();
      let_go.wait();
    }
    return static_host_handler(h);
  };
  Result<std::string> made;
  auto creator = platform::spawn_thread(
      "site-op-slow", [&] { made = create_site(*node, "slow", "slow.test", std::nullopt); });
  ASSERT_TRUE(creator);
  entered.wait();
  EXPECT_TRUE(host_status_list(*node));
  EXPECT_EQ(added_site_names(*node).added, (std::vector<std::string>{"slow"}));
  let_go.count_down();
  creator->join();
  ASSERT_TRUE(made) << made.error().one_line();
  expect_whole("slow");
}

}  // namespace
}  // namespace qv::test
