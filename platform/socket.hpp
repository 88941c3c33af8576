// TCP sockets and socket addresses over the POSIX socket calls. Every send uses MSG_NOSIGNAL and
// the process ignores SIGPIPE once the first socket is made, so a peer that went away is an
// error value, never a signal. Time-outs are set per call on the socket and clamped to at least
// 1 ms (a zero time-out means "wait for ever" to the kernel).
#pragma once

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::platform {

template <class T>
using IoResult = std::expected<T, std::error_code>;

// Our own I/O error kinds, beside the system's errno values.
enum class IoErrc {
  unexpected_end = 1,  // a stream ended before the length it announced
  timed_out,           // a deadline passed
};
const std::error_category& io_category();
inline std::error_code make_error_code(IoErrc e) {
  return {static_cast<int>(e), io_category()};
}

// True for the errors a socket time-out produces (would-block, time-out, our timed_out).
bool is_timeout(std::error_code ec);

// The error code for the current errno.
inline std::error_code last_error() {
  return {errno, std::system_category()};
}

// A time-out for poll(): whole milliseconds rounded up, at least 1, at most INT_MAX.
int poll_millis(std::chrono::nanoseconds timeout);

// One owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 address (no port). IPv4 uses the first 4 bytes.
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& b);
  [[nodiscard]] bool is_v4() const { return family == Family::v4; }
  [[nodiscard]] bool is_unspecified() const;
  // Standard text form: dotted quad, or the compressed IPv6 form (no brackets).
  [[nodiscard]] std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
  bool operator==(const IpAddress&) const = default;
};

// Parses a dotted quad or an IPv6 address in its standard textual forms (no brackets).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// An IP address and a port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80".
  [[nodiscard]] std::string to_string() const;
  auto operator<=>(const SocketAddress&) const = default;
  bool operator==(const SocketAddress&) const = default;
};

// Parses "1.2.3.4:80" or "[::1]:80".
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Errors of the system resolver: the getaddrinfo code (EAI_*) with gai_strerror's text. A
// system error of the resolver (EAI_SYSTEM) comes back as its errno value instead.
const std::error_category& resolver_category();

// Every TCP address of `host` (a name or an address text) with `port`, in the order the system
// resolver gives them. An answer with no IPv4 or IPv6 address is an empty list, not an error.
IoResult<std::vector<SocketAddress>> resolve_tcp(std::string_view host, std::uint16_t port);

// Makes the process ignore SIGPIPE (idempotent; every socket constructor calls it).
void ignore_sigpipe();

// A TCP socket (listening or connected), closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}

  // A listening socket bound to `address` (SO_REUSEADDR, IPV6_V6ONLY for IPv6, close-on-exec).
  static IoResult<Socket> listen_tcp(const SocketAddress& address, int backlog = 128);
  // A connection to `address`, given up after `timeout`. With `on_socket`, it is told the new
  // socket's descriptor before the connect begins (so that another thread can shut it down,
  // which ends the wait); when it answers false the connection isn't tried (ECANCELED).
  static IoResult<Socket> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout,
                                      const std::function<bool(int)>& on_socket = {});
  // The same as one blocking connect bounded by the socket's send time-out, which stays set to
  // `timeout` afterwards (the caller sets its own): two system calls fewer where the
  // connection is made at once, as on loopback.
  static IoResult<Socket> connect_tcp_blocking(const SocketAddress& address, std::chrono::milliseconds timeout);
  // Two connected stream sockets (for tests and in-process pipes).
  static IoResult<std::pair<Socket, Socket>> pair();

  struct Accepted;
  // Waits for the next connection (close-on-exec); retries interrupted calls.
  [[nodiscard]] IoResult<Accepted> accept() const;

  [[nodiscard]] IoResult<SocketAddress> local_address() const;
  [[nodiscard]] IoResult<SocketAddress> peer_address() const;

  IoResult<void> set_nodelay(bool on) const;
  // Receive and send time-outs; anything below 1 ms counts as 1 ms.
  IoResult<void> set_read_timeout(std::chrono::nanoseconds timeout) const;
  IoResult<void> set_write_timeout(std::chrono::nanoseconds timeout) const;

  // One receive of at most `buf.size()` bytes; 0 is the end of the stream. Interrupted calls
  // are retried; a time-out is an error for which is_timeout() holds.
  IoResult<std::size_t> recv(std::span<char> buf) const;
  // The same without consuming the bytes.
  IoResult<std::size_t> peek(std::span<char> buf) const;
  // One receive that waits at most `timeout` (at least 1 ms) for the first byte; a time-out is
  // an error for which is_timeout() holds. Bytes already waiting cost a single call.
  IoResult<std::size_t> recv_within(std::span<char> buf, std::chrono::nanoseconds timeout) const;
  // One receive of what has come already, never waiting: a time-out error (is_timeout())
  // when nothing has.
  IoResult<std::size_t> recv_now(std::span<char> buf) const;
  // Whether a byte, the end of the stream or an error is ready within `timeout` (at least
  // 1 ms); nothing is consumed. A pending socket error is returned as the error.
  IoResult<bool> wait_readable(std::chrono::nanoseconds timeout) const;
  // One send (MSG_NOSIGNAL); answers the count taken.
  IoResult<std::size_t> send(std::span<const char> data) const;
  // The same with MSG_MORE (see `send_all_more`).
  IoResult<std::size_t> send_more(std::span<const char> data) const;
  // Sends every byte, or fails (a send time-out included).
  IoResult<void> send_all(std::string_view data) const;
  // The same with MSG_MORE: a last partial segment waits for the bytes sent next (a send
  // without it, or a send_file, pushes it out).
  IoResult<void> send_all_more(std::string_view data) const;
  // One sendfile of at most `count` bytes from `file`'s current position (which it advances);
  // answers the count taken, 0 at the end of the file. Interrupted calls are retried; EINVAL
  // or ENOSYS mean the file can't be sent this way.
  IoResult<std::size_t> send_file(int file, std::size_t count) const;
  // The bytes sent into the socket that the peer hasn't acknowledged yet (SIOCOUTQ).
  IoResult<std::size_t> queued_bytes() const;
  // What TCP_INFO tells of the peer's acknowledgements: whether sent bytes or a window probe
  // wait for one, and how long ago the last came. An error for a socket that isn't TCP.
  struct AckState {
    bool unanswered = false;
    std::chrono::milliseconds since_ack{0};
  };
  IoResult<AckState> ack_state() const;
  // Makes the close drop what is still queued and reset the connection (SO_LINGER of 0 s).
  IoResult<void> set_abortive_close() const;
  IoResult<void> shutdown_write() const;
  // A second handle to the same connection (close-on-exec).
  [[nodiscard]] IoResult<Socket> duplicate() const;

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

struct Socket::Accepted {
  Socket socket;
  SocketAddress peer;
};

}  // namespace qv::platform

template <>
struct std::is_error_code_enum<qv::platform::IoErrc> : std::true_type {};
