/*
 * Turns JSON messages into length-prefixed frames and back over a file descriptor. Going out,
 * frame_body makes the text and checks its size, frame_header gives its length, and
 * write_all_parts sends both, resuming partial writes where they stopped. Coming in, read_exact
 * gathers exact byte counts, next_body checks the announced length before it allocates, and next
 * hands the text to parse_frame_body. Only FrameReader keeps state between calls: the unread bytes
 * in its buffer, which may belong to later frames, so one stream must be read through one reader.
 */
#include "qv-worker/src/lib/frame.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qv-worker/src/lib/json_reader.hpp"

namespace qv::worker {
namespace {

std::unexpected<FrameError> frame_error(FrameErrorKind kind, std::string message) {
  return std::unexpected(FrameError{kind, std::move(message)});
}

std::unexpected<FrameError> io_error(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return frame_error(FrameErrorKind::io, std::move(message));
}

// Builds the value as nlohmann's own DOM parser does, but refuses values nested deeper than
// max_json_depth and keeps the fault's kind and place without the parser's quoted bytes.
class BoundedSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  // The builder fills `root` in place as events arrive, so `root` must outlive this object and may
  // hold a partial value after a failure.
  explicit BoundedSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  // The depth is checked before the builder sees the container. Returning false stops the parser
  // without a call to parse_error, so position_ stays 0 for a value nested too deep.
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    position_ = position;
    // The kind is found by searching the library's message, so these phrases must match its
    // wording. The UTF-8 test must precede the "invalid string" one, because the library's message
    // for bad UTF-8 contains both phrases. kind_ points at literals only, so it outlives `ex`.
    const std::string_view what = ex.what();
    if (ex.id == 406) {
      kind_ = "a number out of range";
    } else if (what.find("unexpected end of input") != std::string_view::npos) {
      kind_ = "the text ends too early";
    } else if (what.find("ill-formed UTF-8") != std::string_view::npos) {
      kind_ = "invalid UTF-8";
    } else if (what.find("invalid string") != std::string_view::npos) {
      kind_ = "a malformed string";
    } else if (what.find("invalid number") != std::string_view::npos) {
      kind_ = "a malformed number";
    } else if (what.find("invalid literal") != std::string_view::npos) {
      kind_ = "an unknown word";
    } else {
      kind_ = "a syntax error";
    }
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const char* kind() const { return kind_; }
  std::size_t position() const { return position_; }

 private:
  bool deeper() {
    // With a limit of 1000, the 1000th open container passes and the 1001st sets the flag.
    if (++depth_ > max_json_depth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  Dom dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  const char* kind_ = "a syntax error";
  std::size_t position_ = 0;
};

}  // namespace

std::string over_limit_text(std::uint64_t bytes) {
  return "a frame of " + std::to_string(bytes) + " bytes is over the limit";
}

std::expected<Json, FrameError> parse_bounded_json(std::string_view body) {
  // Well-formed text is read by the fast reader; the library's parser reads everything the
  // fast reader leaves, so a refusal keeps its kind and place.
  if (auto value = read_json_fast(body, max_json_depth)) return std::move(*value);
  // nlohmann takes a NUL byte for the end of the text, so "{}\0junk" would pass. JSON has no
  // place for a raw NUL: the text is parsed up to the first one, and the NUL is the fault when
  // nothing before it is.
  const std::size_t nul = body.find('\0');
  // Without a NUL, `nul` is npos and substr takes the whole body.
  const std::string_view text = body.substr(0, nul);
  const auto stray_nul = [nul] {
    return frame_error(FrameErrorKind::not_json,
                       "a frame that isn't JSON: a syntax error at byte " + std::to_string(nul));
  };
  Json value;
  BoundedSax sax(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    // nlohmann's DOM builder throws only for sizes it can't hold; treat it as a syntax fault.
    ok = false;
  }
  if (!ok) {
    if (sax.too_deep()) {
      return frame_error(FrameErrorKind::not_json,
                         "a frame that isn't JSON: nested more than " + std::to_string(max_json_depth) +
                             " levels deep at byte " + std::to_string(json_depth_offset(text, max_json_depth)));
    }
    // The parser counts the characters it has read, the faulty one included.
    const std::size_t at = std::min(sax.position() > 0 ? sax.position() - 1 : 0, text.size());
    // A fault at the end means the text was cut short, whatever kind the parser gave: for the 3
    // bytes "ab with no closing quote it has counted 4, so `at` is 3. If a NUL ended the text
    // there, the NUL is the fault to report.
    if (at >= text.size()) {
      if (nul != std::string_view::npos) return stray_nul();
      return frame_error(FrameErrorKind::not_json,
                         "a frame that isn't JSON: the text ends too early at byte " + std::to_string(at));
    }
    return frame_error(FrameErrorKind::not_json,
                       std::string("a frame that isn't JSON: ") + sax.kind() + " at byte " + std::to_string(at));
  }
  // The part before the NUL was a whole value, so the NUL itself is refused: in "{}" followed by a
  // NUL, at byte 2.
  if (nul != std::string_view::npos) return stray_nul();
  return value;
}

std::expected<Json, FrameError> parse_frame_body(std::string_view body) {
  auto value = parse_bounded_json(body);
  if (!value) return value;
  if (!value->is_object()) return frame_error(FrameErrorKind::not_object, "a frame that isn't an object");
  return value;
}

// The limit counts bytes of text, so the message is written out in full before it can be measured.
// Passing this check also means the length fits frame_header's 32 bits.
std::expected<std::string, FrameError> frame_body(const Json& message) {
  std::string body = json_dump(message);
  if (body.size() > max_frame_bytes) {
    return frame_error(FrameErrorKind::over_limit, over_limit_text(body.size()));
  }
  return body;
}

// Lowest byte first: a size of 258 (0x102) gives the bytes 2, 1, 0, 0.
std::string frame_header(std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}

std::expected<std::string, FrameError> encode_frame(const Json& message) {
  auto body = frame_body(message);
  if (!body) return std::unexpected(std::move(body.error()));
  std::string out = frame_header(body->size());
  out += *body;
  return out;
}

std::expected<void, FrameError> write_all(int fd, std::string_view bytes) {
  return write_frame_parts(fd, bytes, {});
}

std::expected<void, FrameError> write_frame_parts(int fd, std::string_view header,
                                                  std::string_view body) {
  // write_all_parts shortens the views it is given, so it gets this local array and the caller's
  // views stay whole.
  std::string_view parts[2] = {header, body};
  return write_all_parts(fd, parts);
}

// Consumes the views in place: all are empty on success, and after an error they hold what the
// system had not accepted. `first` moves only past empty parts, so bytes leave in order.
std::expected<void, FrameError> write_all_parts(int fd, std::span<std::string_view> parts) {
  constexpr std::size_t max_parts = 8;
  std::size_t first = 0;
  while (first < parts.size()) {
    if (parts[first].empty()) {
      ++first;
      continue;
    }
    iovec io[max_parts];
    int count = 0;
    // Empty parts don't use up one of the 8 slots. parts[first] is not empty here, so at least one
    // slot is filled; parts beyond the eighth wait for a later round.
    for (std::size_t i = first; i < parts.size() && count < static_cast<int>(max_parts); ++i) {
      if (parts[i].empty()) continue;
      io[count].iov_base = const_cast<char*>(parts[i].data());
      io[count].iov_len = parts[i].size();
      ++count;
    }
    const ssize_t n = ::writev(fd, io, count);
    if (n < 0) {
      // An interrupted call that returns -1 wrote nothing, so the same views are sent again. Any
      // other errno ends the write, EAGAIN included, so this expects a blocking descriptor.
      if (errno == EINTR) continue;
      return io_error("writing a frame", errno);
    }
    // Takes the written bytes off the front of the parts. With parts of 4 and 10 bytes and 7
    // written, the first becomes empty and the second keeps its last 7 bytes.
    auto left = static_cast<std::size_t>(n);
    for (std::size_t i = first; i < parts.size() && left > 0; ++i) {
      const std::size_t take = std::min(left, parts[i].size());
      parts[i].remove_prefix(take);
      left -= take;
    }
  }
  return {};
}

std::expected<void, FrameError> write_frame(int fd, const Json& message) {
  auto body = frame_body(message);
  if (!body) return std::unexpected(std::move(body.error()));
  // The temporary header string lives until the end of this full expression, so its view stays
  // valid during the write.
  return write_frame_parts(fd, frame_header(body->size()), *body);
}

FrameReader::FrameReader(int fd, std::size_t buffer_bytes)
    : fd_(fd), buffer_(std::max<std::size_t>(buffer_bytes, 16)) {}

// The bytes from begin_ up to end_ are read but not yet handed out, and they go first to keep the
// stream in order. When the stream ends early, `out` may already be partly filled.
std::expected<bool, FrameError> FrameReader::read_exact(char* out, std::size_t n) {
  while (n > 0) {
    if (begin_ < end_) {
      const std::size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
      continue;
    }
    // Large remainders go straight to their destination; small ones through the buffer.
    const bool direct = n >= buffer_.size();
    // The buffer is empty here, so refilling it from the start loses nothing. With 8192 bytes of
    // buffer, a remainder of 20000 is read directly and asks for no byte past it, while one of 100
    // asks for 8192 and may bring in later frames.
    char* dest = direct ? out : buffer_.data();
    const std::size_t want = direct ? n : buffer_.size();
    const ssize_t got = ::read(fd_, dest, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error("reading a frame", errno);
    }
    if (got == 0) return false;
    if (direct) {
      out += got;
      n -= static_cast<std::size_t>(got);
    } else {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
  }
  return true;
}

std::expected<std::optional<std::string>, FrameError> FrameReader::next_body() {
  unsigned char head[4];
  auto got = read_exact(reinterpret_cast<char*>(head), 4);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::optional<std::string>();
  // The bytes are unsigned, so values from 0x80 up are not sign-extended: 2, 1, 0, 0 gives 258.
  const std::uint32_t n = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                          (static_cast<std::uint32_t>(head[2]) << 16) |
                          (static_cast<std::uint32_t>(head[3]) << 24);
  // The body stays unread after this error, so the next call would take its bytes for a header;
  // the stream can't be continued.
  if (n > max_frame_bytes) return frame_error(FrameErrorKind::over_limit, over_limit_text(n));
  // A length of 0 gives an empty body, which differs from the empty optional that marks the end of
  // the stream; next() then refuses it as not JSON.
  std::string body(n, '\0');
  got = read_exact(body.data(), n);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::optional<std::string>();
  return std::optional<std::string>(std::move(body));
}

std::expected<std::optional<Json>, FrameError> FrameReader::next() {
  auto body = next_body();
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) return std::optional<Json>();
  // By now the whole body has been read, so a parse error leaves the reader at the start of the
  // next frame.
  auto value = parse_frame_body(**body);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<Json>(std::move(*value));
}

}  // namespace qv::worker
