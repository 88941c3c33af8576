// The service's dispatch, entry, control handler and reports, through the fake service manager.
// The stop request and the check-point counter are one per process, so each case that runs a
// service runs in a child process of its own.
#include "qvserver/src/service/service_dispatch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/thread.hpp"

#include "qvserver/src/service/stop_request.hpp"
#include "qvserver/tests/support/fake_service_manager.hpp"

namespace qv {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;
using testing::FakeServiceManager;

// Runs service_dispatch against a fake manager and compares the status reports it received, in
// order and field by field. In most cases `while_running` plays the manager, waiting for a state
// and sending controls, while the service body reports its start, runs, waits for the stop and
// reports its end. The dispatcher adds the first start report and the final stopped one around the
// body. The last tests need no running service: they call the report functions with no handler
// registered and check the text and the connection rules of the systemd manager.
class ServiceDispatch : public ::testing::Test {
 protected:
  // In this style the child starts the test program afresh and runs the test up to its
  // EXPECT_EXIT, instead of going on from a fork of a process that may have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Failures recorded in the child don't reach the parent, so the exit code carries them: 0 for
// none, 1 for some. An ASSERT in `body` returns from the body only and still counts. _Exit leaves
// without running static destructors or exit handlers.
template <class F>
void in_own_process(F body) {
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a service body does around its run: the second start report, running, the wait for the
// stop, and its own stop report.
Result<void> minimal_body() {
  report_service_start_pending();
  report_service_running();
  // Returns once a STOP or SHUTDOWN has come. The control handler has its own stop report, so the
  // one below is the second.
  wait_for_stop();
  report_service_stop_pending(15s);
  return {};
}

// The arguments follow the order of the fields: state, accepted controls, the two exit codes,
// check point and wait hint in milliseconds. States are 1 stopped, 2 starting, 3 stopping and 4
// running; controls of 5 are stop (1) and shutdown (4) together.
pf::ServiceStatus status(std::uint32_t state, std::uint32_t controls, std::uint32_t win32, std::uint32_t code,
                         std::uint32_t check_point, std::uint32_t hint, std::string text = {}) {
  return pf::ServiceStatus{pf::kServiceWin32OwnProcess, state, controls, win32, code, check_point, hint, std::move(text)};
}

TEST_F(ServiceDispatch, AStartAndOneStopReportInOrder) {
  in_own_process([] {
    FakeServiceManager fake;
    // Starts empty, so a control that was never sent can't pass for the answer 0.
    std::optional<std::uint32_t> answer;
    fake.while_running = [&](FakeServiceManager& f) {
      ASSERT_TRUE(f.wait_for_state(pf::kServiceRunning));
      answer = f.control(pf::kServiceControlStop);
    };
    auto result = service_dispatch("QvTest", minimal_body, fake);
    EXPECT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(fake.dispatched_name, "QvTest");
    EXPECT_EQ(fake.registered_name, "QvTest");
    // Check point 1 is the dispatcher's start report and 2 the body's; 3 is the control handler's
    // stop report and 4 the body's. Running and stopped show 0 but don't reset the counter, so
    // stopping goes on from 3.
    const std::vector<pf::ServiceStatus> want = {
        status(2, 0, 0, 0, 1, 120000), status(2, 0, 0, 0, 2, 120000), status(4, 5, 0, 0, 0, 0),
        status(3, 0, 0, 0, 3, 15000),  status(3, 0, 0, 0, 4, 15000),  status(1, 0, 0, 0, 0, 0),
    };
    EXPECT_EQ(fake.reports(), want);
  });
}

TEST_F(ServiceDispatch, ControlsAndTheirAnswers) {
  in_own_process([] {
    FakeServiceManager fake;
    std::vector<std::optional<std::uint32_t>> answers;
    std::size_t reports_before_shutdown = 0;
    bool stopped_early = true;
    fake.while_running = [&](FakeServiceManager& f) {
      ASSERT_TRUE(f.wait_for_state(pf::kServiceRunning));
      // INTERROGATE is answered with 0. The others get 120, the Windows code for a call that isn't
      // implemented, and must not stop the service.
      for (std::uint32_t c : {pf::kServiceControlInterrogate, pf::kServiceControlPause, pf::kServiceControlContinue,
                              std::uint32_t{0x10}, std::uint32_t{0x80}})
        answers.push_back(f.control(c));
      // Both values are taken before SHUTDOWN, which sets the stop request and adds a report.
      stopped_early = stop_requested();
      reports_before_shutdown = f.reports().size();
      answers.push_back(f.control(pf::kServiceControlShutdown));
    };
    ASSERT_TRUE(service_dispatch("QvTest", minimal_body, fake));
    const std::vector<std::optional<std::uint32_t>> want = {0u, 120u, 120u, 120u, 120u, 0u};
    EXPECT_EQ(answers, want);
    EXPECT_FALSE(stopped_early);
    EXPECT_EQ(reports_before_shutdown, 3u);  // INTERROGATE and the refused ones report nothing
    const auto reports = fake.reports();
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_EQ(reports[3], status(3, 0, 0, 0, 3, 15000));  // SHUTDOWN's own report, before the stop
  });
}

// Waits (60 s at most) until the fake has made `count` reports.
bool wait_for_reports(FakeServiceManager& fake, std::size_t count) {
  for (int i = 0; i < 6000 && fake.reports().size() < count; ++i) std::this_thread::sleep_for(10ms);
  // Asks once more after the loop, so a report made during the last sleep still counts.
  return fake.reports().size() >= count;
}

TEST_F(ServiceDispatch, AReloadRunsOnItsOwnThreadBetweenItsReports) {
  in_own_process([] {
    FakeServiceManager fake;
    std::string reload_thread;
    std::optional<std::uint32_t> answer;
    fake.while_running = [&](FakeServiceManager& f) {
      ASSERT_TRUE(f.wait_for_state(pf::kServiceRunning));
      answer = f.control(pf::kServiceControlParamChange);
      // Five reports are two for the start, running, reload pending and running again. Waiting for
      // the fifth keeps the stop from falling into the reload.
      ASSERT_TRUE(wait_for_reports(f, 5));
      EXPECT_FALSE(stop_requested());
      f.control(pf::kServiceControlStop);
    };
    auto body = [&]() -> Result<void> {
      report_service_start_pending();
      report_service_running();
      {
        // The object lives in a block of its own, so reloads are over before the body makes its
        // stop report.
        ServiceReloads reloads([&] { reload_thread = pf::current_thread_name(); });
        wait_for_stop();
      }
      report_service_stop_pending(15s);
      return {};
    };
    ASSERT_TRUE(service_dispatch("QvTest", body, fake));
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(reload_thread, "service-reload");
    // The reload report takes check point 3 from the same counter, which moves the two stop
    // reports to 4 and 5. It accepts no controls and has no wait hint; the running report after it
    // accepts both again.
    const std::vector<pf::ServiceStatus> want = {
        status(2, 0, 0, 0, 1, 120000), status(2, 0, 0, 0, 2, 120000), status(4, 5, 0, 0, 0, 0),
        status(pf::kServiceReloadPending, 0, 0, 0, 3, 0), status(4, 5, 0, 0, 0, 0),
        status(3, 0, 0, 0, 4, 15000), status(3, 0, 0, 0, 5, 15000), status(1, 0, 0, 0, 0, 0),
    };
    EXPECT_EQ(fake.reports(), want);
  });
}

TEST_F(ServiceDispatch, AStopDuringAReloadIsNotFollowedByRunning) {
  in_own_process([] {
    FakeServiceManager fake;
    fake.while_running = [&](FakeServiceManager& f) {
      ASSERT_TRUE(f.wait_for_state(pf::kServiceRunning));
      f.control(pf::kServiceControlParamChange);
      // Without this wait the stop could come before the reload has started, and the case would
      // test nothing.
      ASSERT_TRUE(f.wait_for_state(pf::kServiceReloadPending));
      f.control(pf::kServiceControlStop);
    };
    auto body = [&]() -> Result<void> {
      report_service_start_pending();
      report_service_running();
      {
        // The reload ends only once the stop has come.
        ServiceReloads reloads([] { (void)wait_for_stop_for(60s); });
        wait_for_stop();
      }
      report_service_stop_pending(15s);
      return {};
    };
    ASSERT_TRUE(service_dispatch("QvTest", body, fake));
    // The callback returns after the stop was reported, and the running report that would end the
    // reload is left out: 3 is followed directly by the stop's 4.
    const std::vector<pf::ServiceStatus> want = {
        status(2, 0, 0, 0, 1, 120000), status(2, 0, 0, 0, 2, 120000),
        status(4, 5, 0, 0, 0, 0),      status(pf::kServiceReloadPending, 0, 0, 0, 3, 0),
        status(3, 0, 0, 0, 4, 15000),  status(3, 0, 0, 0, 5, 15000),
        status(1, 0, 0, 0, 0, 0),
    };
    EXPECT_EQ(fake.reports(), want);
  });
}

TEST_F(ServiceDispatch, BodyFailuresAreStoppedWithTheServiceCode) {
  struct Case {
    const char* what;
    ServiceBody body;
    const char* error;
    const char* reported;  // null: the error
  };
  // None of these bodies reports or waits, so no control has to be sent to end them. An empty
  // body, an exception and a returned error all have to come back as an error of service_dispatch.
  Case cases[] = {
      {"no body", ServiceBody{}, "no service body", nullptr},
      {"a body that throws", [] () -> Result<void> { throw std::runtime_error("boom"); }, "the service panicked", nullptr},
      {"a body that fails", [] () -> Result<void> { return fail("the node didn't start"); }, "the node didn't start",
       nullptr},
      // An error that points at the lines before it: the report has the text the body gave.
      {"a body that gives the failure's text",
       [] () -> Result<void> {
         set_service_failure_text("/srv/qv/server.json: hosts: invalid type");
         return fail("/srv/qv/server.json can't be used; see above");
       },
       "/srv/qv/server.json can't be used; see above", "/srv/qv/server.json: hosts: invalid type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    in_own_process([&] {
      FakeServiceManager fake;
      // The move empties only the child's copy of the case, as this body doesn't run in the
      // parent.
      auto result = service_dispatch("QvTest", std::move(c.body), fake);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().one_line(), c.error);
      // The exit codes, and the reason as the report's text.
      const std::vector<pf::ServiceStatus> want = {status(2, 0, 0, 0, 1, 120000),
                                                   status(1, 0, 1066, 1, 0, 0, c.reported ? c.reported : c.error)};
      // Two reports are all there is: the dispatcher's start and the stop. Windows code 1066 says
      // that the service's own code, here 1, is the one to read.
      EXPECT_EQ(fake.reports(), want);
    });
  }
}

// The running reports' text: reported at once while running, kept for the next running report
// while another state was reported last, and never reported twice in a row unchanged.
TEST_F(ServiceDispatch, TheRunningTextIsReportedWhenItChangesWhileRunning) {
  in_own_process([] {
    FakeServiceManager fake;
    fake.while_running = [&](FakeServiceManager& f) {
      // The six are two for the start, running with the first text, running without one, reload
      // pending and running with the second text. The calls that keep or repeat a text add none,
      // so the count is reached just before the body waits.
      ASSERT_TRUE(wait_for_reports(f, 6));  // the body waits for the stop
      f.control(pf::kServiceControlStop);
    };
    auto body = []() -> Result<void> {
      report_service_start_pending();
      set_service_running_text("1 host with problems: a: broken");  // not running yet: kept
      report_service_running();
      set_service_running_text("1 host with problems: a: broken");  // unchanged: nothing
      // Clearing the text is a change too, so it makes a running report with no text.
      set_service_running_text("");
      report_service_reload_pending();
      set_service_running_text("2 hosts with problems: a: x; b: y");  // reloading: kept
      report_service_running();
      wait_for_stop();
      set_service_running_text("");  // stopping: nothing
      report_service_stop_pending(15s);
      return {};
    };
    ASSERT_TRUE(service_dispatch("QvTest", body, fake));
    // The first text appears in the third report though it was set before running, and the second
    // one only after the reload. The stop reports and the last one carry neither.
    const std::vector<pf::ServiceStatus> want = {
        status(2, 0, 0, 0, 1, 120000),
        status(2, 0, 0, 0, 2, 120000),
        status(4, 5, 0, 0, 0, 0, "1 host with problems: a: broken"),
        status(4, 5, 0, 0, 0, 0),
        status(pf::kServiceReloadPending, 0, 0, 0, 3, 0),
        status(4, 5, 0, 0, 0, 0, "2 hosts with problems: a: x; b: y"),
        status(3, 0, 0, 0, 4, 15000),
        status(3, 0, 0, 0, 5, 15000),
        status(1, 0, 0, 0, 0, 0),
    };
    EXPECT_EQ(fake.reports(), want);
  });
}

TEST_F(ServiceDispatch, AHandlerThatCannotBeRegisteredIsAnErrorWithNoReports) {
  in_own_process([] {
    FakeServiceManager fake;
    // Without a handler there is no handle to report through, so the failure can be told only by
    // the returned error, and the body must not start.
    fake.refuse_handler = true;
    bool ran = false;
    auto result = service_dispatch("QvTest", [&]() -> Result<void> { ran = true; return {}; }, fake);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), kNoControlHandler);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(fake.reports().empty());
  });
}

TEST_F(ServiceDispatch, ADispatcherThatCannotConnectDropsTheBodyUnrun) {
  // 1063 has a text of its own; another code, such as 5, is named by its number. No child process
  // is needed, since no service gets as far as running.
  for (const auto& [code, text] : {
           std::pair<std::uint32_t, std::string>{1063, std::string(kNotStartedByServiceManager)},
           std::pair<std::uint32_t, std::string>{5, "the service dispatcher failed (Windows error 5)"},
       }) {
    FakeServiceManager fake;
    fake.connect_error = code;
    auto held = std::make_shared<int>(0);
    auto result = service_dispatch("QvTest", [held]() -> Result<void> { return {}; }, fake);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), text);
    // The body's lambda holds a second reference to `held`. A count of 1 shows that no copy of the
    // body is left behind in the dispatcher.
    EXPECT_EQ(held.use_count(), 1) << "the stored body is dropped";
    EXPECT_TRUE(fake.reports().empty());
  }
}

TEST_F(ServiceDispatch, TheNameIsStoredOnceAndStopWaitsAreWholeMilliseconds) {
  in_own_process([] {
    FakeServiceManager first;
    // Returns at once without waiting for a stop, so this run uses up one check point, that of the
    // dispatcher's start report.
    ASSERT_TRUE(service_dispatch("first", []() -> Result<void> { return {}; }, first));
    FakeServiceManager second;
    ASSERT_TRUE(service_dispatch("second", [] () -> Result<void> {
      // The part below a millisecond is cut off, not rounded: 2 s and 999999 ns give a hint of
      // 2000.
      report_service_stop_pending(2s + 999999ns);
      report_service_stop_pending(1ms);
      return {};
    }, second));
    // The name given to the second call is ignored for registering: the first one stays for the
    // life of the process.
    EXPECT_EQ(second.registered_name, "first");
    const auto reports = second.reports();
    // The dispatcher's start report, the body's two stop reports and the final stopped one.
    ASSERT_EQ(reports.size(), 4u);
    // The counter is the process's: the first run took 1, so this one goes on from 2.
    EXPECT_EQ(reports[0], status(2, 0, 0, 0, 2, 120000));
    EXPECT_EQ(reports[1], status(3, 0, 0, 0, 3, 2000));
    EXPECT_EQ(reports[2], status(3, 0, 0, 0, 4, 1));
  });
}

TEST(ServiceReports, ReportsBeforeAnyHandlerGoNowhere) {
  // No dispatch ran in this process: there is no handle, so nothing happens and nothing fails.
  report_service_running();
  report_service_start_pending();
  report_service_stop_pending(15s);
  // The answers to controls don't depend on a handle: INTERROGATE still gets 0 and an unknown
  // control 120.
  EXPECT_EQ(service_control(pf::kServiceControlInterrogate, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(service_control(7, 0, nullptr, nullptr), 120u);
}

TEST(SystemdServiceManager, NotifyMessages) {
  // The hint is in milliseconds and systemd takes microseconds, so 120000 becomes 120000000.
  EXPECT_EQ(pf::notify_message(status(2, 0, 0, 0, 1, 120000)), "STATUS=starting\nEXTEND_TIMEOUT_USEC=120000000");
  EXPECT_EQ(pf::notify_message(status(4, 5, 0, 0, 0, 0)), "READY=1\nSTATUS=running");
  EXPECT_EQ(pf::notify_message(status(3, 0, 0, 0, 3, 15000)),
            "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=15000000");
  // A stopped report has no wait hint and so asks for no more time. The exit codes are shown
  // because there is no text.
  EXPECT_EQ(pf::notify_message(status(1, 0, 1066, 1, 0, 0)), "STATUS=stopped (exit codes 1066 and 1)");
  // With a text: the running service's problems, the stopped one's reason in place of the codes.
  EXPECT_EQ(pf::notify_message(status(4, 5, 0, 0, 0, 0, "1 host with problems: www: can't listen")),
            "READY=1\nSTATUS=running; 1 host with problems: www: can't listen");
  EXPECT_EQ(pf::notify_message(status(1, 0, 1066, 1, 0, 0, "/srv/qv/server.json can't be used; see above")),
            "STATUS=stopped: /srv/qv/server.json can't be used; see above");
  // A second pending report of the same state only extends the time-out; other states repeat.
  EXPECT_EQ(pf::notify_message(status(2, 0, 0, 0, 2, 120000), 2), "EXTEND_TIMEOUT_USEC=120000000");
  EXPECT_EQ(pf::notify_message(status(3, 0, 0, 0, 4, 15000), 3), "EXTEND_TIMEOUT_USEC=15000000");
  // The second argument is the state reported before. Coming from running (4), the first stop
  // report must carry STOPPING=1 and the status, while after another stop report (3) the extension
  // is enough.
  EXPECT_EQ(pf::notify_message(status(3, 0, 0, 0, 4, 15000), 4),
            "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=15000000");
  EXPECT_EQ(pf::notify_message(status(4, 5, 0, 0, 0, 0), 4), "READY=1\nSTATUS=running");
}

TEST(SystemdServiceManager, NoNotificationSocketIsNotConnected) {
  // Unset, empty and a relative path all count as no socket to notify.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/socket"}) {
    if (value == nullptr)
      ::unsetenv("NOTIFY_SOCKET");
    else
      ::setenv("NOTIFY_SOCKET", value, 1);
    auto& manager = pf::systemd_service_manager();
    EXPECT_FALSE(manager.start_dispatcher("QvServer", [](std::uint32_t, char**) {}));
    // 1063 is the code that service_dispatch turns into kNotStartedByServiceManager, so a start by
    // hand gets that message.
    EXPECT_EQ(manager.last_error(), 1063u);
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace qv
