/*
 * Gives the worker-link tests recorded events, real child processes and calls on background
 * threads. LinkUnderTest makes a link with its own log; AttachedProcess then spawns a worker and
 * hands its pipes to that link, with a replace flag the test can read. The link must outlive its
 * process objects, which keep a plain pointer to it and report the end of the run through it.
 */
#include "qvserver/tests/worker/support/link_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace qv {
void PrintTo(const WorkerCallError& e, std::ostream* os) {
  *os << "{" << e.code << ", " << e.message << ", " << e.status << ", " << (e.retry ? "retry" : "no retry") << "}";
}
}  // namespace qv

namespace qv::test_support {

void RecordingLog::event(const LogEvent& ev) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
  }
  cv_.notify_all();
}

std::optional<LogEvent> RecordingLog::wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                               std::size_t skip) {
  std::unique_lock lock(mu_);
  std::optional<LogEvent> found;
  // The predicate rescans from the first event on each wake-up, so events recorded before the wait
  // count too. With `skip` 1, the first match sees 0 and raises `seen` to 1, and the second match
  // is returned.
  cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& ev : events_) {
      if (ev.event == name && seen++ == skip) {
        found = ev;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<LogEvent> RecordingLog::events() {
  std::lock_guard lock(mu_);
  return events_;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-worker-test-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so the string holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "couldn't make a temporary folder";
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked after `done` has failed, so `done` runs at least once, even with a zero timeout.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<std::string> child_environment_for_tests() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "LANG"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

AttachedProcess::AttachedProcess(WorkerLink& link, std::string program, std::vector<std::string> args)
    : link_(&link) {
  platform::ProcessSpec request{std::move(program), std::move(args), std::filesystem::current_path(),
                             child_environment_for_tests(), true};
  auto child = platform::spawn_process(request);
  if (!child) {
    ADD_FAILURE() << "couldn't start the worker: " << child.error().one_line();
    // Nothing was attached, so the destructor must not report the end of a run.
    ended_ = true;
    return;
  }
  child_ = std::move(*child);
  link.attach_worker_process(std::move(child_.stdin_pipe), std::move(child_.stdout_pipe), replace_);
}

AttachedProcess::~AttachedProcess() { end(); }

void AttachedProcess::end() {
  if (ended_) return;
  // Set first, so that an explicit end() followed by the destructor reports one end, not two.
  ended_ = true;
  child_.end();
  link_->worker_process_ended();
}

void AttachedProcess::kill_only() {
  // Keeps the destructor from calling worker_process_ended, which could be taken for the end of a
  // newer run.
  ended_ = true;
  child_.end();
}

RequestContext test_context(std::string request_id) {
  RequestContext c;
  c.host = "shop.example";
  c.request_id = std::move(request_id);
  c.client_ip = platform::IpAddress::v4(192, 0, 2, 7);
  c.secure = true;
  return c;
}

std::future<std::expected<Json, WorkerCallError>> call_in_background(const WorkerHandle& handle,
                                                                     std::string function, Json data) {
  const std::size_t before = WorkerLinkProbe::pending(*handle.link);
  auto f = std::async(std::launch::async, [handle, function = std::move(function), data = std::move(data)] {
    return call_worker(handle, function, test_context("req-" + function), data);
  });
  // Growth of the pending count shows that the call is registered. Another call finishing
  // meanwhile could hide it, so start these calls while the others stay unanswered.
  EXPECT_TRUE(eventually([&] { return WorkerLinkProbe::pending(*handle.link) > before; }));
  return f;
}

LinkUnderTest::LinkUnderTest(std::vector<std::string> catalog, std::chrono::nanoseconds timeout,
                             MonotonicClock clock) {
  HostWorker worker;
  worker.catalog = std::move(catalog);
  handle = new_worker_link("shop", worker, log, std::move(clock));
  handle.timeout = timeout;
}

LinkUnderTest::~LinkUnderTest() {
  // The reader threads hold the link until their process's output ends.
  EXPECT_TRUE(eventually([&] { return handle.link.use_count() == 1; })) << "a reader thread outlived its process";
}

}  // namespace qv::test_support
