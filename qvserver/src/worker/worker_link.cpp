/*
 * Carries function calls to a worker process over its standard input and output and matches the
 * answers to the waiting callers. call_worker queues a frame and a pending entry under mu_, then
 * sleeps on its own slot; a detached writer thread sends the queue, and a detached reader thread
 * takes the entry by id and fills the slot. A generation number, raised at each attach, keeps a
 * late event of an earlier worker from detaching the current one. Locks are taken in the order
 * mu_, then a slot's or queue's mutex. Failures set a shared replace flag and end the calls still
 * pending.
 */
#include "qvserver/src/worker/worker_link.hpp"

#include <algorithm>
#include <utility>

#include "platform/thread.hpp"
#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qvserver/src/lib/text_join.hpp"

namespace qv {

using namespace std::chrono_literals;
using worker_link_detail::AnswerSender;
using worker_link_detail::AnswerSlot;
using worker_link_detail::AttachedWorker;
using worker_link_detail::FrameQueue;
using worker_link_detail::FrameSender;
using worker_link_detail::QueuedFrame;

namespace {

// A worker that sent no valid manifest this long after its attach is replaced by the next call.
constexpr auto starting_grace = 10s;

// These texts are put before a common ending in call_worker, giving for example "the worker ended
// before answering; try again shortly".
constexpr std::string_view ended_text = "the worker ended";
constexpr std::string_view replaced_text = "the worker was replaced";
constexpr std::string_view broken_text = "the worker sent something that isn't a frame";

WorkerCallError died_error(std::string message) { return worker_call_error(502, "worker_died", std::move(message)); }

// The writer thread: frames from the queue to the worker's standard input, until the attached
// worker is dropped or a write fails.
void worker_writer_thread(std::shared_ptr<FrameQueue> queue, platform::UniqueFd stdin_pipe) {
  for (;;) {
    QueuedFrame frame;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, [&] { return queue->sender_gone || !queue->frames.empty(); });
      // Tested before the queue is used, so frames still waiting when the worker is dropped are
      // discarded, not sent.
      if (queue->sender_gone) break;
      frame = std::move(queue->frames.front());
      queue->frames.pop_front();
    }
    if (frame.size() > worker::max_frame_bytes) break;  // refused before queueing; a guard only
    const std::string header = worker::frame_header(frame.size());
    std::string_view parts[4] = {header, frame.head, frame.id, frame.tail};
    if (!worker::write_all_parts(stdin_pipe.get(), parts)) break;
  }
  // Declared outside the lock so that the frames, which may be large, are freed after it is
  // released. Once receiver_gone is set, push refuses new ones.
  std::deque<QueuedFrame> dropped;
  {
    std::lock_guard lock(queue->mu);
    queue->receiver_gone = true;
    dropped.swap(queue->frames);
  }
  stdin_pipe.reset();
}

// The call frame's text around its id: members in byte order, "id" between "function" and
// "props".
QueuedFrame call_frame_text(std::string_view function, const RequestContext& context, const Json& data,
                            std::uint64_t deadline_ms) {
  QueuedFrame f;
  // One buffer for the head, however large the data: room for the members around it too.
  f.head.reserve(json_size_hint(data) + function.size() + 96);
  // Assigning keeps the reserved capacity. The fixed text takes 22 + 15 + 12 + 6 = 55 characters,
  // and two quotes and at most 20 digits make 77, within the 96 reserved.
  f.head = "{\"caller\":null,\"data\":";
  append_json(f.head, data);
  f.head += ",\"deadline_ms\":";
  f.head += std::to_string(deadline_ms);
  f.head += ",\"function\":";
  append_json_string(f.head, function);
  f.head += ",\"id\":";
  // The id is left out between head and tail, so call_worker can set it under the lock without
  // building the text again.
  f.tail = ",\"props\":{\"host\":";
  append_json_string(f.tail, context.host);
  f.tail += ",\"peer\":";
  append_json_string(f.tail, context.client_ip.to_string());
  f.tail += context.secure ? ",\"secure\":true}" : ",\"secure\":false}";
  f.tail += ",\"request_id\":";
  append_json_string(f.tail, context.request_id);
  f.tail += ",\"type\":\"call\"}";
  return f;
}

std::string join(const std::vector<std::string>& names) { return join_texts(names, ", "); }

}  // namespace

namespace worker_link_detail {

AnswerSender& AnswerSender::operator=(AnswerSender&& o) noexcept {
  if (this != &o) {
    // The slot held so far gets an empty outcome first; otherwise its caller could wait on a
    // sender that no longer exists.
    finish(std::monostate{});
    slot_ = std::move(o.slot_);
  }
  return *this;
}

AnswerSender::~AnswerSender() { finish(std::monostate{}); }

void AnswerSender::send_frame(Json frame) { finish(std::move(frame)); }
void AnswerSender::send_failure(std::string text) { finish(std::move(text)); }

void AnswerSender::finish(std::variant<std::monostate, Json, std::string> value) {
  // A sender delivers one outcome: the slot is released at the end, so later calls, the
  // destructor's among them, do nothing. A sender destroyed unused delivers the empty outcome,
  // which wakes the caller.
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->value = std::move(value);
    slot_->done = true;
    ++slot_->sends;
  }
  slot_->cv.notify_all();
  slot_.reset();
}

FrameSender::~FrameSender() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    // Tells the writer thread to stop. This runs when the attached worker is dropped, and the
    // writer then closes the worker's standard input.
    queue_->sender_gone = true;
  }
  queue_->cv.notify_all();
}

bool FrameSender::writer_ended() const {
  std::lock_guard lock(queue_->mu);
  return queue_->receiver_gone;
}

bool FrameSender::push(QueuedFrame frame) {
  {
    std::lock_guard lock(queue_->mu);
    // Checked under the same lock in which the writer sets the flag and empties the queue, so no
    // frame is left behind in a queue nobody reads.
    if (queue_->receiver_gone) return false;
    queue_->frames.push_back(std::move(frame));
  }
  queue_->cv.notify_one();
  return true;
}

}  // namespace worker_link_detail

WorkerCallError worker_call_error(std::uint16_t status, std::string code, std::string message) {
  // The last field marks the error as worth retrying; a caller that knows better clears it, as the
  // mismatch case in call_worker does.
  return WorkerCallError{std::move(code), std::move(message), status, true};
}

WorkerCallError deadline_call_error(std::string message) {
  return WorkerCallError{"deadline", std::move(message), 504, true};
}

WorkerLink::WorkerLink(std::string name, std::vector<std::string> catalog, std::shared_ptr<EventLog> logger,
                       MonotonicClock clock)
    : name_(std::move(name)),
      catalog_(std::move(catalog)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

WorkerHandle new_worker_link(std::string name, const HostWorker& worker, std::shared_ptr<EventLog> logger,
                             MonotonicClock clock) {
  // Writing to a pipe whose worker has died must come back as an error, which ends the writer
  // thread, instead of a signal that ends the whole process.
  platform::ignore_sigpipe();
  auto link = std::make_shared<WorkerLink>(std::move(name), worker.catalog, std::move(logger), std::move(clock));
  return WorkerHandle{std::move(link), worker.settings.timeout};
}

void WorkerLink::log(LogLevel level, std::string event, std::string message, std::string req) {
  if (!logger_) return;
  LogEvent ev;
  ev.level = level;
  ev.event = std::move(event);
  ev.host = name_;
  ev.req = std::move(req);
  ev.msg = std::move(message);
  logger_->event(ev);
}

std::expected<Json, WorkerCallError> call_worker(const WorkerHandle& handle, std::string_view function,
                                                 const RequestContext& context, const Json& data) {
  WorkerLink& link = *handle.link;
  const auto deadline_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(handle.timeout).count());
  // The frame's text is built before the lock; only its id is set under it.
  QueuedFrame frame = call_frame_text(function, context, data, deadline_ms);
  auto slot = std::make_shared<AnswerSlot>();
  ReplaceFlag replace;
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(link.mu_);
    if (!link.attached_) return std::unexpected(worker_call_error(503, "worker_unavailable", "the worker isn't running; try again shortly"));
    AttachedWorker& w = *link.attached_;
    if (!w.functions) {
      // A worker attached 12 s ago without a manifest is flagged here, one attached 8 s ago isn't;
      // this call gets 503 either way.
      if (link.clock_() - w.attached_at > starting_grace) w.replace->store(true);
      return std::unexpected(worker_call_error(503, "worker_unavailable", "the worker is starting; try again shortly"));
    }
    if (!w.functions->contains(function)) {
      auto e = worker_call_error(503, "worker_mismatch", "the worker doesn't provide '" + std::string(function) + "'");
      e.retry = false;
      return std::unexpected(std::move(e));
    }
    id = link.next_call_id_;
    frame.id = std::to_string(id);
    // Checked once the id is set, since its digits count too. A refused call leaves no pending
    // entry and doesn't use up the id.
    if (frame.size() > worker::max_frame_bytes) {
      return std::unexpected(
          WorkerCallError{"too_large", "the call's data is too large for the worker", 413, false});
    }
    replace = w.replace;
    generation = w.generation;
    // The frame is queued before its pending entry exists, but the reader needs mu_ to look up an
    // answer, so even an immediate one finds the entry.
    if (!w.frames.push(std::move(frame))) return std::unexpected(died_error("the worker ended; try again shortly"));
    ++link.next_call_id_;
    link.pending_.insert_or_assign(id, AnswerSender(slot));
  }

  std::unique_lock wait_lock(slot->mu);
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge timeout to the current time would overflow the clock, so such a call waits
  // without a limit.
  if (handle.timeout > std::chrono::steady_clock::time_point::max() - now) {
    slot->cv.wait(wait_lock, [&] { return slot->done; });
  } else {
    slot->cv.wait_until(wait_lock, now + handle.timeout, [&] { return slot->done; });
  }
  if (!slot->done) {
    // The slot must be unlocked here: erasing the entry below destroys its AnswerSender, whose
    // destructor locks the same mutex. Holding it would also reverse the lock order used by
    // fail_pending_calls.
    wait_lock.unlock();
    bool was_pending = false;
    {
      std::lock_guard lock(link.mu_);
      if (auto it = link.pending_.find(id); it != link.pending_.end()) {
        // Only this call's own entry: a newer one under the same id can't exist while it waits.
        link.pending_.erase(it);
        was_pending = true;
      }
    }
    wait_lock.lock();
    if (was_pending) {
      wait_lock.unlock();
      link.log(LogLevel::error, "worker.deadline",
               "'" + std::string(function) + "' wasn't answered within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(handle.timeout).count()) +
                   " s; replacing the worker",
               context.request_id);
      replace->store(true);
      // One overdue call gives up the whole worker: the other pending calls fail too, and new ones
      // get 503 until the next attach. If another worker was attached meanwhile, the generation
      // check leaves it alone.
      link.fail_pending_calls(generation, replaced_text);
      return std::unexpected(deadline_call_error("'" + std::string(function) + "' took too long"));
    }
    // The entry was already taken by the reader or a failure: its outcome is on its way.
    slot->cv.wait(wait_lock, [&] { return slot->done; });
  }
  auto value = std::move(slot->value);
  wait_lock.unlock();
  if (auto* answer = std::get_if<Json>(&value)) {
    auto result = worker::read_answer(std::move(*answer));
    if (result) return std::move(*result);
    auto& e = result.error();
    // Worked out before e.code is moved away in the next statement.
    const auto status = worker::http_status_for_code(e.code);
    return std::unexpected(WorkerCallError{std::move(e.code), std::move(e.message), status, e.retry});
  }
  if (auto* text = std::get_if<std::string>(&value)) {
    return std::unexpected(died_error(*text + " before answering; try again shortly"));
  }
  return std::unexpected(died_error("the worker ended before answering; try again shortly"));
}

// Asks what the catalog lists, not what the running worker offers; for that see
// worker_provided_functions.
bool catalog_has_function(const WorkerHandle& handle, std::string_view name) {
  const auto& catalog = handle.link->catalog_;
  return std::find(catalog.begin(), catalog.end(), name) != catalog.end();
}

const std::vector<std::string>& worker_catalog(const WorkerHandle& handle) { return handle.link->catalog_; }

bool request_worker_replacement(const WorkerHandle& handle) {
  WorkerLink& link = *handle.link;
  std::lock_guard lock(link.mu_);
  if (!link.attached_) return false;
  // Only raises the flag. The worker stays attached and its pending calls can still be answered.
  link.attached_->replace->store(true);
  return true;
}

std::optional<std::vector<std::string>> worker_provided_functions(const WorkerHandle& handle) {
  WorkerLink& link = *handle.link;
  std::lock_guard lock(link.mu_);
  // No value means no worker or no accepted manifest yet, whereas an empty list means a manifest
  // that names no functions.
  if (!link.attached_ || !link.attached_->functions) return std::nullopt;
  return std::vector<std::string>(link.attached_->functions->begin(), link.attached_->functions->end());
}

void WorkerLink::fail_pending_calls(std::uint64_t generation, std::string_view text) {
  std::lock_guard lock(mu_);
  // The reader, an overdue call and worker_process_ended may all report the same worker. The first
  // one detaches it, and the others find nothing attached or a newer generation and return.
  if (!attached_ || attached_->generation != generation) return;
  attached_.reset();
  for (auto& [id, sender] : pending_) sender.send_failure(std::string(text));
  pending_.clear();
}

void WorkerLink::attach_worker_process(platform::UniqueFd stdin_pipe, platform::UniqueFd stdout_pipe,
                                       ReplaceFlag replace) {
  auto queue = std::make_shared<FrameQueue>();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++attach_count_;
    // Calls sent to the previous worker can't be answered by the new one, so they fail now instead
    // of waiting for their deadlines.
    for (auto& [id, sender] : pending_) sender.send_failure(std::string(replaced_text));
    pending_.clear();
    FrameSender frames(queue);
    // Queued before the worker is attached, so the greeting goes out ahead of the first call.
    auto hello = worker::frame_body(worker::hello_message());
    frames.push(QueuedFrame{hello ? std::move(*hello) : std::string(), {}, {}});
    // Destroying the old attachment also destroys its FrameSender, which stops the previous writer
    // thread.
    attached_.reset();
    attached_.emplace(AttachedWorker{std::move(frames), clock_(), replace, generation, std::nullopt});
  }
  // The threads end with their pipes; a thread that can't be made isn't reported (the
  // process then never answers and is replaced by the deadline or the starting grace).
  auto writer = platform::spawn_thread(
      "worker-out-" + name_, [queue, fd = std::make_shared<platform::UniqueFd>(std::move(stdin_pipe))]() mutable {
        worker_writer_thread(std::move(queue), std::move(*fd));
      });
  if (writer) writer->detach();
  // The reader holds a shared pointer to the link, which therefore outlives the detached thread.
  // The writer needs only the queue.
  auto reader = platform::spawn_thread(
      "worker-in-" + name_, [self = shared_from_this(), generation,
                             fd = std::make_shared<platform::UniqueFd>(std::move(stdout_pipe)),
                             replace = std::move(replace)]() mutable {
        self->read_worker_frames(generation, std::move(*fd), std::move(replace));
      });
  if (reader) reader->detach();
}

void WorkerLink::worker_process_ended() {
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(mu_);
    // Only the number is taken under the lock, because fail_pending_calls locks mu_ itself. A
    // worker attached in between has another generation and is kept.
    if (attached_) generation = attached_->generation;
  }
  if (generation) fail_pending_calls(*generation, ended_text);
}

void WorkerLink::read_worker_frames(std::uint64_t generation, platform::UniqueFd stdout_pipe, ReplaceFlag replace) {
  worker::FrameReader reader(stdout_pipe.get(), 8192);
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      std::string what = frame.error().message;
      // "a frame of N bytes is over the limit" as what it sent: "a frame of N bytes, over the limit".
      if (frame.error().kind == worker::FrameErrorKind::over_limit) {
        if (const auto is = what.find(" is over"); is != std::string::npos) what.replace(is, 3, ",");
      }
      log(LogLevel::error, "worker.bad_frame", "the worker sent " + what + "; replacing it");
      // This is the flag of the worker being read, so a late bad frame from an earlier worker
      // doesn't mark its successor.
      replace->store(true);
      fail_pending_calls(generation, broken_text);
      return;
    }
    if (!*frame) {
      fail_pending_calls(generation, ended_text);
      return;
    }
    handle_frame(generation, std::move(**frame));
  }
}

void WorkerLink::handle_frame(std::uint64_t generation, Json frame) {
  switch (worker::message_type(frame)) {
    case worker::MessageType::result:
    case worker::MessageType::error: {
      const auto id = worker::answer_id(frame);
      if (!id) return;
      std::optional<AnswerSender> sender;
      {
        std::lock_guard lock(mu_);
        // An answer without an entry, for instance one that arrives after its call timed out, is
        // dropped silently.
        if (auto it = pending_.find(*id); it != pending_.end()) {
          sender.emplace(std::move(it->second));
          pending_.erase(it);
        }
      }
      // Sent after mu_ is released, so waking the caller doesn't hold up other calls.
      if (sender) sender->send_frame(std::move(frame));
      return;
    }
    case worker::MessageType::manifest:
      take_manifest(generation, frame);
      return;
    default:
      return;
  }
}

void WorkerLink::take_manifest(std::uint64_t generation, const Json& manifest) {
  if (!worker::manifest_contract_ok(manifest)) {
    auto it = manifest.find("contract");
    const std::string contract = it == manifest.end() ? "null" : json_dump(*it);
    log(LogLevel::error, "worker.mismatch",
        "the worker speaks contract " + contract + ", this node speaks " +
            std::to_string(worker::protocol_contract) + "; its functions answer 503");
    // The function set stays empty, so calls keep getting the "starting" 503, and the first one
    // after the starting grace asks for a replacement.
    return;
  }
  const auto names = worker::manifest_functions(manifest);
  std::set<std::string, std::less<>> provided(names.begin(), names.end());
  std::vector<std::string> missing;
  for (const auto& name : catalog_) {
    if (!provided.contains(name)) missing.push_back(name);
  }
  {
    // Stored before the outcome is logged, so a call made on seeing the log finds the set.
    std::lock_guard lock(mu_);
    // Stored even when functions are missing. With a catalog of a and b and a worker offering a
    // and c, calls to a go through and calls to b get 503.
    if (attached_ && attached_->generation == generation) attached_->functions = std::move(provided);
  }
  if (missing.empty()) {
    log(LogLevel::info, "worker.ready",
        "the worker provides the catalog's " + std::to_string(catalog_.size()) + " function(s)");
  } else {
    log(LogLevel::error, "worker.mismatch",
        "the worker doesn't provide " + join(missing) + "; calls to them answer 503");
  }
}

}  // namespace qv
