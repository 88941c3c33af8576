/*
 * Decrypts and authenticates AES-256-GCM payloads, reusing one OpenSSL context whose key is set in
 * the constructor. open does the cryptography; open_row adds the row's associated data, and
 * open_record and open_members turn its plaintext into JSON or chosen members. The calls on one
 * object change the same context, so they must not overlap. A payload that doesn't verify gives
 * none, while a failing cipher setup aborts the process.
 */
#include "jix-worker/src/crypto/seal_opener.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace jix {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "jix: fatal fault: %s\n", what);
  std::abort();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

SealOpener::SealOpener(const DataKey& key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) fatal("the cipher couldn't be set up");
  if (EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    fatal("the cipher refused the key");
  }
}

SealOpener::~SealOpener() { EVP_CIPHER_CTX_free(ctx_); }  // the context's key copy is cleared by OpenSSL

std::optional<Bytes> SealOpener::open(std::span<const std::uint8_t> associated, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> sealed) {
  if (nonce.size() != 12 || sealed.size() < gcm_tag_bytes) return std::nullopt;
  const std::size_t body = sealed.size() - gcm_tag_bytes;
  Bytes out(body);
  int len = 0;
  // The tag is only read by OpenSSL; the copy keeps the caller's buffer const.
  std::array<std::uint8_t, gcm_tag_bytes> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  // Null cipher and key arguments keep those set in the constructor; the new nonce starts a fresh
  // operation, also after a failed open.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) fatal("the cipher refused the nonce");
  // GCM takes the associated data first, then the ciphertext, and needs the tag before the final
  // call, which checks it.
  const bool ok =
      (associated.empty() ||
       EVP_DecryptUpdate(ctx_, nullptr, &len, associated.data(), static_cast<int>(associated.size())) == 1) &&
      EVP_DecryptUpdate(ctx_, out.data(), &len, sealed.data(), static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_bytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx_, out.data() + len, &len) == 1;
  // Decrypted bytes are already in out before the tag is checked, so a refusal must wipe them.
  if (!ok) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> SealOpener::open_row(RecordKind kind, std::int64_t id, std::string_view payload,
                                          std::string_view nonce) {
  // The temporary associated-data string lives until open returns, so the span into it stays
  // valid.
  return open(bytes_of(record_associated_data(kind, id)), bytes_of(nonce), bytes_of(payload));
}

std::optional<qv::Json> SealOpener::open_record(RecordKind kind, std::int64_t id, std::string_view payload,
                                                std::string_view nonce) {
  auto plain = open_row(kind, id, payload, nonce);
  if (!plain) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is_object refuses after the wipe.
  qv::Json record = qv::Json::parse(plain->begin(), plain->end(), nullptr, false);
  wipe(*plain);
  if (!record.is_object()) return std::nullopt;
  return record;
}

bool SealOpener::open_members(RecordKind kind, std::int64_t id, std::string_view payload, std::string_view nonce,
                              RecordMembers& members) {
  auto plain = open_row(kind, id, payload, nonce);
  if (!plain) return false;
  const bool read = members.read(*plain);
  wipe(*plain);
  return read;
}

}  // namespace jix
