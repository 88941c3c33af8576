// The forward pass against a float64 numpy reference on small F32 models, its invariants
// (attention rows, the single id, row-invariant logits), the adapter choice and the runs that
// can't be made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "src/model/forward.hpp"
#include "src/model/tensor/ops.hpp"
#include "src/tests/support/gguf_writer.hpp"
#include "src/tests/support/safetensors_writer.hpp"
#include "src/tests/model/tokenizer/support/small_tokenizer.hpp"

namespace {

using qv::tensor::DType;
using qv::tensor::Tensor;
using qv::testing::ModelShape;

// The Debian python3, which has python3-numpy.
const std::filesystem::path kReference = std::filesystem::path(QV_SOURCE_DIR) / "src/tests/model/forward_reference.py";

// The file holds the bare floats with no header, so whoever reads it has to know the shape from
// elsewhere.
void write_f32(const std::filesystem::path& path, const Tensor& t) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size() * sizeof(float)));
}

// Gives each test its own folder with a tokenizer file, and loads generated models from it. Each
// load overwrites the same model.gguf, and expect_reference passes that path on, so it has to run
// before the next load or the results are checked against the wrong weights.
class Forward : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "tokenizer.json") << qv::test::small_tokenizer().dump(); }
  qv::Qwen2Model load(const ModelShape& s, std::uint64_t seed = 1) {
    qv::testing::model_writer(s, seed).write(model_path());
    auto m = qv::load_model(model_path(), dir_ / "tokenizer.json", "Test");
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and this
    // function returns a model.
    EXPECT_TRUE(m) << m.error().one_line();
    return std::move(*m);
  }
  [[nodiscard]] std::filesystem::path model_path() const { return dir_ / "model.gguf"; }
  // Writes every result and has the float64 reference check them; `extra` are its adapter
  // arguments.
  void expect_reference(const std::vector<std::uint32_t>& id_list, const qv::ForwardOutput& out, const Tensor& logits,
                        const std::string& extra = "") {
    // Calls within one test share this folder, and only files of the same name are replaced:
    // hidden_2.f32 of a two-block case is still there when a one-block case is checked.
    const auto results = dir_ / "results";
    std::filesystem::create_directories(results);
    for (std::size_t i = 0; i < out.hidden_states.size(); ++i) {
      write_f32(results / ("hidden_" + std::to_string(i) + ".f32"), out.hidden_states[i]);
    }
    for (std::size_t i = 0; i < out.attentions.size(); ++i) {
      write_f32(results / ("attn_" + std::to_string(i) + ".f32"), out.attentions[i]);
    }
    write_f32(results / "logits.f32", logits);
    std::string ids;
    // The ids become one argument without spaces: {3, 17, 5} gives "3,17,5".
    for (auto id : id_list) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    // extra is appended straight after the results path, so it has to begin with a space when it
    // isn't empty.
    const std::string cmd = "/usr/bin/python3 " + kReference.string() + " " + model_path().string() + " " + ids + " " +
                            results.string() + extra;
    // The script's exit status is the whole verdict here. Any value but 0 fails the test and shows
    // the command that was run.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  qv::testing::TempDir dir_;
};

// F32 for both the projections and the embedding keeps quantisation error out of the comparison
// with float64. The other sizes keep ModelShape's defaults.
ModelShape f32_shape(std::uint32_t layers, std::uint32_t heads, std::uint32_t kv_heads) {
  ModelShape s;
  s.layers = layers;
  s.heads = heads;
  s.kv_heads = kv_heads;
  s.projection = DType::F32;
  s.embedding = DType::F32;
  return s;
}

struct RefCase {
  const char* name;
  ModelShape shape;
  std::vector<std::uint32_t> ids;
};

TEST_F(Forward, AgreesWithTheFloat64Reference) {
  // The shapes cover shared key heads (two over one, four over two), one key head per head, and no
  // blocks at all. The id lists run from a single id to the 16 that fill the context, and each id
  // is below the vocabulary size of 40.
  const RefCase cases[] = {
      {"two heads over one", f32_shape(2, 2, 1), {3, 17, 5, 39, 0, 12}},
      {"four heads over two", f32_shape(2, 4, 2), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"heads equal to key heads", f32_shape(1, 4, 4), {7, 7, 7, 30}},
      {"no blocks", f32_shape(0, 2, 1), {4, 9}},
      {"a single id", f32_shape(2, 2, 1), {11}},
      {"a full context", f32_shape(1, 2, 1), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qv::Qwen2Model m = load(c.shape);
    auto out = qv::forward(m, c.ids, true, std::nullopt);
    ASSERT_TRUE(out) << out.error().one_line();
    const std::size_t n = c.ids.size();
    // One state before the first block and one after each block, so a model without blocks still
    // gives one state and no attention.
    ASSERT_EQ(out->hidden_states.size(), c.shape.layers + 1u);
    ASSERT_EQ(out->attentions.size(), c.shape.layers);
    for (const Tensor& h : out->hidden_states) EXPECT_EQ(h.shape(), (qv::tensor::Shape{n, c.shape.d_model}));
    for (const Tensor& a : out->attentions) {
      ASSERT_EQ(a.shape(), (qv::tensor::Shape{c.shape.heads, n, n}));
      // r runs over the rows of all heads at once, so r / n is the head and r % n the query. With
      // n = 6, r = 8 is head 1, query 2, whose keys 3 to 5 must be 0.
      for (std::size_t r = 0; r < c.shape.heads * n; ++r) {
        const float* row = a.data() + r * n;
        double sum = 0;
        for (std::size_t j = 0; j < n; ++j) sum += row[j];
        EXPECT_NEAR(sum, 1.0, 1e-5);
        if (r % n == 0) {  // the first query sees only key 0
          // Exact equality is meant: a softmax over one visible key is 1 with no rounding.
          EXPECT_EQ(row[0], 1.0f);
          for (std::size_t j = 1; j < n; ++j) EXPECT_EQ(row[j], 0.0f);
        }
        // Later keys must have a weight of exactly 0, not just a small one, or a token would see
        // what comes after it.
        for (std::size_t j = r % n + 1; j < n; ++j) EXPECT_EQ(row[j], 0.0f);
      }
    }
    // The last hidden state holds a row for each id, so this gives logits for every position and
    // not just for the last.
    auto logits = qv::logits_from_hidden(m, out->hidden_states.back());
    ASSERT_TRUE(logits) << logits.error().one_line();
    ASSERT_EQ(logits->shape(), (qv::tensor::Shape{n, c.shape.vocab}));
    expect_reference(c.ids, *out, *logits);
  }
}

TEST_F(Forward, AttentionIsKeptOnlyOnRequest) {
  const qv::Qwen2Model m = load(ModelShape{});
  const std::vector<std::uint32_t> ids = {1, 2, 3};
  auto with = qv::forward(m, ids, true, std::nullopt);
  auto without = qv::forward(m, ids, false, std::nullopt);
  ASSERT_TRUE(with && without);
  // The default shape has two blocks, hence two attention tensors and, below, three hidden states.
  EXPECT_EQ(with->attentions.size(), 2u);
  EXPECT_TRUE(without->attentions.empty());
  ASSERT_EQ(without->hidden_states.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The bytes are compared, not the values within a tolerance: asking for the attention must not
    // change the arithmetic of the pass.
    EXPECT_EQ(0, std::memcmp(with->hidden_states[i].data(), without->hidden_states[i].data(),
                             with->hidden_states[i].size() * sizeof(float)));
  }
}

// A row's logits are the same bytes whichever rows come with it (Q8_0 projections, so the
// activation blocks take part).
TEST_F(Forward, LogitsOfARowDontDependOnTheOtherRows) {
  ModelShape s;
  s.tied = false;
  const qv::Qwen2Model m = load(s);
  auto out = qv::forward(m, std::vector<std::uint32_t>{5, 6, 7, 8}, false, std::nullopt);
  ASSERT_TRUE(out);
  const Tensor& last = out->hidden_states.back();
  auto all = qv::logits_from_hidden(m, last);
  ASSERT_TRUE(all);
  for (std::size_t r = 0; r < 4; ++r) {
    // Row r goes in alone as a 1-row tensor, and its result must equal row r of the run over four
    // rows. A scale taken over several rows at once would show up here.
    auto one = qv::logits_from_hidden(m, *qv::tensor::narrow0(last, r, 1));
    ASSERT_TRUE(one);
    EXPECT_EQ(0, std::memcmp(one->data(), all->row(r), s.vocab * sizeof(float))) << "row " << r;
  }
}

TEST_F(Forward, AdapterChoice) {
  const qv::Qwen2Model m = load(ModelShape{});
  const std::vector<std::uint32_t> ids = {1, 2};
  auto plain = qv::forward(m, ids, false, std::nullopt);
  // The model has no adapters, so looking up number 99 would fail. Strength 0 has to be handled
  // before the lookup.
  auto zero = qv::forward(m, ids, false, qv::AdapterPick{99, 0.0});
  ASSERT_TRUE(plain && zero) << "strength 0 never looks at the number";
  EXPECT_EQ(0, std::memcmp(plain->hidden_states.back().data(), zero->hidden_states.back().data(),
                           plain->hidden_states.back().size() * sizeof(float)));
  struct Case {
    double strength;
    const char* text;
  };
  // NaN and a negative strength count as a request for the adapter, so the missing number is
  // reported. A test such as strength > 0 would wrongly let both pass as "no adapter".
  for (const Case& c : {Case{1.0, "no adapter number 3"}, Case{std::nan(""), "no adapter number 3"},
                        Case{-0.5, "no adapter number 3"}}) {
    auto r = qv::forward(m, ids, false, qv::AdapterPick{3, c.strength});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), c.text);
  }
}

// An adapter with one pair (q of block 1): block 0 is untouched, block 1's result moves by the
// update, and lora_delta adds scale · (x · Aᵀ) · Bᵀ.
TEST_F(Forward, AnAdapterUpdatesOnlyItsPairs) {
  qv::Qwen2Model m = load(f32_shape(2, 2, 1));
  std::mt19937_64 rng(7);
  qv::LoraAdapter a;
  a.name = "steer";
  a.alpha_over_rank = 0.5;
  // The table has one entry per block, and within it one slot per target. Slot 0 is q; the slots
  // left unset mean no update.
  a.table.resize(2);
  // Rank 4: a takes the 64 inputs down to 4 values and b takes those up to 64 outputs.
  a.table[1][0] = qv::LoraPair{qv::testing::random_matrix(4, 64, rng), qv::testing::random_matrix(64, 4, rng)};
  m.adapters.push_back(std::move(a));
  const std::vector<std::uint32_t> ids = {1, 2, 3};
  auto plain = qv::forward(m, ids, false, std::nullopt);
  auto steered = qv::forward(m, ids, false, qv::AdapterPick{0, 2.0});
  ASSERT_TRUE(plain && steered);
  // hidden_states[1] is the result of block 0, which comes before the update and must keep its
  // bytes. hidden_states[2] is the result of block 1 and must move.
  EXPECT_EQ(0, std::memcmp(plain->hidden_states[1].data(), steered->hidden_states[1].data(),
                           plain->hidden_states[1].size() * sizeof(float)));
  EXPECT_NE(0, std::memcmp(plain->hidden_states[2].data(), steered->hidden_states[2].data(),
                           plain->hidden_states[2].size() * sizeof(float)));

  const Tensor x = qv::testing::random_matrix(3, 64, rng);
  const Tensor out = qv::testing::random_matrix(3, 64, rng);
  const auto& pair = *m.adapters[0].table[1][0];
  // The 1.5 is the whole scale. lora_delta gets the block's table and not the adapter, so
  // alpha_over_rank (0.5 here) plays no part in the expected values; a caller has to work it into
  // the scale beforehand.
  auto d = qv::lora_delta(*m.pool, out, x, &m.adapters[0].table[1], 1.5, 0);
  ASSERT_TRUE(d);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t o = 0; o < 64; ++o) {
      double want = out.row(i)[o];
      for (std::size_t r = 0; r < 4; ++r) {
        // The expected value goes through the rank-sized middle step in double: the input row
        // times row r of a, then times column r of b.
        double down = 0;
        for (std::size_t k = 0; k < 64; ++k) down += double{x.row(i)[k]} * pair.a.row(r)[k];
        want += 1.5 * down * pair.b.row(o)[r];
      }
      // The tolerance is partly absolute and partly relative: 0.001 around 0, and 0.01 for a value
      // of 9.
      EXPECT_NEAR(d->row(i)[o], want, 1e-3 * (1 + std::abs(want)));
    }
  }
  // Targets 1 to 6 have no pair in this table, so the input must come back byte for byte.
  for (std::size_t t : {1u, 2u, 3u, 4u, 5u, 6u}) {
    auto same = qv::lora_delta(*m.pool, out, x, &m.adapters[0].table[1], 1.5, t);
    ASSERT_TRUE(same);
    EXPECT_EQ(0, std::memcmp(same->data(), out.data(), out.size() * sizeof(float))) << "target " << t;
  }
}

// An adapter file with pairs for every target of block 1 and for gate of block 0, loaded from
// the folder: the steered pass agrees with the reference, and strength 0 gives the same bytes
// as no adapter.
TEST_F(Forward, AnAdapterFileAgreesWithTheReference) {
  const ModelShape s = f32_shape(2, 4, 2);
  qv::Qwen2Model m = load(s);
  std::mt19937_64 rng(11);
  // Each call draws on from the same generator, so the tensors differ from one another but are the
  // same on every run.
  auto values = [&](std::size_t rows, std::size_t cols) {
    const Tensor t = qv::testing::random_matrix(rows, cols, rng);
    return std::vector<float>(t.data(), t.data() + t.size());
  };
  // With the default width of 64, four heads have 16 values each, so the two key heads make kv =
  // 32. f is the feed-forward width.
  const std::size_t d = s.d_model, kv = std::size_t{s.kv_heads} * (s.d_model / s.heads), f = s.ffn;
  // Entry t belongs to target t of kLoraTargetNames, so both arrays must keep that order and grow
  // with it. The second and third targets write the key/value width, and the last one reads the
  // feed-forward width.
  const std::size_t in[] = {d, d, d, d, d, d, f};
  const std::size_t out_sizes[] = {d, kv, kv, d, f, f, d};
  qv::testing::SafetensorsWriter w;
  w.tensor("alpha_over_rank", "F32", {1}, {0.75f});
  for (std::size_t t = 0; t < qv::kLoraTargets; ++t) {
    const std::string base = std::string("layers.1.") + qv::kLoraTargetNames[t];
    // Rank 3: a is stored as rank × inputs and b as outputs × rank.
    w.tensor(base + ".a", "F32", {3, in[t]}, values(3, in[t])).tensor(base + ".b", "F32", {out_sizes[t], 3},
                                                                       values(out_sizes[t], 3));
  }
  // A lone pair in block 0 checks that a block may have a pair for one target and none for the
  // others.
  w.tensor("layers.0.gate.a", "F32", {3, d}, values(3, d)).tensor("layers.0.gate.b", "F32", {f, 3}, values(f, 3));
  std::filesystem::create_directories(dir_ / "adapters");
  ASSERT_TRUE(w.write(dir_ / "adapters" / "steer.safetensors"));
  auto names = qv::load_adapters(m, dir_ / "adapters");
  ASSERT_TRUE(names) << names.error().one_line();

  const std::vector<std::uint32_t> ids = {4, 8, 15, 16, 23};
  auto steered = qv::forward(m, ids, true, qv::AdapterPick{0, 1.5});
  ASSERT_TRUE(steered) << steered.error().one_line();
  auto logits = qv::logits_from_hidden(m, steered->hidden_states.back());
  ASSERT_TRUE(logits);
  // The strength in the text must be the one given to forward above, since the script works out
  // the update on its own.
  expect_reference(ids, *steered, *logits, " " + (dir_ / "adapters" / "steer.safetensors").string() + " 1.5");

  auto plain = qv::forward(m, ids, true, std::nullopt);
  auto zero = qv::forward(m, ids, true, qv::AdapterPick{0, 0.0});
  ASSERT_TRUE(plain && zero);
  for (std::size_t i = 0; i < plain->hidden_states.size(); ++i) {
    EXPECT_EQ(0, std::memcmp(plain->hidden_states[i].data(), zero->hidden_states[i].data(),
                             plain->hidden_states[i].size() * sizeof(float)));
  }
  // This is the result of block 0, which has just the gate pair, so the test also shows that this
  // pair takes effect.
  EXPECT_NE(0, std::memcmp(plain->hidden_states[1].data(), steered->hidden_states[1].data(),
                           plain->hidden_states[1].size() * sizeof(float)));
}

TEST_F(Forward, RunsThatCannotBeMade) {
  const qv::Qwen2Model good = load(ModelShape{});
  struct Case {
    const char* name;
    // A plain function pointer is enough, as none of the lambdas below captures anything.
    void (*damage)(qv::Qwen2Model&);
    const char* text;
  };
  // The good model has 2 heads of 32 over a width of 64. A head size of 31 breaks two rules, since
  // 2 · 31 = 62 isn't 64 either, so the expected text also fixes that oddness is checked before
  // the width.
  const Case cases[] = {
      {"no key heads", [](qv::Qwen2Model& m) { m.info.n_kv_heads = 0; }, "the model has no key/value heads"},
      {"odd head size", [](qv::Qwen2Model& m) { m.head_dim = 31; }, "the model's head size 31 is odd"},
      {"heads not the width", [](qv::Qwen2Model& m) { m.head_dim = 16; },
       "the model's 2 heads of 16 don't make its width 64"},
      {"ungrouped heads",
       [](qv::Qwen2Model& m) {
         // Four heads of 16 still make 64, so the width check passes and the grouping by 3 is the
         // one rule broken.
         m.info.n_heads = 4;
         m.head_dim = 16;
         m.info.n_kv_heads = 3;
       },
       "the model's 4 heads are not a multiple of its 3 key/value heads"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so the damage of one doesn't reach the next.
    qv::Qwen2Model m = good;
    c.damage(m);
    auto r = qv::forward(m, std::vector<std::uint32_t>{1}, false, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().one_line(), c.text) << c.name;
  }
  // The vocabulary has 40 entries, so 39 is the last valid id and 40 the first one past it.
  auto past = qv::forward(good, std::vector<std::uint32_t>{1, 40}, false, std::nullopt);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().one_line().find("40"), std::string::npos) << past.error().one_line();
  const std::vector<std::uint32_t> long_prompt(17, 1);  // the context holds 16
  auto too_long = qv::forward(good, long_prompt, false, std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().one_line().find("17"), std::string::npos) << too_long.error().one_line();
  // An empty prompt has no last position to go on from. That it fails is checked, but not with
  // which text.
  EXPECT_FALSE(qv::forward(good, std::vector<std::uint32_t>{}, false, std::nullopt));
}

}  // namespace
