/*
 * Turns text into token ids and back, using tables that are built once at load and only read
 * afterwards. from_json assembles the merger, the compiled pattern, an index of the added tokens
 * by first byte and one flat run of bytes with an offset per id. encode scans the raw text for
 * added tokens and passes the stretches between them to encode_segment, which normalizes, splits
 * and merges; decode just slices the flat run. The index and the offsets must be complete before
 * the Impl goes to the Tokenizer, which holds it as const.
 */
#include "src/model/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "src/model/tokenizer/bpe.hpp"
#include "src/model/tokenizer/byte_level.hpp"
#include "src/model/tensor/text.hpp"
#include "src/model/tokenizer/split_pattern.hpp"
#include "src/model/tokenizer/tokenizer_file.hpp"
#include "src/model/tokenizer/utf8_text.hpp"

namespace qv {

using tensor::fmt;

struct Tokenizer::Impl {
  Bpe bpe;
  SplitPattern pattern;
  const icu::Normalizer2* nfc = nullptr;  // none: no normalizer
  std::vector<AddedToken> added;
  // Indices into `added` by the first byte of their content, longest content first.
  std::array<std::vector<std::uint32_t>, 256> added_by_first;
  // The bytes each id decodes to: bytes_[offsets_[id] .. offsets_[id + 1]).
  std::string bytes;
  // One entry more than there are ids, so the last id has an end as well. An id without a token
  // has two equal offsets.
  std::vector<std::uint32_t> offsets;

  // `pieces` is the caller's scratch list: it is cleared here on each call, so its capacity serves
  // the next segment.
  Result<void> encode_segment(std::string_view text, std::vector<std::uint32_t>& ids,
                              std::vector<std::string_view>& pieces) const;
};

namespace {

bool all_ascii(std::string_view text) {
  // Without the cast a signed char of 0x80 or more would be negative and pass the comparison.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Result<void> Tokenizer::Impl::encode_segment(std::string_view text, std::vector<std::uint32_t>& ids,
                                             std::vector<std::string_view>& pieces) const {
  std::string normal;
  // ASCII text is its own NFC, so it skips ICU altogether.
  if (nfc && !all_ascii(text)) {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
    if (!nfc->isNormalizedUTF8(piece, ec) && U_SUCCESS(ec)) {
      icu::StringByteSink<std::string> sink(&normal, static_cast<std::int32_t>(text.size()));
      nfc->normalizeUTF8(0, piece, sink, nullptr, ec);
      // `text` now views `normal`, and so will the pieces: they are valid only until this function
      // returns.
      text = normal;
    }
    // One check serves both ICU calls, since normalization is not tried after the first has
    // failed.
    if (U_FAILURE(ec)) return fail(fmt("NFC: {}", u_errorName(ec)));
  }
  pieces.clear();
  if (auto r = pattern.split(text, pieces); !r) return r;
  for (const std::string_view p : pieces) bpe.encode(p, ids);
  return {};
}

Tokenizer::Tokenizer(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr can only delete an Impl whose
// definition is visible.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& path) {
  auto text = read_tokenizer_text(path);
  if (!text) return std::unexpected(std::move(text.error()).wrap(fmt("loading the tokenizer {}", path.string())));
  // from_json wraps its own errors in the same words, so wrapping its result here would say them
  // twice.
  return from_json(*text, path.string());
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text, std::string_view origin) {
  auto wrap = [&](Error e) { return std::unexpected(std::move(e).wrap(fmt("loading the tokenizer {}", origin))); };
  auto file = read_tokenizer_file(text);
  if (!file) return wrap(std::move(file.error()));
  auto bpe = Bpe::build(std::move(file->vocab), file->merges);
  if (!bpe) return wrap(std::move(bpe.error()));
  auto pattern = SplitPattern::compile(std::move(file->pattern));
  if (!pattern) return wrap(std::move(pattern.error()).wrap("the pre-tokenizer's pattern does not compile"));
  auto impl = std::make_unique<Impl>(Impl{.bpe = std::move(*bpe), .pattern = std::move(*pattern), .added = std::move(file->added)});
  if (file->nfc) {
    UErrorCode ec = U_ZERO_ERROR;
    impl->nfc = icu::Normalizer2::getNFCInstance(ec);
    if (U_FAILURE(ec)) return wrap(Error(fmt("NFC is not available: {}", u_errorName(ec))));
  }
  // content[0] exists because read_added_tokens refuses empty content.
  for (std::uint32_t i = 0; i < impl->added.size(); ++i)
    impl->added_by_first[static_cast<unsigned char>(impl->added[i].content[0])].push_back(i);
  // encode takes the first candidate that matches, so with "<a>" and "<a>b" the longer one must
  // come first. Equal lengths keep the file's order.
  for (auto& list : impl->added_by_first)
    std::stable_sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
      return impl->added[a].content.size() > impl->added[b].content.size();
    });

  // What each id decodes to: an added token its content, a vocabulary token the bytes its
  // symbols stand for (its own text where some symbol stands for no byte).
  const auto& tokens = impl->bpe.tokens();
  std::size_t count = tokens.size();
  // Added ids may lie past the vocabulary: 10 vocabulary tokens and an added id 12 give a count of
  // 13, with empty slices for 10 and 11.
  for (const auto& a : impl->added) count = std::max<std::size_t>(count, std::size_t{a.id} + 1);
  std::vector<const std::string*> content(count, nullptr);
  // These pointers need `added` to stay unchanged until the loop below is done. Where an id is in
  // both lists, the added content wins.
  for (const auto& a : impl->added) content[a.id] = &a.content;
  impl->offsets.reserve(count + 1);
  impl->bytes.reserve(count * 6);
  const ByteLevel& table = ByteLevel::table();
  for (std::size_t id = 0; id < count; ++id) {
    impl->offsets.push_back(static_cast<std::uint32_t>(impl->bytes.size()));
    if (content[id]) {
      impl->bytes += *content[id];
    } else if (id < tokens.size()) {
      const std::size_t mark = impl->bytes.size();
      if (!table.bytes_of(tokens[id], impl->bytes)) {
        // Drops whatever was appended before the failure, so the token's own text is not preceded
        // by half a translation.
        impl->bytes.resize(mark);
        impl->bytes += tokens[id];
      }
    }
  }
  impl->offsets.push_back(static_cast<std::uint32_t>(impl->bytes.size()));
  return Tokenizer(std::move(impl));
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const {
  if (!is_utf8(text)) return fail("the text is not UTF-8");
  const Impl& t = *impl_;
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 3 + 1);
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;  // start of the segment not yet encoded
  std::size_t i = 0;
  while (i < text.size()) {
    const auto& candidates = t.added_by_first[static_cast<unsigned char>(text[i])];
    const AddedToken* found = nullptr;
    for (const std::uint32_t c : candidates) {
      if (text.substr(i).starts_with(t.added[c].content)) {
        found = &t.added[c];
        break;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    // The stretch before the token goes first, which keeps the ids in text order.
    if (i > pos)
      if (auto r = t.encode_segment(text.substr(pos, i - pos), ids, pieces); !r) return std::unexpected(r.error());
    ids.push_back(found->id);
    // Content is never empty, so the scan moves on and the token's bytes are never searched again.
    i = pos = i + found->content.size();
  }
  if (pos < text.size())
    if (auto r = t.encode_segment(text.substr(pos), ids, pieces); !r) return std::unexpected(r.error());
  return ids;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids) const {
  const Impl& t = *impl_;
  std::string joined;
  for (const std::uint32_t id : ids) {
    // The sum is made in size_t so that, where that is 64 bits, the highest 32-bit id does not
    // wrap to 0 and pass.
    if (id + std::size_t{1} >= t.offsets.size()) continue;
    joined.append(t.bytes, t.offsets[id], t.offsets[id + 1] - t.offsets[id]);
  }
  return utf8_lossy(joined);
}

std::size_t Tokenizer::id_count() const { return impl_->offsets.empty() ? 0 : impl_->offsets.size() - 1; }

}  // namespace qv
