// Writing answers: the fixed head layout and the body kinds, over any byte sink (a plain
// socket here; the TLS stream supplies its own sink).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/socket.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/lib/client_waits.hpp"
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

// How long a client may leave what was sent to it (bytes, or a probe of its closed window)
// unanswered before its answer ends, unless a test sets the milliseconds in the environment
// variable QV_TEST_WRITE_TIMEOUT_MS: 60 s.
std::chrono::milliseconds default_write_timeout();

// What a writer to a client socket heeds once a send would block.
struct WriteRule {
  // None: the reader's pace never ends a write.
  PoolPressure pressure;
  // The longest a client may leave bytes or a window probe unanswered (on a socket that isn't
  // TCP: the longest a send may go without progress). 0: the first slice without progress ends
  // the write.
  std::chrono::nanoseconds write_timeout{default_write_timeout()};
  // Where an answer whose send would block waits without its pool's place; none: it keeps it.
  std::shared_ptr<ClientWaitPlaces> waits;
};

// What a connection's client was given and has taken, over all its answers: the bytes the
// socket accepted, and of them the ones its side has acknowledged when last looked at.
struct SentTally {
  std::uint64_t accepted = 0;
  std::uint64_t delivered = 0;
};

// The pace of the client that reads one answer: what it took (what its side acknowledged: the
// bytes the socket accepted less those still queued in it, so that the buffers' first fill isn't
// counted as read; counted on the connection, so that what an earlier answer left queued counts
// when it drains), over the time the writer had bytes waiting for the socket (time it spends on
// its source, a back end or the disk, is not counted), from the answer's first byte. An answer
// whose bytes have waited over a second and whose reader took under 8 KiB/s of that time on
// average is too slow.
class ReaderPace {
 public:
  // The writer waited `waited` for the socket, and the client took `taken` bytes meanwhile.
  void add(std::uint64_t taken, Clock::duration waited);
  [[nodiscard]] bool too_slow() const;

 private:
  std::uint64_t taken_ = 0;
  Clock::duration waited_{};
};

// Whether a client whose socket takes nothing has gone: looked at after each slice that took
// nothing, it has gone once what was sent to it (bytes, or a probe of its closed window) has
// waited for an answer, with no acknowledgement, for the limit. A client whose kernel answers
// the probes is alive however long its window stays closed (the probes back off, so the time
// since the last acknowledgement alone tells nothing).
class ClientLiveness {
 public:
  bool gone(const platform::Socket::AckState& seen, Clock::time_point now, Clock::duration limit);

 private:
  std::optional<Clock::time_point> last_ack_;
  std::optional<Clock::time_point> unanswered_since_;
};

// The sends of one answer to a client socket. A send that the socket takes at once costs its one
// call; one that would block waits a send time-out (a slice) at a time. Once a send has waited
// out its first slice, the answer waits on its client without its pool's place, in one of
// `waits`' places while one is left. Between the slices the answer ends once its client has gone
// (a time-out error, see `ClientLiveness`), or, when it has no place to wait in while its pool
// has jobs waiting, once its reader's pace is too slow (`WriteErrc::reader_too_slow`).
class AnswerSender {
 public:
  AnswerSender() = default;
  explicit AnswerSender(WriteRule rule) : rule_(std::move(rule)) {}
  // The sends of an answer on a connection that counts what its client took in `tally`.
  AnswerSender(WriteRule rule, SentTally& tally) : rule_(std::move(rule)), tally_(&tally) {}
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;

  // Calls `one(left)` (one send into `socket` of at most `left` bytes, answering the count
  // taken) until `count` bytes are taken; a call that takes none without an error ends the
  // sending early (its source ended) and the count so far is the answer.
  template <class One>
  platform::IoResult<std::uint64_t> send(const platform::Socket& socket, std::uint64_t count, One&& one);
  // Every byte of `data` (with `more`, as MSG_MORE: the last segment waits for what follows).
  platform::IoResult<void> send_all(const platform::Socket& socket, std::string_view data, bool more = false);
  // Whether the answer waits on its client outside its pool's places.
  [[nodiscard]] bool waiting_aside() const { return static_cast<bool>(wait_); }

 private:
  // A send stopped short after `waited`: the pace learns what the client took meanwhile.
  void stalled(const platform::Socket& socket, Clock::duration waited);
  // After a slice that took nothing: whether the answer ends for its client's silence.
  bool client_gone(const platform::Socket& socket, Clock::time_point last_progress, Clock::time_point now);
  WriteRule rule_;
  ReaderPace pace_;
  ClientLiveness liveness_;
  SentTally own_;
  SentTally* tally_ = &own_;
  ClientWait wait_;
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
    tally_->accepted += took;
    if (sent == count) break;
    // The send stopped short: it waited out its slice.
    stalled(socket, after - before);
    if (!wait_ && rule_.waits) wait_ = ClientWait::begin(rule_.waits);
    if (took > 0) {
      last_progress = after;
    } else {
      if (!last_progress) last_progress = before;
      if (client_gone(socket, *last_progress, after)) return std::unexpected(n.error());
    }
    if (!wait_ && rule_.pressure.on() && pace_.too_slow())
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
                                                       const WriteRule& rule = {}, SentTally* tally = nullptr);

}  // namespace qv

template <>
struct std::is_error_code_enum<qv::WriteErrc> : std::true_type {};
