// Node start and stop, the host runtime's start, and the node status record.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <thread>

#include "qvserver/src/calls/site_calls.hpp"
#include "qvserver/src/node/host_renewal.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/proxy/proxy.hpp"
#include "qvserver/src/siteadmin/site_admin_state.hpp"
#include "qvserver/src/tls/der_walk.hpp"
#include "qvserver/src/tls/pem.hpp"
#include "qvserver/src/tls/tls_config.hpp"
#include <unistd.h>
#include "qvserver/tests/node/support/node_fixture.hpp"
#include "qvserver/tests/node/support/node_folder_test.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Drives a node through its start, its stop and its status record, mostly over real loopback
// sockets. A test fills in settings, lets the fixture build or start the node, and then compares
// up to three views of the same run: the call's result, the captured log and the JSON from
// host_status_list. The HostStartTest cases mostly call start_host directly and look inside the
// runtime it returns. Where a test needs a moment in the middle of things, it holds a request at
// the handler's gate, keeps an address taken, or keeps back a thread's body. Faults are set up
// before the start, because the start is what runs into them.
class NodeStartTest : public NodeTest {};

// Keeps the log's order and its duplicates, so callers can count an event or ask which came last.
std::vector<std::string> event_names(const CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) out.push_back(e.event);
  return out;
}

// A start with no hosts is a success, not an error: the status exists and its lists are empty
// arrays rather than null.
TEST_F(NodeStartTest, ANodeWithoutHostsRunsWithNothingBound) {
  auto node = start(settings());
  auto status = host_status_list(*node);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["hosts"], Json::array());
  EXPECT_EQ((*status)["endpoints"], Json::array());
  EXPECT_EQ(log->named("node.starting")[0].msg, "node qvserver (test-node-0001) starting 0 host(s)");
  EXPECT_TRUE(stop_node(*node));
  // Only a running node has a status; the false result is how a caller tells that the node is
  // stopped.
  EXPECT_FALSE(host_status_list(*node));
  // Nothing running: true, and nothing logged.
  const auto before = log->events().size();
  EXPECT_TRUE(stop_node(*node));
  // The count was taken after the first stop, so that stop's own events are already in it and
  // equality means the second added none.
  EXPECT_EQ(log->events().size(), before);
}

TEST_F(NodeStartTest, ASecondStartIsRefusedAndLeavesTheRunningNodeAlone) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  const auto at = bound(*node);
  auto again = start_node(*node);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().one_line(), "the node is already running");
  // The fixture's host asks for port 0, so a second bind would be expected to get another port;
  // the same address shows that the first listener was left in place.
  EXPECT_EQ(bound(*node), at);
  EXPECT_EQ(get(at, get_request("a.test")).substr(0, 15), "HTTP/1.1 200 OK");
  // The log spans both start calls, so a single entry shows the refused one never got as far as
  // listening.
  EXPECT_EQ(log->named("listen.started").size(), 1u);
}

// Both hosts fail on their root folders, not on their address, which is why the error is the
// general one that points back to the log.
TEST_F(NodeStartTest, EveryHostFailingStopsTheStartAndALaterStartMayTry) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
  s.hosts[0].root = dir.path / "missing-a";
  s.hosts[1].root = dir.path / "missing-b";
  auto node = open_node_store(s, log);  // the default handler: static files
  auto started = start_node(*node);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "no host could be started (see the problems reported above)");
  const auto failed = log->named("host.failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].host, "a");
  // rfind with position 0 can match only at the beginning, so this is a prefix test; the text
  // after the last colon is the system's reason and is left open.
  EXPECT_EQ(failed[0].msg.rfind("not started: host a: root " + (dir.path / "missing-a").string() + ": ", 0), 0u)
      << failed[0].msg;
  const auto names = event_names(*log);
  // The listener was already open when the hosts failed, so the failed start has to close it
  // again; one entry for two hosts means they shared it.
  EXPECT_EQ(std::count(names.begin(), names.end(), "listen.stopped"), 1);
  EXPECT_EQ(names.back(), "node.stopped");
  EXPECT_FALSE(host_status_list(*node));
  // One of the two roots is enough: host b still fails, but a start succeeds as soon as one host
  // can run. It also shows that the failed start left nothing behind that blocks the next.
  std::filesystem::create_directory(dir.path / "missing-a");
  EXPECT_TRUE(start_node(*node));
}

TEST_F(NodeStartTest, EveryAddressTakenByAnotherProgramIsNothingToServe) {
  // Port 0 lets the system choose a free port. The socket stays open until the test ends, so the
  // address is held during the whole start.
  auto taken = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(taken);
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
  // The address is read back from the socket, since the port is known only after the bind.
  s.hosts[0].http = {*taken->local_address()};
  s.hosts[1].http = {*taken->local_address()};
  auto node = make_node(s);
  auto started = start_node(*node);
  ASSERT_FALSE(started);
  // This message is for the case where addresses are the sole cause; with a host that fails for
  // another reason the start reports that no host could be started.
  EXPECT_EQ(started.error().one_line(), "nothing could be served: no address could be bound");
  // Tried once, when the plain addresses are bound, for both hosts; a host that no listener
  // holds has failed, and never started.
  const auto listen_failed = log->named("listen.failed");
  ASSERT_EQ(listen_failed.size(), 1u);
  EXPECT_TRUE(log->named("host.started").empty());
  const auto failed = log->named("host.failed");
  ASSERT_EQ(failed.size(), 2u);
  // Both hosts carry the text of the one failed bind, so each host's own log entry explains itself
  // without the listener's.
  EXPECT_EQ(failed[0].msg, "not started: " + listen_failed[0].msg);
  EXPECT_EQ(failed[1].msg, "not started: " + listen_failed[0].msg);
  EXPECT_EQ(event_names(*log).back(), "node.stopped");
}

// Three hosts with three outcomes: a loses its address, b serves, c fails while its handler is
// made. One running host is enough for the start to succeed.
TEST_F(NodeStartTest, AHostWhoseAddressIsHeldFailsAndTheOthersServe) {
  auto taken = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(taken);
  const auto held = *taken->local_address();
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"}), host("c", {"c.test"})};
  s.hosts[0].http = {held};
  failing->set({"c"}, "c's handler can't be made");
  auto node = start(s);
  auto status = host_status_list(*node);
  ASSERT_TRUE(status);
  // The status lists hosts in the order of the settings, so 0, 1 and 2 are a, b and c; failed
  // hosts keep their place.
  const auto& a = (*status)["hosts"][0];
  EXPECT_EQ(a["state"], "failed");
  const std::string error = a["error"];
  EXPECT_TRUE(error.starts_with("can't listen on " + held.to_string() + " (http): ")) << error;
  EXPECT_GT(error.size(), ("can't listen on " + held.to_string() + " (http): ").size());  // the system's reason
  EXPECT_EQ((*status)["hosts"][1]["state"], "running");
  EXPECT_EQ((*status)["hosts"][2]["error"], "c's handler can't be made");
  EXPECT_EQ((*status)["endpoints"], Json::array({"http://" + bound(*node).to_string()}));
  // The body is the host's name, so this shows that host b answered and not just that something
  // listens there.
  EXPECT_TRUE(get(bound(*node), get_request("b.test")).ends_with("\r\n\r\nb"));
  // Only the host a listener holds started.
  const auto started = log->named("host.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].host, "b");
  const auto failed = log->named("host.failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].host, "a");
  // The status and the log give the same reason; the log only puts "not started: " in front.
  EXPECT_EQ(failed[0].msg, "not started: " + error);
}

// A host that could bind one of its addresses runs, with the first that it couldn't as its
// error, and lists only the addresses it is served on.
TEST_F(NodeStartTest, AHostServedOnPartOfItsAddressesRunsWithItsListenFailure) {
  auto taken = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(taken);
  const auto held = *taken->local_address();
  // The port is chosen ahead, unlike the fixture's port 0, because the status is compared with
  // this exact address and the request is sent to it.
  const platform::SocketAddress plain{platform::IpAddress::v4(127, 0, 0, 1), free_port()};
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  s.hosts[0].http = {plain};
  s.hosts[0].https = {held};
  // An HTTPS host without a certificate refuses to start, so it gets one here; that leaves the
  // held address as its only problem.
  s.hosts[0].certificate.kind = HostCertificate::Kind::self_signed;
  auto node = start(s);
  const auto listen_failed = log->named("listen.failed");
  ASSERT_EQ(listen_failed.size(), 1u);
  EXPECT_EQ(listen_failed[0].msg.rfind("can't listen on " + held.to_string() + " (https): ", 0), 0u);
  // Must be a copy: the status it is read from is a temporary that is gone at the end of this
  // statement, and a reference into it would dangle.
  const Json a = (*host_status_list(*node))["hosts"][0];
  EXPECT_EQ(a["state"], "running");
  EXPECT_EQ(a["error"], listen_failed[0].msg);
  EXPECT_EQ(a["http"], Json::array({plain.to_string()}));
  EXPECT_EQ(a["https"], Json::array());
  EXPECT_TRUE(get(plain, get_request("a.test")).starts_with("HTTP/1.1 "));
}

// One host fails on its address and the other on its handler. With mixed causes the start gives
// the general error, not the one about addresses.
TEST_F(NodeStartTest, HostsThatFailForOtherReasonsTooAreNoHostStarted) {
  auto taken = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(taken);
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
  s.hosts[0].http = {*taken->local_address()};
  failing->set({"b"});
  auto node = make_node(s);
  auto started = start_node(*node);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "no host could be started (see the problems reported above)");
}

TEST_F(NodeStartTest, AFailedHostKeepsItsErrorBesideTheRunningOnes) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"}), host("b", {"b.test"})};
  failing->set({"b"}, "b's handler can't be made");
  auto node = start(s);
  auto status = host_status_list(*node);
  ASSERT_TRUE(status);
  const auto& b = (*status)["hosts"][1];
  EXPECT_EQ(b["state"], "failed");
  EXPECT_EQ(b["error"], "b's handler can't be made");
  EXPECT_EQ(b["metrics"]["requests"], 0u);  // made at its first start, kept
  // A failed host has no runtime and so no pool to report, while a running one shows an object
  // with capacity and in_flight.
  EXPECT_EQ(b["pool"], nullptr);
  EXPECT_EQ((*status)["hosts"][0]["state"], "running");
}

TEST_F(NodeStartTest, ARequestLongerThanTheDrainIsLeftToFinish) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  RawClient held(bound(*node));
  held.send(get_request("a.test", "/gate"));
  // Wait until the request is inside the handler; without this the stop could find nothing busy
  // and succeed within its second.
  ASSERT_TRUE(handler->wait_at_gate(1));
  // False means that the time ran out with work still in progress, not that the node kept running:
  // node.stopped is logged all the same.
  EXPECT_FALSE(stop_node(*node, 1s));
  const auto names = event_names(*log);
  ASSERT_GE(names.size(), 2u);
  // The timeout is reported before the end, so node.stopped stays the last event of a stop even
  // when the drain was cut short.
  EXPECT_EQ(names[names.size() - 2], "node.drain_timeout");
  EXPECT_EQ(names.back(), "node.stopped");
  EXPECT_EQ(log->named("node.drain_timeout")[0].msg,
            "stopped; some connections were still busy and were left to finish on their own");
  // The connection still gets its answer.
  handler->open_gate();
  // Read only after the gate is open: the handler was still blocked when the stop returned, so the
  // answer is written by a node that has already stopped.
  const std::string answer = held.read_all();
  EXPECT_NE(answer.find("through"), std::string::npos) << answer;
}

TEST_F(NodeStartTest, StopDuringARequestDrainsItAndClosesTheKeptConnection) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  RawClient held(bound(*node));
  // Written out without a Connection header. HTTP/1.1 keeps such a connection open by default, so
  // the "close" found in the answer is the stop's doing.
  held.send("GET /gate HTTP/1.1\r\nHost: a.test\r\n\r\n");
  ASSERT_TRUE(handler->wait_at_gate(1));
  // The flag is copied out while the node runs and is used below during the stop, when the running
  // node may no longer be there to ask.
  const auto host_stop = node->with_running([](RunningNode* r) { return r->hosts.at("a")->stop; });
  bool drained = false;
  // The stop waits for the gated request, so it needs a thread of its own; called here it would
  // block the line that opens the gate.
  std::thread stopper([&] { drained = stop_node(*node); });
  // Open the gate only once the flag is up. Opened earlier, the request could finish before the
  // stop began and its connection would be kept.
  EXPECT_TRUE(host_stop->wait(5s));
  handler->open_gate();
  // Join before reading drained: it is a plain bool written by the other thread, and the join is
  // what makes the read free of a race.
  stopper.join();
  EXPECT_TRUE(drained);
  const std::string answer = held.read_all();
  EXPECT_NE(answer.find("through"), std::string::npos);
  EXPECT_EQ(header_of(answer, "Connection"), "close");
}

TEST_F(NodeStartTest, DroppingTheLastHolderStopsTheNode) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  // Copied now, because there is no node left to ask after the reset.
  const auto at = bound(*node);
  // No explicit stop: destroying the node runs it, and it has finished by the time reset returns,
  // so the next line can read the log without waiting.
  node.reset();
  EXPECT_EQ(event_names(*log).back(), "node.stopped");
  EXPECT_FALSE(platform::Socket::connect_tcp(at, 1s));
}

TEST_F(NodeStartTest, MailSettingsWithoutTrustStillStartTheMailThreadAndTheHosts) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  MailSettings mail;
  mail.server = "localhost";
  mail.helo = "node.example.com";
  mail.from = "outbox@example.com";
  // A CA file that doesn't exist is what the mail part trips over, as the message checked below
  // names it.
  mail.ca = dir.path / "missing-ca.pem";
  s.mail = mail;
  auto node = start(s);
  const auto unavailable = log->named("mail.unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  // Logged as an error, yet the start goes on: hosts don't depend on mail being usable.
  EXPECT_EQ(unavailable[0].level, LogLevel::error);
  EXPECT_TRUE(unavailable[0].msg.starts_with("mail can't start: ")) << unavailable[0].msg;
  EXPECT_NE(unavailable[0].msg.find("missing-ca.pem"), std::string::npos) << unavailable[0].msg;
  EXPECT_EQ(get(bound(*node), get_request("a.test")).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(eventually([] { return threads_named("mail") == 1; }));

  // The stop raises the front's flag, which ends the thread's first wait; it is joined before
  // the stop returns.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_node(*node, 1s));
  // The limit allows the full second of drain and some slack; a thread that sat out a longer wait
  // of its own would go past it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // A joined thread can stay in the process's task list for a moment after the join returns.
  EXPECT_TRUE(eventually([] { return threads_named("mail") == 0; }));

  // Without mail settings the thread still runs (expiry and clean-up), and logs nothing.
  node = start(settings());
  EXPECT_TRUE(eventually([] { return threads_named("mail") == 1; }));
  // Both nodes write to the same captured log, so the count staying at one means that the second
  // start added none.
  EXPECT_EQ(log->named("mail.unavailable").size(), 1u);
  node.reset();
  EXPECT_TRUE(eventually([] { return threads_named("mail") == 0; }));
}

// For tests of one host's start, without going through start_node and its handling of several
// hosts.
class HostStartTest : public NodeTest {
 protected:
  // The node is a local here and its last named holder goes when this returns, so the runtime is
  // used without it. Tests that compare the runtime with the node's own parts call start_host
  // themselves and keep the node.
  Result<std::shared_ptr<HostRuntime>> try_start(const HostSettings& h) {
    auto node = make_node(settings());
    NodeFront front;
    front.log = log;
    return start_host(*node, h, front, node->settings.acme, std::make_shared<HostMetrics>());
  }
};

TEST_F(HostStartTest, AHostWithoutItsCertificateRefusesTheStart) {
  auto h = host("a", {"a.test"});
  // The HTTPS address is what makes a certificate necessary; the same host with plain HTTP alone
  // starts, as the last check shows.
  h.https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
  auto started = try_start(h);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "certificate: no certificate configured");
  EXPECT_TRUE(try_start(host("a", {"a.test"})));
}

TEST_F(HostStartTest, PageCallPathsAnswerInFrontOfTheBaseHandler) {
  auto h = host("a", {"a.test"});
  h.page_paths = {"/calls"};
  auto started = try_start(h);
  ASSERT_TRUE(started) << started.error().one_line();
  Request r;
  r.method = "POST";
  r.path = "/calls";
  r.query = "/execute/qv.whoami";
  r.headers = {{"host", "a.test"}, {"origin", "http://a.test"}, {"content-type", "application/json"}};
  r.body = R"({"function":"qv.whoami"})";
  RequestContext context;
  context.request_id = "r1";
  // The node of these tests has no database connection.
  Response answer = run_pipeline((*started)->pipeline, r, context);
  // 503 is the mark that the page calls answered: they want a database, which the base handler
  // does not.
  EXPECT_EQ(answer.status, 503);
  r.path = "/calls/";
  // A page path is matched exactly, so the trailing slash sends the request on to the base
  // handler; any status but 503 shows that.
  EXPECT_NE(run_pipeline((*started)->pipeline, r, context).status, 503);
}

TEST_F(HostStartTest, AnAcmeHostStartsWithItsGroupsAndRequestsThemAtOnce) {
  // An authority that can't be reached: the host starts, each group is requested at once and
  // backs off, and the host's stop flag ends the check thread.
  auto node = make_node(settings());
  NodeFront front;
  front.log = log;
  // A copy, so the node's own settings keep their values while this start uses the changed ones.
  AcmeSettings acme = node->settings.acme;
  acme.directory = "https://127.0.0.1:1/dir";
  acme.state = dir.path / "acme";
  // Three domains make two groups: shop.test goes together with its www name, whose capitals are
  // lowered, and b.test stands alone.
  auto h = host("shop", {"shop.test", "WWW.shop.test", "b.test"});
  h.https = {{platform::IpAddress::v4(127, 0, 0, 1), 8443}};
  h.certificate.kind = HostCertificate::Kind::acme;
  h.redirect_http = true;
  auto started = start_host(*node, h, front, acme, std::make_shared<HostMetrics>());
  ASSERT_TRUE(started) << started.error().one_line();
  const auto* cert = std::get_if<AcmeRuntimeCertificate>(&(*started)->certificate);
  ASSERT_NE(cert, nullptr);
  // TLS is set up although no certificate exists yet; a name without one just resolves to nothing
  // until its group succeeds.
  EXPECT_NE((*started)->tls, nullptr);
  // The requests made by the start itself don't raise this flag; renew_certificate_now does.
  EXPECT_FALSE(cert->renewing->load());
  // Both groups fail; wait for both, so the second group's error is recorded before it is read.
  ASSERT_TRUE(log->wait_for("cert.renew_failed", 2));
  const auto failed = log->named("cert.renew_failed");
  // Found by its text and not by its index, so the test doesn't depend on which group's failure
  // was logged first.
  const auto first_group = std::find_if(failed.begin(), failed.end(), [](const LogEvent& e) {
    return e.msg.starts_with("acme: shop.test, www.shop.test: ");
  });
  ASSERT_NE(first_group, failed.end());
  EXPECT_EQ(first_group->host, "shop");
  EXPECT_TRUE(first_group->msg.starts_with("acme: shop.test, www.shop.test: the request failed; it has no certificate, "
                                           "so it is not served over HTTPS; the host's other names are not affected; "
                                           "next try in 15 minutes: "))
      << first_group->msg;
  const auto groups = certificate_status_list(*cert->certificates);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].names, (std::vector<std::string>{"shop.test", "www.shop.test"}));
  EXPECT_TRUE(groups[1].last_error.has_value());
  EXPECT_FALSE(cert->certificates->store->resolve_certificate("b.test"));
  std::filesystem::path folder = acme.state / "shop" / "127.0.0.1_1";
  EXPECT_TRUE(std::filesystem::exists(folder)) << folder;
  (*started)->stop->set();
}

TEST_F(HostStartTest, AStartFailingAfterItsCertificatesEndsTheirCheckThread) {
  // The pool's threads can't be made, so the start fails after the check thread began; the
  // start's stop flag ends that thread after its first check, and it orders nothing more.
  auto node = make_node(settings());
  // Replaces the way pool threads are made with one that fails each time; its text comes back in
  // the start's error behind "spawning a worker thread: ".
  node->pool_spawner = [](std::string, std::function<void()>) -> Result<std::thread> { return fail("no threads"); };
  NodeFront front;
  front.log = log;
  AcmeSettings acme = node->settings.acme;
  acme.directory = "https://127.0.0.1:1/dir";
  acme.state = dir.path / "acme";
  auto h = host("late", {"late.test"});
  h.https = {{platform::IpAddress::v4(127, 0, 0, 1), 8443}};
  h.certificate.kind = HostCertificate::Kind::acme;
  auto started = start_host(*node, h, front, acme, std::make_shared<HostMetrics>());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "spawning a worker thread: no threads");
  ASSERT_TRUE(log->wait_for("cert.renew_failed"));
  // The check thread carries the host's name, so this looks for this host's thread alone.
  EXPECT_TRUE(eventually([] { return threads_named("acme-late") == 0; }));
  // Counted after the thread has ended, so no later request can slip in behind the check.
  EXPECT_EQ(log->named("cert.requested").size(), 1u);
}

TEST_F(HostStartTest, RenewingNeedsARunningAcmeHost) {
  // Made but never started. The node's own state is checked before the host's name, so the name
  // given doesn't matter.
  auto node = make_node(settings());
  auto r = renew_certificate_now(*node, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "the node isn't running");
}

TEST_F(NodeStartTest, RenewingRefusesAllButARunningAcmeHostWithNoRenewalUnderWay) {
  auto s = settings();
  s.acme.directory = "https://127.0.0.1:1/dir";  // nothing answers: every request fails at once
  s.acme.state = dir.path / "acme";
  auto managed = host("b", {"b.test"});
  managed.https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
  managed.certificate.kind = HostCertificate::Kind::acme;
  // Hosts with certificate files and with a self-signed one, beside a plain one.
  auto made = self_signed_certificate({"f.test"});
  ASSERT_TRUE(made);
  // The stream is a temporary that closes at the end of the statement, so the file is fully
  // written before the start reads it.
  std::ofstream(dir.path / "f-cert.pem") << made->cert_pem;
  std::ofstream(dir.path / "f-key.pem") << made->key_pem;
  auto files = host("f", {"f.test"});
  files.https = managed.https;
  files.certificate = {HostCertificate::Kind::files, dir.path / "f-cert.pem", dir.path / "f-key.pem"};
  auto self_signed = host("s", {"s.test"});
  self_signed.https = managed.https;
  self_signed.certificate = HostCertificate{HostCertificate::Kind::self_signed, {}, {}};
  s.hosts = {host("a", {"a.test"}), managed, files, self_signed};
  auto node = start(s);
  // An unknown name gets the same answer as a stopped host.
  EXPECT_EQ(renew_certificate_now(*node, "x").error().one_line(), "x isn't running");
  for (const char* name : {"a", "f", "s"})
    EXPECT_EQ(renew_certificate_now(*node, name).error().one_line(),
              std::string(name) + "'s certificate isn't from ACME; renew its files instead");

  // A thread that can't start is the answer, and leaves no renewal marked as under way.
  const ThreadStarter no_thread = [](std::string, std::function<void()>) -> Result<std::thread> {
    return fail("no threads left");
  };
  // The flag must go down again when the thread can't be made; otherwise the next renewal, a few
  // lines on, would be refused as already in progress.
  EXPECT_EQ(renew_certificate_now(*node, "b", no_thread).error().one_line(), "no threads left");

  // While one renewal runs, a second is refused; once it has run, another may start.
  std::string name;
  std::function<void()> held;
  // Keeps the renewal's body instead of running it, so the renewal stays under way until the test
  // calls held. It writes through references, so name and held have to outlive each use of it.
  const ThreadStarter hold = [&](std::string n, std::function<void()> body) -> Result<std::thread> {
    name = std::move(n);
    held = std::move(body);
    // The caller still gets a real thread to handle; it just has nothing to do.
    return std::thread([] {});
  };
  ASSERT_TRUE(renew_certificate_now(*node, "b", hold));
  EXPECT_EQ(name, "renew-b");
  // Refused before the starter is called, so held still contains the first renewal's body.
  EXPECT_EQ(renew_certificate_now(*node, "b", hold).error().one_line(),
            "a renewal of b's certificate is already in progress");
  const auto status = host_status_list(*node);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["hosts"][1]["certificate"]["renewing"], true);
  held();  // the forced check fails against the unreachable authority, and the flag goes down
  EXPECT_TRUE(renew_certificate_now(*node, "b", hold));
  // Run the second body too, so that no renewal is marked as under way when the node stops.
  held();
  EXPECT_TRUE(stop_node(*node));
}

// The chain from outside in: the site administration, the page calls, the proxy, the base
// handler. The administration holds the node's own tables, store, links and reload request and
// the runtime's program slots; the page calls have a sign-in part of their own.
TEST_F(HostStartTest, TheSiteAdministrationIsFirstAndHoldsTheNodesParts) {
  auto s = settings();
  s.provisioning = ConnectionSettings{ConnectConfig{"127.0.0.1", 5432, "maker"}, 2};
  auto node = make_node(s);
  ASSERT_TRUE(node->store);
  NodeFront front;
  front.log = log;
  auto h = host("a", {"a.test"});
  h.page_paths = {"/app"};
  // The programs are never asked to do anything. Their arguments "w" and "b" are there to tell the
  // worker's program from the backend's in the checks below.
  h.worker = HostWorker{WorkerSettings{ProgramSpec{"/bin/true", {"w"}, dir.path}, 20s}, {"echo"}};
  h.proxy_routes = {ProxyRoute{"/api", "127.0.0.1:1", 10s}};
  h.program = ProgramSpec{"/bin/true", {"b"}, dir.path};
  auto started = start_host(*node, h, front, node->settings.acme, std::make_shared<HostMetrics>());
  ASSERT_TRUE(started) << started.error().one_line();
  const HostRuntime& runtime = **started;

  // Each cast gives null if the layer is of another type, so walking handler, wrapped and inner
  // checks the order of the chain as well as its parts.
  auto admin = std::dynamic_pointer_cast<SiteAdmin>(runtime.pipeline.handler);
  ASSERT_TRUE(admin);
  auto calls = std::dynamic_pointer_cast<SiteCalls>(admin->wrapped);
  ASSERT_TRUE(calls);
  EXPECT_TRUE(std::dynamic_pointer_cast<ProxyHandler>(calls->inner));

  EXPECT_EQ(admin->site_name, "a");
  EXPECT_EQ(admin->sign_in.host, "a");
  EXPECT_TRUE(admin->sign_in.store);
  // Compares the pointers, not the contents: a session table of its own would not see the sessions
  // that the node holds.
  EXPECT_EQ(admin->sign_in.sessions, node->admin_sessions);
  EXPECT_EQ(admin->sign_in.log, node->log);
  EXPECT_EQ(admin->entry_codes, node->entry_codes);
  EXPECT_EQ(admin->provisioning, s.provisioning->connect);
  EXPECT_EQ(admin->data_folder, s.server_root);
  EXPECT_EQ(admin->site_pool, nullptr);  // neither the host nor the node has a database
  EXPECT_EQ(calls->pool, admin->site_pool);
  ASSERT_TRUE(admin->worker);
  ASSERT_TRUE(runtime.worker);
  // The same link as the runtime's and not a second one, so the administration and the page calls
  // reach the one worker.
  EXPECT_EQ(admin->worker->handle.link, runtime.worker->link);
  EXPECT_EQ(admin->worker->slot, runtime.worker_slot);
  EXPECT_EQ(admin->worker->program.args, std::vector<std::string>{"w"});
  ASSERT_TRUE(calls->worker);
  EXPECT_EQ(calls->worker->link, runtime.worker->link);
  ASSERT_TRUE(admin->backend);
  EXPECT_EQ(admin->backend->slot, runtime.backend_slot);
  ASSERT_TRUE(admin->backend->program);
  EXPECT_EQ(admin->backend->program->args, std::vector<std::string>{"b"});
  ASSERT_EQ(admin->backend->routes.size(), 1u);
  EXPECT_EQ(admin->backend->logs_folder, s.logs.folder);

  // The page calls' own state: no store, a table of their own.
  EXPECT_EQ(calls->site_admin_sign_in.host, "a");
  EXPECT_FALSE(calls->site_admin_sign_in.store);
  ASSERT_TRUE(calls->site_admin_sign_in.sessions);
  // Keeping the tables apart means that a session in the administration's table isn't found by the
  // page calls.
  EXPECT_NE(calls->site_admin_sign_in.sessions, node->admin_sessions);

  // A site administration's "settings changed" is the node's reload request.
  EXPECT_FALSE(node->reload->take(0s));
  ASSERT_TRUE(admin->reload);
  admin->reload();
  EXPECT_TRUE(node->reload->take(0s));

  // Without page calls, a proxy or a worker the administration wraps the base handler itself
  // and has no program parts.
  auto plain = start_host(*node, host("b", {"b.test"}), front, node->settings.acme, std::make_shared<HostMetrics>());
  ASSERT_TRUE(plain);
  auto plain_admin = std::dynamic_pointer_cast<SiteAdmin>((*plain)->pipeline.handler);
  ASSERT_TRUE(plain_admin);
  // The fixture's base handler sits directly below the administration; the layers that have
  // nothing to do are left out instead of being passed through.
  EXPECT_TRUE(std::dynamic_pointer_cast<NamedHandler>(plain_admin->wrapped));
  EXPECT_FALSE(plain_admin->worker);
  EXPECT_FALSE(plain_admin->backend);
  EXPECT_EQ(plain_admin->entry_codes, node->entry_codes);
}

// A start that fails after the site administration was built lets go of everything it made:
// nothing holds the node's tables, its reload request or its log but the node.
TEST_F(HostStartTest, AFailedStartReleasesTheAdministrationAndTheWorkerLink) {
  auto node = make_node(settings());
  NodeFront front;
  front.log = log;
  auto h = host("a", {"a.test"});
  h.page_paths = {"/app"};
  // The worker is configured so that its link is among the things the failed start has to let go.
  h.worker = HostWorker{WorkerSettings{ProgramSpec{"/bin/true", {}, dir.path}, 20s}, {"echo"}};
  h.https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};  // and no certificate
  // The log has other holders, the test and front among them, so its count is compared with this
  // one and not with 1. It is taken after front got its copy.
  const long log_holders = node->log.use_count();
  auto started = start_host(*node, h, front, node->settings.acme, std::make_shared<HostMetrics>());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "certificate: no certificate configured");
  // A count of 1 is the node itself; a leftover administration, or a thread still holding a copy,
  // would raise it.
  EXPECT_EQ(node->admin_sessions.use_count(), 1);
  EXPECT_EQ(node->entry_codes.use_count(), 1);
  EXPECT_EQ(node->reload.use_count(), 1);
  EXPECT_EQ(node->log.use_count(), log_holders);
}

TEST_F(HostStartTest, TheProxyLogsThroughTheHostsLog) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  // free_port gives a port on which nothing listens, so the proxy's connection is refused and the
  // client gets 502.
  s.hosts[0].proxy_routes = {ProxyRoute{"/api", "127.0.0.1:" + std::to_string(free_port()), 10s}};
  auto node = start(s);
  EXPECT_EQ(get(bound(*node), get_request("a.test", "/api/x")).substr(0, 12), "HTTP/1.1 502");
  const auto failed = log->named("proxy.failed");
  ASSERT_EQ(failed.size(), 1u);
  // The host's name is on the entry although the proxy is just one layer of that host: it was
  // given the host's log, not the node's.
  EXPECT_EQ(failed[0].host, "a");
  EXPECT_EQ(failed[0].req, "");
  EXPECT_EQ(failed[0].level, LogLevel::warn);
}

TEST_F(HostStartTest, TheDefaultHandlerNamesTheHostAndItsRoot) {
  auto h = host("shop", {"shop.test"});
  h.root = dir.path / "nope";
  auto made = static_host_handler(h);
  ASSERT_FALSE(made);
  // The whole text is compared, the system's reason included, so the message has to name the host,
  // the root and the cause in this order.
  EXPECT_EQ(made.error().one_line(), "host shop: root " + h.root.string() + ": No such file or directory");
  std::ofstream(dir.path / "index.html") << "home";
  h.root = dir.path;
  EXPECT_TRUE(static_host_handler(h));
}

TEST_F(HostStartTest, HostStartedNamesItsDomainsAndWorkers) {
  auto h = host("shop", {"shop.test", "www.shop.test"});
  h.workers = 32;
  auto started = try_start(h);
  ASSERT_TRUE(started);
  log_host_started(*log, **started);
  // at throws if the event is absent, which fails the test instead of reading past the end of the
  // list.
  const auto ev = log->named("host.started").at(0);
  EXPECT_EQ(ev.host, "shop");
  EXPECT_EQ(ev.msg, "serving shop.test, www.shop.test (http, 32 workers)");
  ASSERT_EQ(ev.fields.size(), 2u);
  EXPECT_EQ(ev.fields[0].second, Json::array({"shop.test", "www.shop.test"}));
  EXPECT_EQ(ev.fields[1].second, false);
}

TEST_F(HostStartTest, AStoppedRuntimeDrainsOnItsOwnThread) {
  auto started = try_start(host("a", {"a.test"}));
  ASSERT_TRUE(started);
  // Watches the runtime without keeping it alive.
  std::weak_ptr<HostRuntime> weak = *started;
  auto stop = (*started)->stop;
  // Moved, so the test gives up its own reference; with a copy left here the runtime could never
  // expire.
  stop_host_runtime(std::move(*started));
  // The flag is already up when the call returns; only the draining is left to the other thread.
  EXPECT_TRUE(stop->is_set());
  // Nothing in flight: the drain thread lets the runtime go at once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}

// The status record.

TEST(LatencyPercentiles, RankIsTheCeilingOfTheShareAtLeastOne) {
  using B = std::array<std::uint64_t, 14>;
  using P = std::array<std::optional<std::uint64_t>, 3>;
  B none{};
  // Without a single request there is no rank to look up, so the three values are absent rather
  // than zero.
  EXPECT_EQ(latency_percentiles(none), (P{}));
  B three_ms{};
  three_ms[2] = 100;
  // A percentile is the upper bound of the bucket its rank falls in, not a measured time: all 100
  // requests are in the third bucket, which ends at 5 ms.
  EXPECT_EQ(latency_percentiles(three_ms), (P{5, 5, 5}));
  B one_slow{};
  one_slow[0] = 99;
  one_slow[13] = 1;
  // The rank of p99 among 100 requests is 99, and the first bucket already holds 99, so the one
  // slow request doesn't show.
  EXPECT_EQ(latency_percentiles(one_slow), (P{1, 1, 1}));
  B two_slow{};
  two_slow[0] = 98;
  two_slow[13] = 2;
  // Now the first bucket ends at rank 98; rank 99 falls into the last bucket, and p99 jumps to
  // that bucket's bound.
  EXPECT_EQ(latency_percentiles(two_slow), (P{1, 1, kLastLatencyBound}));
  B single{};
  single[6] = 1;
  // With one request the shares 0.5, 0.9 and 0.99 all round up to rank 1, so the three values
  // agree.
  EXPECT_EQ(latency_percentiles(single), (P{100, 100, 100}));
}

class NodeStatusTest : public NodeTest {};

TEST_F(NodeStatusTest, TheRecordsKeysAreSortedAndAbsentValuesNull) {
  auto s = settings();
  s.inactive = {"sleeping"};
  s.rejected = {"broken"};
  s.hosts = {host("a", {"a.test"}, true)};
  auto node = start(s);
  const auto at = bound(*node);
  auto status = host_status_list(*node);
  ASSERT_TRUE(status);
  const std::string text = json_dump(*status);
  // Each search begins where the last key was found, so a key that comes too early in the text is
  // missed and reported. A failed assert leaves the lambda, not the test.
  const auto order = [&](std::initializer_list<std::string_view> keys) {
    std::size_t last = 0;
    for (auto k : keys) {
      const auto pos = text.find("\"" + std::string(k) + "\":", last);
      ASSERT_NE(pos, std::string::npos) << k;
      last = pos;
    }
  };
  order({"config_file", "connections", "endpoints", "front", "hosts", "inactive", "node_id", "node_name",
         "rejected", "started", "uptime_seconds"});
  const Json& h = (*status)["hosts"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"certificate", "default", "domains", "error", "http", "https",
                                            "metrics", "name", "pool", "process", "started", "state",
                                            "worker", "workers"}));
  // The host shows the address as configured, port 0 included, while the endpoints below show the
  // port that was really bound.
  EXPECT_EQ(h["http"], Json::array({"127.0.0.1:0"}));
  EXPECT_EQ(h["certificate"], nullptr);
  EXPECT_EQ(h["error"], nullptr);
  EXPECT_EQ(h["pool"], (Json{{"capacity", 20}, {"in_flight", 0}}));
  EXPECT_EQ(h["metrics"]["latency_ms"], (Json{{"p50", nullptr}, {"p90", nullptr}, {"p99", nullptr}}));
  EXPECT_EQ((*status)["endpoints"], Json::array({"http://" + at.to_string()}));
  EXPECT_EQ((*status)["node_id"], "test-node-0001");
  EXPECT_EQ((*status)["inactive"], Json::array({"sleeping"}));
  EXPECT_EQ((*status)["rejected"], Json::array({"broken"}));
  EXPECT_EQ((*status)["front"], (Json{{"capacity", 20}, {"in_flight", 0}}));
  const std::string started = (*status)["started"];
  // The form is YYYY-MM-DDTHH:MM:SS.mmmZ: 10 characters of date, the T, 12 of time with
  // milliseconds, and the Z make 24.
  ASSERT_EQ(started.size(), 24u);
  EXPECT_EQ(started[10], 'T');
  EXPECT_EQ(started.back(), 'Z');
}

TEST_F(NodeStatusTest, MetricsCountRealRequestsIntoTheirBuckets) {
  auto s = settings();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  const auto at = bound(*node);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(get(at, get_request("a.test")).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(get(at, get_request("a.test", "/slow?1100")).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(get(at, get_request("a.test", "/404")).substr(0, 12), "HTTP/1.1 404");
  // The last answer is counted once its bytes are written; wait for its access line.
  ASSERT_TRUE(log->wait_for("request.completed", 11));
  auto status = host_status_list(*node);
  ASSERT_TRUE(status);
  const Json& m = (*status)["hosts"][0]["metrics"];
  EXPECT_EQ(m["requests"], 11u);
  // The 10 are the nine quick requests and the slow one. Classes without a request are listed as 0
  // and not left out.
  EXPECT_EQ(m["status"], (Json{{"1xx", 0}, {"2xx", 10}, {"3xx", 0}, {"4xx", 1}, {"5xx", 0}}));
  EXPECT_GT(m["bytes"].get<std::uint64_t>(), 0u);
  // 11 requests: p50 is the 6th, a fast one; p99 the 11th, the slow one (1100 ms: up to 2500).
  EXPECT_LE(m["latency_ms"]["p50"].get<std::uint64_t>(), 100u);
  EXPECT_EQ(m["latency_ms"]["p99"], 2500u);
  // One connection for each request, so the two counts agree here; on kept connections the
  // requests could be more.
  EXPECT_EQ((*status)["connections"]["accepted"], 11u);
}

TEST(ReloadResultRecord, KeysInByteOrder) {
  ReloadResult r;
  r.applied = true;
  r.actions = {"a: started"};
  // An empty list is written as [], so a reader finds the three keys in each record.
  EXPECT_EQ(json_dump(reload_result_json(r)), R"({"actions":["a: started"],"applied":true,"problems":[]})");
}

TEST_F(HostStartTest, CertificatesFromFilesAndSelfSigned) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's files.
  const fs::path certs = fs::path(testing::TempDir()) / ("node-cert-" + std::to_string(::getpid()));
  fs::create_directories(certs);
  auto made = self_signed_certificate({"a.test"});
  ASSERT_TRUE(made);
  std::ofstream(certs / "cert.pem") << made->cert_pem;
  auto h = host("a", {"a.test"});
  h.https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
  // The certificate file was just written, so the key is the file that can't be opened.
  h.certificate = {HostCertificate::Kind::files, certs / "cert.pem", certs / "missing-key.pem"};
  auto started = try_start(h);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().one_line().starts_with("certificate: cannot open ")) << started.error().one_line();

  h.certificate = HostCertificate{HostCertificate::Kind::self_signed, {}, {}};
  started = try_start(h);
  ASSERT_TRUE(started) << started.error().one_line();
  ASSERT_TRUE((*started)->tls);
  // Files and self-signed certificates share this type and differ in kind; a host with an ACME
  // certificate holds AcmeRuntimeCertificate instead.
  const auto* local = std::get_if<LocalCertificate>(&(*started)->certificate);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->kind, "self-signed");
  ASSERT_TRUE(local->dates);
  EXPECT_GT(local->dates->not_after, local->dates->not_before);
  fs::remove_all(certs);
}

// Certificate files made under faketime, read through the host's start: the status record's
// dates and the days left around and after the end.
TEST_F(HostStartTest, CertificateFilesStatusAroundTheirEnd) {
  namespace fs = std::filesystem;
  const fs::path certs = fs::path(testing::TempDir()) / ("node-faketime-" + std::to_string(::getpid()));
  fs::create_directories(certs);
  struct Case {
    std::string ago;  // the faketime offset the certificate is made at (none: now); valid for 2 days
    std::int64_t days_left;
  };
  const Case cases[] = {
      {"", 1},           // 2 days ahead, less the seconds since it was made
      {"-36 hours", 0},  // 12 hours ahead
      {"-60 hours", 0},  // ended 12 hours ago
      {"-84 hours", -1}, // ended 36 hours ago
  };
  for (const auto& c : cases) {
    // Adds the offset to each failure message, since the checks in the loop look the same for all
    // cases.
    SCOPED_TRACE(c.ago);
    const auto key = certs / "key.pem";
    const auto cert = certs / "cert.pem";
    // Without an offset the faketime prefix is left out and openssl runs on the real clock.
    const std::string made = (c.ago.empty() ? std::string() : "faketime '" + c.ago + "' ") + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                             "-nodes -days 2 -subj /CN=a.test -keyout " + key.string() + " -out " + cert.string() +
                             " 2>/dev/null";
    // Each round writes over the same two files, so a failed command must end the test here;
    // otherwise the last round's certificate would be checked against this round's number.
    ASSERT_EQ(std::system(made.c_str()), 0);
    auto h = host("a", {"a.test"});
    h.https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
    h.certificate = {HostCertificate::Kind::files, cert, key};
    auto started = try_start(h);
    ASSERT_TRUE(started) << started.error().one_line();
    // Read a second on, so "less the seconds since it was made" holds within the same second too.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() + 1;
    const Json status = certificate_status((*started)->certificate, now);
    EXPECT_EQ(status["kind"], "files");
    EXPECT_EQ(status["renewing"], false);
    EXPECT_EQ(status["names"], Json::array());
    // Days are cut toward zero, not rounded down: 12 hours past the end is -0.5 and gives 0, and
    // 36 hours past is -1.5 and gives -1. So 0 can mean the last day or the first day after the
    // end.
    EXPECT_EQ(status["days_left"], c.days_left) << status.dump();
    EXPECT_TRUE(status["not_after"].get<std::string>().ends_with(".000Z")) << status.dump();
    EXPECT_TRUE(status["not_before"].get<std::string>().ends_with(".000Z")) << status.dump();
  }
  // A certificate file whose first item is the key: the host starts, without dates.
  {
    std::ofstream both(certs / "both.pem");
    // The key goes first on purpose. The TLS side still finds the certificate behind it, but the
    // dates are read from the first item alone. The block closes the stream, so the file is
    // complete before the start.
    both << std::ifstream(certs / "key.pem").rdbuf() << std::ifstream(certs / "cert.pem").rdbuf();
  }
  auto h = host("a", {"a.test"});
  h.https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
  h.certificate = {HostCertificate::Kind::files, certs / "both.pem", certs / "key.pem"};
  auto started = try_start(h);
  ASSERT_TRUE(started) << started.error().one_line();
  // The time passed in doesn't matter here: without an end date there is nothing to count the days
  // to.
  const Json status = certificate_status((*started)->certificate, 0);
  EXPECT_EQ(status["kind"], "files");
  EXPECT_EQ(status["not_before"], nullptr);
  EXPECT_EQ(status["days_left"], nullptr);
  fs::remove_all(certs);
}

TEST(PemValidity, OnlyAFirstCertificateItemGivesDates) {
  auto made = self_signed_certificate({"a.test"});
  ASSERT_TRUE(made);
  EXPECT_TRUE(pem_certificate_validity(made->cert_pem));
  // The label of the first item decides, so its content can be a dummy; the valid certificate
  // behind it is not looked for.
  EXPECT_FALSE(pem_certificate_validity(pem_encode("PRIVATE KEY", "x") + made->cert_pem));
  EXPECT_FALSE(pem_certificate_validity(""));
}

}  // namespace
}  // namespace qv::test
