// Writing answers: the fixed head layout and the body kinds, over any byte sink (a plain
// socket here; the TLS stream supplies its own sink).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "qvserver/src/http/message.hpp"

namespace qv {

// Where answer bytes go: every byte of `data`, or the error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual platform::IoResult<void> write_all(std::string_view data) = 0;
};

// A sink over a plain socket (its send time-out applies to every write).
class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(const platform::Socket& socket) : socket_(socket) {}
  platform::IoResult<void> write_all(std::string_view data) override { return socket_.send_all(data); }

 private:
  const platform::Socket& socket_;
};

// The head of an answer: status line, Date, Server, the response's headers (CR and LF removed
// from values), Content-Length unless 101/204/304 or a reader of unknown length, and
// Connection (none on a 101).
std::string response_head(const Response& response, bool keep_alive);

// Copies at most `count` bytes from the file's current position to `sink` through an
// 8,192-byte buffer, retrying interrupted reads; answers the count copied (less when the file
// ended first).
platform::IoResult<std::uint64_t> copy_file_to(int file, std::uint64_t count, ByteSink& sink);
// The same onto a plain socket through sendfile (the buffered copy for a file sendfile refuses).
platform::IoResult<std::uint64_t> copy_to_plain_client(int file, std::uint64_t count,
                                                       const platform::Socket& socket);

// Writes the head in one write, then the body (none for 101, 204, 304 or a HEAD request).
// A bytes body of up to 16 KiB, and up to 16 KiB that a reader already holds (`ready_bytes`), ride
// in the head's write; on a plain socket so does a small file, and a larger one follows it through
// sendfile. Answers the body bytes written. A file or reader body that ends before its announced length
// is an unexpected-end error: the caller must close the connection.
platform::IoResult<std::uint64_t> write_response(ByteSink& sink, Response response, bool is_head,
                                                 bool keep_alive);
platform::IoResult<std::uint64_t> write_response_plain(const platform::Socket& socket, Response response,
                                                       bool is_head, bool keep_alive);

}  // namespace qv
