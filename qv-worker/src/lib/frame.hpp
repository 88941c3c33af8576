// Frames of the worker protocol, the same in both directions: a 4-byte little-endian length
// followed by that many bytes of JSON text. Used by the worker's frame loop and by the
// server's worker link alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv::worker {

// The largest body a frame may carry; a body of exactly this size is allowed.
inline constexpr std::uint32_t max_frame_bytes = 16'777'216;
// Values nested deeper than this are refused when a frame is read: everything that later
// copies or writes the value recurses once a level.
inline constexpr std::size_t max_json_depth = 1000;

enum class FrameErrorKind {
  over_limit,  // an announced or outgoing body larger than max_frame_bytes
  not_json,    // a body that isn't JSON text (an empty body included)
  not_object,  // JSON, but not an object
  io,          // the system refused a read or a write
};

// Why a stream of frames broke. `message` is the whole text ("a frame of 16777217 bytes is
// over the limit"); it never quotes the frame's content.
struct FrameError {
  FrameErrorKind kind;
  std::string message;

  [[nodiscard]] qv::Error to_error() const { return qv::Error(message); }
};

// "a frame of {} bytes is over the limit"
std::string over_limit_text(std::uint64_t bytes);

// Parses one JSON value of any type, refusing values nested deeper than max_json_depth and any
// raw NUL byte (the not_json error). The error names the kind of fault and its byte offset only.
std::expected<Json, FrameError> parse_bounded_json(std::string_view body);

// Parses one frame body: an object, or the error that breaks the stream. The error names
// the kind of fault and its byte offset only.
std::expected<Json, FrameError> parse_frame_body(std::string_view body);

// The compact text of a message (members in byte order, invalid UTF-8 replaced), or the
// over-limit error when it doesn't fit in one frame.
std::expected<std::string, FrameError> frame_body(const Json& message);

// Header and body of one frame in one buffer, ready to write.
std::expected<std::string, FrameError> encode_frame(const Json& message);
// The 4 length bytes for a body of `size` bytes (size <= max_frame_bytes).
std::string frame_header(std::size_t size);

// Writes every byte, looping over partial writes and interrupted calls.
std::expected<void, FrameError> write_all(int fd, std::string_view bytes);
// Writes a header and its body with as few system calls as the pipe allows.
std::expected<void, FrameError> write_frame_parts(int fd, std::string_view header,
                                                  std::string_view body);
// Writes the parts one after another, in as few system calls as the pipe allows.
std::expected<void, FrameError> write_all_parts(int fd, std::span<std::string_view> parts);
// Encodes and writes one frame; nothing is written when it is over the limit.
std::expected<void, FrameError> write_frame(int fd, const Json& message);

// Reads frames from a descriptor it doesn't own, through a buffer of its own.
class FrameReader {
 public:
  explicit FrameReader(int fd, std::size_t buffer_bytes = 8192);

  // The next frame's body: none when the stream ended (between frames or inside one), or
  // the error that broke it. The body is allocated only after its length passed the check.
  std::expected<std::optional<std::string>, FrameError> next_body();
  // The next frame parsed as a JSON object (none at the end of the stream).
  std::expected<std::optional<Json>, FrameError> next();

 private:
  // Fills `out` entirely: true, or false at the end of the stream.
  std::expected<bool, FrameError> read_exact(char* out, std::size_t n);

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace qv::worker
