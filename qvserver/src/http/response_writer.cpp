#include "qvserver/src/http/response_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "qvserver/src/lib/test_setting.hpp"

namespace qv {

namespace {

bool has_no_body(std::uint16_t status) {
  return status == 101 || status == 204 || status == 304;
}

void append_clean(std::string& out, std::string_view value) {
  for (;;) {  // the stretches between line breaks and NULs, which are dropped
    const auto cut = value.find_first_of(std::string_view("\r\n\0", 3));
    out += value.substr(0, cut);
    if (cut == std::string_view::npos) return;
    value.remove_prefix(cut + 1);
  }
}

platform::IoResult<std::uint64_t> unexpected_end() {
  return std::unexpected(make_error_code(platform::IoErrc::unexpected_end));
}

// A file answer up to this size (head included) goes out in one send: the file is read into
// the head's buffer. A larger file follows its head through sendfile.
constexpr std::size_t kOneSendAnswer = 16384;

// Appends up to `want` bytes of the file from its current position to `out`, retrying
// interrupted reads; answers the count read (less when the file ended first).
platform::IoResult<std::size_t> append_from_file(int file, std::string& out, std::size_t want) {
  const std::size_t start = out.size();
  out.resize(start + want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(file, out.data() + start + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(start + got);
  return got;
}

class WriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qv-write"; }
  std::string message(int c) const override {
    if (static_cast<WriteErrc>(c) == WriteErrc::reader_too_slow)
      return "the client reads its answer too slowly";
    return "unknown write error";
  }
};

}  // namespace

const std::error_category& write_category() {
  static const WriteCategory c;
  return c;
}

std::chrono::milliseconds default_write_timeout() {
  // Read once, before any answer.
  static const std::chrono::milliseconds timeout =
      test_milliseconds("QV_TEST_WRITE_TIMEOUT_MS", std::chrono::seconds(60));
  return timeout;
}

void ReaderPace::add(std::uint64_t taken, Clock::duration waited) {
  taken_ += taken;
  waited_ += waited;
}

bool ReaderPace::too_slow() const {
  using namespace std::chrono;
  if (waited_ < seconds(1)) return false;
  // Less than 8 KiB a second over the whole waiting.
  return taken_ * 1000 < 8192 * static_cast<std::uint64_t>(duration_cast<milliseconds>(waited_).count());
}

bool ClientLiveness::gone(const platform::Socket::AckState& seen, Clock::time_point now, Clock::duration limit) {
  // The kernel gives the time since the last acknowledgement in whole jiffies: a time that
  // moves by less than this is the same acknowledgement seen again.
  constexpr auto kSameAck = std::chrono::milliseconds(50);
  const auto ack_at = now - seen.since_ack;
  if (!last_ack_ || ack_at > *last_ack_ + kSameAck) {
    last_ack_ = ack_at;
    unanswered_since_.reset();
  }
  if (!seen.unanswered) {
    unanswered_since_.reset();
    return false;
  }
  if (!unanswered_since_) unanswered_since_ = now;
  return now - *unanswered_since_ >= limit && now - *last_ack_ >= limit;
}

void AnswerSender::stalled(const platform::Socket& socket, Clock::duration waited) {
  auto queued = socket.queued_bytes();
  SentTally& t = *tally_;
  std::uint64_t delivered = t.accepted;
  if (queued) delivered = t.accepted > *queued ? t.accepted - *queued : 0;
  delivered = std::max(delivered, t.delivered);
  pace_.add(delivered - t.delivered, waited);
  t.delivered = delivered;
}

bool AnswerSender::client_gone(const platform::Socket& socket, Clock::time_point last_progress,
                               Clock::time_point now) {
  if (rule_.write_timeout <= Clock::duration::zero()) return true;
  auto seen = socket.ack_state();
  if (!seen) return now - last_progress >= rule_.write_timeout;  // not TCP: no progress for the time
  return liveness_.gone(*seen, now, rule_.write_timeout);
}

platform::IoResult<void> AnswerSender::send_all(const platform::Socket& socket, std::string_view data,
                                                bool more) {
  auto sent = send(socket, data.size(), [&](std::uint64_t left) {
    const std::span<const char> rest(data.data() + (data.size() - left), static_cast<std::size_t>(left));
    return more ? socket.send_more(rest) : socket.send(rest);
  });
  if (!sent) return std::unexpected(sent.error());
  if (*sent < data.size()) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  return {};
}

std::string response_head(const Response& response, bool keep_alive) {
  const auto length = body_length(response.body);
  // One allocation for the head and, for a small answer, the body that joins it in one send.
  std::size_t size = 128;
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  if (length && *length <= kOneSendAnswer &&
      (std::holds_alternative<FileBody>(response.body) || std::holds_alternative<BytesBody>(response.body))) {
    size += static_cast<std::size_t>(*length);
  }
  std::string head;
  head.reserve(size);
  head += "HTTP/1.1 ";
  char digits[24];
  head.append(digits, std::to_chars(digits, digits + sizeof digits, response.status).ptr);
  head += ' ';
  head += reason_phrase(response.status);
  head += "\r\nDate: ";
  append_http_date_seconds(
      head, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
  head += "\r\nServer: QvServer\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    append_clean(head, value);
    head += "\r\n";
  }
  if (!has_no_body(response.status) && length) {
    head += "Content-Length: ";
    head.append(digits, std::to_chars(digits, digits + sizeof digits, *length).ptr);
    head += "\r\n";
  }
  if (response.status == 101) {
    head += "\r\n";
  } else {
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  }
  return head;
}

platform::IoResult<std::uint64_t> copy_file_to(int file, std::uint64_t count, ByteSink& sink) {
  std::array<char, 8192> buf;
  std::uint64_t copied = 0;
  while (copied < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), count - copied));
    const ssize_t n = ::read(file, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_error());
    }
    if (n == 0) break;
    if (auto w = sink.write_all(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w)
      return std::unexpected(w.error());
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

platform::IoResult<std::uint64_t> copy_to_plain_client(int file, std::uint64_t count,
                                                       const platform::Socket& socket, AnswerSender& sender) {
  // A send that would block passes its slice without an error (the sender waits on); the end of
  // the file ends the copy.
  std::uint64_t sent = 0;
  auto copied = sender.send(socket, count, [&](std::uint64_t left) {
    auto n = socket.send_file(file, static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX)));
    if (n) sent += *n;
    return n;
  });
  // A file the kernel can't send this way is copied through a buffer instead.
  if (!copied && sent == 0 &&
      (copied.error() == std::errc::invalid_argument ||
       copied.error() == std::errc::function_not_supported)) {
    SocketSink sink(socket, sender);
    return copy_file_to(file, count, sink);
  }
  return copied;
}

platform::IoResult<std::uint64_t> write_response(ByteSink& sink, Response response, bool is_head,
                                                 bool keep_alive) {
  std::string head = response_head(response, keep_alive);
  if (has_no_body(response.status) || is_head) {
    if (auto w = sink.write_all(head); !w) return std::unexpected(w.error());
    return 0;
  }
  // A small bytes body goes out in the same write as the head: one system call, one segment.
  if (auto* b = std::get_if<BytesBody>(&response.body); b != nullptr && b->bytes.size() <= 16384) {
    head += b->bytes;
    if (auto w = sink.write_all(head); !w) return std::unexpected(w.error());
    return b->bytes.size();
  }
  // So do the bytes a reader already holds (a proxied answer read with its head), up to the same
  // size: a small answer leaves in one write, not as a head and a body segment.
  std::uint64_t joined = 0;
  if (auto* r = std::get_if<ReaderBody>(&response.body); r != nullptr && r->source) {
    std::size_t want = std::min<std::size_t>(r->source->ready_bytes(), 16384);
    if (r->length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *r->length));
    if (want > 0) {
      const std::size_t at = head.size();
      head.resize(at + want);
      auto n = r->source->read(std::span(head.data() + at, want));
      if (!n) return std::unexpected(n.error());
      head.resize(at + *n);
      joined = *n;
    }
  }
  if (auto w = sink.write_all(head); !w) return std::unexpected(w.error());
  struct Visitor {
    ByteSink& sink;
    std::uint64_t joined;  // reader bytes that went out with the head
    platform::IoResult<std::uint64_t> operator()(EmptyBody&) const { return 0; }
    platform::IoResult<std::uint64_t> operator()(UpgradedBody&) const { return 0; }
    platform::IoResult<std::uint64_t> operator()(BytesBody& b) const {
      if (auto w = sink.write_all(b.bytes); !w) return std::unexpected(w.error());
      return b.bytes.size();
    }
    platform::IoResult<std::uint64_t> operator()(FileBody& f) const {
      auto copied = copy_file_to(f.file.get(), f.length, sink);
      if (!copied) return copied;
      // The file shrank while it was sent: the announced length can't be met, so the
      // connection must end rather than carry a short body.
      if (*copied < f.length) return unexpected_end();
      return copied;
    }
    platform::IoResult<std::uint64_t> operator()(ReaderBody& r) const {
      std::vector<char> buf;  // made at the first read: none when the head took every byte
      std::uint64_t written = joined;
      for (;;) {
        if (r.length && written >= *r.length) break;
        if (!r.source) return r.length && *r.length > 0 ? unexpected_end() : written;
        if (buf.empty()) buf.resize(16384);
        std::size_t want = buf.size();
        if (r.length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *r.length - written));
        auto n = r.source->read(std::span(buf.data(), want));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          if (r.length) return unexpected_end();
          break;
        }
        if (auto w = sink.write_all(std::string_view(buf.data(), *n)); !w) return std::unexpected(w.error());
        written += *n;
      }
      return written;
    }
  };
  return std::visit(Visitor{sink, joined}, response.body);
}

platform::IoResult<std::uint64_t> write_response_plain(const platform::Socket& socket, Response response,
                                                       bool is_head, bool keep_alive, const WriteRule& rule,
                                                       SentTally* tally) {
  SentTally own;
  AnswerSender sender(rule, tally != nullptr ? *tally : own);
  if (auto* f = std::get_if<FileBody>(&response.body); f != nullptr && !is_head && !has_no_body(response.status)) {
    std::string head = response_head(response, keep_alive);
    const int file = f->file.get();
    const std::uint64_t length = f->length;
    if (head.size() + length <= kOneSendAnswer) {
      auto got = append_from_file(file, head, static_cast<std::size_t>(length));
      if (!got) return std::unexpected(got.error());
      if (auto w = sender.send_all(socket, head); !w) return std::unexpected(w.error());
      // The file shrank: see the copy below.
      if (*got < length) return unexpected_end();
      return length;
    }
    if (auto w = sender.send_all(socket, head, true); !w) return std::unexpected(w.error());
    auto copied = copy_to_plain_client(file, length, socket, sender);
    if (!copied) return copied;
    if (*copied < length) return unexpected_end();
    return copied;
  }
  SocketSink sink(socket, sender);
  return write_response(sink, std::move(response), is_head, keep_alive);
}

}  // namespace qv
