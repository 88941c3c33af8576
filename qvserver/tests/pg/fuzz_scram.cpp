// The SCRAM server-first and server-final parsing and the ErrorResponse parser on arbitrary
// bytes: no crash, and an accepted challenge always extends the client's nonce.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvserver/src/pg/pg_error.hpp"
#include "qvserver/src/pg/scram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view nonce = "rOprNGfwEbeRWgbNEkqO";
  if (auto c = parse_server_first(text, nonce)) {
    if (!c->server_nonce.starts_with(nonce) || c->server_nonce.size() <= nonce.size()) std::abort();
    if (c->iterations == 0 || c->iterations > kScramMaxIterations) std::abort();
    // Key derivation only for cheap counts, so a run stays quick.
    if (c->iterations <= 64) {
      ScramState state = scram_begin("pencil", std::string(nonce));
      if (!scram_client_final(state, text) || !state.server_signature) std::abort();
      (void)scram_check_final(state, text);
    }
  }
  ScramState unsigned_state = scram_begin("pencil", std::string(nonce));
  if (scram_check_final(unsigned_state, text)) std::abort();  // nothing verifies without a signature
  const PgError e = parse_error_response(text);
  if (e.message.empty() && e.code.empty()) (void)e.text();
  (void)saslprep(text);
  return 0;
}
