/*
 * Stores log events for the tests to inspect and talks to a server through blocking loopback
 * sockets. Server threads append events under a mutex while a test thread copies them out or
 * sleeps until enough have arrived. On the client side, `read_answer` cuts single answers out of
 * the byte stream and keeps the surplus in `pending` for its next call, while `read_all` and
 * `closed_silently` look at the socket alone. Connection set-up reports trouble through EXPECT, so
 * a failed step marks the test without ending it.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace qv::test {

platform::SocketAddress addr(const char* text) {
  return *platform::parse_socket_address(text);
}

void CaptureLog::message(std::string_view text) {
  LogEvent ev;
  ev.msg = std::string(text);
  event(ev);
}

void CaptureLog::event(const LogEvent& ev) {
  {
    std::lock_guard g(mu_);
    events_.push_back(ev);
  }
  cv_.notify_all();
}

std::vector<LogEvent> CaptureLog::events() const {
  std::lock_guard g(mu_);
  return events_;
}

std::vector<LogEvent> CaptureLog::named(std::string_view name) const {
  std::vector<LogEvent> out;
  // The loop runs over a copy, so the mutex is free again before the first comparison.
  for (auto& e : events())
    if (e.event == name) out.push_back(e);
  return out;
}

bool CaptureLog::wait_for(std::string_view name, std::size_t count) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kEventWait, [&] {
    std::size_t n = 0;
    // Counts in `events_` directly: the predicate runs with `mu_` held, and calling `events()`
    // here would lock it a second time.
    for (const auto& e : events_) n += e.event == name ? 1 : 0;
    return n >= count;
  });
}

platform::Socket connect_with_receive_buffer(const platform::SocketAddress& to, int bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  platform::Socket s{platform::UniqueFd(fd)};
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(to.port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst), 0);
  return s;
}

RawClient::RawClient(const platform::SocketAddress& to, std::optional<std::string> from) {
  if (!from) {
    auto s = platform::Socket::connect_tcp(to, std::chrono::seconds(2));
    EXPECT_TRUE(s) << s.error().message();
    if (s) socket = std::move(*s);
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  platform::Socket s{platform::UniqueFd(fd)};
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from->c_str(), &src.sin_addr);
  // The source port stays 0, so the kernel picks a free one and several clients can share one
  // source address.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(to.port);
  std::memcpy(&dst.sin_addr, to.ip.bytes.data(), 4);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  socket = std::move(s);
}

void RawClient::send(std::string_view bytes) const {
  EXPECT_TRUE(socket.send_all(bytes));
}

std::string RawClient::read_all(std::chrono::milliseconds limit) const {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    (void)socket.set_read_timeout(deadline - std::chrono::steady_clock::now());
    auto n = socket.recv(buf);
    // A time-out, an error and an orderly close all end the loop, and what arrived before is still
    // returned.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string RawClient::read_answer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::string cl = header_of(pending.substr(0, end + 4), "Content-Length");
      if (!cl.empty()) length = std::stoul(cl);
      // With "HTTP/1.1 200 OK", "Content-Length: 5" and a blank line, `end` is 34, so the answer
      // is complete at 34 + 4 + 5 = 43 bytes. Without the header the length is 0 and the answer
      // ends with its head.
      if (pending.size() >= end + 4 + length) {
        std::string answer = pending.substr(0, end + 4 + length);
        pending.erase(0, end + 4 + length);
        return answer;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    (void)socket.set_read_timeout(deadline - now);
    auto n = socket.recv(buf);
    if (!n || *n == 0) return {};
    pending.append(buf, *n);
  }
}

bool RawClient::closed_silently(std::chrono::milliseconds limit) const {
  (void)socket.set_read_timeout(limit);
  char c;
  auto n = socket.recv(std::span(&c, 1));
  // A reset counts as closed too; a time-out or a received byte gives false.
  return (n && *n == 0) || (!n && n.error() == std::errc::connection_reset);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string header_of(const std::string& answer, std::string_view name) {
  // The leading line break ties the name to the start of a line, so "Date" can't match inside
  // another header's name. Case and the single space must match exactly.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const auto at = answer.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  return answer.substr(start, answer.find("\r\n", start) - start);
}

}  // namespace qv::test
