// Reading requests from a client connection: the head parser, the reader with its limits and
// deadlines, the keep-alive wish, the readiness wait between requests and the lingering close.
// Only HTTP/1.0 and HTTP/1.1 with Content-Length bodies are read; transfer codings are refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/socket.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/lib/pool_pressure.hpp"

namespace qv {

using Clock = std::chrono::steady_clock;

struct RequestLimits {
  std::uint64_t max_head = 16384;                    // bytes, with the terminating blank line
  std::uint64_t max_body = 8192;                     // largest Content-Length accepted
  std::uint64_t max_headers = 64;                    // header lines in one head
  std::uint64_t max_target = 2048;                   // bytes of the request target
  std::chrono::milliseconds idle_timeout{5000};      // wait for a request's first byte
  std::chrono::milliseconds request_timeout{10000};  // the rest, once a request has begun
};

// How a read failed, and the answer status that goes with it (none: close silently).
struct ReadError {
  enum class Kind {
    Closed,               // peer closed or stayed silent before a request began
    TimedOut,             // 408
    BadRequest,           // 400
    HeadTooLarge,         // 431
    BodyTooLarge,         // 413
    LengthRequired,       // 411
    NotImplemented,       // 501
    VersionNotSupported,  // 505
    Io,                   // socket or TLS failure
  };
  Kind kind = Kind::Closed;
  std::string text;    // BadRequest and NotImplemented: the fault, for the server's own use
  std::error_code io;  // Io

  [[nodiscard]] std::optional<std::uint16_t> status() const;
  // A short text of the failure, for the server's own messages.
  [[nodiscard]] std::string describe() const;

  static ReadError of(Kind k) { return ReadError{k, {}, {}}; }
  static ReadError bad_request(std::string t) { return ReadError{Kind::BadRequest, std::move(t), {}}; }
  static ReadError not_implemented(std::string t) {
    return ReadError{Kind::NotImplemented, std::move(t), {}};
  }
  static ReadError io_error(std::error_code ec) { return ReadError{Kind::Io, {}, ec}; }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Parses a request head (without its blank line) into a Request with an empty body.
ReadResult<Request> parse_request_head(std::string_view head, const RequestLimits& limits);

// Appends more bytes from a connection to `buffer` before `deadline`: the count (0 at the end
// of the stream), or TimedOut, or Io. The plain and TLS readers differ only in this.
using ReadMore = std::function<ReadResult<std::size_t>(std::string& buffer, Clock::time_point)>;

// Reads one complete request through `more`. The head, blank line and body are removed from the
// front of `buffer`; bytes of a following request stay for the next call. With a watched
// `pressure`, reads wait in slices of at most 100 ms, and while the pool has jobs waiting a
// request that comes at less than 1 KiB/s, its head and body together since it began, ends as a
// time-out once it has had its first second, or a slice from this call when it began a slice or
// more before it (`arrives_too_slowly`); the wait for its first byte ends as a silent close, as at
// the idle time-out. `began` is when the request began if that was before this call: the accept,
// for a connection's first request.
ReadResult<Request> read_request(const ReadMore& more, std::string& buffer, const RequestLimits& limits,
                                 const PoolPressure& pressure = {},
                                 std::optional<Clock::time_point> began = {});

// Whether `bytes` that have taken `elapsed` came too slowly for a connection under pressure:
// after the first second, less than 1 KiB/s on average.
bool arrives_too_slowly(std::uint64_t bytes, Clock::duration elapsed);

// The time on its thread that a connection which waited at least as long for the thread has under
// pressure before what it sends is judged: its client has had the wait to send what a client sends
// at once.
inline constexpr std::chrono::milliseconds kSliceAfterWaiting{20};

// The same for bytes that began at `began` and were first looked for on the connection's thread
// at `first_look`: when they had waited a slice or more by then, they are judged once they have
// had a slice on the thread, not only after their first second.
bool arrives_too_slowly(std::uint64_t bytes, Clock::time_point began, Clock::time_point first_look,
                        Clock::time_point now);

ReadResult<std::size_t> read_more_plain(const platform::Socket& socket, std::string& buffer,
                                        Clock::time_point deadline);
ReadResult<Request> read_request_plain(const platform::Socket& socket, std::string& buffer,
                                       const RequestLimits& limits, const PoolPressure& pressure = {},
                                       std::optional<Clock::time_point> began = {});

// Whether `token` is one of the comma-separated items of a lower-cased Connection value.
bool connection_tokens(std::string_view value, std::string_view token);
// Whether the client asks to keep the connection open.
bool wants_keep_alive(const Request& request);

// Waits up to `timeout` for a byte (or the end of the stream) without consuming it: true when
// ready, false when the time passed.
platform::IoResult<bool> read_with_timeout(const platform::Socket& socket, std::chrono::nanoseconds timeout);

// After a last answer on a plain connection: shuts down the sending side and discards what the
// client still sends, for at most 2 s and 256 KiB. The caller closes the socket afterwards.
void linger_close(const platform::Socket& socket);

}  // namespace qv
