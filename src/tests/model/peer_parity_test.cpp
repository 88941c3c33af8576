// Our next-token logits beside the reference engine's (node-llama-cpp, its prebuilt CPU binary,
// run as a black box through src/tests/reference/llama_next.mjs) on random-weight files of the
// real vocabulary size: the same file, the same ids, the top five next ids in the same order.
//
// The reference quantizes activations for its quantized products and keeps its cache in f16,
// so the two engines' logits differ a little. Each case states the largest difference it
// allows (in the logits relative to the top one, compared with log(p / p_top) of the
// reference), and its fixture's gaps among our first six logits must be at least twice that,
// so that a difference within the tolerance can't reorder the five.
//
// One file for each weight type the reference multiplies (Q8_1 and Q8K are only its activation
// formats). Where a whole-model difference was large, the single products of the same blocks
// agreed to the reference's activation rounding (about 0.5 %), and our run on an F32 file of
// our own dequantized weights matched the reference on that file to 0.005: the difference
// grows through the blocks with the weights' scale, which is why each case sets its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/model/forward.hpp"
#include "src/model/tensor/gguf.hpp"
#include "src/tests/support/api_fixture.hpp"
#include "src/tests/support/gguf_writer.hpp"
#include "src/tests/support/peer_vocabulary.hpp"

namespace {

using qv::tensor::DType;
using qv::testing::GgufWriter;
using qv::testing::ModelShape;

const std::filesystem::path kReferenceTools = std::filesystem::path(QV_SOURCE_DIR) / "src/tests/reference";

struct PeerCase {
  DType projection;
  // Multiplies the blocks' random weights (see random_blocks): large enough that the blocks
  // change the ranking, small enough that the reference's 8-bit activations are not amplified
  // past the tolerance by near one-hot attention.
  float weight_factor;
  double tolerance;
};

// Two blocks, four heads over two key/value heads; `width` 64 for the 32-value blocks, 256 for
// the K-quant super-blocks (the feed-forward twice as wide).
ModelShape peer_shape(const PeerCase& c, std::uint32_t width) {
  ModelShape s;
  s.layers = 2;
  s.heads = 4;
  s.kv_heads = 2;
  s.d_model = width;
  s.ffn = 2 * width;
  s.context = 64;
  s.vocab = 1;  // the shared embedding is put in afterwards
  s.projection = c.projection;
  s.embedding = DType::F32;
  s.block_weight_factor = c.weight_factor;
  return s;
}

// The ids of the `count` largest values, largest first.
std::vector<std::uint32_t> top_ids(const std::vector<float>& row, std::size_t count) {
  std::vector<std::uint32_t> order(row.size());
  std::iota(order.begin(), order.end(), 0u);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(),
                    [&](std::uint32_t a, std::uint32_t b) { return row[a] > row[b]; });
  order.resize(count);
  return order;
}

// The next-token logits after the last position of `hidden`.
std::vector<float> last_logits(const qv::Qwen2Model& model, const qv::tensor::Tensor& hidden) {
  const std::size_t d = hidden.shape().back();
  qv::tensor::Tensor row({1, d}, std::vector<float>(hidden.data() + hidden.size() - d, hidden.data() + hidden.size()));
  auto logits = qv::logits_from_hidden(model, row);
  EXPECT_TRUE(logits) << logits.error().one_line();
  return logits ? std::vector<float>(logits->data(), logits->data() + logits->size()) : std::vector<float>{};
}

// The smallest gap among the values of `logits` ranked by `top`.
double smallest_gap(const std::vector<float>& logits, const std::vector<std::uint32_t>& top) {
  double gap = INFINITY;
  for (std::size_t r = 0; r + 1 < top.size(); ++r) gap = std::min(gap, double{logits[top[r]]} - logits[top[r + 1]]);
  return gap;
}

struct Ours {
  std::vector<std::uint32_t> ids;
  std::vector<float> logits;
  std::vector<std::uint32_t> top;  // six
};

// The first of a fixed series of four-id prompts whose first six logits are at least `gap`
// apart and whose top five differ from the embedding's alone: a comparison within the
// tolerance is then decided by construction, and it is about the blocks.
Ours choose_prompt(const qv::Qwen2Model& model, std::uint64_t seed, double gap) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint32_t> id(0, 151642);
  for (int attempt = 0; attempt < 100; ++attempt) {
    Ours o;
    for (int i = 0; i < 4; ++i) o.ids.push_back(id(rng));
    auto out = qv::forward(model, o.ids, false, std::nullopt);
    EXPECT_TRUE(out) << out.error().one_line();
    if (!out) return {};
    o.logits = last_logits(model, out->hidden_states.back());
    o.top = top_ids(o.logits, 6);
    if (smallest_gap(o.logits, o.top) < gap) continue;
    if (top_ids(last_logits(model, out->hidden_states.front()), 5) != std::vector(o.top.begin(), o.top.end() - 1)) {
      return o;
    }
  }
  ADD_FAILURE() << "no prompt of the series has gaps of " << gap;
  return {};
}

// The reference engine's six most likely next ids after `ids`, with their probabilities.
nlohmann::json peer_top(const std::filesystem::path& model, const std::vector<std::uint32_t>& ids,
                        const qv::testing::TempDir& dir) {
  std::ofstream(dir / "jobs.json") << nlohmann::json::array({{{"model", model.string()}, {"ids", ids}, {"count", 6}}});
  const std::string cmd = "cd '" + kReferenceTools.string() + "' && node llama_next.mjs top '" +
                          (dir / "jobs.json").string() + "' > '" + (dir / "peer.json").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "peer.json");
  auto peer = nlohmann::json::parse(in, nullptr, false);
  return peer.is_array() && peer.size() == 1 ? peer[0] : nlohmann::json{};
}

// Each case in a file of its own: the shared random embedding (tied output) in F32, the
// case's projections, the reference's vocabulary keys.
void expect_parity(const std::vector<PeerCase>& cases, std::uint32_t width) {
  ASSERT_TRUE(std::filesystem::exists(kReferenceTools / "node_modules/node-llama-cpp/package.json"))
      << "the reference engine is missing: scripts/install-deps.sh test";
  const auto tokenizer = qv::testing::reference_tokenizer(QV_SOURCE_DIR);
  ASSERT_TRUE(std::filesystem::exists(tokenizer)) << tokenizer;
  GgufWriter vocabulary;
  ASSERT_TRUE(qv::testing::add_peer_vocabulary(vocabulary, tokenizer, qv::testing::kRealVocab));
  // Uniform in [-1, 1) from a plain xorshift: the distribution objects are slow unoptimised.
  std::vector<float> embedding(std::size_t{qv::testing::kRealVocab} * width);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (float& e : embedding) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    e = static_cast<float>(static_cast<double>(x >> 11) * 0x1p-52 - 1.0);
  }
  const auto embedding_bytes = qv::testing::encode(DType::F32, embedding);
  embedding = {};

  qv::testing::TempDir dir;
  for (const PeerCase& c : cases) {
    const std::string type(qv::tensor::dtype_name(c.projection));
    SCOPED_TRACE(type);
    const auto path = dir / (type + ".gguf");
    {
      GgufWriter w = qv::testing::model_writer(peer_shape(c, width), 7);
      for (auto& t : w.tensors) {
        if (t.name == "token_embd.weight") {
          t.shape = {qv::testing::kRealVocab, width};
          t.bytes = embedding_bytes;
        }
      }
      w.metadata.insert(w.metadata.end(), vocabulary.metadata.begin(), vocabulary.metadata.end());
      w.write(path);
    }
    auto file = qv::tensor::GgufFile::open(path);
    ASSERT_TRUE(file) << file.error().one_line();
    auto directory = qv::tensor::read_gguf(*file);
    ASSERT_TRUE(directory) << directory.error().one_line();
    auto model = qv::from_gguf(*directory, *file, "peer");
    ASSERT_TRUE(model) << model.error().one_line();
    const Ours o = choose_prompt(*model, 100, 2 * c.tolerance);
    ASSERT_FALSE(o.top.empty());
    const auto peer = peer_top(path, o.ids, dir);
    std::filesystem::remove(path);
    ASSERT_EQ(peer.size(), 6u) << peer.dump();

    std::vector<std::uint32_t> theirs;
    double measured = 0;
    const double p_top = peer[0][1].get<double>();
    for (std::size_t r = 0; r < 5; ++r) {
      const auto id = peer[r][0].get<std::uint32_t>();
      theirs.push_back(id);
      if (id >= o.logits.size()) continue;
      const double relative = std::log(peer[r][1].get<double>() / p_top);
      measured = std::max(measured, std::fabs(relative - (double{o.logits[id]} - o.logits[o.top[0]])));
    }
    std::printf("%-5s largest difference %.4f (allowed %.2f), smallest gap among our first six %.3f\n", type.c_str(),
                measured, c.tolerance, smallest_gap(o.logits, o.top));
    EXPECT_EQ(theirs, std::vector(o.top.begin(), o.top.end() - 1));
    EXPECT_LE(measured, c.tolerance);
  }
}

TEST(PeerParity, FloatWeights) {
  expect_parity({{DType::F32, 0.1f, 0.02}, {DType::F16, 0.1f, 0.02}, {DType::BF16, 0.1f, 0.05}}, 64);
}

TEST(PeerParity, BlockWeights) {
  expect_parity({{DType::Q8_0, 0.05f, 0.05},
                 {DType::Q4_0, 0.1f, 0.05},
                 {DType::Q4_1, 0.1f, 0.05},
                 {DType::Q5_0, 0.1f, 0.05},
                 {DType::Q5_1, 0.05f, 0.05}},
                64);
}

TEST(PeerParity, SuperBlockWeights) {
  expect_parity({{DType::Q2K, 0.05f, 0.05},
                 {DType::Q3K, 0.03f, 0.1},
                 {DType::Q4K, 0.1f, 0.05},
                 {DType::Q5K, 0.005f, 0.1},
                 {DType::Q6K, 0.001f, 0.1}},
                256);
}

}  // namespace
