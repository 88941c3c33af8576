// A route handler for the connection tests, answering by path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "qvserver/src/pipeline/pipeline.hpp"

namespace qv::test {

//   /            200 "hello"
//   /slow?N      200 after N ms
//   /big?N       200 with N bytes
//   /404, /304   those statuses
//   /gate        200 once `open_gate` was called (at most 10 s)
//   /thread      200 with the serving thread's name
//   /tls         200 "<server name or -> <TLS version>", or "none" on a plain connection
//   /stream      200 with a reader body of unknown length
class TestHandler final : public RouteHandler {
 public:
  Response handle(const Request& request, const RequestContext& context) override;
  void open_gate();
  // Waits until `n` requests reached /gate (at most 5 s).
  bool wait_at_gate(int n);
  std::atomic<int> handled{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int at_gate_ = 0;
};

}  // namespace qv::test
