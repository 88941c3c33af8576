/*
 * Answers by request path with fixed or query-sized responses, so that a test can hold a pool
 * thread, delay it or make it write a lot. The gate is shared by the serving threads and the test
 * thread: arrivals are counted and wake `wait_at_gate`, and `open_gate` wakes the requests held
 * there.
 */
#include "test_handler.hpp"

#include <thread>

#include "platform/thread.hpp"
#include "qvserver/tests/support/event_wait.hpp"

namespace qv::test {

namespace {

class Repeat final : public ByteSource {
 public:
  explicit Repeat(std::size_t n) : left_(n) {}
  platform::IoResult<std::size_t> read(std::span<char> buf) override {
    // For 100 bytes and a 64-byte buffer the reads give 64, 36 and then 0.
    const std::size_t n = std::min(left_, buf.size());
    std::fill_n(buf.begin(), n, 's');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

}  // namespace

Response TestHandler::handle(const Request& request, const RequestContext& context) {
  // Counted on entry, so a test can see that a slow request has begun before it is answered.
  ++handled;
  const std::string q = request.query.value_or("0");
  if (request.path == "/slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(q)));
    return build_response(200, "text/plain", "slow");
  }
  if (request.path == "/big") return build_response(200, "text/plain", std::string(std::stoul(q), 'b'));
  if (request.path == "/404") return plain_status_response(404);
  if (request.path == "/304") return Response{304, {}, EmptyBody{}};
  if (request.path == "/tls") {
    if (!context.tls) return build_response(200, "text/plain", "none");
    return build_response(200, "text/plain",
                          context.tls->server_name.value_or("-") + " " + context.tls->version);
  }
  if (request.path == "/thread") return build_response(200, "text/plain", platform::current_thread_name());
  if (request.path == "/stream") {
    Response r;
    r.body = ReaderBody{std::make_unique<Repeat>(100), std::nullopt};
    return r;
  }
  if (request.path == "/gate") {
    std::unique_lock l(mu_);
    ++at_gate_;
    cv_.notify_all();
    // Waiting releases `mu_`, so other requests can arrive and the gate can be opened. The result
    // is ignored: after the time-out the request is answered all the same.
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
    return build_response(200, "text/plain", "through");
  }
  return build_response(200, "text/plain", "hello");
}

void TestHandler::open_gate() {
  {
    std::lock_guard g(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool TestHandler::wait_at_gate(int n) {
  std::unique_lock l(mu_);
  // `at_gate_` never goes down, so `n` is the total of arrivals, not the number now waiting.
  return cv_.wait_for(l, kEventWait, [&] { return at_gate_ >= n; });
}

}  // namespace qv::test
