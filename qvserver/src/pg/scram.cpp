/*
 * Signs in to PostgreSQL with SCRAM-SHA-256, proving knowledge of the password without sending it
 * and checking that the server knows its keys too. The steps run in order on one ScramState:
 * sasl_start picks the mechanism and sends a fresh nonce, sasl_continue answers the challenge with
 * a proof, and sasl_final compares the server's signature with the one stored in the step before.
 * The state carries the password, the nonce and the first message between steps, because the later
 * signatures cover the earlier texts.
 */
#include "qvserver/src/pg/scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <charconv>
#include <memory>

#include "platform/random.hpp"
#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {
namespace {

constexpr std::string_view kMechanism = "SCRAM-SHA-256";

ScramDigest hmac(std::span<const std::uint8_t> key, std::string_view data) {
  ScramDigest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// "i=": a 32-bit unsigned decimal, one leading "+" allowed; anything else counts as 0.
std::uint32_t read_iterations(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

PgError malformed() {
  return pg_error("auth", "malformed SCRAM challenge");
}
PgError wrong_signature() {
  return pg_error("auth", "the server's SCRAM signature is wrong");
}

}  // namespace

ScramKeys scram_keys(std::string_view password, std::span<const std::uint8_t> salt,
                     std::uint32_t iterations) {
  ScramKeys k{};
  // The slow, salted step, repeated `iterations` times; the count is capped to fit the int that
  // OpenSSL takes. The client and server keys then come from its result under two fixed labels, so
  // knowing one doesn't give the other.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()),
                    static_cast<int>(std::min<std::uint32_t>(iterations, 0x7fffffff)), EVP_sha256(),
                    static_cast<int>(k.salted_password.size()), k.salted_password.data());
  k.client_key = hmac(k.salted_password, "Client Key");
  SHA256(k.client_key.data(), k.client_key.size(), k.stored_key.data());
  k.server_key = hmac(k.salted_password, "Server Key");
  return k;
}

// Normalises a password so that different Unicode spellings of it give the same keys. Gives none
// for invalid UTF-8, for characters the profile forbids and when ICU fails.
std::optional<std::string> saslprep(std::string_view password) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)> profile(
      usprep_openByType(USPREP_RFC4013_SASLPREP, &status), &usprep_close);
  if (U_FAILURE(status) || !profile) return std::nullopt;
  // UTF-8 to UTF-16 (invalid UTF-8 is refused).
  if (!is_valid_utf8(password)) return std::nullopt;
  // A UTF-8 byte yields at most one UTF-16 unit, so the byte count is enough, with one more for
  // the terminator.
  std::u16string in(password.size() + 1, u'\0');
  int32_t in_len = 0;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_len, password.data(),
                static_cast<int32_t>(password.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Normalising can lengthen the text; a result that outgrows even this room sets a failure status
  // and gives none.
  std::u16string out(static_cast<std::size_t>(in_len) * 4 + 16, u'\0');
  const int32_t out_len =
      usprep_prepare(profile.get(), in.data(), in_len, out.data(), static_cast<int32_t>(out.size()),
                     USPREP_ALLOW_UNASSIGNED, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // A UTF-16 unit takes at most three UTF-8 bytes.
  std::string utf8(static_cast<std::size_t>(out_len) * 3 + 1, '\0');
  int32_t utf8_len = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_len, out.data(), out_len, &status);
  if (U_FAILURE(status)) return std::nullopt;
  utf8.resize(static_cast<std::size_t>(utf8_len));
  return utf8;
}

std::string scram_password(std::string_view password) {
  auto prepared = saslprep(password);
  // PostgreSQL also falls back to the raw bytes of a password it can't prepare, so the keys agree
  // only if this side does the same.
  return prepared ? std::move(*prepared) : std::string(password);
}

PgResult<ScramChallenge> parse_server_first(std::string_view text, std::string_view client_nonce) {
  const std::string server_first = utf8_replacing(text);
  std::optional<std::string> nonce;
  std::optional<std::vector<std::uint8_t>> salt;
  std::uint32_t iterations = 0;
  std::string_view rest = server_first;
  for (;;) {
    const auto comma = rest.find(',');
    // For the last attribute comma is npos, and substr then takes all that is left. The value
    // starts at index 2, so in "s=c2FsdA==" the padding signs stay part of it.
    const std::string_view attr = rest.substr(0, comma);
    if (attr.size() >= 2 && attr[1] == '=') {
      const std::string_view value = attr.substr(2);
      switch (attr[0]) {
        case 'r':
          nonce = std::string(value);
          break;
        case 's':
          salt = base64_decode(value);
          break;
        case 'i':
          iterations = read_iterations(value);
          break;
        default:
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Zero iterations stands for a missing or unreadable count. The upper limit bounds the work a
  // server can demand of the key derivation.
  if (!nonce || !salt || iterations == 0 || iterations > kScramMaxIterations)
    return std::unexpected(malformed());
  // The server must repeat our nonce and add to it, which ties its answer to this exchange: for
  // "abc", "abcX" passes and "abc" alone doesn't.
  if (!nonce->starts_with(client_nonce) || nonce->size() <= client_nonce.size()) {
    return std::unexpected(pg_error("auth", "the server's SCRAM nonce doesn't extend ours"));
  }
  return ScramChallenge{std::move(*nonce), std::move(*salt), iterations};
}

ScramState scram_begin(std::string password, std::string nonce) {
  ScramState s;
  s.password = std::move(password);
  // The user name is left empty, as PostgreSQL takes it from the startup message. This text must
  // be built before the nonce is moved away.
  s.client_first_bare = "n=,r=" + nonce;
  s.nonce = std::move(nonce);
  return s;
}

std::string sasl_initial_response_body(const ScramState& state) {
  // The prefix says that no channel binding is used and names no other identity. It stays out of
  // client_first_bare, because the signed text carries it separately as "c=biws", the base64 of
  // "n,,".
  const std::string client_first = "n,," + state.client_first_bare;
  std::string body(kMechanism);
  body += '\0';
  const auto n = static_cast<std::uint32_t>(client_first.size());
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((n >> shift) & 0xFF);
  body += client_first;
  return body;
}

PgResult<std::string> scram_client_final(ScramState& state, std::string_view server_first_bytes) {
  auto challenge = parse_server_first(server_first_bytes, state.nonce);
  if (!challenge) return std::unexpected(challenge.error());
  // Both sides sign this text, so it has to match what the server sent byte for byte; a differing
  // byte changes the signature and the proof fails.
  const std::string server_first = utf8_replacing(server_first_bytes);
  const ScramKeys keys = scram_keys(scram_password(state.password), challenge->salt, challenge->iterations);
  const std::string without_proof = "c=biws,r=" + challenge->server_nonce;
  const std::string auth_message = state.client_first_bare + "," + server_first + "," + without_proof;
  const ScramDigest client_signature = hmac(keys.stored_key, auth_message);
  ScramDigest proof{};
  // The server holds only stored_key. It computes the same signature, undoes the XOR to get
  // client_key, and checks that its SHA-256 is stored_key.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = keys.client_key[i] ^ client_signature[i];
  // Kept for scram_check_final: producing this value takes server_key, so it shows that the other
  // end holds the keys for this password.
  state.server_signature = hmac(keys.server_key, auth_message);
  return without_proof + ",p=" + base64_encode(std::span<const std::uint8_t>(proof));
}

PgResult<void> scram_check_final(const ScramState& state, std::string_view server_final_bytes) {
  const std::string server_final = utf8_replacing(server_final_bytes);
  // No stored signature means that no challenge was answered before, and then no final message can
  // be accepted.
  if (!state.server_signature || !server_final.starts_with("v=")) return std::unexpected(wrong_signature());
  const auto got = base64_decode(std::string_view(server_final).substr(2));
  // The sizes are compared first because CRYPTO_memcmp reads got->size() bytes from both sides;
  // its running time doesn't tell where they differ.
  if (!got || got->size() != state.server_signature->size() ||
      CRYPTO_memcmp(got->data(), state.server_signature->data(), got->size()) != 0) {
    return std::unexpected(wrong_signature());
  }
  return {};
}

PgResult<ScramState> sasl_start(std::string_view body, PgConnection& connection,
                                const std::optional<std::string>& password) {
  BodyCursor cursor{body};
  std::vector<std::string> offered;
  bool scram = false;
  // The offer is a run of NUL-terminated names closed by an empty one. They are all collected so
  // that a refusal can list them.
  while (!cursor.rest.empty()) {
    auto name = read_cstring(cursor);
    if (!name || name->empty()) break;
    scram = scram || *name == kMechanism;
    offered.push_back(std::move(*name));
  }
  if (!scram) {
    std::string list = "[";
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (i > 0) list += ", ";
      list += "\"" + offered[i] + "\"";
    }
    list += "]";
    return std::unexpected(pg_error("auth", "no supported sign-in method among " + list));
  }
  if (!password) return std::unexpected(pg_error("auth", "a password is required"));
  // 18 bytes give exactly 24 base64 characters without padding, and base64 has no comma that could
  // split the attribute list.
  std::array<std::uint8_t, 18> raw{};
  if (!platform::try_fill_random(raw)) {
    return std::unexpected(pg_error("auth", "the system's random source failed"));
  }
  ScramState state = scram_begin(*password, base64_encode(std::span<const std::uint8_t>(raw)));
  if (auto sent = connection.send(build_message('p', sasl_initial_response_body(state))); !sent) {
    return std::unexpected(sent.error());
  }
  return state;
}

PgResult<void> sasl_continue(ScramState* state, std::string_view body, PgConnection& connection) {
  // A challenge without a state came out of order. The "protocol" code makes breaks_connection
  // give up the connection.
  if (state == nullptr) return std::unexpected(pg_error("protocol", "SASL continue without a start"));
  auto client_final = scram_client_final(*state, body);
  if (!client_final) return std::unexpected(client_final.error());
  return connection.send(build_message('p', *client_final));
}

PgResult<void> sasl_final(const ScramState* state, std::string_view body) {
  if (state == nullptr) return std::unexpected(pg_error("protocol", "SASL final without a start"));
  return scram_check_final(*state, body);
}

}  // namespace qv
