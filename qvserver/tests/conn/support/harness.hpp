// Loopback test helpers: a log that keeps its events, a raw TCP client that can pick its source
// address, and running real clients (curl).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/tests/support/event_wait.hpp"

namespace qv::test {

class CaptureLog final : public EventLog {
 public:
  void message(std::string_view text) override;
  void event(const LogEvent& ev) override;
  std::vector<LogEvent> events() const;
  std::vector<LogEvent> named(std::string_view name) const;
  // Waits until `count` events of that name were logged (at most `kEventWait`).
  bool wait_for(std::string_view name, std::size_t count = 1) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogEvent> events_;
};

// An address written as text, such as "127.0.0.1:0" (the text must be one).
platform::SocketAddress addr(const char* text);

// A raw client connection; `from` picks the source address (e.g. 127.0.0.2).
struct RawClient {
  platform::Socket socket;
  explicit RawClient(const platform::SocketAddress& to, std::optional<std::string> from = {});
  // Over a connection already made (one that may have been refused is tried by the caller).
  explicit RawClient(platform::Socket connected) : socket(std::move(connected)) {}
  void send(std::string_view bytes) const;
  // Everything until the server closes (or `limit` passes).
  std::string read_all(std::chrono::milliseconds limit = kEventWait) const;
  // One answer: its head and its Content-Length body (empty when it closed first).
  std::string read_answer(std::chrono::milliseconds limit = kEventWait);
  // True when the server closed without sending a byte.
  bool closed_silently(std::chrono::milliseconds limit = kEventWait) const;
  std::string pending;  // bytes read beyond the last answer
};

// A connection to `to` over loopback whose receive buffer is set to `bytes` before it connects,
// so that its kernel takes little of an answer at once.
platform::Socket connect_with_receive_buffer(const platform::SocketAddress& to, int bytes);

// Runs a shell command and answers its standard output.
std::string run(const std::string& command);

// The value of a header in an answer text, or "".
std::string header_of(const std::string& answer, std::string_view name);

}  // namespace qv::test
