// The tokenize and next-token answers on the fixture model: top_k's order, the number text,
// the answer shapes, `every` against `next`, the steered checks and the continuation's stops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "src/lib/answer_json.hpp"
#include "src/lib/answers.hpp"
#include "src/lib/white_space.hpp"
#include "src/tests/lib/support/api_model.hpp"

namespace {

using qv::test::api_model;
using qv::test::api_model_ids;

constexpr float kInf = std::numeric_limits<float>::infinity();

// The answers are indices into the row, highest value first. The order is total, so NaN and the
// sign of zero have fixed places.
TEST(TopK, OrdersByTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> row;
    std::size_t k;
    std::vector<std::uint32_t> want;
  };
  // In the first row the values 5, 4 and 3 stand at 1, 3 and 2. In the second, the order from the
  // top is NaN, +inf, 0, -inf and -NaN, which gives 1, 2, 4, 0, 3. A k past the row's length
  // returns the whole row.
  const Case cases[] = {
      {"plain", {1, 5, 3, 4, 2}, 3, {1, 3, 2}},
      {"NaN above +inf, -NaN below -inf", {-kInf, nan, kInf, -nan, 0}, 5, {1, 2, 4, 0, 3}},
      {"-0 below +0", {-0.0f, 0.0f, -0.0f}, 2, {1, 0}},
      {"ties keep their first order", {2, 7, 2, 7, 2}, 4, {1, 3, 0, 2}},
      {"k past n", {0.5f, -1}, 9, {0, 1}},
      {"k of 0", {1, 2}, 0, {}},
      {"empty row", {}, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::top_k(c.row, c.k), c.want) << c.name;
  }
}

TEST(AnswerNumbers, ShortestText) {
  struct Case {
    double value;
    const char* want;
  };
  // A whole number keeps its ".0", and NaN and the infinities, which JSON cannot write, become
  // null. The first case is a float widened to double, so it shows the digits that the widening
  // exposes.
  const Case doubles[] = {{static_cast<double>(0.1f), "0.10000000149011612"},
                          {0.5, "0.5"},
                          {2.0, "2.0"},
                          {-3.0, "-3.0"},
                          {0.0, "0.0"},
                          {1e-8, "1e-8"},
                          {1.5e300, "1.5e300"},
                          {1e21, "1e21"},
                          {-2.5e-7, "-2.5e-7"},
                          {std::nan(""), "null"},
                          {-std::numeric_limits<double>::infinity(), "null"}};
  for (const Case& c : doubles) {
    std::string out;
    qv::append_json_number(out, c.value);
    EXPECT_EQ(out, c.want);
  }
  // The same 0.1f is passed as a float here and needs only "0.1" to be read back, so the
  // argument's type decides the text.
  const std::pair<float, const char*> floats[] = {{0.1f, "0.1"}, {1.0f, "1.0"}, {1e-8f, "1e-8"}, {kInf, "null"}};
  for (const auto& [v, want] : floats) {
    std::string out;
    qv::append_json_number(out, v);
    EXPECT_EQ(out, want);
  }
  // Keys come in byte order, which puts "B" (0x42) before "a" (0x61). Inside the raw string, \n is
  // a backslash and an n: the escaped line feed.
  EXPECT_EQ(qv::answer_json_text(nlohmann::json{{"b", 1}, {"a", {true, nullptr, "x\n"}}, {"B", -2}, {"c", 0.25}}),
            R"({"B":-2,"a":[true,null,"x\n"],"b":1,"c":0.25})");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  // Ideographic and no-break spaces and the line separator go from the ends, while the space
  // between the letters stays.
  EXPECT_EQ(qv::trim_white_space(" \t\u3000\u00a0a b\u2028\n"), "a b");
  EXPECT_EQ(qv::trim_white_space("\u200b"), "\u200b");  // zero width space is not White_Space
  EXPECT_EQ(qv::trim_white_space("   "), "");
  // The ill-formed byte is kept and does not stop the space after it from being trimmed.
  EXPECT_EQ(qv::trim_white_space("\xff "), "\xff");
}

TEST(Answers, TokenizeHasNoLimit) {
  std::string prompt;
  // Each " A" is one token of the fixture model, so the prompt's token count is the number of
  // rounds.
  for (int i = 0; i < 100; ++i) prompt += " A";
  auto tokens = qv::tokenize_prompt(api_model(), prompt);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), 100u);
  const auto j = nlohmann::json::parse(qv::tokenize_answer_json(*tokens));
  EXPECT_EQ(j["count"], 100);
  // The answer reports the limit although 100 tokens exceed it; only next_token enforces it.
  EXPECT_EQ(j["limit"], 48);
  EXPECT_EQ(j["tokens"][0]["text"], " A");
  // An empty prompt is a valid question here and has no tokens, whereas next_token refuses it.
  EXPECT_EQ(qv::tokenize_answer_json(*qv::tokenize_prompt(api_model(), "")), R"({"count":0,"limit":48,"tokens":[]})");
}

TEST(Answers, ThePromptLimit) {
  std::string prompt;
  // Exactly 48 tokens are still accepted; one more is refused, and the message gives the actual
  // count.
  for (int i = 0; i < 48; ++i) prompt += " A";
  EXPECT_TRUE(qv::next_token(api_model(), prompt));
  auto over = qv::next_token(api_model(), prompt + " A");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().one_line(), "prompt is 49 tokens; the limit is 48");
  EXPECT_EQ(qv::next_token(api_model(), "").error().one_line(), "prompt is empty");
}

TEST(Answers, TheNextAnswer) {
  auto a = qv::next_token(api_model(), "Hello world, this is");
  ASSERT_TRUE(a) << a.error().one_line();
  ASSERT_EQ(a->next.top.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_GE(a->next.top[i].p, 0.0f);
    EXPECT_LE(a->next.top[i].p, 1.0f);
    // The first entry has none before it to compare with. Equal logits are allowed.
    if (i) {
      EXPECT_GE(*a->next.top[i - 1].logit, *a->next.top[i].logit);
    }
  }
  EXPECT_GE(a->next.entropy, 0.0f);
  const std::string text = qv::next_answer_json(*a);
  // The written text is compared because parsing would lose the order in which members were
  // written.
  EXPECT_TRUE(text.starts_with(R"({"next":{"entropy":)")) << text;
  EXPECT_NE(text.find(R"(,"top":[{"id":)"), std::string::npos);
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["next"]["top"][0].size(), 4u);
  const std::string first = j["next"]["top"][0].dump();
  EXPECT_LT(first.find("\"id\""), first.find("\"logit\""));
  EXPECT_LT(first.find("\"logit\""), first.find("\"p\""));
  EXPECT_LT(first.find("\"p\""), first.find("\"text\""));
  EXPECT_EQ(j["tokens"].size(), a->tokens.size());
}

// `every` holds one list of five candidates for each token of the prompt. The last list belongs to
// the same position as next_token's answer, so the two must agree.
TEST(Answers, EveryAgreesWithNext) {
  const std::string prompt = "one two three four five";
  auto every = qv::next_token_every(api_model(), prompt);
  auto next = qv::next_token(api_model(), prompt);
  ASSERT_TRUE(every && next);
  ASSERT_EQ(every->every.size(), every->tokens.size());
  for (const auto& list : every->every) {
    ASSERT_EQ(list.size(), 5u);
    // These entries carry no logit, which is why they have three members in the JSON below and not
    // four.
    for (const auto& e : list) EXPECT_FALSE(e.logit);
  }
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(every->every.back()[i].id, next->next.top[i].id);
    // The probabilities are compared exactly, without a tolerance: both calls must arrive at the
    // same floats.
    EXPECT_EQ(every->every.back()[i].p, next->next.top[i].p);
  }
  EXPECT_EQ(every->next.entropy, next->next.entropy);
  const auto j = nlohmann::json::parse(qv::every_answer_json(*every));
  EXPECT_EQ(j["every"][0][0].size(), 3u);
  EXPECT_EQ(j.size(), 3u);
}

// Most of the refused cases break several rules at once, so the error shows which check comes
// first: adapter, strength, generate, then prompt.
TEST(Answers, SteeredChecksComeInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> adapter;
    double strength;
    std::uint64_t generate;
    std::string prompt;
    const char* text;  // none: accepted
  };
  // The unknown adapter "gamma" also comes with strength 9, 99 tokens and an empty prompt, yet
  // only the adapter is reported. Strength 2 and 24 tokens are the highest accepted values.
  // Without an adapter the strength is not checked, so 7 passes, but the limit on tokens still
  // holds.
  const Case cases[] = {
      {"an empty adapter name", std::string(), 1.0, 0, "", "no adapter named  on this server"},
      {"an unknown adapter before the strength", std::string("gamma"), 9.0, 99, "", "no adapter named gamma on this server"},
      {"strength over 2", std::string("alpha"), 2.01, 99, "", "strength must be between 0 and 2"},
      {"strength below 0", std::string("alpha"), -0.01, 0, "", "strength must be between 0 and 2"},
      {"generate over 24", std::string("alpha"), 2.0, 25, "", "generate is limited to 24 tokens"},
      {"generate over 24 without adapter", std::nullopt, 1.0, 25, "", "generate is limited to 24 tokens"},
      {"then the prompt", std::string("alpha"), 2.0, 24, "", "prompt is empty"},
      {"strength ignored without adapter", std::nullopt, 7.0, 3, "A", nullptr},
      {"strength 2 accepted", std::string("beta"), 2.0, 0, "A", nullptr},
  };
  for (const Case& c : cases) {
    auto r = qv::next_token_steered(api_model(), c.prompt, c.adapter, c.strength, c.generate);
    if (c.text) {
      // ASSERT, since the next line reads an error that a successful result does not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().one_line(), c.text) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().one_line();
    }
  }
}

TEST(Answers, TheContinuationStops) {
  const auto& ids = api_model_ids();
  struct Case {
    const char* name;
    const char* prompt;
    std::uint64_t generate;
    std::uint32_t top;
    std::optional<std::string> text;
  };
  // A stopping token leaves the text empty but is still reported as the top candidate. With
  // nothing to generate there is no text at all, which differs from an empty one. Otherwise
  // generation runs to the count: three rounds give "the the the".
  const Case cases[] = {
      {"a line feed on top", "A", 5, ids.line_feed, ""},
      {"the end of text on top", "B", 5, qv::kEndOfText, ""},
      {"an ordinary token, to the count", "C", 3, ids.the, "the the the"},
      {"one token", "C", 1, ids.the, "the"},
      {"nothing to generate", "C", 0, ids.the, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = qv::next_token_steered(api_model(), c.prompt, std::nullopt, 1.0, c.generate);
    ASSERT_TRUE(r) << c.name << ": " << r.error().one_line();
    EXPECT_EQ(r->next.top[0].id, c.top) << c.name;
    EXPECT_EQ(r->text, c.text) << c.name;
  }
  // An adapter with no tokens to generate: the answer opens with the adapter's name and strength,
  // and its text is null.
  auto null_text = qv::next_token_steered(api_model(), "C", std::string("alpha"), 0.5, 0);
  ASSERT_TRUE(null_text);
  EXPECT_NE(qv::steered_answer_json(*null_text, std::string("alpha"), 0.5)
                .find(R"({"adapter":{"name":"alpha","strength":0.5},"next":)"),
            std::string::npos);
  const auto j = nlohmann::json::parse(qv::steered_answer_json(*null_text, std::string("alpha"), 0.5));
  EXPECT_TRUE(j["text"].is_null());
  // Without an adapter the member is left out entirely, not written as null.
  auto plain = qv::next_token_steered(api_model(), "C", std::nullopt, 1.0, 2);
  const auto k = nlohmann::json::parse(qv::steered_answer_json(*plain, std::nullopt, 1.0));
  EXPECT_FALSE(k.contains("adapter"));
  EXPECT_EQ(k["text"], "the the");
}

// An adapter at strength 0 must give the same JSON as no adapter. The third call, at strength 2,
// has to differ; otherwise the equality would also hold for an adapter that has no effect on this
// prompt.
TEST(Answers, StrengthZeroIsNoAdapter) {
  auto plain = qv::next_token(api_model(), "Hello there");
  auto zero = qv::next_token_steered(api_model(), "Hello there", std::string("beta"), 0.0, 0);
  auto steered = qv::next_token_steered(api_model(), "Hello there", std::string("beta"), 2.0, 0);
  ASSERT_TRUE(plain && zero && steered);
  EXPECT_EQ(qv::next_json(plain->next), qv::next_json(zero->next));
  EXPECT_NE(qv::next_json(plain->next), qv::next_json(steered->next));
}

}  // namespace
