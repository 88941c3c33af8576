/*
 * Wraps stream sockets, IP addresses and name lookup in owning types whose calls return IoResult
 * instead of leaving errno to the caller. Addresses cross to and from the kernel's form in
 * fill_sockaddr and from_sockaddr. A new descriptor goes into a Socket at once, so an early error
 * return closes it. Reads and writes start again after EINTR. A wait that ran out shows as the
 * kernel's EAGAIN or as IoErrc::timed_out, depending on the call, and is_timeout accepts both.
 * SIGPIPE is ignored before a socket is made, which send_file depends on.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

namespace qv::platform {

namespace {

// Gives the IoErrc values their texts; the switch has no default, so a number outside the handled
// ones falls through to the general text.
class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qv-io"; }
  std::string message(int code) const override {
    switch (static_cast<IoErrc>(code)) {
      case IoErrc::unexpected_end:
        return "the stream ended early";
      case IoErrc::timed_out:
        return "timed out";
    }
    return "unknown I/O error";
  }
};

// Writes the address in the kernel's layout and returns the length that belongs to its family.
// Clearing the storage first makes the fields not set here, such as the IPv6 scope id, zero. The
// port is turned to network order, while the address bytes are held in that order already and are
// copied as they are.
socklen_t fill_sockaddr(const SocketAddress& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.ip.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  std::memcpy(&s->sin6_addr, a.ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// The inverse of fill_sockaddr. A family other than IPv4 and IPv6 gives nullopt, for example the
// AF_UNIX ends that Socket::pair makes. An IPv6 scope id isn't carried over.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& ss) {
  SocketAddress out;
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    out.ip.family = IpAddress::Family::v4;
    std::memcpy(out.ip.bytes.data(), &s->sin_addr, 4);
    out.port = ntohs(s->sin_port);
    return out;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    out.ip.family = IpAddress::Family::v6;
    std::memcpy(out.ip.bytes.data(), &s->sin6_addr, 16);
    out.port = ntohs(s->sin6_port);
    return out;
  }
  return std::nullopt;
}

IoResult<void> set_timeout(int fd, int option, std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(timeout);
  // The kernel takes a zero timeval as "no time-out", so anything below 1 ms, a negative span
  // included, becomes 1 ms.
  if (us < milliseconds(1)) us = milliseconds(1);
  timeval tv{};
  // 1500 ms is 1500000 us, which splits into 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(us.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_error());
  return {};
}

IoResult<int> new_socket(int family, int type_flags = 0) {
  ignore_sigpipe();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | type_flags, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace

const std::error_category& io_category() {
  // Error categories are compared by address, so all codes of this kind must refer to this one
  // object.
  static const IoCategory category;
  return category;
}

// Brings the forms of "too late" together: EAGAIN from a socket with a read or write time-out,
// ETIMEDOUT from a connection the kernel gave up on, and this layer's own timed_out.
bool is_timeout(std::error_code ec) {
  if (ec == IoErrc::timed_out) return true;
  // A number has a meaning only within its category: a resolver code that happens to equal an
  // errno value must not count as a time-out.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  return ec.value() == EAGAIN || ec.value() == EWOULDBLOCK || ec.value() == ETIMEDOUT;
}

// Closes the held descriptor, then takes over `fd`, which must not be the one already held. A
// negative `fd` leaves nothing to close.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.family = Family::v4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddress ip;
  ip.family = Family::v6;
  ip.bytes = b;
  return ip;
}

bool IpAddress::is_unspecified() const {
  // An IPv4 address uses only the first 4 of the 16 bytes, so the others aren't looked at.
  const std::size_t n = is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::string IpAddress::to_string() const {
  if (is_v4()) {  // written here: the access line asks for it on every request
    std::string text;  // at most 15 characters: within the string's own room
    text.reserve(15);
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      const unsigned v = bytes[i];
      if (v >= 100) text += static_cast<char>('0' + v / 100);
      // Tested on the whole value, not on the digit, so that an inner zero stays: 105 gives '1',
      // then 10 % 10 = '0', then '5', while 7 gives only '7'.
      if (v >= 10) text += static_cast<char>('0' + v / 10 % 10);
      text += static_cast<char>('0' + v % 10);
    }
    return text;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN + 1) return std::nullopt;
  // inet_pton needs a terminated string, which a view doesn't promise.
  const std::string s(text);
  IpAddress ip;
  // Only the full form of four decimal parts passes as IPv4; a short one such as 127.1 is refused.
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddress::Family::v4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddress::Family::v6;
    return ip;
  }
  return std::nullopt;
}

std::string SocketAddress::to_string() const {
  std::string text;
  if (ip.is_v4()) {
    text = ip.to_string();
  } else {
    // The brackets keep the port's colon apart from those of the address: [::1]:443.
    text += '[';
    text += ip.to_string();
    text += ']';
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

// Reads the two forms that SocketAddress::to_string writes; host names are refused, since the host
// must parse as an address. In "[::1]:8080" the bracket closes at index 4, so the host is the 3
// characters from index 1 and the port starts at index 6.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address without brackets is refused, since in "::1:80" the last part could belong to
    // the address or be the port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Five digits keep the value at 99999 or below, so the sum can't overflow before the range
  // check. Leading zeros count as digits: "00080" is port 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  auto ip = parse_ip_address(host);
  if (!ip) return std::nullopt;
  return SocketAddress{*ip, static_cast<std::uint16_t>(value)};
}

void ignore_sigpipe() {
  static std::once_flag once;
  // The setting holds for the whole process, not for one socket. As it is made once, a SIGPIPE
  // handler installed later stays in place.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

IoResult<Socket> Socket::listen_tcp(const SocketAddress& address, int backlog) {
  const int family = address.ip.is_v4() ? AF_INET : AF_INET6;
  auto fd = new_socket(family);
  if (!fd) return std::unexpected(fd.error());
  // From here `s` closes the descriptor on every return; `*fd` is only its number and is valid as
  // long as `s` holds it.
  Socket s{UniqueFd(*fd)};
  const int one = 1;
  // Lets a restarted server bind its port while connections of the earlier run are still in
  // TIME_WAIT.
  if (::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return std::unexpected(last_error());
  // Keeps an IPv6 listener from taking IPv4 connections as well, whatever the system's default, so
  // an IPv4 listener can have the same port.
  if (family == AF_INET6 && ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return std::unexpected(last_error());
  sockaddr_storage ss;
  const socklen_t len = fill_sockaddr(address, ss);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(last_error());
  if (::listen(*fd, backlog) != 0) return std::unexpected(last_error());
  return s;
}

// Starts the connect, polls until the socket turns writable, then asks SO_ERROR how it went. An
// attempt that the kernel settles at once skips the wait, so `timeout` isn't looked at then.
IoResult<Socket> Socket::connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout,
                                    const std::function<bool(int)>& on_socket) {
  // Non-blocking from the start for the timed connect; blocking again once connected.
  auto fd = new_socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  Socket s{UniqueFd(*fd)};
  // The callback gets the number before the connect begins and can call it off by returning false.
  // It only borrows the descriptor, which is closed with `s` on a failure.
  if (on_socket && !on_socket(*fd)) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  sockaddr_storage ss;
  const socklen_t len = fill_sockaddr(address, ss);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // After EINTR the attempt goes on in the background just as after EINPROGRESS, so both are
    // waited for and connect isn't called again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Counted anew in each round, so that signals can't stretch the wait. The cast rounds down:
      // less than 1 ms left counts as none.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(make_error_code(IoErrc::timed_out));
      pollfd p{*fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(last_error());
      if (r == 0) return std::unexpected(make_error_code(IoErrc::timed_out));
      break;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    // The socket turns writable after a refused connect too; only SO_ERROR tells the two apart.
    if (::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return std::unexpected(last_error());
    if (err != 0) return std::unexpected(std::error_code(err, std::system_category()));
  }
  if (::fcntl(*fd, F_SETFL, 0) != 0) return std::unexpected(last_error());  // a new socket has no other flags
  return s;
}

// Lets the kernel bound a blocking connect through the send time-out, which saves the poll and the
// mode switch of connect_tcp. A socket connected by the direct call keeps `timeout` as its write
// time-out, while one from the fallback has none set, so a caller with a limit in mind for its
// writes sets it afterwards.
IoResult<Socket> Socket::connect_tcp_blocking(const SocketAddress& address, std::chrono::milliseconds timeout) {
  auto fd = new_socket(address.ip.is_v4() ? AF_INET : AF_INET6);
  if (!fd) return std::unexpected(fd.error());
  Socket s{UniqueFd(*fd)};
  // Answered here because set_write_timeout would lift a spent limit to 1 ms.
  if (timeout.count() <= 0) return std::unexpected(make_error_code(IoErrc::timed_out));
  if (auto set = s.set_write_timeout(timeout); !set) return std::unexpected(set.error());
  sockaddr_storage ss;
  const socklen_t len = fill_sockaddr(address, ss);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return s;
  // The send time-out passed (the kernel answers EINPROGRESS), or a signal came first, when the
  // connection goes on without the call: the timed connect's own wait, from a socket of its own.
  if (errno == EINPROGRESS) return std::unexpected(make_error_code(IoErrc::timed_out));
  if (errno != EINTR) return std::unexpected(last_error());
  // The interrupted socket is closed as `s` goes out of scope, and the new attempt gets the full
  // `timeout` again.
  return connect_tcp(address, timeout);
}

// Both ends are Unix sockets, so local_address and peer_address answer
// address_family_not_supported for them, and TCP options don't apply.
IoResult<std::pair<Socket, Socket>> Socket::pair() {
  ignore_sigpipe();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(last_error());
  return std::pair<Socket, Socket>{Socket{UniqueFd(fds[0])}, Socket{UniqueFd(fds[1])}};
}

IoResult<Socket::Accepted> Socket::accept() const {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The new socket doesn't take over a non-blocking mode from the listener; close-on-exec is the
    // only flag asked for.
    const int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    Socket s{UniqueFd(fd)};
    auto peer = from_sockaddr(ss);
    if (!peer) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    return Accepted{std::move(s), *peer};
  }
}

IoResult<SocketAddress> Socket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(last_error());
  auto a = from_sockaddr(ss);
  if (!a) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return *a;
}

IoResult<SocketAddress> Socket::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(last_error());
  auto a = from_sockaddr(ss);
  if (!a) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return *a;
}

// On, small writes go out at once instead of waiting for the acknowledgement of earlier ones.
IoResult<void> Socket::set_nodelay(bool on) const {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
    return std::unexpected(last_error());
  return {};
}

// The limit holds for each blocking receive by itself, not for a whole message: a peer that sends
// a byte now and then never exceeds it.
IoResult<void> Socket::set_read_timeout(std::chrono::nanoseconds timeout) const {
  return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

IoResult<void> Socket::set_write_timeout(std::chrono::nanoseconds timeout) const {
  return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

IoResult<std::size_t> Socket::recv(std::span<char> buf) const {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    // 0 is the end of the peer's stream, or the answer to an empty `buf`.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

IoResult<std::size_t> Socket::peek(std::span<char> buf) const {
  for (;;) {
    // The bytes stay queued, so the next recv gets them again.
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_PEEK);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

// Turns a span into poll's milliseconds. Rounding up keeps poll from coming back just before the
// deadline: 1.2 ms gives 2. Zero and negative spans give 1, since poll takes a negative number as
// "wait for ever", and longer ones stop at the largest int, about 24.8 days.
int poll_millis(std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  if (ms < 1) ms = 1;
  if (ms > 2147483647) ms = 2147483647;
  return static_cast<int>(ms);
}

namespace {

// Waits for POLLIN (or an error or hang-up) until `deadline`: the events seen, 0 for none.
IoResult<short> poll_in(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // With the deadline already passed this still polls for 1 ms, so an event that is already
    // there is seen.
    const int r = ::poll(&p, 1, poll_millis(deadline - std::chrono::steady_clock::now()));
    if (r > 0) return p.revents;
    if (r == 0) return static_cast<short>(0);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

// Reads first and polls only when nothing is queued, so waiting data costs one system call. A
// wake-up that brings no data goes round again with the same deadline, which keeps the total
// bounded.
IoResult<std::size_t> Socket::recv_within(std::span<char> buf, std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The flag holds for this call alone: the socket's blocking mode and its read time-out stay as
    // they are.
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    auto ready = poll_in(fd_.get(), deadline);
    if (!ready) return std::unexpected(ready.error());
    if (*ready == 0) return std::unexpected(make_error_code(IoErrc::timed_out));
  }
}

// Takes what is queued without waiting. An empty queue is reported as timed_out, so that callers
// can test it with is_timeout as for recv_within, while 0 still means the end of the stream.
IoResult<std::size_t> Socket::recv_now(std::span<char> buf) const {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(make_error_code(IoErrc::timed_out));
    return std::unexpected(last_error());
  }
}

// True means that a receive has something to answer, be it data or the end of the stream; false
// means that the time ran out or that nothing was left to collect. Nothing is taken from the
// queue, but a pending socket error is used up by being reported.
IoResult<bool> Socket::wait_readable(std::chrono::nanoseconds timeout) const {
  auto events = poll_in(fd_.get(), std::chrono::steady_clock::now() + timeout);
  if (!events) return std::unexpected(events.error());
  if (*events == 0) return false;
  if ((*events & (POLLERR | POLLNVAL)) == 0) return true;  // a byte, or the end of the stream
  // A pending error: a peek reports it (or the byte that came with it).
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return std::unexpected(last_error());
  }
}

// Makes one successful send, which may take only part of `data`; the caller goes on from the count
// returned, or uses send_all.
IoResult<std::size_t> Socket::send(std::span<const char> data) const {
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

// MSG_MORE says that more data follows, so TCP may hold back a part-filled segment and join the
// next piece to it, such as a header and its body. The last piece should go through plain send, or
// its tail can wait in the kernel.
IoResult<std::size_t> Socket::send_more(std::span<const char> data) const {
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

// Repeats send until everything is taken: if 4 of 10 bytes went, the next round starts at the
// fifth. After an error the count already sent isn't known to the caller, so the stream can't be
// picked up again. A write time-out applies to each round, not to the whole.
IoResult<void> Socket::send_all(std::string_view data) const {
  while (!data.empty()) {
    auto n = send(std::span(data.data(), data.size()));
    if (!n) return std::unexpected(n.error());
    // No progress on data that isn't empty would loop for ever, so it ends as an error.
    if (*n == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    data.remove_prefix(*n);
  }
  return {};
}

// Every piece carries MSG_MORE, the last one too, so a plain send or a shutdown has to follow to
// push out the tail.
IoResult<void> Socket::send_all_more(std::string_view data) const {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes one transfer from `file` to the socket, inside the kernel. The count is capped, and fewer
// bytes than asked may go, so a large file takes repeated calls.
IoResult<std::size_t> Socket::send_file(int file, std::size_t count) const {
  // The process ignores SIGPIPE (every socket constructor sees to it), so a peer that went
  // away is EPIPE here too.
  count = std::min<std::size_t>(count, 0x7ffff000);
  for (;;) {
    // With a null offset the read starts at the file's own position and moves it on, so calls
    // continue one another; descriptors duplicated from `file` share that position. 0 means the
    // file has no more bytes, or that `count` was 0.
    const ssize_t n = ::sendfile(fd_.get(), file, nullptr, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

// On a TCP socket this counts bytes the peer hasn't acknowledged, those already sent as well as
// those still waiting.
IoResult<std::size_t> Socket::queued_bytes() const {
  int queued = 0;
  if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(std::max(queued, 0));
}

IoResult<Socket::AckState> Socket::ack_state() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::unexpected(last_error());
  AckState state;
  // Either data is in flight without an acknowledgement, or probes were sent that the peer hasn't
  // answered.
  state.unanswered = info.tcpi_unacked > 0 || info.tcpi_probes > 0;
  // The kernel gives the milliseconds that have passed since the last acknowledgement, not a point
  // in time.
  state.since_ack = std::chrono::milliseconds(info.tcpi_last_ack_recv);
  return state;
}

IoResult<void> Socket::set_abortive_close() const {
  // Linger on with zero seconds makes the close drop unsent data and reset the connection instead
  // of ending it in order.
  const linger off{1, 0};
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0)
    return std::unexpected(last_error());
  return {};
}

// Queued data still goes out before the peer sees the end of the stream, and this side can go on
// receiving. It acts on the connection, so sockets from duplicate can't send afterwards either.
IoResult<void> Socket::shutdown_write() const {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return std::unexpected(last_error());
  return {};
}

// Gives a second descriptor for the same connection, with options and time-outs shared. Each
// Socket closes its own, and the connection is let go with the last.
IoResult<Socket> Socket::duplicate() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  return Socket{UniqueFd(fd)};
}

namespace {

// getaddrinfo numbers its failures apart from errno, so they need a category of their own to get
// the right text.
class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

struct AddrInfoFree {
  void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};

}  // namespace

const std::error_category& resolver_category() {
  static const ResolverCategory c;
  return c;
}

// Asks the system's resolver, which blocks without a limit from here, and returns the IPv4 and
// IPv6 addresses in the order it gave them. The result can be empty without an error when no entry
// is usable.
IoResult<std::vector<SocketAddress>> resolve_tcp(std::string_view host, std::uint16_t port) {
  // getaddrinfo reads up to the first NUL; a name holding one names nothing.
  if (host.find('\0') != std::string_view::npos) {
    return std::unexpected(std::error_code(EAI_NONAME, resolver_category()));
  }
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type and protocol the same address could come back once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  // Takes the list over before the result is looked at; after a failure `raw` is still null and
  // the deleter isn't run.
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  // This code means that the cause is in errno, so it is passed on as a system error.
  if (rc == EAI_SYSTEM) return std::unexpected(last_error());
  if (rc != 0) return std::unexpected(std::error_code(rc, resolver_category()));
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    // The length check keeps the copy below within `ss`.
    if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    auto addr = from_sockaddr(ss);
    if (!addr) continue;
    // No service was named in the lookup, so the entries carry no port of their own.
    addr->port = port;
    out.push_back(*addr);
  }
  return out;
}

}  // namespace qv::platform
