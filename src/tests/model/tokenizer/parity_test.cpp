// The real Qwen tokenizer against the reference tokenizer: a corpus and seeded random strings
// encode to the same ids, and every single id decodes to the same text.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/tokenizer/split_pattern.hpp"
#include "src/model/tokenizer/tokenizer.hpp"
#include "src/model/tokenizer/utf8_text.hpp"
#include "src/tests/model/tokenizer/support/reference.hpp"
#include "src/tests/model/tokenizer/support/small_tokenizer.hpp"

namespace qv {
namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> texts = {
      "",
      "Hello World",
      "The quick brown fox jumps over the lazy dog. It's 2024, and we've 3.14159 reasons!",
      "int main(int argc, char** argv) {\n    return argv[0][0] == '-' ? 1 : 0;\n}\n",
      "def f(x):\n\treturn {'a': [1, 2, 3], \"b\": x ** 2}  # comment\n",
      "1234567890 0.5 -42 1e10 3,000,000 v1.2.3 0x1F",
      "I'm you're he's we'll they'd I've can't DON'T I'M YOU'RE HE'S WE'LL THEY'D I'VE It'S",
      "line one\r\nline two\r\n\r\nthree",
      "a  b   c    d\n\n\ne\t\tf \t g",
      "   leading and trailing   ",
      "\n\n\n",
      "no\u00a0break\u00a0space and \u3000ideographic\u3000space",
      "line\u2028separator\u2029paragraph",
      "caf\x65\xcc\x81 versus caf\xc3\xa9",
      "\xcc\x81 a combining acute alone",
      "日本語のテキストと中文文本，还有한국어。",
      "emoji 👍🏽 family 👨‍👩‍👧‍👦 heart ❤️ flag 🇩🇪 keycap 1️⃣",
      "العربية نص تجريبي ١٢٣",
      "देवनागरी हिन्दी पाठ १२३",
      "Ελληνικά Кириллица Ünïcödé ß ẞ ﬁ",
      "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n",
      "<|endoftext|>",
      "word<|im_end|>word",
      "<|im_start|><|im_end|><|endoftext|>",
      "<|im_start",
      "im_start|>",
      "<|im_start|",
      "<<|im_start|>>",
      "<think>\nreasoning\n</think>\n\nanswer",
      "<tool_call>{\"name\": \"f\"}</tool_call>",
      "<|fim_prefix|>def<|fim_suffix|>end<|fim_middle|>",
      "mid<|box_start|>dle<|box_end|>",
      "!!!???...,,,;;;:::",
      "https://example.com/path?query=1&b=2#frag",
      "  \n  \n",
      "x\r\r\ny",
      "tabs\tand\u000bvertical\u000cfeed",
  };
  // Every added token of the file inside a word, at both ends, back to back and cut short.
  const char* added[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|object_ref_start|>", "<|object_ref_end|>",
                         "<|box_start|>", "<|box_end|>", "<|quad_start|>", "<|quad_end|>", "<|vision_start|>",
                         "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>", "<|video_pad|>", "<tool_call>",
                         "</tool_call>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|fim_pad|>",
                         "<|repo_name|>", "<|file_sep|>", "<tool_response>", "</tool_response>", "<think>", "</think>"};
  for (const std::string t : added) {
    texts.push_back("in" + t + "side");
    texts.push_back(t + " starts and ends " + t);
    texts.push_back(t + t + "\n" + t);
    texts.push_back(t.substr(0, t.size() - 1) + " " + t.substr(1));
  }
  return texts;
}

// Seeded random strings over pieces that stress the pattern, NFC and the added tokens.
std::vector<std::string> random_texts(std::size_t count) {
  const std::vector<std::string> pool = {
      "a", "Z", "e", "s", "T", "'", "'s", "'T", "'Re", "'ll", "0", "7", "42", " ", "  ", "\n", "\r\n", "\r", "\t",
      "\u00a0", "\u3000", "\u2028", ".", ",", "!", "?", "-", "_", "(", ")", "{", "}", "\"", "#", "$", "é", "e\xcc\x81",
      "\xcc\x81", "ü", "ß", "ǅ", "Ω", "日", "本", "語", "한", "👍", "🏽", "\u200d", "\ufe0f", "ع", "ب", "ि", "क", "्",
      "١", "<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|im_start", "<", "|", ">", "<think>", "\x7f", "\x01",
      "\xef\xbf\xbd", "𝔘", "\u0600"};
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += pool[pick(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Parity, EncodingMatchesTheReference) {
  const Tokenizer& tokenizer = test::real_tokenizer();
  test::ReferenceCases cases;
  cases.encode = corpus();
  for (auto& s : random_texts(3000)) cases.encode.push_back(std::move(s));
  std::string error;
  const auto ref = test::run_reference(cases, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(ref.encode.size(), cases.encode.size());
  int shown = 0;
  for (std::size_t i = 0; i < cases.encode.size(); ++i) {
    const auto ids = tokenizer.encode(cases.encode[i]);
    ASSERT_TRUE(ids) << ids.error().one_line();
    if (*ids != ref.encode[i] && shown++ < 10) ADD_FAILURE() << "case " << i << ": \"" << cases.encode[i] << "\"";
    EXPECT_EQ(*ids, ref.encode[i]) << "case " << i;
  }
}

TEST(Parity, EverySingleIdAndListsDecodeLikeTheReference) {
  const Tokenizer& tokenizer = test::real_tokenizer();
  test::ReferenceCases cases;
  for (std::uint32_t id = 0; id <= 151668; ++id) cases.decode.push_back(id);
  for (const std::uint32_t id : {151669u, 151670u, 151935u, 151936u, 200000u}) cases.decode.push_back(id);
  // 9909 and 126 hold the two halves of "（": alone each is U+FFFD, together the character.
  cases.decode_lists = {{9909, 126}, {126, 9909}, {151644, 872, 198, 6023, 151645}, {872, 151700, 198}};
  for (const auto& text : corpus())
    if (auto ids = tokenizer.encode(text); ids && !ids->empty()) cases.decode_lists.push_back(*ids);
  std::string error;
  const auto ref = test::run_reference(cases, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(ref.decode.size(), cases.decode.size());
  int wrong = 0;
  for (std::size_t i = 0; i < cases.decode.size(); ++i)
    if (tokenizer.decode(cases.decode[i]) != ref.decode[i] && wrong++ < 10)
      ADD_FAILURE() << "id " << cases.decode[i] << ": ours \"" << tokenizer.decode(cases.decode[i]) << "\", reference \""
                    << ref.decode[i] << "\"";
  EXPECT_EQ(wrong, 0);
  ASSERT_EQ(ref.decode_lists.size(), cases.decode_lists.size());
  for (std::size_t i = 0; i < cases.decode_lists.size(); ++i)
    EXPECT_EQ(tokenizer.decode(cases.decode_lists[i]), ref.decode_lists[i]) << "list " << i;
}

// Where the reference differs from Oniguruma and ICU, the ids written here hold and are not
// compared:
// - Oniguruma's full case folding decides the contraction group: after an apostrophe, "ſ"
//   (U+017F) folds to "s", so "'ſtuff" is cut "'ſ" + "tuff", where a pattern without that
//   folding keeps one piece.
// - Character classes and NFC follow the Unicode data of the installed Oniguruma and ICU, which
//   is older than the reference's: the Kaktovik numeral U+1D2C6 is no \p{N} here, so it joins
//   the blank before it, and the mark U+1AE7 has no combining class here, so NFC leaves it
//   before U+06ED where the reference reorders them.
TEST(Parity, OnigurumaAndIcuHoldWhereTheReferenceDiffers) {
  auto pattern = SplitPattern::compile(test::kQwenPattern);
  ASSERT_TRUE(pattern) << pattern.error().one_line();
  std::vector<std::string_view> pieces;
  ASSERT_TRUE(pattern->split("'\u017ftuff x'\u212aK", pieces));
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"'\u017f", "tuff", " x", "'\u212aK"}));

  const Tokenizer& tokenizer = test::real_tokenizer();
  const std::pair<const char*, std::vector<std::uint32_t>> cases[] = {
      {"'\u017ftuff", {6, 144815, 83, 1362}},
      {"he'\u017fgood", {383, 6, 144815, 18536}},
      {" \U0001D2C6 1", {81250, 233, 228, 220, 16}},
      {"\u1ae7\u06ed", {157, 104, 100, 151, 255}},
  };
  for (const auto& [text, want] : cases) {
    const auto ids = tokenizer.encode(text);
    ASSERT_TRUE(ids) << ids.error().one_line();
    EXPECT_EQ(*ids, want) << text;
  }
}

}  // namespace
}  // namespace qv
