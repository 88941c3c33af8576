// The worker link's reader on arbitrary output of a worker: whatever the frames say, nothing
// crashes, every waiting call is finished exactly once (an answer, or the failure when the
// stream ends), and a broken stream's log text never quotes the frame.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/frame.hpp"
#include "qvserver/src/worker/worker_link.hpp"

namespace qv {

// Sets up a link's state the way attach and call_worker leave it, without processes.
struct WorkerLinkProbe {
  static std::uint64_t attach_without_process(WorkerLink& link, ReplaceFlag replace) {
    std::lock_guard lock(link.mu_);
    const std::uint64_t generation = ++link.attach_count_;
    link.attached_.emplace(worker_link_detail::AttachedWorker{
        worker_link_detail::FrameSender(std::make_shared<worker_link_detail::FrameQueue>()),
        std::chrono::steady_clock::now(), std::move(replace), generation, std::nullopt});
    return generation;
  }
  static void add_pending(WorkerLink& link, std::uint64_t id, std::shared_ptr<worker_link_detail::AnswerSlot> slot) {
    std::lock_guard lock(link.mu_);
    link.pending_.insert_or_assign(id, worker_link_detail::AnswerSender(std::move(slot)));
  }
  static void read(WorkerLink& link, std::uint64_t generation, platform::UniqueFd fd, ReplaceFlag replace) {
    link.read_worker_frames(generation, std::move(fd), std::move(replace));
  }
};

}  // namespace qv

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The text of a broken stream is one of the codec's own, which name the fault and its offset.
class BadFrameCheckingLog final : public qv::EventLog {
 public:
  void message(std::string_view) override {}
  void event(const qv::LogEvent& ev) override {
    if (ev.event != "worker.bad_frame") return;
    check(ev.msg.starts_with("the worker sent a frame ") && ev.msg.ends_with("; replacing it"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qv::HostWorker worker;
  worker.catalog = {"echo", "fail"};
  auto handle = qv::new_worker_link("fuzz", worker, std::make_shared<BadFrameCheckingLog>());
  auto replace = std::make_shared<std::atomic<bool>>(false);
  const auto generation = qv::WorkerLinkProbe::attach_without_process(*handle.link, replace);
  std::vector<std::shared_ptr<qv::worker_link_detail::AnswerSlot>> slots;
  for (std::uint64_t id = 0; id < 8; ++id) {
    slots.push_back(std::make_shared<qv::worker_link_detail::AnswerSlot>());
    qv::WorkerLinkProbe::add_pending(*handle.link, id, slots.back());
  }

  qv::platform::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  check(fd.valid());
  check(qv::worker::write_all(fd.get(), input).has_value());
  ::lseek(fd.get(), 0, SEEK_SET);
  qv::WorkerLinkProbe::read(*handle.link, generation, std::move(fd), replace);

  // The stream ended one way or another: every call has its one outcome and the worker is gone.
  for (const auto& slot : slots) {
    std::lock_guard lock(slot->mu);
    check(slot->done && slot->sends == 1);
  }
  check(!qv::worker_provided_functions(handle).has_value());
  return 0;
}
