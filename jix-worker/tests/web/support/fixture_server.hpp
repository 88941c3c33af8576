// A scripted HTTP server on loopback for the site checker's tests: it binds port 0, records
// the head of every request it gets and plays a raw answer chosen by the request's path. It
// serves a bounded number of connections and stops when dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

namespace jix::test {

struct Reply {
  std::vector<std::string> pieces;  // each sent by one send, in order
  bool silent = false;              // accepts and never answers (until the server stops)
  std::chrono::milliseconds gap{0};  // the server's pause before each piece after the first
};

class FixtureServer {
 public:
  // Listens on `ip` (a 127.x address) port 0, with `backlog`.
  explicit FixtureServer(std::string ip = "127.0.0.1", int backlog = 16);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // The raw answer for a path (the request line's target); an unknown path gets a 404. A path
  // routed more than once plays its answers in order, the last one from then on.
  void route(const std::string& target, Reply reply);
  void route(const std::string& target, std::string raw) { route(target, Reply{{std::move(raw)}}); }
  // Starts serving (after the routes are set).
  void start();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://ip:port" followed by `path`.
  [[nodiscard]] std::string url(const std::string& path) const;
  // From now on every answer waits, after its request has arrived, until release() (or the
  // server's end).
  void hold();
  void release();
  // Waits (at most 60 s, a bound only a hang reaches) until `n` requests have arrived; false when
  // they didn't.
  bool wait_for_requests(std::size_t n) const;
  // The request heads received so far (each up to its blank line, included).
  [[nodiscard]] std::vector<std::string> requests() const;
  // The request targets received so far.
  [[nodiscard]] std::vector<std::string> targets() const;

 private:
  void serve();
  void answer(qv::platform::Socket connection);

  std::string ip_;
  qv::platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::vector<Reply>> routes_;
  std::map<std::string, std::size_t> played_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  bool held_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An HTTP/1.1 answer with a status line, the given head lines and a body with its length.
std::string http_answer(int status, const std::string& body, const std::vector<std::string>& lines = {});

}  // namespace jix::test
