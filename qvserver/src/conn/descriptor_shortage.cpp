#include "qvserver/src/conn/descriptor_shortage.hpp"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "qvserver/src/conn/server.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

struct Shortage {
  std::mutex mu;  // the spare and the log line's state
  platform::UniqueFd spare;
  std::optional<Clock::time_point> last_line;
  std::uint64_t more = 0;
  std::atomic<std::uint64_t> count{0};
  std::atomic<Clock::rep> last_failure{0};  // since the clock's epoch; 0: never
};

Shortage& shortage() {
  static Shortage s;
  return s;
}

void open_spare(Shortage& s) {
  if (!s.spare) s.spare = platform::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Takes the waiting client with the spare's place and answers it; the spare is opened again.
void answer_waiting_client(Shortage& s, const platform::Socket& listening, bool plain) {
  // Another thread may have taken the place between the spare's close and its opening again;
  // it is taken back once a descriptor is free.
  open_spare(s);
  if (!s.spare) return;
  s.spare.reset();
  // One accept thread a listening socket: the client that made the accept fail is still there,
  // unless it gave up meanwhile, so the accept doesn't wait on the next one.
  if (auto ready = listening.wait_readable(std::chrono::milliseconds(1)); ready && *ready) {
    if (auto accepted = listening.accept()) {
      platform::Socket client = std::move(accepted->socket);
      if (plain) write_busy_answer(client);
    }
  }
  open_spare(s);
}

}  // namespace

// The category is compared by address and the text taken from the C library: no call on the
// category object, so that nothing on this road needs what has run out (a checked build's
// object-type check probes memory through a pipe).
bool is_descriptor_shortage(std::error_code ec) {
  return &ec.category() == &std::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

void keep_spare_descriptor() {
  auto& s = shortage();
  std::lock_guard lock(s.mu);
  open_spare(s);
}

bool accept_failed(const platform::Socket& listening, std::error_code ec, bool plain, EventLog& log,
                   std::string_view where) {
  if (!is_descriptor_shortage(ec)) return false;
  auto& s = shortage();
  s.count.fetch_add(1);
  const auto now = Clock::now();
  s.last_failure.store(now.time_since_epoch().count());
  std::lock_guard lock(s.mu);
  answer_waiting_client(s, listening, plain);
  if (s.last_line && now - *s.last_line < std::chrono::seconds(1)) {
    ++s.more;
    return true;
  }
  s.last_line = now;
  std::string msg = "can't take connections on " + std::string(where) + ": " + std::strerror(ec.value()) +
                    " (at most " + std::to_string(platform::descriptor_limits().soft) +
                    " open files); the client waiting is turned away";
  if (s.more > 0) msg += " (" + std::to_string(s.more) + " more since the last line)";
  s.more = 0;
  log_node_event(log, LogLevel::warn, "conn.accept_failed", std::move(msg));
  return true;
}

bool descriptors_short_lately() {
  const auto last = shortage().last_failure.load();
  if (last == 0) return false;
  return Clock::now() - Clock::time_point(Clock::duration(last)) < kShortageShown;
}

std::uint64_t descriptor_shortage_count() {
  return shortage().count.load();
}

}  // namespace qv
