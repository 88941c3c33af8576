/*
 * Plays scripted replies to real HTTP clients over loopback. The constructor binds and listens, so
 * the port and url() are ready before start() launches the one thread that takes connections in
 * turn: it reads a head, records it, waits while held, then sends the target's next reply. The
 * mutex guards the recorded requests and the changes to the hold and stop flags, and changed_
 * wakes both the server and waiting tests. Routes aren't guarded, so they must all be added before
 * start().
 */
#include "jix-worker/tests/web/support/fixture_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "platform/thread.hpp"

namespace jix::test {

using namespace std::chrono_literals;
using qv::platform::Socket;

namespace {
// Every wait of the server is bounded: a test's connection arrives or the server gives up.
constexpr auto kServerLife = 20s;
constexpr int kMostConnections = 64;
}  // namespace

FixtureServer::FixtureServer(std::string ip, int backlog) : ip_(std::move(ip)) {
  auto address = qv::platform::parse_socket_address(ip_ + ":0");
  auto listener = address ? Socket::listen_tcp(*address, backlog) : std::unexpected(std::error_code());
  if (!listener) {
    std::cerr << "fixture server: can't listen on " << ip_ << "\n";
    std::abort();
  }
  listener_ = std::move(*listener);
  port_ = listener_.local_address()->port;
}

FixtureServer::~FixtureServer() {
  {
    // Set under the lock so that answer(), waiting on the same flag, can't miss the wake-up.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FixtureServer::route(const std::string& target, Reply reply) { routes_[target].push_back(std::move(reply)); }

void FixtureServer::start() {
  auto t = qv::platform::spawn_thread("fixture server", [this] { serve(); });
  if (!t) std::abort();
  thread_ = std::move(*t);
}

std::string FixtureServer::url(const std::string& path) const {
  return "http://" + ip_ + ":" + std::to_string(port_) + path;
}

// Requests are still read and recorded while held; only their replies wait, so a test can call
// wait_for_requests() before release().
void FixtureServer::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FixtureServer::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool FixtureServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 60s, [&] { return requests_.size() >= n; });
}

std::vector<std::string> FixtureServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FixtureServer::targets() const {
  std::vector<std::string> out;
  for (const std::string& r : requests()) {
    const std::size_t a = r.find(' ');
    const std::size_t b = r.find(' ', a + 1);
    // For "GET /a HTTP/1.1" a is 3 and b is 6, which leaves "/a"; a head with no space is kept
    // whole.
    out.push_back(a == std::string::npos ? r : r.substr(a + 1, b - a - 1));
  }
  return out;
}

void FixtureServer::serve() {
  const auto end = std::chrono::steady_clock::now() + kServerLife;
  for (int served = 0; served < kMostConnections && !stop_ && std::chrono::steady_clock::now() < end;) {
    // The short wait lets the loop see stop_ soon, so the destructor's join doesn't wait long.
    auto ready = listener_.wait_readable(50ms);
    if (!ready || !*ready) continue;
    auto accepted = listener_.accept();
    if (!accepted) continue;
    ++served;
    answer(std::move(accepted->socket));
  }
}

void FixtureServer::answer(Socket connection) {
  std::string head;
  char block[4096];
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end && !stop_) {
    auto n = connection.recv_within(block, 50ms);
    if (!n) {
      if (qv::platform::is_timeout(n.error())) continue;
      return;
    }
    if (*n == 0) break;
    head.append(block, *n);
  }
  {
    std::unique_lock lock(mutex_);
    // Recorded before any reply is sent, so a client that has its answer finds its request in the
    // list.
    requests_.push_back(head);
    changed_.notify_all();
    changed_.wait_for(lock, kServerLife, [&] { return !held_ || stop_; });
  }
  const std::size_t a = head.find(' ');
  const std::size_t b = head.find(' ', a + 1);
  const std::string target = a == std::string::npos ? "" : head.substr(a + 1, b - a - 1);
  auto it = routes_.find(target);
  Reply reply{{http_answer(404, "none")}};
  if (it != routes_.end()) {
    std::size_t& n = played_[target];
    // The last reply repeats: with two replies the indexes go 0, 1, 1. route() never leaves an
    // empty list, so size() - 1 can't wrap.
    reply = it->second[std::min(n, it->second.size() - 1)];
    ++n;
  }
  if (reply.silent) {
    while (!stop_) {
      auto r = connection.wait_readable(50ms);
      if (!r || *r) return;  // the client went
    }
    return;
  }
  bool first = true;
  for (const std::string& piece : reply.pieces) {
    // A pause of the fixture's pacing, cut short when the client goes away.
    if (!first && reply.gap.count() > 0) {
      auto r = connection.wait_readable(reply.gap);
      if (!r || *r) return;
    }
    first = false;
    if (!connection.send_all(piece)) return;
  }
}

std::string http_answer(int status, const std::string& body, const std::vector<std::string>& lines) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const std::string& l : lines) out += l + "\r\n";
  // Added whatever the lines hold, so callers leave the length out.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

}  // namespace jix::test
