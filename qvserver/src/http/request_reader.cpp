/*
 * Reads one HTTP request at a time from a connection, within limits of size and time, and tells
 * whether the connection may be used again. read_request_plain wraps a socket as the byte supplier
 * for read_request, which gathers the head, has parse_request_head check it, then gathers the
 * body. The caller's buffer carries bytes that arrived beyond one request into the next call, so a
 * connection must keep the same buffer. Both waits go through PacedRead, which enforces the
 * deadline and, under pool pressure, a minimum pace. Failures travel as ReadError, whose status
 * gives the code to answer with, if there is one.
 */
#include "qvserver/src/http/request_reader.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "qvserver/src/lib/ascii_text.hpp"

namespace qv {

namespace {

// The token characters of the HTTP standard. Space isn't among them, so "Host : x" is refused as a
// bad header name.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '|':
    case '~':
    case '`':
      return true;
    default:
      return false;
  }
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

ReadError bad(const char* text) {
  return ReadError::bad_request(text);
}

}  // namespace

// None for Closed and Io, where the connection itself ended or failed; the other kinds map to the
// code to answer with.
std::optional<std::uint16_t> ReadError::status() const {
  switch (kind) {
    case Kind::Closed:
      return std::nullopt;
    case Kind::TimedOut:
      return 408;
    case Kind::BadRequest:
      return 400;
    case Kind::HeadTooLarge:
      return 431;
    case Kind::BodyTooLarge:
      return 413;
    case Kind::LengthRequired:
      return 411;
    case Kind::NotImplemented:
      return 501;
    case Kind::VersionNotSupported:
      return 505;
    case Kind::Io:
      return std::nullopt;
  }
  return std::nullopt;
}

// `text` is used only for the two kinds that carry a reason, and `io` only for Io.
std::string ReadError::describe() const {
  switch (kind) {
    case Kind::Closed: return "connection closed";
    case Kind::TimedOut: return "request timed out";
    case Kind::BadRequest: return "bad request: " + text;
    case Kind::HeadTooLarge: return "request head too large";
    case Kind::BodyTooLarge: return "request body too large";
    case Kind::LengthRequired: return "length required";
    case Kind::NotImplemented: return "not implemented: " + text;
    case Kind::VersionNotSupported: return "HTTP version not supported";
    case Kind::Io: return "I/O error: " + io.message();
  }
  return "read error";
}

// Expects the head without its closing blank line, as read_request cuts it. The checks run in
// order and the first failure decides the error. The Request copies what it keeps, so the buffer
// behind `head` may change afterwards.
ReadResult<Request> parse_request_head(std::string_view head, const RequestLimits& limits) {
  // 1. Visible ASCII, space, tab, and CR only as part of CR LF.
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if ((c >= 0x20 && c <= 0x7e) || c == '\t') continue;
    // This test and the next accept CR and LF only as a pair, so the later splitting at CR LF
    // can't leave a stray line break inside a name or value.
    if (c == '\r' && i + 1 < head.size() && head[i + 1] == '\n') continue;
    if (c == '\n' && i > 0 && head[i - 1] == '\r') continue;
    return std::unexpected(bad("invalid character in request head"));
  }
  // 2. Lines, taken one at a time: the request line, then each header line.
  std::size_t line_breaks = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2))
    ++line_breaks;
  std::size_t next_line = 0;  // where the line after the one taken starts; npos past the last
  // The last line has no CR LF after it; taking it sets next_line to npos. Calling again after
  // that would make substr throw, which is why the header loop tests next_line first.
  auto take_line = [&] {
    const std::size_t start = next_line;
    const auto end = head.find("\r\n", start);
    next_line = end == std::string_view::npos ? std::string_view::npos : end + 2;
    return head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  };
  // 3. The request line: exactly three parts joined by single spaces.
  const std::string_view line = take_line();
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "GET", "/a" and "HTTP/1.1". A
  // third space, or an empty part, is refused.
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 ||
      sp2 + 1 == line.size())
    return std::unexpected(bad("malformed request line"));
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // 4. Method.
  if (method.size() > 16) return std::unexpected(bad("bad method"));
  for (char c : method)
    if (c < 'A' || c > 'Z') return std::unexpected(bad("bad method"));
  // 5. Version.
  Request req;
  if (version == "HTTP/1.1") {
    req.http11 = true;
  } else if (version == "HTTP/1.0") {
    req.http11 = false;
  } else if (version.size() >= 5 && version.starts_with("HTTP/")) {
    return std::unexpected(ReadError::of(ReadError::Kind::VersionNotSupported));
  } else {
    return std::unexpected(bad("malformed request line"));
  }
  // 6.-8. Target.
  if (target.empty() || target.size() > limits.max_target) return std::unexpected(bad("bad request target"));
  // A full URL as the target is refused, and "*" passes only with OPTIONS.
  if (!target.starts_with('/') && !(method == "OPTIONS" && target == "*"))
    return std::unexpected(bad("only origin-form request targets are accepted"));
  // A tab got through the character check above because header values may hold one; a '#' starts a
  // fragment, which doesn't belong in a request.
  if (target.find_first_of("\t#") != std::string_view::npos)
    return std::unexpected(bad("bad request target"));
  // 9. Path and query.
  req.method.assign(method);
  const auto q = target.find('?');
  // Without a '?' the count is npos and the whole target is the path. "/a?b?c" gives path "/a" and
  // query "b?c"; "/a?" gives an empty query, which differs from none.
  req.path.assign(target.substr(0, q));
  if (q != std::string_view::npos) req.query.emplace(target.substr(q + 1));
  // 10. Headers.
  std::size_t hosts = 0;
  // The line breaks equal the number of header lines. The limit caps the reservation for a head of
  // many tiny lines, plus one because the loop stores a header before it counts it.
  req.headers.reserve(std::min(line_breaks, limits.max_headers + 1));
  while (next_line != std::string_view::npos) {
    const std::string_view h = take_line();
    if (!h.empty() && (h.front() == ' ' || h.front() == '\t'))
      return std::unexpected(bad("obsolete header folding"));
    // Splits at the first colon, so a value such as "localhost:8080" keeps its own.
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) return std::unexpected(bad("malformed header"));
    const std::string_view name = h.substr(0, colon);
    if (name.empty()) return std::unexpected(bad("bad header name"));
    std::string lname;
    lname.reserve(name.size());
    for (char c : name) {
      if (!is_token_char(c)) return std::unexpected(bad("bad header name"));
      lname += lower(c);
    }
    if (lname == "host") ++hosts;
    // Moves lname away, so the Host count has to come before it.
    req.headers.emplace_back(std::move(lname), std::string(trim_space_tab(h.substr(colon + 1))));
    if (req.headers.size() > limits.max_headers)
      return std::unexpected(ReadError::of(ReadError::Kind::HeadTooLarge));
  }
  // 11. Host.
  if (hosts > 1 || (hosts == 0 && req.http11))
    return std::unexpected(bad("exactly one Host header is required"));
  return req;
}

namespace {

// How long a watched wait may last before the pressure is looked at again.
constexpr std::chrono::milliseconds kPressureSlice{100};

// One part of a request (the wait for its first byte, its head, its body) read through `more`
// before `deadline`; under pressure it also ends, as a time-out, once it comes too slowly.
class PacedRead {
 public:
  // Keeps references to `more` and `pressure`, which must outlive the object. `already` counts
  // bytes that were in the buffer beforehand, so they help the pace.
  PacedRead(const ReadMore& more, const PoolPressure& pressure, Clock::time_point deadline,
            std::size_t already, Clock::time_point began = Clock::now())
      : more_(more), pressure_(pressure), deadline_(deadline), began_(began), first_look_(Clock::now()),
        got_(already) {}

  // Returns the count of one successful read, 0 at the end of the stream, or an error. Slices that
  // pass without data stay inside the loop and aren't seen by the caller.
  ReadResult<std::size_t> operator()(std::string& buffer) {
    for (;;) {
      // An unwatched pool needs no slices, so the read then sleeps right up to its deadline.
      auto until = pressure_.watched() ? std::min(deadline_, Clock::now() + kPressureSlice) : deadline_;
      // A request that waited for its thread is looked at again as its slice there ends.
      if (pressure_.watched() && first_look_ - began_ >= kSliceAfterWaiting && Clock::now() < slice_end())
        until = std::min(until, slice_end());
      auto n = more_(buffer, until);
      // A time-out before the real deadline only means that the slice ended; one at the deadline
      // is final.
      const bool slice_passed = !n && n.error().kind == ReadError::Kind::TimedOut && until < deadline_;
      if (!n && !slice_passed) return n;
      if (n && *n == 0) return n;
      if (n) got_ += *n;
      // Also runs right after bytes arrived, so a sender that drips one byte per slice can't keep
      // its thread that way.
      if (pressure_.on() && arrives_too_slowly(got_, began_, first_look_, Clock::now()))
        return std::unexpected(ReadError::of(ReadError::Kind::TimedOut));
      if (n) return n;
    }
  }

 private:
  const ReadMore& more_;
  const PoolPressure& pressure_;
  Clock::time_point deadline_;
  Clock::time_point slice_end() const { return first_look_ + kSliceAfterWaiting; }
  Clock::time_point began_;
  Clock::time_point first_look_;
  std::uint64_t got_;
};

}  // namespace

// The minimum pace is 1024 bytes a second, with the first second free. After 2000 ms, 2048 bytes
// pass (2048000 < 2048000 is false) and 2047 are too slow. Multiplying instead of dividing avoids
// rounding.
bool arrives_too_slowly(std::uint64_t bytes, Clock::duration elapsed) {
  using namespace std::chrono;
  if (elapsed < seconds(1)) return false;
  const auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(elapsed).count());
  return bytes * 1000 < 1024 * ms;
}

bool arrives_too_slowly(std::uint64_t bytes, Clock::time_point began, Clock::time_point first_look,
                        Clock::time_point now) {
  using namespace std::chrono;
  // A connection that hardly waited, or whose thread has only just taken it up, gets the ordinary
  // rule with its free second. Past both slices that second no longer applies, and the pace still
  // counts from `began`, waiting included.
  if (first_look - began < kSliceAfterWaiting || now - first_look < kSliceAfterWaiting)
    return arrives_too_slowly(bytes, now - began);
  const auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(now - began).count());
  return bytes * 1000 < 1024 * ms;
}

// On success exactly one request has been taken from the front of `buffer`. On an error, what was
// gathered of the request stays there, so the buffer no longer starts at a request boundary.
ReadResult<Request> read_request(const ReadMore& more, std::string& buffer, const RequestLimits& limits,
                                 const PoolPressure& pressure, std::optional<Clock::time_point> began) {
  // 1. Wait for the first byte of a request.
  if (buffer.empty()) {
    // Starts with no bytes, so under pressure an idle connection counts as too slow once a second
    // has passed.
    auto n = PacedRead(more, pressure, Clock::now() + limits.idle_timeout, 0)(buffer);
    if (!n) {
      // No request has begun, so running out of time here is an ordinary close and not a 408.
      if (n.error().kind == ReadError::Kind::TimedOut)
        return std::unexpected(ReadError::of(ReadError::Kind::Closed));
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(ReadError::of(ReadError::Kind::Closed));
  }
  // 2. Empty lines before a request are dropped.
  std::size_t skip = 0;
  while (buffer.size() - skip >= 2 && buffer[skip] == '\r' && buffer[skip + 1] == '\n') skip += 2;
  // May leave the buffer empty again; a close after that counts as Closed, not as a broken
  // request.
  buffer.erase(0, skip);
  // 3.
  const auto deadline = Clock::now() + limits.request_timeout;
  // The head and the body are judged together, by the pace of the whole request since it began:
  // a body that trickles after a head that came at once has been slow since the accept, however
  // long its connection then waited for a thread.
  PacedRead request_more(more, pressure, deadline, buffer.size(), began.value_or(Clock::now()));
  // 4. Find the end of the head.
  std::size_t i = 0;
  for (;;) {
    // Searches from the start each time, because the four bytes may be split between two reads.
    i = buffer.find("\r\n\r\n");
    if (i != std::string::npos) {
      // The limit includes the blank line, but not any body bytes that came along behind it.
      if (i + 4 > limits.max_head) return std::unexpected(ReadError::of(ReadError::Kind::HeadTooLarge));
      break;
    }
    if (buffer.size() > limits.max_head) return std::unexpected(ReadError::of(ReadError::Kind::HeadTooLarge));
    auto n = request_more(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (buffer.empty()) return std::unexpected(ReadError::of(ReadError::Kind::Closed));
      return std::unexpected(bad("connection closed mid-request"));
    }
  }
  auto parsed = parse_request_head(std::string_view(buffer).substr(0, i), limits);
  if (!parsed) return std::unexpected(parsed.error());
  Request req = std::move(*parsed);
  // 5. No transfer codings.
  for (const auto& [name, value] : req.headers)
    if (name == "transfer-encoding")
      return std::unexpected(ReadError::not_implemented("chunked request bodies are not accepted"));
  // 6. Content-Length.
  std::optional<std::uint64_t> length;
  // Views a value inside req.headers, which must stay unchanged while the loop runs.
  std::string_view first;
  for (const auto& [name, value] : req.headers) {
    if (name != "content-length") continue;
    // Twelve digits stay far below the 64-bit limit, so the sum below can't overflow. Signs, and
    // lists such as "5, 5", fail the digit test.
    if (value.empty() || value.size() > 12) return std::unexpected(bad("bad Content-Length"));
    for (char c : value)
      if (c < '0' || c > '9') return std::unexpected(bad("bad Content-Length"));
    if (!length) {
      first = value;
      std::uint64_t v = 0;
      for (char c : value) v = v * 10 + static_cast<std::uint64_t>(c - '0');
      length = v;
    } else if (value != first) {
      return std::unexpected(bad("conflicting Content-Length"));
    }
  }
  // 7.-8.
  if (!length && req.method == "POST") return std::unexpected(ReadError::of(ReadError::Kind::LengthRequired));
  const std::uint64_t content_length = length.value_or(0);
  // Refuses an oversized body from its announced length, before any more of it is read.
  if (content_length > limits.max_body) return std::unexpected(ReadError::of(ReadError::Kind::BodyTooLarge));
  // 9. The body.
  const std::size_t total = i + 4 + static_cast<std::size_t>(content_length);
  while (buffer.size() < total) {
    auto n = request_more(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(bad("connection closed mid-body"));
  }
  // 10.
  req.body.assign(buffer, i + 4, static_cast<std::size_t>(content_length));
  // Bytes past `total` belong to the next request and stay for the next call.
  buffer.erase(0, total);
  return req;
}

// Appends what one receive yields and returns the count; 0 means that the peer has finished
// sending.
ReadResult<std::size_t> read_more_plain(const platform::Socket& socket, std::string& buffer,
                                        Clock::time_point deadline) {
  // Room for a head of the default largest size in one read: what had already come when a
  // connection got its thread is read at once, so the pace of a slow sender is never taken from
  // a client that sent everything while its connection waited.
  std::array<char, 16384> scratch;
  const auto now = Clock::now();
  // Keeps the wait passed to the receive above zero; a passed deadline is a time-out even if bytes
  // are waiting.
  if (now >= deadline) return std::unexpected(ReadError::of(ReadError::Kind::TimedOut));
  // The receive waits at most the time left; interrupted calls are retried inside.
  auto n = socket.recv_within(scratch, deadline - now);
  if (!n) {
    if (platform::is_timeout(n.error())) return std::unexpected(ReadError::of(ReadError::Kind::TimedOut));
    return std::unexpected(ReadError::io_error(n.error()));
  }
  buffer.append(scratch.data(), *n);
  return *n;
}

ReadResult<Request> read_request_plain(const platform::Socket& socket, std::string& buffer,
                                       const RequestLimits& limits, const PoolPressure& pressure,
                                       std::optional<Clock::time_point> began) {
  // Holds the socket by reference, which is enough because `more` isn't used after this call.
  const ReadMore more = [&socket](std::string& buf, Clock::time_point deadline) {
    return read_more_plain(socket, buf, deadline);
  };
  return read_request(more, buffer, limits, pressure, began);
}

// Looks for `token` among comma-separated items: "keep-alive, close" holds both, while "closed"
// doesn't match "close". Case counts, so callers lower-case the value first. A trailing comma only
// adds an empty last item.
bool connection_tokens(std::string_view value, std::string_view token) {
  for (std::size_t start = 0;;) {
    const auto comma = value.find(',', start);
    const auto item = trim_ascii_space(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (item == token) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool wants_keep_alive(const Request& request) {
  const auto value = header_value(request, "connection");
  if (!value) return request.http11;
  std::string v;
  v.reserve(value->size());
  for (char c : *value) v += lower(c);
  if (request.http11) return !connection_tokens(v, "close");
  return connection_tokens(v, "keep-alive");
}

platform::IoResult<bool> read_with_timeout(const platform::Socket& socket, std::chrono::nanoseconds timeout) {
  return socket.wait_readable(timeout);
}

// Ends the sending side, then reads and discards what the client still sends. Closing a TCP socket
// with unread input can reset the connection and lose the answer before the client has read it.
// The socket itself stays open for its owner to close.
void linger_close(const platform::Socket& socket) {
  (void)socket.shutdown_write();
  // One deadline for the whole drain, so a client that keeps trickling can't stretch it beyond two
  // seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  std::array<char, 8192> scratch;
  std::size_t discarded = 0;
  // Tested before each receive, so the total may pass 256 KiB by less than one scratch buffer.
  while (discarded < 262144) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    auto n = socket.recv_within(scratch, deadline - now);
    if (!n || *n == 0) return;
    discarded += *n;
  }
}

}  // namespace qv
