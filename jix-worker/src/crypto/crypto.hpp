// The secure area's cryptography: the random source in its fixed sizes, key records (the
// data key wrapped under a secret text with PBKDF2-HMAC-SHA256 and AES-256-GCM), sealing of
// record payloads under the data key, recovery keys, uniform random characters and
// hexadecimal text. Pure functions of their arguments and the system random source.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/hex.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

using Bytes = std::vector<std::uint8_t>;
// The 32-byte AES-256-GCM key of every sealed payload. Whoever holds one overwrites it with
// zeros (wipe) when done.
using DataKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t gcm_tag_bytes = 16;
// Records that ask for more PBKDF2 iterations are refused before any work.
inline constexpr std::uint32_t max_key_record_iterations = 20'000'000;

// The associated data of every key record (master password, recovery key, export, security
// key). Fixed for ever: records made with it must keep opening.
inline constexpr std::string_view key_record_label = "ondreldata-key1";

// The kinds of sealed rows; each has its own label, followed by the row's id in decimal.
enum class RecordKind { vault_entry, card, bank_account };
std::string_view record_label(RecordKind kind);
// The label and the row's id: a payload sealed for one row opens in no other.
std::string record_associated_data(RecordKind kind, std::int64_t id);

// Overwrites a buffer holding key material with zeros (not optimised away).
void wipe(std::span<std::uint8_t> bytes);
// The same for a text holding a secret (its length stays).
inline void wipe_text(std::string& text) {
  wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// Fills `out` from the system random source; a source that fails stops the worker.
void fill_random_or_die(std::span<std::uint8_t> out);

// n bytes from the system random source, for the sizes the worker uses.
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  static_assert(N == 16 || N == 20 || N == 32 || N == 64, "random_bytes: 16, 20, 32 or 64 bytes");
  std::array<std::uint8_t, N> out;
  fill_random_or_die(out);
  return out;
}

// SHA-256 of bytes (the session token's digest).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// A payload sealed under the data key: the nonce, and the ciphertext followed by its tag.
struct Sealed {
  Nonce nonce;
  Bytes sealed;
};

Sealed seal(const DataKey& key, std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plaintext);
Sealed seal(const DataKey& key, std::string_view associated, std::string_view plaintext);
// The plaintext, or none for a wrong key, nonce, associated data or a changed payload.
std::optional<Bytes> open_sealed(const DataKey& key, std::span<const std::uint8_t> associated,
                                 std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed);
std::optional<Bytes> open_sealed(const DataKey& key, std::string_view associated,
                                 std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed);

// Bytes as the text form a blob is bound and read in.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A sealed row's record: the JSON object of its payload, opened under the row's associated
// data; none when the seal doesn't open (wrong key, row or kind, nonce not 12 bytes, payload
// shorter than the tag) or the text isn't a JSON object. Never fails otherwise.
std::optional<qv::Json> open_record(const DataKey& key, RecordKind kind, std::int64_t id, std::string_view payload,
                                    std::string_view nonce);
// The record's compact JSON text sealed for its row, with a fresh nonce.
Sealed seal_record(const DataKey& key, RecordKind kind, std::int64_t id, const qv::Json& record);

// PBKDF2-HMAC-SHA256 of the secret text's bytes (used exactly as given); none for 0 iterations.
std::optional<DataKey> derive_wrapping_key(std::string_view secret, std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations);

// A new key record for `data_key` under `secret`: {"cipher","iterations","kdf","nonce","salt",
// "wrapped"}. `iterations` must be at least 1.
qv::Json make_key_record(const DataKey& data_key, std::string_view secret, std::uint32_t iterations);
// The data key, or none (a wrong secret and a damaged record fail alike).
std::optional<DataKey> open_key_record(const qv::Json& record, std::string_view secret);

// Whether a value has the key record's form (the checks open_key_record makes before it
// derives anything, and at least one iteration): a stored copy that fails this is damaged,
// so a failed open of one that passes means a wrong secret.
bool is_key_record_form(const qv::Json& record);
// A key record read from text (the copy beside the database): the object when the text is
// JSON in the key record's form, none otherwise.
std::optional<qv::Json> parse_key_record_text(std::string_view text);

// Recovery keys: 24 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ", shown in six groups of
// four joined by "-".
inline constexpr std::string_view recovery_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
std::string random_recovery_chars(std::size_t count);
std::string make_recovery_key();
// Typed text's filter: white space and "-" dropped, a-z upper-cased, I and L read as 1, O as 0.
std::string normalize_recovery_text(std::string_view text);
// The 24-character form of typed text (the key record's secret), or none.
std::optional<std::string> parse_recovery_key(std::string_view text);

// Appends `count` characters drawn uniformly from `alphabet` (1 to 256 characters; anything
// else stops the worker), in UTF-8.
void push_random_chars(std::string& out, std::u32string_view alphabet, std::size_t count);
// The same drawing from a given byte source (for tests of the drawing rule).
void push_random_chars_from(std::string& out, std::u32string_view alphabet, std::size_t count,
                            const std::function<std::uint8_t()>& next_byte);

// Hexadecimal text, the same operation the rest of the worker uses.
inline void hex_append(std::string& out, std::span<const std::uint8_t> bytes) { qv::hex_encode(bytes, out); }
inline std::string to_hex(std::span<const std::uint8_t> bytes) { return qv::to_hex(bytes); }
inline std::optional<Bytes> hex_decode(std::string_view text) { return qv::hex_decode(text); }

}  // namespace jix
