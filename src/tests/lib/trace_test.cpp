// The interp-trace/1 record: its exact text from a handmade record, the attention bytes, a
// one-token trace, and the same bytes whatever the lens grouping and the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "qv-worker/src/lib/base64.hpp"
#include "src/lib/trace.hpp"
#include "src/model/tensor/pool.hpp"
#include "src/tests/lib/support/api_model.hpp"

namespace {

using qv::test::api_model;

TEST(Trace, TheTextOfAHandmadeRecord) {
  qv::TraceRecord r;
  r.model = {"M", "Q8_0", 1, 2, 1, 8, 100};
  r.source = "live";
  r.prompt = "a\"b";
  r.tokens = {{7, "a"}};
  // The floats are printed in their shortest form: 0.1f gives 0.1, not the digits of its widened
  // double.
  r.next.top = {{3, "x", 0.1f, 2.0f}, {4, "y", 1e-8f, -0.5f}};
  // JSON has no infinity, so the text below has null for the entropy.
  r.next.entropy = std::numeric_limits<float>::infinity();
  // The empty last field of a lens candidate is a logit that isn't set; its key is left out of the
  // text, unlike the "logit" of the next-token candidates.
  r.logit_lens = {{0, {{{3, "x", 0.25f, {}}}}, {0.5f}}, {1, {{{4, "y", 1.0f, {}}}}, {0.75f}}};
  r.residual_norm = {{3.0f}, {1.5f}};
  EXPECT_EQ(qv::trace_json(r),
            R"({"schema":"interp-trace/1","model":{"name":"M","quant":"Q8_0","n_layers":1,"n_heads":2,)"
            R"("n_kv_heads":1,"d_model":8,"vocab_size":100},"source":"live","prompt":"a\"b",)"
            R"("tokens":[{"id":7,"text":"a"}],"next":{"top":[{"id":3,"text":"x","p":0.1,"logit":2.0},)"
            R"({"id":4,"text":"y","p":1e-8,"logit":-0.5}],"entropy":null},"logit_lens":[{"layer":0,)"
            R"("positions":[[{"id":3,"text":"x","p":0.25}]],"final_token_p":[0.5]},{"layer":1,)"
            R"("positions":[[{"id":4,"text":"y","p":1.0}]],"final_token_p":[0.75]}],"residual_norm":[[3.0],[1.5]]})");
  // One block with two heads of one byte each: "/w==" is the byte 255 and "gA==" the byte 128.
  // Until this is set, the record has no "attention" key.
  r.attention = {{{"/w==", "gA=="}}};
  EXPECT_TRUE(qv::trace_json(r).ends_with(
      R"("residual_norm":[[3.0],[1.5]],"attention":{"encoding":"u8-lower-tri-base64","layers":[["/w==","gA=="]]}})"));
}

TEST(Trace, AttentionBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 2 × 2: the lower triangle is [0][0], [1][0], [1][1]; [0][1] is left out.
  const float probs[] = {0.5f, 0.9f, 0.001f, nan};
  // 0.5 · 255 = 127.5 rounds up to 128 (0x80), 0.001 · 255 = 0.255 rounds to 0, and NaN becomes 0.
  // The length 3 is given because the string holds zero bytes.
  EXPECT_EQ(qv::encode_attention(probs, 2), qv::base64_encode(std::string("\x80\x00\x00", 3)));
  // Values outside 0 to 1 are clamped: 1.5 gives 255 and -1 gives 0. The last one is 2.5 after
  // scaling and must give 3, which rounding half to even would miss.
  const float edges[] = {1.5f, 0, -1.0f, 1.0f / 255 * 2.5f};
  EXPECT_EQ(qv::encode_attention(edges, 2), qv::base64_encode(std::string("\xff\x00\x03", 3)));
}

TEST(Trace, AOneTokenTrace) {
  auto r = qv::trace_prompt(api_model(), "A", true, "live");
  ASSERT_TRUE(r) << r.error().one_line();
  const auto j = nlohmann::json::parse(qv::trace_json(*r));
  // One row before the first block and one after each of the two blocks.
  ASSERT_EQ(j["logit_lens"].size(), 3u);
  for (std::size_t l = 0; l < 3; ++l) {
    EXPECT_EQ(j["logit_lens"][l]["layer"], l);
    EXPECT_EQ(j["logit_lens"][l]["positions"].size(), 1u);
    EXPECT_EQ(j["logit_lens"][l]["positions"][0].size(), 5u);
    EXPECT_EQ(j["logit_lens"][l]["final_token_p"].size(), 1u);
  }
  EXPECT_EQ(j["residual_norm"].size(), 3u);
  ASSERT_EQ(j["attention"]["layers"].size(), 2u);
  for (const auto& block : j["attention"]["layers"]) {
    ASSERT_EQ(block.size(), 4u);
    // A single token can attend only to itself, with weight 1, so each head is the one byte 255.
    for (const auto& s : block) EXPECT_EQ(s, "/w==");
  }
  EXPECT_EQ(j["next"]["top"][0]["id"], qv::test::api_model_ids().line_feed);
}

TEST(Trace, AttentionStringsAndTheFinalToken) {
  const std::string prompt = "The quick brown fox jumps";
  auto r = qv::trace_prompt(api_model(), prompt, true, "live");
  ASSERT_TRUE(r);
  const std::size_t n = r->tokens.size();
  for (const auto& block : *r->attention) {
    for (const auto& s : block) {
      auto bytes = qv::base64_decode(s);
      ASSERT_TRUE(bytes);
      // A lower triangle with its diagonal: 5 tokens would give 15 bytes. The first is the first
      // token's weight on itself, which is 1.
      EXPECT_EQ(bytes->size(), n * (n + 1) / 2);
      EXPECT_EQ(bytes->front(), 255);
    }
  }
  // The last lens row reads the same final state as the next-token list, so its probability at the
  // last position must match that of the top candidate.
  EXPECT_NEAR(r->logit_lens.back().final_token_p.back(), r->next.top[0].p, 1e-6);
  auto off = qv::trace_prompt(api_model(), prompt, false, "live");
  ASSERT_TRUE(off);
  const std::string text = qv::trace_json(*off);
  EXPECT_EQ(text.find("\"attention\""), std::string::npos);
  // With attention off the residual norms are the last key, so nothing stands between their
  // brackets and the closing brace.
  EXPECT_TRUE(text.ends_with("]]}"));
  EXPECT_EQ(qv::trace_prompt(api_model(), "", true, "live").error().one_line(), "prompt is empty");
}

// The lens rows run on the pool in groups; the bytes depend on neither.
TEST(Trace, TheSameBytesWhateverTheGroupingAndThreads) {
  const std::string prompt = "Hello world, a trace of several tokens";
  auto grouped = qv::trace_prompt(api_model(), prompt, true, "live");
  auto ones = qv::trace_prompt(api_model(), prompt, true, "live", 1);
  ASSERT_TRUE(grouped && ones);
  const std::string want = qv::trace_json(*grouped);
  EXPECT_EQ(qv::trace_json(*ones), want);
  // A copy, so that replacing its pool leaves the shared model as it was for the other tests.
  qv::Qwen2Model single = api_model();
  auto pool = qv::tensor::Pool::make(1);
  ASSERT_TRUE(pool);
  single.pool = *pool;
  auto one_thread = qv::trace_prompt(single, prompt, true, "live", 1);
  ASSERT_TRUE(one_thread);
  EXPECT_EQ(qv::trace_json(*one_thread), want);
  // With a shared pool of one thread, the comparison above would say nothing about the thread
  // count.
  EXPECT_GT(api_model().pool->size(), 1u) << "the shared pool should have several threads";
}

}  // namespace
