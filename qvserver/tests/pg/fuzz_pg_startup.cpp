// The sign-in loop over arbitrary server bytes: no crash, no hang (every read ends at the end
// of the input), memory bounded by what arrives. The first byte says whether a password is set.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/socket.hpp"
#include "qvserver/src/pg/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size == 0 || size > 65536) return 0;
  auto pair = platform::Socket::pair();
  if (!pair) return 0;
  auto& [client, server] = *pair;
  // The server's side sends everything at once, then its end, so no read of the client waits.
  // Nobody reads what the client writes: once the socket's buffer is full, its writes fail
  // within the short time-out, as a peer that stopped reading would make them.
  (void)client.set_read_timeout(std::chrono::seconds(5));
  (void)client.set_write_timeout(std::chrono::milliseconds(10));
  (void)server.set_write_timeout(std::chrono::seconds(1));
  if (!server.send_all(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) return 0;
  (void)server.shutdown_write();
  ConnectConfig config;
  config.user = "u";
  config.database = "d";
  if ((data[0] & 1) != 0) config.password = "pw";
  {
    PgConnection connection{PgStream(std::move(client))};
    (void)startup_and_sign_in(connection, config);
  }
  return 0;
}
