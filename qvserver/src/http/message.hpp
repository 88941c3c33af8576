// HTTP message values: the parsed request, the answer with its body kinds, header operations,
// reason phrases, the HTTP date and the answer builders. Nothing here does I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/socket.hpp"

namespace qv {

// One header line: (name, value).
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// A request as read from a client. It owns every text and byte it holds.
struct Request {
  std::string method;                // 1 to 16 upper-case ASCII letters
  std::string path;                  // the target before its first '?', or "*"
  std::optional<std::string> query;  // the text after the first '?', when there is one
  Headers headers;                   // arrival order; names lower-cased, values trimmed
  std::string body;                  // exactly Content-Length bytes
  bool http11 = true;                // HTTP/1.1 (true) or HTTP/1.0 (false)
};

// A boxed byte source for reader bodies: fills `buf` and answers the count, 0 at its end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual platform::IoResult<std::size_t> read(std::span<char> buf) = 0;
  // How many bytes the next read gives at once, without waiting (0: unknown, or none yet).
  [[nodiscard]] virtual std::size_t ready_bytes() const { return 0; }
};

struct EmptyBody {};
struct BytesBody {
  std::string bytes;
};
// An open file and the number of bytes to send from its current position.
struct FileBody {
  platform::UniqueFd file;
  std::uint64_t length = 0;
};
// A byte source with an optional known length (no Content-Length when unknown).
struct ReaderBody {
  std::unique_ptr<ByteSource> source;
  std::optional<std::uint64_t> length;
};
// A back end's 101 answer: the bytes it already sent after its head, the tunnel's idle limit,
// and the back-end connection. Made only by the reverse proxy.
struct UpgradedBody {
  std::string already_read;
  std::chrono::milliseconds idle_limit{0};
  platform::Socket backend;
};

using Body = std::variant<EmptyBody, BytesBody, FileBody, ReaderBody, UpgradedBody>;

// The length the writer announces for a body; none for a reader of unknown length.
std::optional<std::uint64_t> body_length(const Body& body);

// An answer. Dropping it closes the file or back-end connection its body holds.
struct Response {
  std::uint16_t status = 200;
  Headers headers;
  Body body;
};

// The value of the first request header named exactly `name` (callers pass lower case).
std::optional<std::string_view> header_value(const Request& request, std::string_view name);

// Removes every header named `name` (ASCII case ignored) and appends (name, value).
Response set_header(Response response, std::string_view name, std::string_view value);
// Appends (name, value); earlier headers of that name stay.
Response add_header(Response response, std::string_view name, std::string_view value);
Response add_header_owned(Response response, std::string_view name, std::string value);

// The reason phrase of a status code, "Unknown" for codes outside the table.
std::string_view reason_phrase(std::uint16_t status);

// IMF-fixdate text of whole seconds since the epoch (earlier times count as 0).
std::string http_date(std::chrono::system_clock::time_point time);
std::string http_date_seconds(std::int64_t seconds_since_epoch);
// Appends http_date_seconds' text to `out`.
void append_http_date_seconds(std::string& out, std::int64_t seconds_since_epoch);

// A response with one header, Content-Type, and a bytes body.
Response build_response(std::uint16_t status, std::string_view content_type, std::string body);
// build_response with "application/json".
Response json_response(std::uint16_t status, std::string body);
// "text/plain; charset=utf-8" with "<code> <reason>\n".
Response plain_status_response(std::uint16_t status);
// {"error":message}, with Cache-Control: no-store.
Response json_error_answer(std::uint16_t status, std::string_view message);
// {"error":message,"message":message,"success":false}, with Cache-Control: no-store.
Response json_failure_answer(std::uint16_t status, std::string_view message);
// 308 to the same place over HTTPS on `https_port`, or 400 when the Host value is unusable. With
// `domains` (lower case), a Host whose name is none of them (an address, another site's name) gives
// way to the first domain, so that the answer never sends the client to a name the host doesn't serve.
Response redirect_answer(const Request& request, std::uint16_t https_port,
                         std::span<const std::string> domains = {});

}  // namespace qv
