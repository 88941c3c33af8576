/*
 * Seals and opens data with AES-256-GCM, wraps a data key under a key derived from a secret, and
 * makes and reads recovery keys that people type. A record is dumped to JSON and sealed under
 * associated text built from its kind and id, so it opens only for that same pair. make_key_record
 * derives a wrapping key with PBKDF2 and seals the data key under it; open_key_record takes the
 * same steps back from the stored hex members. Failures while sealing, hashing or drawing random
 * bytes abort the process, whereas input that doesn't check out gives an empty optional.
 */
#include "jix-worker/src/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "jix-worker/src/crypto/seal_opener.hpp"
#include "platform/random.hpp"

namespace jix {
namespace {

// Ends the process where going on would hand out a half-written buffer or unfilled random bytes.
// Being noreturn, it also lets record_label end without a value after its switch.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "jix: fatal fault: %s\n", what);
  std::abort();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-256-GCM with a 12-byte nonce; the tag follows the ciphertext.
Bytes gcm_seal(std::span<const std::uint8_t, 32> key, const Nonce& nonce, std::span<const std::uint8_t> associated,
               std::span<const std::uint8_t> plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("the cipher couldn't be set up");
  // GCM ciphertext is as long as its plaintext, so 5 bytes of text need 5 + gcm_tag_bytes here.
  Bytes out(plaintext.size() + gcm_tag_bytes);
  int len = 0;
  // The order is fixed by GCM: key and nonce, associated data, plaintext, final, then the tag,
  // which exists only after the final step. The null output buffer marks the associated data as
  // authenticated but not encrypted.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!associated.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated.data(), static_cast<int>(associated.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_bytes),
                          out.data() + plaintext.size()) != 1) {
    fatal("the cipher refused to encrypt");
  }
  return out;
}

// The nonce comes before the associated data here but after it in SealOpener::open. Both are plain
// byte spans, so a swap would still compile.
std::optional<Bytes> gcm_open(const DataKey& key, std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> associated, std::span<const std::uint8_t> sealed) {
  return SealOpener(key).open(associated, nonce, sealed);
}

// The pointer leads into the object and is valid only while that object lives unchanged. A member
// holding JSON null gives a pointer to that null, not nullptr.
const qv::Json* member(const qv::Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const qv::Json& object, const char* name) {
  const qv::Json* m = member(object, name);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The parts of a key record in its form, decoded; none when any check fails.
struct KeyRecordParts {
  std::uint32_t iterations;
  Bytes salt;
  Bytes nonce;
  Bytes wrapped;
};

// Checks the form without needing the secret. Zero iterations and a short wrapped text pass here:
// derive_wrapping_key and is_key_record_form refuse the former, is_key_record_form the latter.
std::optional<KeyRecordParts> record_parts(const qv::Json& record) {
  if (!record.is_object()) return std::nullopt;
  const std::string* kdf = text_member(record, "kdf");
  const std::string* cipher = text_member(record, "cipher");
  if (kdf == nullptr || *kdf != "pbkdf2-sha256" || cipher == nullptr || *cipher != "aes-256-gcm") return std::nullopt;
  const qv::Json* iterations = member(record, "iterations");
  if (iterations == nullptr || !iterations->is_number_integer()) return std::nullopt;
  // Negative counts go before the unsigned read below, which would turn -1 into
  // 18446744073709551615.
  if (!iterations->is_number_unsigned() && iterations->get<std::int64_t>() < 0) return std::nullopt;
  const auto count = iterations->get<std::uint64_t>();
  // Compared while still 64 bits wide: after the cast to 32 bits, 4294967297 would look like 1.
  if (count > max_key_record_iterations) return std::nullopt;
  const std::string* salt = text_member(record, "salt");
  const std::string* nonce = text_member(record, "nonce");
  const std::string* wrapped = text_member(record, "wrapped");
  if (salt == nullptr || nonce == nullptr || wrapped == nullptr) return std::nullopt;
  auto salt_bytes = hex_decode(*salt);
  auto nonce_bytes = hex_decode(*nonce);
  auto wrapped_bytes = hex_decode(*wrapped);
  if (!salt_bytes || !nonce_bytes || nonce_bytes->size() != 12 || !wrapped_bytes) return std::nullopt;
  return KeyRecordParts{static_cast<std::uint32_t>(count), std::move(*salt_bytes), std::move(*nonce_bytes),
                        std::move(*wrapped_bytes)};
}

// One code point from UTF-8 at `i` (advancing it); none for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // The caller makes sure that i is inside the text. On failure i stays where it was, and
  // normalize_recovery_text relies on that.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  // The lead byte gives its low bits and each following byte six more: 0xC3 0xA9 starts as 3 and
  // becomes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The reverse of next_code_point: 0xE9 is split into 0xC0 | 3 and 0x80 | 0x29, the bytes 0xC3
// 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace

// The label is part of what the tag authenticates, so text sealed under one label won't open under
// another; changing a label cuts off the records already sealed with it.
std::string_view record_label(RecordKind kind) {
  switch (kind) {
    case RecordKind::vault_entry: return "ondrelvault-entry1:";
    case RecordKind::card: return "ondrelcard1:";
    case RecordKind::bank_account: return "ondrelbank1:";
  }
  fatal("an unknown record kind");
}

// Card 7 gives "ondrelcard1:7". Sealed bytes copied to another row or kind therefore fail to open
// there.
std::string record_associated_data(RecordKind kind, std::int64_t id) {
  std::string out(record_label(kind));
  out += std::to_string(id);
  return out;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that isn't read
// again.
void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Callers pass arrays they haven't initialised and use them at once, so a failure must not return.
void fill_random_or_die(std::span<std::uint8_t> out) {
  if (!qv::platform::try_fill_random(out)) fatal("the system's random source");
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out;
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    fatal("SHA-256 failed");
  }
  return out;
}

// Draws a new nonce for each call, since GCM loses its protection when a nonce repeats under one
// key. The nonce is returned beside the ciphertext because opening needs it.
Sealed seal(const DataKey& key, std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plaintext) {
  Sealed out;
  fill_random_or_die(out.nonce);
  out.sealed = gcm_seal(key, out.nonce, associated, plaintext);
  return out;
}

Sealed seal(const DataKey& key, std::string_view associated, std::string_view plaintext) {
  return seal(key, as_bytes(associated), as_bytes(plaintext));
}

std::optional<Bytes> open_sealed(const DataKey& key, std::span<const std::uint8_t> associated,
                                 std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed) {
  return gcm_open(key, nonce, associated, sealed);
}

std::optional<Bytes> open_sealed(const DataKey& key, std::string_view associated,
                                 std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed) {
  return gcm_open(key, nonce, as_bytes(associated), sealed);
}

std::optional<qv::Json> open_record(const DataKey& key, RecordKind kind, std::int64_t id, std::string_view payload,
                                    std::string_view nonce) {
  return SealOpener(key).open_record(kind, id, payload, nonce);
}

// The id must be final before this call: a record sealed under one id and stored under another
// can't be opened by its row.
Sealed seal_record(const DataKey& key, RecordKind kind, std::int64_t id, const qv::Json& record) {
  std::string text = qv::json_dump(record);
  Sealed out = seal(key, record_associated_data(kind, id), text);
  // Clears the plaintext copy made by the dump; the caller's record keeps its values.
  wipe_text(text);
  return out;
}

// The same secret, salt and count give the same key, which is how open_key_record rebuilds it. A
// count of 0 or above the cap gives none, so a stored record can't demand unbounded work.
std::optional<DataKey> derive_wrapping_key(std::string_view secret, std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations) {
  if (iterations == 0) return std::nullopt;
  if (iterations > max_key_record_iterations) return std::nullopt;
  DataKey out;
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    fatal("PBKDF2 failed");
  }
  return out;
}

// Here a bad count is a caller's mistake and aborts, unlike one read from a stored record. Salt
// and nonce are new each time, so wrapping one key twice under one secret gives two different
// records; both are stored in the clear, with the count, because opening needs them.
qv::Json make_key_record(const DataKey& data_key, std::string_view secret, std::uint32_t iterations) {
  if (iterations == 0) fatal("a key record with 0 iterations");
  const auto salt = random_bytes<16>();
  Nonce nonce;
  fill_random_or_die(nonce);
  auto wrapping = derive_wrapping_key(secret, salt, iterations);
  if (!wrapping) fatal("a key record with too many iterations");
  const Bytes wrapped = gcm_seal(*wrapping, nonce, as_bytes(key_record_label), data_key);
  wipe(*wrapping);
  return qv::Json{{"cipher", "aes-256-gcm"},       {"iterations", iterations}, {"kdf", "pbkdf2-sha256"},
                  {"nonce", to_hex(nonce)}, {"salt", to_hex(salt)},     {"wrapped", to_hex(wrapped)}};
}

// A malformed record and a wrong secret both give none, so the caller can't tell them apart.
std::optional<DataKey> open_key_record(const qv::Json& record, std::string_view secret) {
  auto parts = record_parts(record);
  if (!parts) return std::nullopt;
  auto wrapping = derive_wrapping_key(secret, parts->salt, parts->iterations);
  if (!wrapping) return std::nullopt;
  auto opened = gcm_open(*wrapping, parts->nonce, as_bytes(key_record_label), parts->wrapped);
  // Wiped before the result is looked at, so the failing path clears it too.
  wipe(*wrapping);
  if (!opened) return std::nullopt;
  std::optional<DataKey> key;
  // The tag can match on a text of another length; that is no data key, but it is still wiped
  // below.
  if (opened->size() == 32) {
    key.emplace();
    std::copy(opened->begin(), opened->end(), key->begin());
  }
  wipe(*opened);
  return key;
}

// Derives nothing, so it is quick, and true doesn't promise that the record opens: the secret and
// the unwrapped length are tested in open_key_record.
bool is_key_record_form(const qv::Json& record) {
  auto parts = record_parts(record);
  return parts && parts->iterations >= 1 && parts->wrapped.size() >= gcm_tag_bytes;
}

std::optional<qv::Json> parse_key_record_text(std::string_view text) {
  // With false as the last argument, bad JSON comes back as a discarded value instead of an
  // exception.
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded() || !is_key_record_form(value)) return std::nullopt;
  return value;
}

std::string random_recovery_chars(std::size_t count) {
  std::string out;
  out.reserve(count);
  std::array<std::uint8_t, 64> pool;
  // Starting at the end makes the first character fill the pool. 24 characters take one fill, 65
  // take two, and a count of 0 draws nothing.
  std::size_t used = pool.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (used == pool.size()) {
      fill_random_or_die(pool);
      used = 0;
    }
    // 256 is a multiple of 32: the low five bits are uniform.
    out.push_back(recovery_alphabet[pool[used++] & 31]);
  }
  wipe(pool);
  return out;
}

// Gives six groups of four joined by five dashes, 29 characters in all. At five random bits a
// character, the key holds 120 bits.
std::string make_recovery_key() {
  const std::string chars = random_recovery_chars(24);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out.append(chars, i, 4);
  }
  return out;
}

// Undoes the ways a key gets typed: " ab-Lo1 " becomes "AB101". Upper-casing comes before the
// look-alike swaps, so l, i and o are covered by the tests for capitals.
std::string normalize_recovery_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    auto cp = next_code_point(text, i);
    if (!cp) {
      // Not UTF-8: kept byte for byte (it can't be in the alphabet).
      out.push_back(text[start]);
      // Steps one byte by hand, as the failed decode didn't move i; without this the loop would
      // not end.
      i = start + 1;
      continue;
    }
    if (is_white_space(*cp) || *cp == U'-') continue;
    char32_t c = *cp;
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c == U'I' || c == U'L') c = U'1';
    if (c == U'O') c = U'0';
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Returns the 24 characters without dashes, a different string from make_recovery_key's. A
// wrapping key derived from one form won't match one derived from the other.
std::optional<std::string> parse_recovery_key(std::string_view text) {
  // One object returned on every path, so the text is never moved out of a string whose length
  // the optimiser knows (gcc 12 then warns of the short-string buffer's bounds).
  std::optional<std::string> key(normalize_recovery_text(text));
  const bool valid = key->size() == 24 && std::all_of(key->begin(), key->end(), [](char c) {
    return recovery_alphabet.find(c) != std::string_view::npos;
  });
  if (!valid) key.reset();
  return key;
}

// Appends count characters, not bytes: one outside ASCII adds two to four bytes.
void push_random_chars_from(std::string& out, std::u32string_view alphabet, std::size_t count,
                            const std::function<std::uint8_t()>& next_byte) {
  const std::size_t below = alphabet.size();
  // An empty alphabet would divide by zero below, and one byte can't reach characters past the
  // 256th.
  if (!(below > 0 && below <= 256)) {
    std::fputs("assertion failed: below > 0 && below <= 256\n", stderr);
    std::abort();
  }
  // Bytes at or above the largest multiple of n are drawn again, so every character is as
  // likely as every other.
  const unsigned limit = 256 - (256 % below);
  // With 62 characters, 256 % 62 is 8 and the limit 248: bytes 248 to 255 are redrawn, and each
  // character is left with exactly four byte values. With 256 characters nothing is redrawn.
  for (std::size_t i = 0; i < count; ++i) {
    unsigned r = next_byte();
    while (r >= limit) r = next_byte();
    append_utf8(out, alphabet[r % below]);
  }
}

void push_random_chars(std::string& out, std::u32string_view alphabet, std::size_t count) {
  std::array<std::uint8_t, 64> pool;
  std::size_t used = pool.size();
  // The lambda holds pool and position by reference, so they carry over between draws. Redrawn
  // bytes use up the pool as well, so refills can come before 64 characters are out.
  push_random_chars_from(out, alphabet, count, [&]() -> std::uint8_t {
    if (used == pool.size()) {
      fill_random_or_die(pool);
      used = 0;
    }
    return pool[used++];
  });
  // The spent bytes would give away the characters just chosen.
  wipe(pool);
}

}  // namespace jix
