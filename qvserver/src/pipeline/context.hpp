// What travels with each request: the connection's facts and a time-ordered request ID.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace qv {

struct TlsInfo {
  std::optional<std::string> server_name;  // the name the client sent in its TLS hello
  std::string version;                     // "TLSv1.2", "TLSv1.3" or "other"
};

// Made by the accept loop for each connection.
struct ConnectionInfo {
  platform::SocketAddress local_address;  // the accepted socket's own address
  platform::IpAddress client_ip;          // the client's address, without its port
  bool secure = false;                    // came in through a TLS listener
  // When it was accepted, where known: its first wait's grace under pressure counts from here.
  std::optional<std::chrono::steady_clock::time_point> accepted;
};

// Per request; read-only once made.
struct RequestContext {
  std::string host;        // the serving host's name; empty for a stand-alone server
  std::string request_id;  // also sent as X-Request-Id and logged
  std::optional<TlsInfo> tls;
  platform::SocketAddress local_address;
  platform::IpAddress client_ip;
  bool secure = false;
};

RequestContext make_request_context(const ConnectionInfo& info, std::optional<TlsInfo> tls,
                                    std::string_view host);

// The timestamp and 12-bit counter of request IDs. A later millisecond starts the counter at
// its random 11-bit start; the same millisecond (or a clock that went back) counts on, and a
// full counter borrows the next millisecond.
struct RequestIdClock {
  std::uint64_t last_ms = 0;
  std::uint16_t counter = 0;
  void advance(std::uint64_t now_ms, std::uint16_t random_start);
};

// A UUIDv7 text (8-4-4-4-12 lower-case hex). IDs of one process rise strictly in the order
// they are made, across threads and small backward steps of the clock.
std::string new_request_id();

}  // namespace qv
