// What the worker-link tests share: an event log that records what it is given, a worker
// process attached to a link as the supervisor would attach it, and waits with deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/worker/worker_link.hpp"
#include "qvserver/tests/support/event_wait.hpp"

namespace qv {
// Shows a call's failure in the tests' messages.
void PrintTo(const WorkerCallError& e, std::ostream* os);

// Reaches the link's state that shows only through later calls.
struct WorkerLinkProbe {
  static bool writer_ended(WorkerLink& link) {
    std::lock_guard lock(link.mu_);
    return link.attached_ && link.attached_->frames.writer_ended();
  }
  static std::size_t pending(WorkerLink& link) {
    std::lock_guard lock(link.mu_);
    return link.pending_.size();
  }
};
}  // namespace qv

namespace qv::test_support {

using namespace std::chrono_literals;
using test::kEventWait;

// Keeps every event; waits for one by name.
class RecordingLog final : public EventLog {
 public:
  void message(std::string_view) override {}
  void event(const LogEvent& ev) override;
  // The first event named `name` (after `skip` earlier ones), waiting up to `timeout`.
  std::optional<LogEvent> wait_for(std::string_view name, std::chrono::milliseconds timeout = kEventWait,
                                   std::size_t skip = 0);
  std::vector<LogEvent> events();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogEvent> events_;
};

// A fresh folder under the system's temporary folder, removed with what it holds.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The whole file, or "" when it can't be read.
std::string read_text(const std::filesystem::path& p);

// Polls `done` every few milliseconds until it holds or `timeout` passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kEventWait);

// The only environment the test children need.
std::vector<std::string> child_environment_for_tests();

// A worker process started with `args` and attached to `link`, as the supervisor does it.
// Dropping it ends the process and tells the link that the run ended.
class AttachedProcess {
 public:
  AttachedProcess(WorkerLink& link, std::string program, std::vector<std::string> args = {});
  ~AttachedProcess();
  AttachedProcess(const AttachedProcess&) = delete;
  AttachedProcess& operator=(const AttachedProcess&) = delete;

  void end();  // ends the process and reports the end to the link
  // Ends the process only, as an older run whose end the link already left behind.
  void kill_only();
  platform::ChildProcess& child() { return child_; }
  bool replace_requested() const { return replace_->load(); }

 private:
  WorkerLink* link_;
  platform::ChildProcess child_;
  ReplaceFlag replace_ = std::make_shared<std::atomic<bool>>(false);
  bool ended_ = false;
};

// A request context as the page-call endpoint would pass it.
RequestContext test_context(std::string request_id = "0190-req");

// A call made on a thread of its own; returns once its frame is queued.
std::future<std::expected<Json, WorkerCallError>> call_in_background(const WorkerHandle& handle,
                                                                     std::string function, Json data);

// A link for a catalog, with its own recording log and an optional clock.
struct LinkUnderTest {
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  WorkerHandle handle;
  LinkUnderTest(std::vector<std::string> catalog, std::chrono::nanoseconds timeout = 20s,
                MonotonicClock clock = {});
  ~LinkUnderTest();
  WorkerLink& link() { return *handle.link; }
};

}  // namespace qv::test_support
