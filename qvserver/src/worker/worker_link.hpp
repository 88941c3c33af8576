// The server's end of the worker protocol for one host: the link that turns page calls into
// "call" frames, waits for their answers with a deadline, checks the worker's manifest against
// the host's catalog and decides when a worker process must be replaced. The program
// supervisor attaches each worker process to the link in turn (`ProcessHooks`); a generation
// number keeps the threads and answers of an older process away from a newer one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/socket.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pipeline/context.hpp"

namespace qv {

// The failure of a worker call, answered to the page with `status`.
struct WorkerCallError {
  std::string code;
  std::string message;
  std::uint16_t status = 500;
  bool retry = false;

  bool operator==(const WorkerCallError&) const = default;
};
// Retry true.
WorkerCallError worker_call_error(std::uint16_t status, std::string code, std::string message);
// "deadline", 504, retry true.
WorkerCallError deadline_call_error(std::string message);

// Set to ask the supervisor to end the current worker process and start another.
using ReplaceFlag = std::shared_ptr<std::atomic<bool>>;

// What the supervisor calls on the program it runs: after each start, and after each run.
class ProcessHooks {
 public:
  virtual ~ProcessHooks() = default;
  // The parent's ends of the new process's standard input and output, and its run's flag.
  virtual void attach_worker_process(platform::UniqueFd stdin_pipe, platform::UniqueFd stdout_pipe,
                                     ReplaceFlag replace) = 0;
  virtual void worker_process_ended() = 0;
};

// Where the link reads the time for the starting grace; the steady clock unless a test gives one.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

namespace worker_link_detail {

// One call's single-use answer: the answer frame, a failure text, or closed with neither.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::variant<std::monostate, Json, std::string> value;
  bool done = false;
  unsigned sends = 0;  // how often a sender finished it: never more than once
};

// The sending end: sends once; dropped unsent, it closes the channel.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& o) noexcept;
  ~AnswerSender();
  void send_frame(Json frame);
  void send_failure(std::string text);

 private:
  void finish(std::variant<std::monostate, Json, std::string> value);
  std::shared_ptr<AnswerSlot> slot_;
};

// A call frame split around its id, which is set only when the frame is queued.
struct QueuedFrame {
  std::string head;  // everything before the id's digits (or the whole body)
  std::string id;
  std::string tail;
  [[nodiscard]] std::size_t size() const { return head.size() + id.size() + tail.size(); }
};

// The unbounded frame queue between callers and the writer thread.
struct FrameQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedFrame> frames;
  bool sender_gone = false;    // the attached worker was dropped
  bool receiver_gone = false;  // the writer thread ended
};

// The only sender of a queue; dropping it ends the writer thread.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&&) noexcept = delete;
  ~FrameSender();
  // False when the writer thread has ended.
  bool push(QueuedFrame frame);
  [[nodiscard]] bool writer_ended() const;

 private:
  std::shared_ptr<FrameQueue> queue_;
};

struct AttachedWorker {
  FrameSender frames;
  std::chrono::steady_clock::time_point attached_at;
  ReplaceFlag replace;
  std::uint64_t generation = 0;
  std::optional<std::set<std::string, std::less<>>> functions;
};

}  // namespace worker_link_detail

class WorkerLink;

// What the page-call endpoint holds.
struct WorkerHandle {
  std::shared_ptr<WorkerLink> link;
  std::chrono::nanoseconds timeout{0};
};

class WorkerLink final : public ProcessHooks, public std::enable_shared_from_this<WorkerLink> {
 public:
  WorkerLink(std::string name, std::vector<std::string> catalog, std::shared_ptr<EventLog> logger,
             MonotonicClock clock);

  void attach_worker_process(platform::UniqueFd stdin_pipe, platform::UniqueFd stdout_pipe,
                             ReplaceFlag replace) override;
  void worker_process_ended() override;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  friend std::expected<Json, WorkerCallError> call_worker(const WorkerHandle&, std::string_view,
                                                          const RequestContext&, const Json&);
  friend bool catalog_has_function(const WorkerHandle&, std::string_view);
  friend const std::vector<std::string>& worker_catalog(const WorkerHandle&);
  friend bool request_worker_replacement(const WorkerHandle&);
  friend std::optional<std::vector<std::string>> worker_provided_functions(const WorkerHandle&);
  friend struct WorkerLinkProbe;  // tests

  void fail_pending_calls(std::uint64_t generation, std::string_view text);
  void read_worker_frames(std::uint64_t generation, platform::UniqueFd stdout_pipe, ReplaceFlag replace);
  // One frame read by the reader of `generation`.
  void handle_frame(std::uint64_t generation, Json frame);
  void take_manifest(std::uint64_t generation, const Json& manifest);
  void log(LogLevel level, std::string event, std::string message, std::string req = {});

  const std::string name_;
  const std::vector<std::string> catalog_;
  const std::shared_ptr<EventLog> logger_;
  const MonotonicClock clock_;

  std::mutex mu_;
  std::optional<worker_link_detail::AttachedWorker> attached_;
  std::map<std::uint64_t, worker_link_detail::AnswerSender> pending_;
  std::uint64_t attach_count_ = 0;
  std::uint64_t next_call_id_ = 0;
};

// A link for a host's worker entry, with no worker attached yet. Its link is also the
// supervisor's `ProcessHooks`. The server ignores SIGPIPE from here on.
WorkerHandle new_worker_link(std::string name, const HostWorker& worker, std::shared_ptr<EventLog> logger,
                             MonotonicClock clock = {});

// Runs `function` in the worker; blocks until its answer, a failure or the deadline.
std::expected<Json, WorkerCallError> call_worker(const WorkerHandle& handle, std::string_view function,
                                                 const RequestContext& context, const Json& data);

// Whether the host's catalog names `name` exactly.
bool catalog_has_function(const WorkerHandle& handle, std::string_view name);
// The function names the host's settings expect of the worker, in the settings' order.
const std::vector<std::string>& worker_catalog(const WorkerHandle& handle);
// Asks for the attached worker to be replaced; false when none is attached.
bool request_worker_replacement(const WorkerHandle& handle);
// The attached worker's function names in byte order, once its manifest arrived.
std::optional<std::vector<std::string>> worker_provided_functions(const WorkerHandle& handle);

}  // namespace qv
