// Opening many sealed payloads under one data key with one cipher context: the key is set once
// and each payload sets only its nonce. A list or a walk over a table makes one for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/crypto/record_members.hpp"
#include "qv-worker/src/lib/json_text.hpp"

struct evp_cipher_ctx_st;

namespace jix {

class SealOpener {
 public:
  explicit SealOpener(const DataKey& key);
  ~SealOpener();
  SealOpener(const SealOpener&) = delete;
  SealOpener& operator=(const SealOpener&) = delete;

  // The plaintext, or none for a wrong key, nonce, associated data or a changed payload.
  std::optional<Bytes> open(std::span<const std::uint8_t> associated, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> sealed);
  // A sealed row's plaintext (the caller wipes it), or none as for open.
  std::optional<Bytes> open_row(RecordKind kind, std::int64_t id, std::string_view payload, std::string_view nonce);
  // A sealed row's record, as open_record gives it.
  std::optional<qv::Json> open_record(RecordKind kind, std::int64_t id, std::string_view payload,
                                      std::string_view nonce);
  // Reads the chosen members of a sealed row's record into `members`: false where open_record
  // would give none.
  bool open_members(RecordKind kind, std::int64_t id, std::string_view payload, std::string_view nonce,
                    RecordMembers& members);

 private:
  evp_cipher_ctx_st* ctx_;
};

}  // namespace jix
