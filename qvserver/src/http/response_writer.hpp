// Writing answers: the fixed head layout and the body kinds, over any byte sink (a plain
// socket here; the TLS stream supplies its own sink).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/socket.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/lib/pool_pressure.hpp"

namespace qv {

using Clock = std::chrono::steady_clock;  // as the request reader has it

// A writer's own failure, beside the socket's.
enum class WriteErrc {
  reader_too_slow = 1,  // cut: the client took its answer too slowly while its pool had jobs waiting
};
const std::error_category& write_category();
inline std::error_code make_error_code(WriteErrc e) {
  return {static_cast<int>(e), write_category()};
}

// How long one send to a client waits when the socket takes nothing: the send time-out of every
// accepted client socket (at most its write time-out), so that a writer whose send would block
// looks at its pool between waits.
inline constexpr std::chrono::milliseconds kSendSlice{100};
inline std::chrono::milliseconds send_slice(std::chrono::milliseconds write_timeout) {
  return std::min(kSendSlice, write_timeout);
}

// What a writer to a client socket heeds once a send would block.
struct WriteRule {
  // None: the reader's pace never ends a write.
  PoolPressure pressure;
  // The longest a send may go without progress.
  std::chrono::nanoseconds write_timeout{std::chrono::seconds(15)};
};

// The pace of the client that reads one answer: what it took of the answer's bytes (what its
// side acknowledged: the bytes the socket accepted less those still queued in it, so that the
// buffers' first fill isn't counted as read), over the time the writer had bytes waiting for the
// socket (time it spends on its source, a back end or the disk, is not counted). While its pool
// has jobs waiting, an answer whose bytes have waited over a second and whose reader took less
// than 8 KiB/s over the last 5 s of that waiting (40 KiB; over all of it before 5 s) gives its
// thread up.
class ReaderPace {
 public:
  // The writer waited `waited` for the socket, and the client took `taken` bytes meanwhile.
  void add(std::uint64_t taken, Clock::duration waited);
  [[nodiscard]] bool too_slow() const;

 private:
  static constexpr auto kBucket = std::chrono::milliseconds(100);
  static constexpr std::size_t kBuckets = 50;    // the last 5 s
  std::array<std::uint64_t, kBuckets> taken_{};  // bytes taken in each 100 ms of waiting, a ring
  Clock::duration waited_{};
  std::uint64_t bucket_ = 0;  // the bucket `waited_` falls in
};

// The sends of one answer to a client socket. A send that the socket takes at once costs its one
// call; one that would block waits a send time-out (a slice) at a time, and between the slices
// the answer ends once it has gone `write_timeout` without progress (a time-out error), or, while
// the pool has jobs waiting, once its reader's pace is too slow (`WriteErrc::reader_too_slow`).
class AnswerSender {
 public:
  AnswerSender() = default;
  explicit AnswerSender(WriteRule rule) : rule_(std::move(rule)) {}

  // Calls `one(left)` (one send into `socket` of at most `left` bytes, answering the count
  // taken) until `count` bytes are taken; a call that takes none without an error ends the
  // sending early (its source ended) and the count so far is the answer.
  template <class One>
  platform::IoResult<std::uint64_t> send(const platform::Socket& socket, std::uint64_t count, One&& one);
  // Every byte of `data` (with `more`, as MSG_MORE: the last segment waits for what follows).
  platform::IoResult<void> send_all(const platform::Socket& socket, std::string_view data, bool more = false);

 private:
  // A send stopped short after `waited`: the pace learns what the client took meanwhile.
  void stalled(const platform::Socket& socket, Clock::duration waited);
  WriteRule rule_;
  ReaderPace pace_;
  std::uint64_t accepted_ = 0;   // bytes the socket took in this answer
  std::uint64_t delivered_ = 0;  // of them, the client's side has acknowledged
};

template <class One>
platform::IoResult<std::uint64_t> AnswerSender::send(const platform::Socket& socket, std::uint64_t count,
                                                     One&& one) {
  std::uint64_t sent = 0;
  std::optional<Clock::time_point> last_progress;
  while (sent < count) {
    const auto before = Clock::now();
    auto n = one(count - sent);
    const auto after = Clock::now();
    if (!n && !platform::is_timeout(n.error())) return std::unexpected(n.error());
    const std::uint64_t took = n ? *n : 0;
    if (n && took == 0) break;
    sent += took;
    accepted_ += took;
    if (sent == count) break;
    // The send stopped short: it waited out its slice.
    stalled(socket, after - before);
    if (took > 0) {
      last_progress = after;
    } else {
      if (!last_progress) last_progress = before;
      if (after - *last_progress >= rule_.write_timeout) return std::unexpected(n.error());
    }
    if (rule_.pressure.on() && pace_.too_slow())
      return std::unexpected(make_error_code(WriteErrc::reader_too_slow));
  }
  return sent;
}

// Where answer bytes go: every byte of `data`, or the error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual platform::IoResult<void> write_all(std::string_view data) = 0;
};

// A sink over a plain socket: its writes are the sends of one answer.
class SocketSink final : public ByteSink {
 public:
  SocketSink(const platform::Socket& socket, AnswerSender& sender) : socket_(socket), sender_(sender) {}
  platform::IoResult<void> write_all(std::string_view data) override {
    return sender_.send_all(socket_, data);
  }

 private:
  const platform::Socket& socket_;
  AnswerSender& sender_;
};

// The head of an answer: status line, Date, Server, the response's headers (CR and LF removed
// from values), Content-Length unless 101/204/304 or a reader of unknown length, and
// Connection (none on a 101).
std::string response_head(const Response& response, bool keep_alive);

// Copies at most `count` bytes from the file's current position to `sink` through an
// 8,192-byte buffer, retrying interrupted reads; answers the count copied (less when the file
// ended first).
platform::IoResult<std::uint64_t> copy_file_to(int file, std::uint64_t count, ByteSink& sink);
// The same onto a plain socket through sendfile (the buffered copy for a file sendfile refuses),
// as sends of the answer `sender` makes.
platform::IoResult<std::uint64_t> copy_to_plain_client(int file, std::uint64_t count,
                                                       const platform::Socket& socket, AnswerSender& sender);

// Writes the head in one write, then the body (none for 101, 204, 304 or a HEAD request).
// A bytes body of up to 16 KiB, and up to 16 KiB that a reader already holds (`ready_bytes`), ride
// in the head's write; on a plain socket so does a small file, and a larger one follows it through
// sendfile. Answers the body bytes written. A file or reader body that ends before its announced length
// is an unexpected-end error: the caller must close the connection. On a plain socket the answer's
// sends follow `rule` (see `AnswerSender`).
platform::IoResult<std::uint64_t> write_response(ByteSink& sink, Response response, bool is_head,
                                                 bool keep_alive);
platform::IoResult<std::uint64_t> write_response_plain(const platform::Socket& socket, Response response,
                                                       bool is_head, bool keep_alive,
                                                       const WriteRule& rule = {});

}  // namespace qv

template <>
struct std::is_error_code_enum<qv::WriteErrc> : std::true_type {};
