/*
 * Builds a merge table keyed by pairs of token ids and applies it to raw bytes. Building resolves
 * each text to an id and fails if one is unknown, so encoding works on numbers alone and has no
 * error path. Encoding keeps a linked list of symbols and a queue of possible merges, and revisits
 * just the neighbours of each merge.
 */
#include "src/model/tokenizer/bpe.hpp"

#include <algorithm>
#include <queue>

#include "src/model/tokenizer/byte_level.hpp"
#include "src/model/tensor/text.hpp"

namespace qv {

using tensor::fmt;

Result<Bpe> Bpe::build(std::unordered_map<std::string, std::uint32_t> vocab,
                       const std::vector<std::pair<std::string, std::string>>& merges) {
  Bpe bpe;
  std::uint32_t top = 0;
  for (const auto& [text, id] : vocab) top = std::max(top, id);
  // Sized by the highest id, not the number of tokens: ids 0 and 5 give six slots, with 1 to 4
  // empty.
  bpe.tokens_.resize(vocab.empty() ? 0 : std::size_t{top} + 1);
  for (const auto& [text, id] : vocab) bpe.tokens_[id] = text;
  bpe.vocab_ = std::move(vocab);
  const ByteLevel& bytes = ByteLevel::table();
  // Each byte value must resolve here, because encode indexes byte_ids_ without checking.
  for (int b = 0; b < 256; ++b) {
    const auto it = bpe.vocab_.find(std::string(bytes.symbol(static_cast<std::uint8_t>(b))));
    if (it == bpe.vocab_.end())
      {
      const char hex[] = "0123456789ABCDEF";
      return fail(fmt("the vocabulary has no token for the byte 0x{}", std::string{hex[b >> 4], hex[b & 15]}));
    }
    bpe.byte_ids_[b] = it->second;
  }
  bpe.merges_.reserve(merges.size());
  std::string joined;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    const auto ia = bpe.vocab_.find(a);
    const auto ib = bpe.vocab_.find(b);
    joined.assign(a).append(b);
    const auto ij = bpe.vocab_.find(joined);
    if (ia == bpe.vocab_.end() || ib == bpe.vocab_.end() || ij == bpe.vocab_.end()) {
      const std::string& missing = ia == bpe.vocab_.end() ? a : ib == bpe.vocab_.end() ? b : joined;
      return fail(fmt("merge {} (\"{} {}\") names the unknown token \"{}\"", rank, a, b, missing));
    }
    // A pair listed twice keeps its first, better rank.
    bpe.merges_.try_emplace(key(ia->second, ib->second),
                            Merge{static_cast<std::uint32_t>(rank), ij->second});
  }
  return bpe;
}

void Bpe::encode(std::string_view bytes, std::vector<std::uint32_t>& ids) const {
  if (bytes.empty()) return;
  if (bytes.size() == 1) {
    ids.push_back(byte_ids_[static_cast<std::uint8_t>(bytes[0])]);
    return;
  }
  // The symbols as a linked list over positions; a removed symbol has id kGone.
  constexpr std::uint32_t kGone = 0xFFFFFFFF;
  const std::size_t n = bytes.size();
  struct Symbol {
    std::uint32_t id;
    std::uint32_t prev;  // index, or kGone for none
    std::uint32_t next;  // index, or n for none
  };
  std::vector<Symbol> sym(n);
  for (std::size_t i = 0; i < n; ++i)
    sym[i] = {byte_ids_[static_cast<std::uint8_t>(bytes[i])], i == 0 ? kGone : static_cast<std::uint32_t>(i - 1),
              static_cast<std::uint32_t>(i + 1)};
  // Candidate merges of the pair starting at `left`, best rank first, then leftmost. A candidate
  // is stale when either side has changed since it was queued; it is then skipped.
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t left;
    std::uint32_t left_id;
    std::uint32_t right_id;
    std::uint32_t result;
    // Together with std::greater this makes the queue give out the smallest rank first, and the
    // smallest position among equal ranks.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](std::uint32_t left) {
    const std::uint32_t right = sym[left].next;
    if (right >= n) return;
    const auto it = merges_.find(key(sym[left].id, sym[right].id));
    if (it != merges_.end()) queue.push({it->second.rank, left, sym[left].id, sym[right].id, it->second.result});
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) consider(i);
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol& l = sym[c.left];
    // A removed left symbol has id kGone and so fails the first test. Comparing ids is enough,
    // since rank and result depend on the pair of ids alone.
    if (l.id != c.left_id || l.next >= n) continue;
    Symbol& r = sym[l.next];
    if (r.id != c.right_id) continue;
    // The merged symbol stays at the left position and the right one is unlinked.
    l.id = c.result;
    const std::uint32_t after = r.next;
    r.id = kGone;
    l.next = after;
    if (after < n) sym[after].prev = c.left;
    // Just the pairs on either side of the new symbol have changed. For "aab" with merges (a, b)
    // and then (a, ab), the first merge at position 1 makes this call queue (a, ab) at position 0.
    if (l.prev != kGone) consider(l.prev);
    consider(c.left);
  }
  // Position 0 is a valid start because a merge removes its right symbol, which is never the
  // first.
  for (std::size_t i = 0; i < n; i = sym[i].next) ids.push_back(sym[i].id);
}

}  // namespace qv
