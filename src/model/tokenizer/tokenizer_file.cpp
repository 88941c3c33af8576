/*
 * Parses the tokenizer's JSON and copies the supported settings into a TokenizerFile, refusing
 * what it does not know. read_tokenizer_file checks the top-level members and then runs its
 * readers in a fixed order; each finds its own component and checks it, and some fill a part of
 * the result. They share a few small checks: one rejects unlisted members, one limits the values
 * of a key, and one names a component's type before its options are read. The first error ends the
 * reading, so a result comes back only when all the checks have passed. read_tokenizer_text is
 * separate and only fetches the bytes.
 */
#include "src/model/tokenizer/tokenizer_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/socket.hpp"
#include "src/model/tensor/text.hpp"

namespace qv {

using tensor::fmt;

namespace {

// nlohmann::json with a serializer of this file's own: the JSON library's code is then
// instantiated here alone, so the optimised build of this file (see src/CMakeLists.txt) is the
// code that runs, not a copy from an unoptimised file that uses nlohmann::json.
template <class T, class = void>
struct LocalSerializer : nlohmann::adl_serializer<T> {};
using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, double,
                                  std::allocator, LocalSerializer>;

// JSON text of a value for an error message, at most 80 bytes: a text of 81 bytes keeps its first
// 77 and gets three dots. The replace handler keeps dump from throwing on ill-formed UTF-8.
std::string shown(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// Every member of `object` is one of `known`.
Result<void> only_members(const Json& object, std::string_view where, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    bool listed = false;
    for (const std::string_view k : known) listed = listed || key == k;
    if (!listed) return fail(fmt("{} has the unsupported member \"{}\"", where, key));
  }
  return {};
}

// This only settles what a missing key means; a key that is present must have an allowed value
// either way.
enum class Need { required, optional };

// `object[key]` is one of `allowed`; when it is missing, `need` says whether that's an error.
Result<void> expect(const Json& object, std::string_view where, const char* key, std::initializer_list<Json> allowed,
                    Need need) {
  const auto it = object.find(key);
  if (it == object.end()) {
    if (need == Need::optional) return {};
    return fail(fmt("{} lacks \"{}\"", where, key));
  }
  // Equality is JSON equality, type included: a null does not pass where only false is listed.
  for (const Json& a : allowed)
    if (*it == a) return {};
  return fail(fmt("{} has the unsupported value {} for \"{}\"", where, shown(*it), key));
}

// Both values pass, so this only checks the type; the value itself is not kept.
Result<void> expect_bool(const Json& object, std::string_view where, const char* key) {
  return expect(object, where, key, {true, false}, Need::optional);
}

// The "type" of a component, or its shown text when it has none. Shown text starts with a brace, a
// quote or the like and never equals a bare name: the JSON string "NFC" comes back with its
// quotes. A component that passes a comparison with a type name is therefore an object, and the
// callers go on to read its members without another check.
std::string type_of(const Json& component) {
  if (component.is_object()) {
    const auto it = component.find("type");
    if (it != component.end() && it->is_string()) return it->get<std::string>();
  }
  return shown(component);
}

Result<void> read_normalizer(const Json& file, TokenizerFile& out) {
  const auto it = file.find("normalizer");
  // A missing or null normalizer is accepted and leaves `nfc` false.
  if (it == file.end() || it->is_null()) return {};
  if (type_of(*it) != "NFC") return fail(fmt("unsupported normalizer {}", type_of(*it)));
  if (auto r = only_members(*it, "the NFC normalizer", {"type"}); !r) return r;
  out.nfc = true;
  return {};
}

// Fills `pattern` with the expression as written; it is not compiled here, so a malformed one
// shows up only in SplitPattern::compile.
Result<void> read_split(const Json& split, TokenizerFile& out) {
  constexpr std::string_view where = "the Split pre-tokenizer";
  if (auto r = only_members(split, where, {"type", "pattern", "behavior", "invert"}); !r) return r;
  if (auto r = expect(split, where, "behavior", {"Isolated"}, Need::required); !r) return r;
  if (auto r = expect(split, where, "invert", {false}, Need::optional); !r) return r;
  const auto p = split.find("pattern");
  if (p == split.end()) return fail(fmt("{} lacks \"pattern\"", where));
  // The order matters: size and contains speak of members only for an object, and a const object
  // may be indexed only by a key it has. The size of 1 also refuses a second member beside
  // "Regex".
  if (!p->is_object() || p->size() != 1 || !p->contains("Regex") || !(*p)["Regex"].is_string())
    return fail(fmt("{} has the unsupported pattern {}", where, shown(*p)));
  out.pattern = (*p)["Regex"].get<std::string>();
  return {};
}

// The ByteLevel pre-tokenizer maps bytes to symbols and nothing else: no prefix space and no
// pattern of its own.
Result<void> read_byte_level_split(const Json& level) {
  constexpr std::string_view where = "the ByteLevel pre-tokenizer";
  if (auto r = only_members(level, where, {"type", "add_prefix_space", "trim_offsets", "use_regex"}); !r) return r;
  // Both options must be written out as false; a file that leaves one out is refused and not read
  // with a default.
  if (auto r = expect(level, where, "add_prefix_space", {false}, Need::required); !r) return r;
  if (auto r = expect(level, where, "use_regex", {false}, Need::required); !r) return r;
  return expect_bool(level, where, "trim_offsets");
}

Result<void> read_pre_tokenizer(const Json& file, TokenizerFile& out) {
  const auto it = file.find("pre_tokenizer");
  if (it == file.end() || it->is_null()) return fail("the file has no pre-tokenizer");
  if (type_of(*it) != "Sequence") return fail(fmt("unsupported pre-tokenizer {}", type_of(*it)));
  if (auto r = only_members(*it, "the pre-tokenizer Sequence", {"type", "pretokenizers"}); !r) return r;
  const auto list = it->find("pretokenizers");
  if (list == it->end() || !list->is_array()) return fail("the pre-tokenizer Sequence has no list");
  // The size is tested first, so the two elements exist when their types are read. A list of
  // Split, ByteLevel and a third component fails here, and the error shows all three types in
  // order.
  if (list->size() != 2 || type_of((*list)[0]) != "Split" || type_of((*list)[1]) != "ByteLevel") {
    std::string types;
    for (const auto& p : *list) types += (types.empty() ? "" : ", ") + type_of(p);
    return fail(fmt("unsupported pre-tokenizer Sequence [{}]; Split then ByteLevel is supported", types));
  }
  if (auto r = read_split((*list)[0], out); !r) return r;
  return read_byte_level_split((*list)[1]);
}

// The ByteLevel decoder and post-processor: their options concern offsets and prefix spaces,
// which neither encoding without added special tokens nor decoding uses.
Result<void> read_byte_level_other(const Json& file, const char* key, std::string_view name, bool may_be_null) {
  const auto it = file.find(key);
  if (it == file.end() || it->is_null()) {
    // Only the post-processor is called with this permission; a file without a decoder is an
    // error.
    if (may_be_null) return {};
    return fail(fmt("the file has no {}", name));
  }
  if (type_of(*it) != "ByteLevel") return fail(fmt("unsupported {} {}", name, type_of(*it)));
  const std::string where = fmt("the ByteLevel {}", name);
  if (auto r = only_members(*it, where, {"type", "add_prefix_space", "trim_offsets", "use_regex"}); !r) return r;
  // Any boolean is accepted for these options, unlike in the pre-tokenizer, where two of them must
  // be false.
  for (const char* option : {"add_prefix_space", "trim_offsets", "use_regex"})
    if (auto r = expect_bool(*it, where, option); !r) return r;
  return {};
}

// `where()` names the id's place; it is only called for an error, since the vocabulary reads
// an id for each of its many tokens.
template <class Where>
Result<std::uint32_t> read_id(const Json& value, const Where& where) {
  // The parser stores non-negative integers as unsigned, so -1, 1.0 and "1" all fail the first
  // test, which must precede the typed read. The highest 32-bit value is left out, so one more
  // than any accepted id still fits in 32 bits.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFE)
    return fail(fmt("{} has the id {}, not a number from 0 to 4294967294", where(), shown(value)));
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// Checks the model's options and then fills `vocab` and `merges`. The vocabulary may leave gaps
// between ids but may not use an id twice, and the merges keep the order of the file.
Result<void> read_model(const Json& file, TokenizerFile& out) {
  const auto it = file.find("model");
  if (it == file.end() || !it->is_object()) return fail("the file has no model");
  const Json& m = *it;
  if (type_of(m) != "BPE") return fail(fmt("unsupported model {}", type_of(m)));
  constexpr std::string_view where = "the BPE model";
  if (auto r = only_members(m, where, {"type", "dropout", "unk_token", "continuing_subword_prefix", "end_of_word_suffix",
                                       "fuse_unk", "byte_fallback", "ignore_merges", "vocab", "merges"});
      !r)
    return r;
  // The options from here to the vocabulary are only checked; none of their values reaches `out`.
  if (auto r = expect(m, where, "dropout", {nullptr}, Need::optional); !r) return r;
  if (auto r = expect(m, where, "unk_token", {nullptr}, Need::optional); !r) return r;
  if (auto r = expect(m, where, "continuing_subword_prefix", {nullptr, ""}, Need::optional); !r) return r;
  if (auto r = expect(m, where, "end_of_word_suffix", {nullptr, ""}, Need::optional); !r) return r;
  if (auto r = expect_bool(m, where, "fuse_unk"); !r) return r;  // no unknown token to fuse
  if (auto r = expect(m, where, "byte_fallback", {false}, Need::optional); !r) return r;
  if (auto r = expect(m, where, "ignore_merges", {false}, Need::optional); !r) return r;

  const auto vocab = m.find("vocab");
  if (vocab == m.end() || !vocab->is_object()) return fail("the BPE model has no vocabulary object");
  out.vocab.reserve(vocab->size());
  // One bit per id, grown as higher ids turn up: after an id of 5 it has 6 entries. Ids come in
  // the order of the token texts, not in numeric order.
  std::vector<bool> seen;
  for (const auto& [text, value] : vocab->items()) {
    auto id = read_id(value, [&] { return fmt("the vocabulary token \"{}\"", text); });
    if (!id) return std::unexpected(std::move(id.error()));
    // Growing must come before the lookup, or an id past the end would be read out of range.
    if (seen.size() <= *id) seen.resize(std::size_t{*id} + 1);
    if (seen[*id]) return fail(fmt("the vocabulary gives the id {} to two tokens", *id));
    seen[*id] = true;
    out.vocab.emplace(text, *id);
  }

  const auto merges = m.find("merges");
  if (merges == m.end() || !merges->is_array()) return fail("the BPE model has no list of merges");
  out.merges.reserve(merges->size());
  // The index in the error messages counts from 0.
  for (std::size_t i = 0; i < merges->size(); ++i) {
    const Json& merge = (*merges)[i];
    // A merge is written either as one string, "a b", or as a list of two strings, ["a", "b"];
    // both forms may occur in the same file.
    if (merge.is_string()) {
      const auto& s = merge.get_ref<const std::string&>();
      const auto space = s.find(' ');
      // Exactly one space with text on both sides: "a b" has its space at 1 and yields "a" and
      // "b", while "ab", " b", "a " and "a b c" are refused.
      if (space == std::string::npos || space == 0 || space + 1 == s.size() || s.find(' ', space + 1) != std::string::npos)
        return fail(fmt("merge {} ({}) is not two tokens", i, shown(merge)));
      out.merges.emplace_back(s.substr(0, space), s.substr(space + 1));
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      // The list form needs no separator, so its strings are taken as they are, spaces included.
      out.merges.emplace_back(merge[0].get<std::string>(), merge[1].get<std::string>());
    } else {
      return fail(fmt("merge {} ({}) is not two tokens", i, shown(merge)));
    }
  }
  return {};
}

Result<void> read_added_tokens(const Json& file, TokenizerFile& out) {
  const auto it = file.find("added_tokens");
  // No list at all is the same as an empty one.
  if (it == file.end() || it->is_null()) return {};
  if (!it->is_array()) return fail("the added tokens are not a list");
  for (const Json& a : *it) {
    if (!a.is_object()) return fail(fmt("the added token {} is not an object", shown(a)));
    const auto content = a.find("content");
    // Tokenizer::from_json files each token under its first byte and encode steps forward by its
    // length, so empty content must not get through.
    if (content == a.end() || !content->is_string() || content->get_ref<const std::string&>().empty())
      return fail(fmt("the added token {} has no content", shown(a)));
    const std::string where = fmt("the added token \"{}\"", content->get_ref<const std::string&>());
    if (auto r = only_members(a, where, {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"}); !r)
      return r;
    // These flags may be missing or false. encode compares nothing but the content's bytes, so a
    // flag set to true could not be honoured.
    for (const char* flag : {"single_word", "lstrip", "rstrip"})
      if (auto r = expect(a, where, flag, {false}, Need::optional); !r) return r;
    // A token without the flag is matched in normalized text, which this tokenizer doesn't do.
    if (auto r = expect(a, where, "normalized", {false}, Need::required); !r) return r;
    if (auto r = expect_bool(a, where, "special"); !r) return r;
    const auto id = a.find("id");
    if (id == a.end()) return fail(fmt("{} has no id", where));
    auto value = read_id(*id, [&] { return where; });
    if (!value) return std::unexpected(std::move(value.error()));
    // `special` may be missing and is then false. The typed read cannot throw, because expect_bool
    // has already refused any other type.
    out.added.push_back({content->get<std::string>(), *value, a.value("special", false)});
  }
  return {};
}

}  // namespace

// Parses the text and runs the readers over it. The version is allowed as a member, but its value
// is not looked at.
Result<TokenizerFile> read_tokenizer_file(std::string_view text) {
  Json file;
  try {
    // Only parse errors are caught, so the readers must test the type of a value before they read
    // it; a typed read of the wrong kind would throw past this function.
    file = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return fail(fmt("not JSON: {}", e.what()));
  }
  if (!file.is_object()) return fail("not a tokenizer: the JSON text is not an object");
  if (auto r = only_members(file, "the file", {"version", "truncation", "padding", "added_tokens", "normalizer",
                                               "pre_tokenizer", "post_processor", "decoder", "model"});
      !r)
    return std::unexpected(r.error());
  TokenizerFile out;
  // Either setting may be missing or null; a file that configures truncation or padding is
  // refused.
  for (const char* key : {"truncation", "padding"})
    if (auto r = expect(file, "the file", key, {nullptr}, Need::optional); !r) return std::unexpected(r.error());
  // The readers share one signature, so they can be run from a list. Their order decides which
  // error a file with several faults reports.
  for (auto step : {read_normalizer, read_pre_tokenizer, read_model, read_added_tokens})
    if (auto r = step(file, out); !r) return std::unexpected(r.error());
  if (auto r = read_byte_level_other(file, "decoder", "decoder", false); !r) return std::unexpected(r.error());
  if (auto r = read_byte_level_other(file, "post_processor", "post-processor", true); !r)
    return std::unexpected(r.error());
  return out;
}

Result<std::string> read_tokenizer_text(const std::filesystem::path& path) {
  // The descriptor is owned by `fd`, so each return below closes it.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  std::string text;
  struct stat st {};
  // Opening a directory for reading succeeds on POSIX systems, so it is turned away here with the
  // system's own words.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  // The size is only a hint for the reservation: it stays 0 when fstat fails and may be 0 for a
  // pipe. The loop reads to the end of the file whatever it says.
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace qv
