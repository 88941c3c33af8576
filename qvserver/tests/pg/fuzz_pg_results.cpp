// The reading of a query's answer over arbitrary server bytes: no crash, no hang (the input
// ends with the stream), and an answer that fails for any reason but a server error leaves the
// connection broken. Every cell of a read answer goes through the JSON conversion.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/socket.hpp"
#include "qvserver/src/pg/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size > 65536) return 0;
  auto pair = platform::Socket::pair();
  if (!pair) return 0;
  auto& [client, server] = *pair;
  (void)client.set_read_timeout(std::chrono::seconds(5));
  (void)client.set_write_timeout(std::chrono::milliseconds(10));
  (void)server.set_write_timeout(std::chrono::seconds(1));
  if (!server.send_all(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  (void)server.shutdown_write();
  PgConnection connection{PgStream(std::move(client))};
  auto rows = read_results(connection);
  if (!rows) {
    const std::string& code = rows.error().code;
    const bool server_error = code != "io" && code != "protocol";
    if (!server_error && !connection.broken) std::abort();
    return 0;
  }
  for (std::size_t r = 0; r < rows->rows.size(); ++r) {
    for (std::size_t col = 0; col <= rows->rows[r].size(); ++col) (void)row_cell_json(*rows, r, col);
  }
  return 0;
}
