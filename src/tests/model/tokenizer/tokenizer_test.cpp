// The tokenizer on a small handmade file: merge order, NFC, added tokens, decoding of broken
// UTF-8, and the load errors.
#include "src/model/tokenizer/tokenizer.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/model/tokenizer/split_pattern.hpp"
#include "src/tests/model/tokenizer/support/small_tokenizer.hpp"

namespace qv {
namespace {

using Ids = std::vector<std::uint32_t>;
using nlohmann::json;

// Built on the first call and then shared by the tests that leave the file as it is. Tests that
// need a changed file edit their own JSON and load it separately.
const Tokenizer& small() {
  static const Tokenizer t = *Tokenizer::from_json(test::small_tokenizer().dump(), "small.json");
  return t;
}

// A refused text is recorded as a failure and comes back as an empty list, so the caller's
// comparison still runs. Tests that expect an error call Tokenizer::encode directly.
Ids encode(const Tokenizer& t, std::string_view text) {
  auto ids = t.encode(text);
  EXPECT_TRUE(ids) << ids.error().one_line();
  return ids ? *ids : Ids{};
}

TEST(Encode, MergesByRankOverPatternPieces) {
  // "hello": he, ll, he+ll, hell+o. " world": Ġ+w, o+r, Ġw+or, then l and d alone.
  EXPECT_EQ(encode(small(), "hello world"), (Ids{259, 263, 'l', 'd'}));
  // The pattern keeps "hello" and "hello" apart, so no merge crosses the blank.
  EXPECT_EQ(encode(small(), "hellohello"), (Ids{259, 259}));
  // "he" has the best rank and is joined first. What is left is "he" and a single "l", a pair
  // without a merge, so both stay.
  EXPECT_EQ(encode(small(), "hel"), (Ids{256, 'l'}));
  // Empty text is a success with no ids; an error would fail inside the helper.
  EXPECT_EQ(encode(small(), ""), Ids{});
  // Bytes outside ASCII stand for themselves through their symbols: U+00FF is C3 BF.
  EXPECT_EQ(encode(small(), "\xc3\xbf"), (Ids{0xC3, 0xBF}));
}

TEST(Encode, PutsTextInNfcOutsideAddedTokens) {
  // Composition turns the three bytes 65 CC 81 into C3 A9, and the merge of those two bytes'
  // symbols gives 261. Without NFC the result would start with the id of "e".
  EXPECT_EQ(encode(small(), "e\xcc\x81"), Ids{261});   // e + combining acute is é
  // Text that is already composed must reach the same id.
  EXPECT_EQ(encode(small(), "\xc3\xa9"), Ids{261});
  // The added token is found in the raw text first, so the acute after it stays alone.
  EXPECT_EQ(encode(small(), "e<x>\xcc\x81"), (Ids{'e', 301, 0xCC, 0x81}));
}

TEST(Encode, FindsAddedTokensAnywhere) {
  // The cases put added tokens alone, at both ends, next to each other and between mergeable text,
  // where "hello" still merges on each side. An unfinished "<|end" is ordinary text and falls back
  // to its bytes. In "<<x>>" the first "<" starts no token, so the match begins at the second
  // character.
  const std::pair<const char*, Ids> cases[] = {
      {"<|end|>", {300}},
      {"a<|end|>b<x>", {'a', 300, 'b', 301}},
      {"<x><|end|><x>", {301, 300, 301}},
      {"hello<x>hello", {259, 301, 259}},
      {"<|end", {'<', '|', 'e', 'n', 'd'}},
      {"<<x>>", {'<', 301, '>'}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(encode(small(), text), want) << text;
}

// The two extra tokens overlap "<x>" in different ways: "<x>y" begins at the same place and is
// longer, while "x>yz" begins one character later.
TEST(Encode, TakesTheLeftmostAddedTokenThenTheLongest) {
  json file = test::small_tokenizer();
  // These entries leave out single_word, lstrip and rstrip, and the load must still succeed.
  // "normalized" has to be there, as the load table below shows.
  auto add = [&](int id, const char* content) {
    file["added_tokens"].push_back({{"id", id}, {"content", content}, {"normalized", false}, {"special", false}});
  };
  add(302, "<x>y");
  add(303, "x>yz");
  const auto t = Tokenizer::from_json(file.dump(), "longest.json");
  ASSERT_TRUE(t) << t.error().one_line();
  // 301 and 302 both match at position 0, so the longer one, 302, is taken.
  EXPECT_EQ(encode(*t, "<x>y"), Ids{302});
  EXPECT_EQ(encode(*t, "<x>yz"), (Ids{302, 'z'}));  // leftmost wins over the longer one after it
  EXPECT_EQ(encode(*t, "<x>"), Ids{301});
  // With no "<" in the text, the match at position 1 is the leftmost one, so 303 can win here.
  EXPECT_EQ(encode(*t, "ax>yz"), (Ids{'a', 303}));
}

TEST(Encode, RefusesTextThatIsNotUtf8) {
  // In order: a byte that UTF-8 never uses, a sequence cut off after its lead byte, the surrogate
  // U+D800, and an overlong form of "/".
  for (const std::string_view bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    // The local helper would record the expected refusal as a test failure, so the method is
    // called directly.
    const auto ids = small().encode(bad);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message, "the text is not UTF-8");
  }
}

TEST(Decode, GivesBytesContentsAndNothingForUnknownIds) {
  EXPECT_EQ(small().decode(259), "hello");
  // The blank is stored in the vocabulary as the symbol U+0120, and decoding has to turn it back
  // into a real blank.
  EXPECT_EQ(small().decode(263), " wor");
  EXPECT_EQ(small().decode(300), "<|end|>");
  EXPECT_EQ(small().decode(299), "");  // no token has it
  EXPECT_EQ(small().decode(302), "");
  // This id fits 32 unsigned bits but not a signed int, so it also covers an id far past the end
  // of the table.
  EXPECT_EQ(small().decode(4000000000u), "");
  // The count is the highest id plus one, 301 + 1, and not the number of tokens: the ids 264 to
  // 299 are unused.
  EXPECT_EQ(small().id_count(), 302u);
  // The list form joins the bytes of all ids in order, added tokens included.
  EXPECT_EQ(small().decode(Ids{259, 300, 263, 'l', 'd', 301}), "hello<|end|> world<x>");
}

// Ids below 256 are single bytes, so an id list can spell out a broken sequence. The bytes of
// neighbouring ids must be joined before they are checked, or the two halves of "é" would become
// two replacement characters.
TEST(Decode, ReplacesEachMaximalIllFormedStretch) {
  const std::string fffd = "\xef\xbf\xbd";
  // A stretch is the longest start of a sequence that could still become valid. F0 9F 91 is such a
  // start and gives one U+FFFD. After F0 the next byte must be at least 90, so F0 80 80 breaks at
  // once: F0 stands alone, and so does each 80 after it. ED A0 and F4 90 break in the same way.
  const std::pair<Ids, std::string> cases[] = {
      {{0xC3}, fffd},                                   // half of é
      {{0xC3, 0xA9}, "\xc3\xa9"},                       // both halves, from two ids
      {{0xE2, 0x82, 'A'}, fffd + "A"},                  // a truncated three-byte sequence is one
      {{0xE2, 0x82, 300}, fffd + "<|end|>"},
      {{0xF0, 0x80, 0x80}, fffd + fffd + fffd},        // overlong: each byte alone
      {{0xED, 0xA0, 0x80}, fffd + fffd + fffd},        // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {{0xFF, 'a', 0x80}, fffd + "a" + fffd},
      {{0xF0, 0x9F, 0x91}, fffd},                       // three of four bytes of an emoji
      {{0xF0, 0x9F, 0x91, 0x8D}, "\xf0\x9f\x91\x8d"},
  };
  for (const auto& [ids, want] : cases) EXPECT_EQ(small().decode(ids), want) << testing::PrintToString(ids);
}

TEST(Split, KeepsMatchesAndTheTextBetween) {
  using Pieces = std::vector<std::string_view>;
  // In the first case "!" takes the line breaks that follow it, "42" is cut into single digits,
  // and of the two blanks before "x" the second goes with the letter. Empty text gives no pieces,
  // while text without a match comes back whole as one piece.
  const std::tuple<const char*, const char*, Pieces> cases[] = {
      {test::kQwenPattern, "Hello, world's 42!\r\n\n  x", {"Hello", ",", " world", "'s", " ", "4", "2", "!\r\n\n", " ", " x"}},
      {test::kQwenPattern, "", {}},
      {"x*", "axxbx", {"a", "xx", "b", "x"}},  // empty matches cut nothing
      {"q", "abc", {"abc"}},
      {"\\p{N}", "\u00e9\u0661\u00e9", {"\u00e9", "\u0661", "\u00e9"}},  // whole code points between matches
  };
  for (const auto& [source, text, want] : cases) {
    auto pattern = SplitPattern::compile(source);
    ASSERT_TRUE(pattern) << pattern.error().one_line();
    // A new list for each case, so pieces from the case before can't be mixed in.
    Pieces pieces;
    ASSERT_TRUE(pattern->split(text, pieces));
    EXPECT_EQ(pieces, want) << source << " on " << text;
  }
  // A pattern that does not compile comes back as an error with a message, not as an exception.
  const auto bad = SplitPattern::compile("[a");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
}

// A table of broken files: each changes the small file and names what the error must say.
TEST(Load, RefusesWhatItDoesNotSupport) {
  // want is a part of the one-line error text, not the whole of it, and change edits a new copy of
  // the small file in place.
  struct Case {
    const char* want;
    std::function<void(json&)> change;
  };
  // The return type json& matters here and in level: without it the lambda would return a copy,
  // and the edits would never reach the file.
  auto split = [](json& f) -> json& { return f["pre_tokenizer"]["pretokenizers"][0]; };
  auto level = [](json& f) -> json& { return f["pre_tokenizer"]["pretokenizers"][1]; };
  // Merges are counted from 0 in the messages. "h x" fails although both halves are tokens,
  // because the joined "hx" must be in the vocabulary too. Giving "a" the id 98 collides with "b",
  // whose byte value is 98. Where the pre-tokenizer is replaced by its own child, nlohmann's
  // assignment takes its argument by value, so the child is copied before its parent goes.
  const Case cases[] = {
      {"unsupported normalizer NFKC", [](json& f) { f["normalizer"] = {{"type", "NFKC"}}; }},
      {"unsupported normalizer Sequence", [](json& f) { f["normalizer"] = {{"type", "Sequence"}, {"normalizers", json::array()}}; }},
      {"the file has no pre-tokenizer", [](json& f) { f["pre_tokenizer"] = nullptr; }},
      {"unsupported pre-tokenizer ByteLevel", [&](json& f) { f["pre_tokenizer"] = level(f); }},
      {"unsupported pre-tokenizer Sequence [Split]", [](json& f) { f["pre_tokenizer"]["pretokenizers"].erase(1); }},
      {"the Split pre-tokenizer has the unsupported value \"Removed\" for \"behavior\"",
       [&](json& f) { split(f)["behavior"] = "Removed"; }},
      {"the Split pre-tokenizer has the unsupported value true for \"invert\"", [&](json& f) { split(f)["invert"] = true; }},
      {"the Split pre-tokenizer has the unsupported pattern {\"String\":\" \"}",
       [&](json& f) { split(f)["pattern"] = {{"String", " "}}; }},
      {"the pre-tokenizer's pattern does not compile", [&](json& f) { split(f)["pattern"]["Regex"] = "(a"; }},
      {"the ByteLevel pre-tokenizer has the unsupported value true for \"add_prefix_space\"",
       [&](json& f) { level(f)["add_prefix_space"] = true; }},
      {"the ByteLevel pre-tokenizer has the unsupported value true for \"use_regex\"",
       [&](json& f) { level(f)["use_regex"] = true; }},
      {"the ByteLevel pre-tokenizer lacks \"use_regex\"", [&](json& f) { level(f).erase("use_regex"); }},
      {"unsupported model WordPiece", [](json& f) { f["model"]["type"] = "WordPiece"; }},
      {"the BPE model has the unsupported value 0.1 for \"dropout\"", [](json& f) { f["model"]["dropout"] = 0.1; }},
      {"the BPE model has the unsupported value \"<unk>\" for \"unk_token\"", [](json& f) { f["model"]["unk_token"] = "<unk>"; }},
      {"the BPE model has the unsupported value true for \"byte_fallback\"", [](json& f) { f["model"]["byte_fallback"] = true; }},
      {"the BPE model has the unsupported value \"##\" for \"continuing_subword_prefix\"",
       [](json& f) { f["model"]["continuing_subword_prefix"] = "##"; }},
      {"the BPE model has the unsupported value \"</w>\" for \"end_of_word_suffix\"",
       [](json& f) { f["model"]["end_of_word_suffix"] = "</w>"; }},
      {"the BPE model has the unsupported value true for \"ignore_merges\"", [](json& f) { f["model"]["ignore_merges"] = true; }},
      {"the BPE model has the unsupported member \"extra\"", [](json& f) { f["model"]["extra"] = 1; }},
      {"merge 1 (\"h x\") names the unknown token \"hx\"", [](json& f) { f["model"]["merges"][1] = "h x"; }},
      {"names the unknown token \"zz\"", [](json& f) { f["model"]["merges"][0] = json::array({"zz", "h"}); }},
      {"merge 2 (\"h e l\") is not two tokens", [](json& f) { f["model"]["merges"][2] = "h e l"; }},
      {"merge 3 ([\"h\"]) is not two tokens", [](json& f) { f["model"]["merges"][3] = json::array({"h"}); }},
      {"the vocabulary has no token for the byte 0x61", [](json& f) { f["model"]["vocab"].erase("a"); }},
      {"the vocabulary gives the id 98 to two tokens", [](json& f) { f["model"]["vocab"]["a"] = 98; }},
      {"the vocabulary token \"a\" has the id -1", [](json& f) { f["model"]["vocab"]["a"] = -1; }},
      {"the added token \"<x>\" has the unsupported value true for \"lstrip\"",
       [](json& f) { f["added_tokens"][1]["lstrip"] = true; }},
      {"the added token \"<x>\" has the unsupported value true for \"single_word\"",
       [](json& f) { f["added_tokens"][1]["single_word"] = true; }},
      {"the added token \"<x>\" has the unsupported value true for \"normalized\"",
       [](json& f) { f["added_tokens"][1]["normalized"] = true; }},
      {"the added token \"<x>\" lacks \"normalized\"", [](json& f) { f["added_tokens"][1].erase("normalized"); }},
      {"has no content", [](json& f) { f["added_tokens"][1]["content"] = ""; }},
      {"the file has no decoder", [](json& f) { f.erase("decoder"); }},
      {"unsupported decoder Metaspace", [](json& f) { f["decoder"] = {{"type", "Metaspace"}}; }},
      {"unsupported post-processor TemplateProcessing", [](json& f) { f["post_processor"] = {{"type", "TemplateProcessing"}}; }},
      {"the file has the unsupported member \"extra\"", [](json& f) { f["extra"] = true; }},
      {"the file has the unsupported value {\"max_length\":8} for \"truncation\"",
       [](json& f) { f["truncation"] = {{"max_length", 8}}; }},
      {"not a tokenizer: the JSON text is not an object", [](json& f) { f = json::array(); }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change can't hide or cause the error of the next.
    json file = test::small_tokenizer();
    c.change(file);
    const auto t = Tokenizer::from_json(file.dump(), "bad.json");
    ASSERT_FALSE(t) << c.want;
    // The message itself names just the file being loaded; the reason is looked for in the
    // one-line form below.
    EXPECT_EQ(t.error().message, "loading the tokenizer bad.json") << c.want;
    EXPECT_NE(t.error().one_line().find(c.want), std::string::npos) << t.error().one_line();
  }
}

TEST(Load, NamesThePathAndTheSystemsReason) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X characters in the buffer it is given, so the template has to be a
  // writable string and holds the real path afterwards.
  std::string tmpl = (fs::temp_directory_path() / "qvm-tokenizer-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before the loads below read it.
  std::ofstream(dir / "broken.json") << "{\"model\": ";
  std::ofstream(dir / "good.json") << test::small_tokenizer().dump();
  // Three different stages fail here: finding the file, reading something that is not a regular
  // file, and parsing JSON that stops in the middle.
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "missing.json", "No such file or directory"},
      {dir, "Is a directory"},
      {dir / "broken.json", "not JSON: "},
  };
  for (const auto& [path, reason] : cases) {
    const auto t = Tokenizer::load(path);
    ASSERT_FALSE(t) << path;
    EXPECT_EQ(t.error().message, "loading the tokenizer " + path.string());
    // Must stop the test when there is no cause, because the next line reads the first one.
    ASSERT_FALSE(t.error().causes.empty());
    EXPECT_NE(t.error().causes[0].find(reason), std::string::npos) << t.error().one_line();
  }
  const auto good = Tokenizer::load(dir / "good.json");
  ASSERT_TRUE(good) << good.error().one_line();
  // Shows that loading from disk gives a working tokenizer, with the same id for "hello" as the
  // one built in memory.
  EXPECT_EQ(encode(*good, "hello"), Ids{259});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
