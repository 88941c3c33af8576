// load_model on one table of small files: the metadata keys in their order and types, the
// tensors in theirs, the tied output matrix, and every way a file can fail to load.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "src/model/qwen2_model.hpp"
#include "src/model/tensor/ops.hpp"
#include "src/tests/model/tokenizer/support/small_tokenizer.hpp"
#include "src/tests/support/gguf_writer.hpp"

namespace {

using qv::tensor::DType;
using qv::tensor::GgufValue;
using qv::testing::GgufWriter;
using qv::testing::ModelShape;

struct Loaded {
  qv::Result<qv::Qwen2Model> model;
};

// Writes a model file for each load and reads it back through load_model. SetUp writes the
// tokenizer once per test and the load helpers don't write it again, so a test that removes or
// breaks it keeps that state for its later loads.
class LoadModel : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "tokenizer.json") << qv::test::small_tokenizer().dump(); }
  qv::Result<qv::Qwen2Model> load(const GgufWriter& w) {
    const auto path = dir_ / "model.gguf";
    w.write(path);
    return qv::load_model(path, dir_ / "tokenizer.json", "Test Model");
  }
  // Writes the bytes as they are, so a test can damage a file in ways GgufWriter has no call for.
  // The separate name leaves model.gguf alone.
  qv::Result<qv::Qwen2Model> load_bytes(const std::vector<std::byte>& bytes) {
    const auto path = dir_ / "raw.gguf";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return qv::load_model(path, dir_ / "tokenizer.json", "Test Model");
  }
  // Makes success a string too: when an expected failure doesn't happen, the comparison shows
  // "loaded" against the wanted error.
  static std::string text(const qv::Result<qv::Qwen2Model>& r) { return r ? "loaded" : r.error().one_line(); }
  qv::testing::TempDir dir_;
};

TEST_F(LoadModel, ReadsTheModel) {
  ModelShape s;
  s.layers = 2;
  s.embedding = DType::Q8_0;
  auto w = qv::testing::model_writer(s);
  auto m = load(w);
  ASSERT_TRUE(m) << text(m);
  EXPECT_EQ(m->info, (qv::ModelInfo{"Test Model", "Q8_0", 2, 2, 1, 64, 40}));
  // The width of 64 divided by 2 heads.
  EXPECT_EQ(m->head_dim, 32u);
  EXPECT_EQ(m->ffn_len, 96u);
  EXPECT_EQ(m->context_length, 16u);
  EXPECT_EQ(m->rms_eps, 1e-6f);
  EXPECT_EQ(m->rope_theta, 1000000.0f);
  EXPECT_EQ(m->embedding->shape(), (qv::tensor::Shape{40, 64}));
  // Both are pointers, so this checks that there is one matrix in memory and not two equal ones.
  EXPECT_EQ(m->output, m->embedding);
  // A row for each of the 16 context positions and a column for each pair of the 32 head values.
  EXPECT_EQ(m->cos.shape(), (qv::tensor::Shape{16, 16}));
  ASSERT_EQ(m->layers.size(), 2u);
  const auto& l = m->layers[1];
  EXPECT_EQ(l.q.type(), DType::Q8_0);
  // One key head of 32 values makes 32 rows, over the model width of 64 as inputs.
  EXPECT_EQ(l.k.shape(), (qv::tensor::Shape{32, 64}));
  EXPECT_EQ(l.down.shape(), (qv::tensor::Shape{64, 96}));
  EXPECT_EQ(l.k_bias.shape(), (qv::tensor::Shape{32}));
  EXPECT_EQ(l.ffn_norm.shape(), (qv::tensor::Shape{64}));
  // The stored bytes are kept as the file has them; the embedding is their conversion.
  const auto& stored = w.tensors[0];
  qv::tensor::StoredTensor embd(stored.type, stored.shape, stored.bytes);
  EXPECT_EQ(m->embedding->values(), qv::tensor::to_f32(embd).values());
  // Two tensors come before the blocks and block 0 has 12, so index 24 is the eleventh tensor of
  // block 1. The name check below catches a change in the writer's order.
  const auto* up = &w.tensors[2 + 12 + 10];
  ASSERT_EQ(up->name, "blk.1.ffn_up.weight");
  EXPECT_EQ(l.up.bytes(), up->bytes);
  // The pool gets a thread for each CPU this process may run on, which can be fewer than the
  // machine has.
  EXPECT_EQ(m->pool->size(), qv::tensor::affinity_cpu_count());
}

TEST_F(LoadModel, RotaryBaseFallsBackAlone) {
  struct Case {
    const char* what;
    std::optional<GgufValue> theta;
    float want;
  };
  // The stored type must be exactly f32. An integer or a double is not converted but treated like
  // a missing key, and the load still succeeds with 10000. The other keys are stricter, as the
  // metadata failures below show.
  const Case cases[] = {
      {"stored", GgufValue{500.0f}, 500.0f},
      {"missing", std::nullopt, 10000.0f},
      {"an integer", GgufValue{std::uint32_t{500}}, 10000.0f},
      {"a double", GgufValue{500.0}, 10000.0f},
  };
  for (const Case& c : cases) {
    auto w = qv::testing::model_writer({});
    // The writer has already put this key in, so it has to go before another value is added.
    w.erase_key("qwen2.rope.freq_base");
    if (c.theta) w.kv("qwen2.rope.freq_base", *c.theta);
    auto m = load(w);
    ASSERT_TRUE(m) << c.what << ": " << text(m);
    EXPECT_EQ(m->rope_theta, c.want) << c.what;
    // Position 1, frequency 1: the angle is 1 / θ^(2 / head_dim).
    const float angle = 1.0f / std::pow(c.want, 2.0f / 32.0f);
    // Exact equality holds only while the loader uses the same float steps as the line above. For
    // θ = 10000 the angle is 1 / 10000^(1/16), about 0.562.
    EXPECT_EQ(m->cos.row(1)[1], std::cos(angle)) << c.what;
    EXPECT_EQ(m->sin.row(1)[1], std::sin(angle)) << c.what;
    // At position 0 the angle is 0 for every frequency, so the cosine is exactly 1.
    EXPECT_EQ(m->cos.row(0)[5], 1.0f);
  }
}

TEST_F(LoadModel, MetadataFailures) {
  // The array is in the order in which load_model looks the keys up, and the loop below depends on
  // that.
  const char* keys[] = {"qwen2.attention.head_count", "qwen2.attention.head_count_kv", "qwen2.embedding_length",
                        "qwen2.feed_forward_length",  "qwen2.context_length",         "qwen2.block_count",
                        "qwen2.attention.layer_norm_rms_epsilon"};
  // The first missing key of the list is the one named, whatever is missing after it.
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    auto w = qv::testing::model_writer({});
    // Removes key i and every second one after it: i = 1 takes out keys 1, 3 and 5, and the error
    // must name key 1.
    for (std::size_t j = i; j < std::size(keys); j += 2) w.erase_key(keys[j]);
    auto m = load(w);
    ASSERT_FALSE(m) << keys[i];
    EXPECT_EQ(m.error().one_line(), std::string("cannot find ") + keys[i] + " in gguf metadata");
  }
  struct Case {
    const char* key;
    GgufValue value;
    const char* error;
  };
  // A wrong type is an error even where the value would fit, such as a u64 of 2 for the block
  // count. A head count of 0 has the right type but must be refused, because the head size is the
  // width divided by it.
  const Case wrong[] = {
      {"qwen2.attention.head_count_kv", GgufValue{std::int32_t{1}},
       "gguf metadata qwen2.attention.head_count_kv has type i32, expected u32"},
      {"qwen2.block_count", GgufValue{std::uint64_t{2}}, "gguf metadata qwen2.block_count has type u64, expected u32"},
      {"qwen2.attention.layer_norm_rms_epsilon", GgufValue{1e-6},
       "gguf metadata qwen2.attention.layer_norm_rms_epsilon has type f64, expected f32"},
      {"qwen2.attention.head_count", GgufValue{std::uint32_t{0}},
       "qwen2.attention.head_count is 0: the model has no attention heads"},
  };
  for (const Case& c : wrong) {
    auto w = qv::testing::model_writer({});
    w.erase_key(c.key);
    w.kv(c.key, c.value);
    auto m = load(w);
    ASSERT_FALSE(m) << c.key;
    EXPECT_EQ(m.error().one_line(), c.error);
  }
}

TEST_F(LoadModel, TensorsInTheirOrder) {
  ModelShape s;
  // A model without blocks is valid and loads with an empty list of layers.
  s.layers = 0;
  auto none = load(qv::testing::model_writer(s));
  ASSERT_TRUE(none) << text(none);
  EXPECT_TRUE(none->layers.empty());

  s.layers = 4;
  auto w = qv::testing::model_writer(s);
  // Two tensors of the last block are gone, and the error names the one that is looked up first.
  // Blocks 0 to 2 are complete, so the search has to get as far as block 3.
  w.erase_tensor("blk.3.ffn_up.weight").erase_tensor("blk.3.ffn_norm.weight");
  EXPECT_EQ(text(load(w)), "cannot find tensor info for blk.3.ffn_up.weight");

  auto no_norm = qv::testing::model_writer({});
  // output_norm.weight is looked up before the tensors of the blocks, so it is named although a
  // block tensor is missing too.
  no_norm.erase_tensor("output_norm.weight").erase_tensor("blk.0.attn_q.weight");
  EXPECT_EQ(text(load(no_norm)), "cannot find tensor info for output_norm.weight");

  auto no_dims = qv::testing::model_writer({});
  // A tensor with no dimensions holds one value, so the single float makes the file consistent.
  // The failure comes from using it as the embedding and not from the directory.
  no_dims.tensors[0] = {"token_embd.weight", DType::F32, {}, qv::testing::encode(DType::F32, {1.0f})};
  EXPECT_EQ(text(load(no_dims)), "token_embd.weight has no dimensions");
}

TEST_F(LoadModel, TiedOutputIsOneMatrix) {
  for (DType type : {DType::F32, DType::Q8_0}) {
    ModelShape s;
    s.embedding = type;
    auto w = qv::testing::model_writer(s);
    const auto embd = w.tensors[0];
    auto absent = load(w);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->output, absent->embedding);

    // A stored output matrix with the embedding's type, shape and bytes is recognised as the same
    // one, so the model shares it as if it were absent.
    w.tensor("output.weight", embd.type, embd.shape, embd.bytes);
    auto copy = load(w);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->output, copy->embedding);
    EXPECT_EQ(copy->output->values(), absent->output->values());

    // One bit is enough to make the two matrices differ. In F32, byte 40 is part of the eleventh
    // value; in Q8_0, with blocks of 34 bytes, it is a value of the second block and not its
    // scale.
    w.tensors.back().bytes[40] ^= std::byte{1};
    auto differs = load(w);
    ASSERT_TRUE(differs);
    EXPECT_NE(differs->output, differs->embedding);
    EXPECT_EQ(differs->embedding->values(), absent->embedding->values());
    EXPECT_NE(differs->output->values(), differs->embedding->values());

    // Same bytes under another shape are not the embedding.
    if (type != DType::F32) continue;
    // This step is for F32 alone: with the sides swapped a row has 40 values, which is not a whole
    // number of Q8_0 blocks of 32.
    w.tensors.back() = {"output.weight", embd.type, {embd.shape[1], embd.shape[0]}, embd.bytes};
    auto reshaped = load(w);
    ASSERT_TRUE(reshaped);
    EXPECT_NE(reshaped->output, reshaped->embedding);
  }
}

TEST_F(LoadModel, QuantIsTheEmbeddingsType) {
  struct Case {
    DType embedding, projection;
    const char* quant;
  };
  // The two types differ in each case, so a name taken from the projections would be noticed.
  const Case cases[] = {{DType::F16, DType::Q4K, "F16"},  {DType::Q8_0, DType::F32, "Q8_0"},
                        {DType::BF16, DType::Q8_0, "BF16"}, {DType::F32, DType::Q6K, "F32"}};
  for (const Case& c : cases) {
    ModelShape s;
    s.embedding = c.embedding;
    s.projection = c.projection;
    s.d_model = 256;  // whole super-blocks
    s.ffn = 256;
    auto m = load(qv::testing::model_writer(s));
    ASSERT_TRUE(m) << text(m);
    EXPECT_EQ(m->info.quant, c.quant);
    EXPECT_EQ(m->layers[0].gate.type(), c.projection);
  }
}

TEST_F(LoadModel, FilesThatAreNotModels) {
  const auto good = qv::testing::model_writer({}).bytes();
  auto missing = qv::load_model(dir_ / "absent.gguf", dir_ / "tokenizer.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "opening " + (dir_ / "absent.gguf").string() + ": No such file or directory");

  // Checks both levels of the error: the fixed message of the header step and, as a part of its
  // first cause, the actual reason.
  auto header = [&](const std::vector<std::byte>& bytes, const std::string& cause) {
    auto m = load_bytes(bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "reading gguf header");
    ASSERT_FALSE(m.error().causes.empty());
    EXPECT_NE(m.error().causes[0].find(cause), std::string::npos) << m.error().causes[0];
  };
  std::vector<std::byte> text_file(64, std::byte{'a'});
  header(text_file, "not a gguf file");
  auto v1 = good;
  // The version follows the four magic bytes in little-endian order, so this byte is its lowest.
  v1[4] = std::byte{1};
  header(v1, "unsupported gguf version 1");
  // Cuts in the header, the metadata, the tensor directory and the data.
  auto dir = qv::tensor::read_gguf(qv::tensor::MemorySource(good));
  ASSERT_TRUE(dir);
  // The two cuts beyond data_offset leave the whole directory readable. They are still header
  // errors, because each tensor's extent is checked against the file's length before any data is
  // used.
  for (std::size_t cut : {std::size_t{10}, std::size_t{200}, static_cast<std::size_t>(dir->data_offset) - 40,
                          static_cast<std::size_t>(dir->data_offset) + 100, good.size() - 1}) {
    header(std::vector<std::byte>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)),
           cut < dir->data_offset ? "the file" : "lies past the end of the file");
  }
  auto w = qv::testing::model_writer({});
  w.tensors[5].name = w.tensors[4].name;
  header(w.bytes(), "appears twice in the directory");
  auto odd = qv::testing::model_writer({});
  // Rows of 48 values are one and a half Q8_0 blocks. The data has room for 16 rows of two 34-byte
  // blocks, so the file isn't too short and the row length is what fails.
  odd.tensors[3] = {odd.tensors[3].name, DType::Q8_0, {16, 48}, std::vector<std::byte>(16 * 68)};
  header(odd.bytes(), "not a whole number of Q8_0 blocks");
}

// The tokenizer is read after the model file: a good model file with a missing or broken
// tokenizer fails with the tokenizer's error, a broken model file fails first.
TEST_F(LoadModel, TheTokenizerComesAfterTheModelFile) {
  const auto w = qv::testing::model_writer({});
  auto m = load(w);
  ASSERT_TRUE(m) << text(m);
  ASSERT_TRUE(m->tokenizer);
  const auto ids = m->tokenizer->encode("hello<x>");
  ASSERT_TRUE(ids);
  // These ids lie past the model's 40 embedding rows, so the test relies on loading not comparing
  // the tokenizer's size with the model's.
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{259, 301}));
  EXPECT_EQ(m->tokenizer->decode(*ids), "hello<x>");

  const std::string tokenizer = (dir_ / "tokenizer.json").string();
  std::filesystem::remove(dir_ / "tokenizer.json");
  auto missing = load(w);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "loading the tokenizer " + tokenizer + ": No such file or directory");
  // Both files are bad at this point, as the tokenizer is still gone. The error must be that of
  // the model file.
  auto both = load_bytes(std::vector<std::byte>(64, std::byte{'a'}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "reading gguf header");

  // JSON that stops in the middle of an object: the file opens, so the failure comes from the
  // parser and is reported as the cause under the tokenizer's message.
  std::ofstream(dir_ / "tokenizer.json") << R"({"model": )";
  auto broken = load(w);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "loading the tokenizer " + tokenizer);
  ASSERT_EQ(broken.error().causes.size(), 1u);
  EXPECT_TRUE(broken.error().causes[0].starts_with("not JSON: ")) << broken.error().causes[0];
}

// Counts the entries of Linux's own list of this process's descriptors. The iterator has one open
// itself, which adds the same amount to each count and so drops out of a comparison.
std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(LoadModel, TheFileIsClosedOnEveryPath) {
  const std::size_t before = open_files();
  auto good = qv::testing::model_writer({});
  // The loaded model is a temporary and is gone after this statement, so nothing it holds is part
  // of the final count.
  ASSERT_TRUE(load(good));
  // The failures come at three stages: while reading the directory, after part of the tensors have
  // been read, and after the whole model file. Each leaves load_model at a different point with
  // the file already opened.
  auto header_fault = good;
  header_fault.tensors[1].name = header_fault.tensors[0].name;
  EXPECT_FALSE(load(header_fault));
  auto tensor_fault = good;
  tensor_fault.erase_tensor("blk.1.attn_v.bias");
  EXPECT_FALSE(load(tensor_fault));
  std::filesystem::remove(dir_ / "tokenizer.json");
  EXPECT_FALSE(load(good));  // the tokenizer fails after the model file
  EXPECT_EQ(open_files(), before);
}

TEST(Rotary, TablesAndShapeChecks) {
  auto [cos, sin] = qv::tensor::rotary_tables(4, 6, 100.0f);
  EXPECT_EQ(cos.shape(), (qv::tensor::Shape{4, 3}));
  // Row 2 is position 2 and column 1 the second frequency: 2 / 100^(1/3), an angle of about 0.43.
  EXPECT_EQ(sin.row(2)[1], std::sin(2.0f * (1.0f / std::pow(100.0f, 2.0f / 6.0f))));
  // An odd size rounds up: 5 values give 3 columns, the same as 6.
  auto [c5, s5] = qv::tensor::rotary_tables(2, 5, 100.0f);
  EXPECT_EQ(c5.shape(), (qv::tensor::Shape{2, 3}));
  // The middle dimension is the position, so 5 positions meet tables of 4 rows. rope must return
  // an error here, as there is no row for the fifth position.
  qv::tensor::Tensor x({2, 5, 6});
  auto past = qv::tensor::rope(x, cos, sin);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "rope: 5 positions, past the 4 rows of the rotary tables");
}

}  // namespace
