// The byte-pair model: a vocabulary of byte-level symbol texts with their ids and a ranked list
// of merges. A piece of text starts as one symbol per byte; the adjacent pair with the best
// (lowest) rank is merged, leftmost first among equals, until no pair has a merge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace qv {

class Bpe {
 public:
  // `vocab` maps symbol texts to ids; `merges` lists pairs of symbol texts, best first. Every
  // byte's symbol must be in the vocabulary, and every merge must name two tokens whose joined
  // text is a token too.
  static Result<Bpe> build(std::unordered_map<std::string, std::uint32_t> vocab,
                           const std::vector<std::pair<std::string, std::string>>& merges);

  // Appends the ids of `bytes` (raw bytes, not symbols) to `ids`.
  void encode(std::string_view bytes, std::vector<std::uint32_t>& ids) const;

  // The symbol text of every id (empty where no token has that id), indexed by id.
  [[nodiscard]] const std::vector<std::string>& tokens() const { return tokens_; }
  [[nodiscard]] const std::unordered_map<std::string, std::uint32_t>& vocab() const { return vocab_; }

 private:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t result;
  };
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::vector<std::string> tokens_;
  std::uint32_t byte_ids_[256] = {};
  std::unordered_map<std::uint64_t, Merge> merges_;
};

}  // namespace qv
