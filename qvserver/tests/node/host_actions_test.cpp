// A node administrator's host actions on a running node: start, restart and stop by name, their
// refusals, the tables they change, the address a stop frees, the program order of a restart,
// and the entry link's scheme, port and domain.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "qvserver/src/node/host_actions.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Port 0 lets the system pick a free port. The listener table is still keyed by this configured
// address, so the tests look it up with port 0 and ask the listener for the real one.
const platform::SocketAddress kLoopback2{platform::IpAddress::v4(127, 0, 0, 2), 0};

// The helpers read what an administrator would see: host_json takes a fresh status at each call,
// and events_since gives the names of the log events after a noted position. A test notes
// log->events().size() just before an action to see what that action alone logged.
class HostActionsTest : public NodeTest {
 protected:
  // Two plain hosts on one shared listener.
  std::shared_ptr<Node> start_two() {
    auto s = settings();
    s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
    return start(s);
  }
  Json host_json(Node& node, const std::string& name) {
    // The status is held in a local so that the array outlives the loop over it. A name that isn't
    // listed gives a null value.
    const Json status = *host_status_list(node);
    for (const auto& h : status["hosts"])
      if (h["name"] == name) return h;
    return nullptr;
  }
  std::string state(Node& node, const std::string& name) { return host_json(node, name)["state"]; }
  // The argument is an event count taken earlier: with 5 events then and 7 now, the events at
  // positions 5 and 6 are returned, in log order.
  std::vector<std::string> events_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = log->events();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].event);
    return out;
  }
};

std::string text_of(const Result<void>& r) { return r ? "ok" : r.error().one_line(); }

// The list is a script as well as a table: a braced list is evaluated from left to right, so each
// call sees what the earlier ones did. Stopping a succeeds once and is refused the second time,
// and b still counts as running after its failed restart. Reordering the rows changes the expected
// texts.
TEST_F(HostActionsTest, EveryRefusalText) {
  auto idle = make_node(settings());
  auto node = start_two();
  // Set only after the node has started, so b is running and just its next build fails.
  failing->set({"b"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {text_of(start_host_by_name(*idle, "a")), "the node isn't running"},
      {text_of(restart_host_now(*idle, "a")), "the node isn't running"},
      {text_of(stop_host(*idle, "a")), "the node isn't running"},
      {text_of(start_host_by_name(*node, "a")), "a is already running"},
      {text_of(start_host_by_name(*node, "x")), "no active host named x in the configuration"},
      {text_of(restart_host_now(*node, "x")), "no active host named x in the configuration"},
      {text_of(stop_host(*node, "x")), "x isn't running"},
      {text_of(restart_host_now(*node, "b")), "restarting b: made to fail"},
      {text_of(stop_host(*node, "a")), "ok"},
      {text_of(stop_host(*node, "a")), "a isn't running"},
      {text_of(start_host_by_name(*node, "b")), "b is already running"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // The names are exact: no case folding.
  EXPECT_EQ(text_of(stop_host(*node, "B")), "B isn't running");
}

TEST_F(HostActionsTest, AFailedRestartLeavesTheOldRuntimeServing) {
  auto node = start_two();
  const auto at = bound(*node);
  // The shared pointer is kept to compare identity: the same pointer afterwards proves that the
  // runtime was never swapped, not just that some runtime answers.
  const auto before = node->with_running([](RunningNode* r) { return r->hosts.at("a"); });
  failing->set({"a"}, "certificate: cert.pem vanished");
  EXPECT_EQ(text_of(restart_host_now(*node, "a")), "restarting a: certificate: cert.pem vanished");
  EXPECT_EQ(node->with_running([](RunningNode* r) { return r->hosts.at("a"); }), before);
  EXPECT_TRUE(get(at, get_request("a.test")).ends_with("\r\n\r\na"));
  const Json a = host_json(*node, "a");
  EXPECT_EQ(a["state"], "running");
  // The failure is reported to the caller alone. The host's recorded error stays empty, because
  // the host is still running; a failed start, by contrast, is recorded.
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_TRUE(log->named("host.restarted").empty());
}

// A restart none of whose addresses can be bound is a failed restart: the old runtime serves on
// where it did, and once the address is free the same restart moves the host.
TEST_F(HostActionsTest, ARestartOntoAHeldAddressLeavesTheOldRuntimeServing) {
  auto node = start_two();
  const auto at = bound(*node);
  std::optional<platform::Socket> taken;
  {
    // A real listening socket on a port picked by the system makes the bind fail for certain,
    // without relying on a fixed port being taken.
    auto socket = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(socket);
    taken.emplace(std::move(*socket));
  }
  const auto held = *taken->local_address();
  // Changes the running node's own settings, which the restart reads. Only a gets the new address,
  // so b stays where it was.
  node->with_running([&](RunningNode* r) { r->settings.hosts[0].http = {held}; });
  const auto before = node->with_running([](RunningNode* r) { return r->hosts.at("a"); });
  const auto from = log->events().size();
  const auto restarted = restart_host_now(*node, "a");
  ASSERT_FALSE(restarted);
  // The one event is the failed bind. A host.started here would mean that the new runtime had been
  // announced before it had an address.
  EXPECT_EQ(events_since(from), std::vector<std::string>{"listen.failed"});
  EXPECT_EQ(restarted.error().one_line(), "restarting a: " + log->named("listen.failed")[0].msg);
  EXPECT_EQ(node->with_running([](RunningNode* r) { return r->hosts.at("a"); }), before);
  EXPECT_FALSE(before->stop->is_set());
  EXPECT_TRUE(get(at, get_request("a.test")).ends_with("\r\n\r\na"));
  const Json a = host_json(*node, "a");
  EXPECT_EQ(a["state"], "running");
  EXPECT_EQ(a["error"], nullptr);

  // Closing the socket frees the port, and the same restart then succeeds without any further
  // change to the settings.
  taken.reset();
  ASSERT_EQ(text_of(restart_host_now(*node, "a")), "ok");
  EXPECT_TRUE(get(held, get_request("a.test")).ends_with("\r\n\r\na"));
  // Host b still answers at the old address, so moving a away didn't take the shared listener
  // down. Only now is a's old runtime told to stop.
  EXPECT_TRUE(get(at, get_request("b.test")).ends_with("\r\n\r\nb"));
  EXPECT_TRUE(before->stop->is_set());
}

// The runtime is a new object but shares the metrics object of the old one, so the counters go on.
TEST_F(HostActionsTest, ARestartReplacesTheRuntimeAndKeepsTheCounters) {
  auto node = start_two();
  const auto at = bound(*node);
  EXPECT_TRUE(get(at, get_request("a.test")).ends_with("a"));
  const auto before = node->with_running([](RunningNode* r) { return r->hosts.at("a"); });
  const auto from = log->events().size();
  ASSERT_EQ(text_of(restart_host_now(*node, "a")), "ok");
  EXPECT_EQ(events_since(from), (std::vector<std::string>{"host.started", "host.restarted"}));
  EXPECT_EQ(log->named("host.restarted")[0].msg, "restarted");
  EXPECT_EQ(log->named("host.restarted")[0].host, "a");
  const auto after = node->with_running([](RunningNode* r) { return r->hosts.at("a"); });
  EXPECT_NE(after, before);
  EXPECT_EQ(after->metrics, before->metrics);
  EXPECT_TRUE(before->stop->is_set());
  EXPECT_TRUE(get(at, get_request("a.test")).ends_with("a"));
  // One request before the restart and one after it; a fresh metrics object would show 1.
  EXPECT_EQ(host_json(*node, "a")["metrics"]["requests"], 2u);
}

// A restart doesn't need a running host: one that was stopped is started again and logs the same
// two events, in the same order, as a restart of a running one.
TEST_F(HostActionsTest, AStoppedHostRestartsWithBothLines) {
  auto node = start_two();
  const auto at = bound(*node);
  const auto from = log->events().size();
  ASSERT_EQ(text_of(stop_host(*node, "a")), "ok");
  EXPECT_EQ(events_since(from), (std::vector<std::string>{"host.stopped"}));
  EXPECT_EQ(log->named("host.stopped")[0].msg, "stopped");
  EXPECT_EQ(state(*node, "a"), "stopped");
  // The other host keeps the shared listener.
  EXPECT_EQ(bound(*node), at);
  EXPECT_TRUE(get(at, get_request("b.test")).ends_with("b"));
  const auto next = log->events().size();
  ASSERT_EQ(text_of(restart_host_now(*node, "a")), "ok");
  EXPECT_EQ(events_since(next), (std::vector<std::string>{"host.started", "host.restarted"}));
  EXPECT_EQ(state(*node, "a"), "running");
  // The name must leave the stopped set, or the node would hold the host as both running and
  // stopped.
  EXPECT_FALSE(node->with_running([](RunningNode* r) { return r->stopped.contains("a"); }));
  EXPECT_TRUE(get(at, get_request("a.test")).ends_with("a"));
}

// Host b fails while the node starts, yet the node comes up with a. Each later attempt replaces
// the recorded error, and a successful one clears it.
TEST_F(HostActionsTest, AStartOfAFailedHostRecordsTheNewErrorAndClearsItOnSuccess) {
  failing->set({"b"});
  auto node = start_two();
  EXPECT_EQ(host_json(*node, "b")["error"], "made to fail");
  failing->set({"b"}, "still failing");
  // The caller's text has the prefix "starting b: ", while the status keeps only the bare cause.
  EXPECT_EQ(text_of(start_host_by_name(*node, "b")), "starting b: still failing");
  EXPECT_EQ(host_json(*node, "b")["error"], "still failing");
  EXPECT_EQ(state(*node, "b"), "failed");
  failing->set({});
  const auto from = log->events().size();
  ASSERT_EQ(text_of(start_host_by_name(*node, "b")), "ok");
  EXPECT_EQ(events_since(from), (std::vector<std::string>{"host.started"}));
  const Json b = host_json(*node, "b");
  EXPECT_EQ(b["state"], "running");
  EXPECT_EQ(b["error"], nullptr);
  EXPECT_TRUE(get(bound(*node), get_request("b.test")).ends_with("b"));
}

TEST_F(HostActionsTest, AStartOfAStoppedHostTakesItOutOfTheStoppedSet) {
  auto node = start_two();
  ASSERT_EQ(text_of(stop_host(*node, "b")), "ok");
  ASSERT_EQ(text_of(start_host_by_name(*node, "b")), "ok");
  EXPECT_EQ(state(*node, "b"), "running");
}

// Python binds the stopped host's address at once (with SO_REUSEADDR, so that the connection
// in TIME_WAIT doesn't count; a listening socket still would), while the other host's program,
// started while that address was listening, still runs: it inherited no descriptor of it.
TEST_F(HostActionsTest, AStopFreesTheAddressNobodyElseUses) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
  // Gives a a listener of its own, so that no other host keeps it open after the stop. Host b
  // stays on the default address.
  s.hosts[0].http = {kLoopback2};
  s.hosts[1].program = ProgramSpec{"/usr/bin/python3", {"-c", "import time; time.sleep(60)"}, dir.path};
  auto node = start(s);
  const auto a_at = node->with_running([](RunningNode* r) {
    return r->listeners.at(ListenerKey{kLoopback2, false})->address();
  });
  ASSERT_TRUE(get(a_at, get_request("a.test")).ends_with("a"));
  // Wait until b's program runs, so that it has certainly been spawned while a's listener was
  // open. Stopping a earlier would leave nothing to inherit and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return host_json(*node, "b")["process"]["state"] == "running"; }));
  const auto pid = host_json(*node, "b")["process"]["pid"].get<std::uint32_t>();

  ASSERT_EQ(text_of(stop_host(*node, "a")), "ok");
  EXPECT_EQ(log->named("listen.stopped").size(), 1u);
  // Standard error is joined to the output, so a failed bind shows Python's message in the
  // comparison below.
  const std::string bind =
      "python3 -c \"import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
      "s.bind(('127.0.0.2', " + std::to_string(a_at.port) + ")); s.listen(); print('bound')\" 2>&1";
  EXPECT_EQ(run(bind), "bound\n");
  // The unchanged process id shows that the same program ran through the bind; one restarted after
  // the stop would not have had a's socket to inherit.
  EXPECT_EQ(host_json(*node, "b")["process"]["pid"], pid);
  EXPECT_EQ(host_json(*node, "b")["process"]["state"], "running");
}

// The back end binds a fixed port: had the old one not ended before the new one started, the
// new one couldn't bind it and would never note its start.
TEST_F(HostActionsTest, ARestartEndsTheOldBackEndBeforeTheNewOneStarts) {
  const std::uint16_t port = free_port();
  const fs::path notes = dir.path / "bound.txt";
  // The note is written only after bind and listen have succeeded, since a failed bind ends the
  // script with an exception before that line. It is appended, so two successful starts leave two
  // lines.
  const std::string script = "import socket, time\n"
                             "s = socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
                             "s.listen()\n"
                             "open('" + notes.string() + "', 'a').write('bound\\n')\n"
                             "time.sleep(60)\n";
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].program = ProgramSpec{"/usr/bin/python3", {"-c", script}, dir.path};
  auto node = start(s);
  // Reads the file anew at each poll; before the first note there is no file and the result is an
  // empty string.
  auto lines = [&] {
    std::ifstream in(notes);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(eventually([&] { return lines() == "bound\n"; }));
  ASSERT_EQ(text_of(restart_host_now(*node, "a")), "ok");
  EXPECT_TRUE(eventually([&] { return lines() == "bound\nbound\n"; })) << lines();
  EXPECT_EQ(host_json(*node, "a")["process"]["state"], "running");
}

// The node stops while a start or restart builds the host's new runtime: the action's last step
// finds no running node, answers so, and installs, logs and records nothing.
TEST_F(HostActionsTest, ANodeStoppedWhileTheNewRuntimeIsBuiltGetsNothingOfIt) {
  auto node = start_two();
  // A start is refused for a running host, so b has to be stopped before the first action can
  // build anything.
  ASSERT_EQ(text_of(stop_host(*node, "b")), "ok");
  const auto base = node->host_handler_factory;
  // Runs the action on another thread and holds it inside the handler factory while this thread
  // stops the node, then lets it finish. Returns the action's text and the events logged after the
  // stop.
  auto during_stop = [&](const std::function<Result<void>()>& action) {
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    // Only the first build signals and waits; later ones go straight to the real factory. The once
    // flag sits behind a shared pointer because it can't be copied, which a std::function needs of
    // what it captures.
    node->host_handler_factory = [&, base, going, once = std::make_shared<std::once_flag>()](const HostSettings& h) {
      std::call_once(*once, [&] {
        entered.set_value();
        going.wait();
      });
      return base(h);
    };
    auto done = std::async(std::launch::async, action);
    // Without this wait the stop could come before the action had begun to build, and the action
    // would be refused at its first check instead of its last.
    entered.get_future().wait();
    // The build holds only the life-cycle lock: status reads, links and the node's stop go on.
    EXPECT_TRUE(host_status_list(*node));
    EXPECT_TRUE(site_entry_link(*node, "a", "admin"));
    EXPECT_TRUE(stop_node(*node, 1s));
    // Counted after the stop, so the events of the stop itself are left out and whatever follows
    // belongs to the action.
    const auto from = log->events().size();
    go.set_value();
    const std::string text = text_of(done.get());
    // The replacement refers to promises local to this call, so it must be taken out before they
    // go. The action has ended by then, as its result was fetched above.
    node->host_handler_factory = base;
    return std::pair{text, events_since(from)};
  };

  auto [started, after_start] = during_stop([&] { return start_host_by_name(*node, "b"); });
  EXPECT_EQ(started, "starting b: the node stopped meanwhile");
  EXPECT_TRUE(after_start.empty());
  EXPECT_TRUE(node->with_running([](RunningNode* r) { return r == nullptr; }));

  // Starting the node starts all its configured hosts, so a runs again and the restart has an old
  // runtime to replace.
  ASSERT_TRUE(start_node(*node));
  auto [restarted, after_restart] = during_stop([&] { return restart_host_now(*node, "a"); });
  EXPECT_EQ(restarted, "restarting a: the node stopped meanwhile");
  EXPECT_TRUE(after_restart.empty());  // neither host.started nor host.restarted

  // Started again, the node serves both hosts with no trace of the dropped runtimes.
  ASSERT_TRUE(start_node(*node));
  EXPECT_EQ(state(*node, "a"), "running");
  EXPECT_EQ(state(*node, "b"), "running");
  EXPECT_EQ(host_json(*node, "b")["error"], nullptr);
}

// The last field holds either the expected link or the expected error text; the test compares
// whichever the target gives.
struct LinkCase {
  std::vector<platform::SocketAddress> https;
  std::vector<platform::SocketAddress> http;
  std::vector<std::string> domains;
  std::string link_or_error;
};

TEST(EntryLink, SchemePortAndDomain) {
  const auto any = [](std::uint16_t port) { return platform::SocketAddress{platform::IpAddress::v4(0, 0, 0, 0), port}; };
  // An https address is preferred to an http one, and the first of several is used. The port is
  // left out only when it is the scheme's own: http on 443 and https on 80 both show it. Over
  // https the first domain that isn't localhost or below it is chosen, so {"localhost",
  // "shop.test"} gives shop.test; over http the same list gives localhost.
  const std::vector<LinkCase> cases = {
      {{any(443)}, {}, {"localhost", "shop.test"}, "https://shop.test/qv-admin/#enter=CODE"},
      {{}, {any(8080)}, {"localhost"}, "http://localhost:8080/qv-admin/#enter=CODE"},
      {{any(8443)}, {}, {"10.0.0.1", "a.localhost", "b"}, "https://10.0.0.1:8443/qv-admin/#enter=CODE"},
      {{any(443)}, {any(80)}, {"x.localhost", "www.shop.test"}, "https://www.shop.test/qv-admin/#enter=CODE"},
      {{}, {any(80)}, {"localhost", "shop.test"}, "http://localhost/qv-admin/#enter=CODE"},
      {{}, {any(443)}, {"shop.test"}, "http://shop.test:443/qv-admin/#enter=CODE"},
      {{any(80)}, {}, {"shop.test"}, "https://shop.test:80/qv-admin/#enter=CODE"},
      {{any(443), any(8443)}, {}, {"shop.test"}, "https://shop.test/qv-admin/#enter=CODE"},
      {{}, {}, {"shop.test"}, "s listens nowhere"},
      {{any(443)}, {}, {}, "s has no address"},
  };
  for (const auto& c : cases) {
    // The link is worked out from the settings alone, so no node is needed. The listen addresses
    // are wildcards, which is why the host part has to come from the domains.
    HostSettings h;
    h.name = "s";
    h.https = c.https;
    h.http = c.http;
    h.domains = c.domains;
    auto target = entry_link_target(h);
    EXPECT_EQ(target ? entry_link(*target, "CODE") : target.error().one_line(), c.link_or_error)
        << ::testing::PrintToString(c.domains);
  }
}

TEST_F(HostActionsTest, TheEntryLinksRefusals) {
  auto idle = make_node(settings());
  auto link_text = [](const Result<std::string>& r) { return r ? *r : r.error().one_line(); };
  EXPECT_EQ(link_text(site_entry_link(*idle, "a", "admin")), "the node isn't running");
  auto node = start_two();
  EXPECT_EQ(link_text(site_entry_link(*node, "x", "admin")), "x isn't running");
  // A running host's link carries a fresh code of the node's table after "#enter=".
  const auto link = site_entry_link(*node, "a", "admin");
  ASSERT_TRUE(link);
  const auto cut = link->find("/qv-admin/#enter=");
  ASSERT_NE(cut, std::string::npos) << *link;
  // 17 is the length of "/qv-admin/#enter=", so what remains is the code alone.
  const std::string code = link->substr(cut + 17);
  EXPECT_EQ(code.size(), 43u);
  for (const auto& e : log->events()) EXPECT_EQ(e.msg.find(code), std::string::npos) << "the code is a credential";
  // The order matters: the try for the wrong host must fail without using up the code, which the
  // next line shows by redeeming it for a. What comes back is the user name the link was made for.
  EXPECT_EQ(node->entry_codes->redeem(code, "b"), std::nullopt);
  EXPECT_EQ(node->entry_codes->redeem(code, "a"), "admin");
  ASSERT_EQ(text_of(stop_host(*node, "a")), "ok");
  EXPECT_EQ(link_text(site_entry_link(*node, "a", "admin")), "a isn't running");

  auto s = settings();
  // The temporary stream is closed at the end of the statement, so the file is there before the
  // node starts.
  std::ofstream(dir.path / "a-file") << "x";
  s.server_root = dir.path / "a-file";  // node.db can't be made below a file
  s.hosts = {host("c", {"c.test"})};
  auto storeless = start(s);
  // The node starts and runs its host even without a store; just the entry link is refused. This
  // check makes sure that the refusal below has that cause.
  ASSERT_FALSE(storeless->store);
  EXPECT_EQ(link_text(site_entry_link(*storeless, "c", "admin")),
            "the node's own store is unavailable, which site administration needs");
}

}  // namespace
}  // namespace qv::test
