// Writes GGUF files for scripts and benchmarks.
//   qvm_make_gguf sample <path> [alignment]   every value type, nested arrays, tensors of all types
//   qvm_make_gguf model <path> [--real] [--type NAME] [--layers N] [--untied] [--seed N]
//                                              a Qwen2-shaped model with random weights
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "src/tests/support/gguf_writer.hpp"

namespace {

using qv::tensor::DType;
using qv::tensor::GgufArray;
using qv::tensor::GgufType;
using qv::tensor::GgufValue;

// The 2 becomes the exit code and stands for a wrong command line; failures while building or
// writing give 1.
int usage() {
  std::fputs("usage: qvm_make_gguf sample <path> [alignment]\n"
             "       qvm_make_gguf model <path> [--real] [--type NAME] [--layers N] [--untied] [--seed N]\n",
             stderr);
  return 2;
}

// Covers the metadata value types with numbers that tell widths and signs apart: 200 does not fit
// a signed byte, nor 60000 a signed 16-bit integer. The random tensors come from one engine with a
// fixed seed, so their order matters for their contents.
qv::testing::GgufWriter sample() {
  qv::testing::GgufWriter w;
  w.kv("t.u8", GgufValue{std::uint8_t{200}});
  w.kv("t.i8", GgufValue{std::int8_t{-100}});
  w.kv("t.u16", GgufValue{std::uint16_t{60000}});
  w.kv("t.i16", GgufValue{std::int16_t{-30000}});
  w.kv("t.u32", GgufValue{std::uint32_t{4000000000u}});
  w.kv("t.i32", GgufValue{std::int32_t{-2000000000}});
  w.kv("t.f32", GgufValue{0.25f});
  w.kv("t.bool", GgufValue{true});
  w.kv("t.string", GgufValue{std::string("h\xC3\xA9llo")});
  w.kv("t.u64", GgufValue{std::uint64_t{18000000000000000000ull}});
  w.kv("t.i64", GgufValue{std::int64_t{-9000000000000000000ll}});
  w.kv("t.f64", GgufValue{-1.5});
  GgufArray ints{GgufType::I32, {GgufValue{std::int32_t{1}}, GgufValue{std::int32_t{-2}}, GgufValue{std::int32_t{3}}}};
  w.kv("t.array.i32", GgufValue{ints});
  GgufArray strs{GgufType::String, {GgufValue{std::string("a")}, GgufValue{std::string("")}, GgufValue{std::string("ccc")}}};
  w.kv("t.array.string", GgufValue{strs});
  GgufArray inner2{GgufType::F32, {GgufValue{1.0f}}};
  // Holds an integer array of three items beside a float array of one, so the inner element type
  // and length have to be read anew for each.
  GgufArray nested{GgufType::Array, {GgufValue{ints}, GgufValue{inner2}}};
  w.kv("t.array.nested", GgufValue{nested});
  w.kv("t.array.empty", GgufValue{GgufArray{GgufType::U8, {}}});
  std::mt19937_64 rng(7);
  int i = 0;
  for (DType t : qv::tensor::kAllTypes) {
    // Keeps rows to whole blocks: 8 columns where a block is a single value, otherwise as many
    // columns as a block has values.
    const std::size_t n = qv::tensor::block_values(t) == 1 ? 8 : qv::tensor::block_values(t);
    w.tensor("tensor." + std::to_string(i++) + "." + std::string(qv::tensor::dtype_name(t)), t, {3, n},
             qv::testing::random_blocks(t, 3 * n, rng));
  }
  // A lone row of 20 bytes, not a multiple of 32, so the next tensor cannot start directly behind
  // it at the default alignment.
  w.tensor("vector", DType::F32, {5}, qv::testing::random_blocks(DType::F32, 5, rng));
  w.tensor("cube", DType::F16, {2, 3, 4, 8}, qv::testing::random_blocks(DType::F16, 192, rng));
  return w;
}

}  // namespace

// Exceptions thrown anywhere in the body, by the final write as well, reach the handler below and
// turn into exit code 1.
int main(int argc, char** argv) try {
  if (argc < 3) return usage();
  const std::string_view mode = argv[1];
  const std::string path = argv[2];
  if (mode == "sample") {
    auto w = sample();
    // A missing argument and one that parses as 0 have the same effect: the default of 32 applies
    // and no alignment key is written.
    if (argc > 3) w.alignment = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    w.write(path);
    return 0;
  }
  if (mode != "model") return usage();
  qv::testing::ModelShape s;
  std::uint64_t seed = 1;
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--real") {
      // Overwrites whatever --layers set earlier on the line, so a smaller layer count has to come
      // after --real.
      s.layers = 24; s.heads = 14; s.kv_heads = 2; s.d_model = 896; s.ffn = 4864;
      s.context = 32768; s.vocab = 151936; s.eps = 1e-6f;
      s.embedding = DType::Q8_0;
    } else if (a == "--untied") {
      s.tied = false;
    } else if (a == "--type" && i + 1 < argc) {
      // Stepping i here consumes the name, so the loop does not take it for an option.
      const std::string_view name = argv[++i];
      bool found = false;
      for (DType t : qv::tensor::kAllTypes) {
        if (qv::tensor::dtype_name(t) == name) { s.projection = t; found = true; }
      }
      // An unknown name stops the run instead of leaving the default projection type in place
      // unnoticed.
      if (!found) return usage();
    } else if (a == "--layers" && i + 1 < argc) {
      s.layers = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  // Reached only once all options are accepted, so a bad command line creates no file. Without
  // --seed the seed is 1.
  qv::testing::model_writer(s, seed).write(path);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "qvm_make_gguf: %s\n", e.what());
  return 1;
}
