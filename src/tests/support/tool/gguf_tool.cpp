// Writes GGUF files for scripts and benchmarks, and shows what our reader reads from one.
//   qvm_gguf_tool sample <path> [alignment [version]]
//                                             every value type, nested arrays, tensors of all types
//   qvm_gguf_tool model <path> [--real] [--type NAME] [--layers N] [--untied | --tied-copy] [--seed N]
//                       [--width D FFN] [--heads H KV] [--vocab N] [--peer-vocab tokenizer.json]
//                                             a Qwen2-shaped model with random weights; with
//                                             --peer-vocab also the reference engine's vocabulary
//   qvm_gguf_tool api-fixture <folder> <tokenizer.json> [--layers N] [--width D FFN] [--no-adapters]
//                                             a model API folder: random model of the real vocabulary,
//                                             the tokenizer and two small adapters
//   qvm_gguf_tool dump <path>                 the header, metadata and directory as JSON: 64-bit
//                                             integers as decimal strings, shapes fastest first
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/tests/support/api_fixture.hpp"
#include "src/tests/support/gguf_writer.hpp"
#include "src/tests/support/peer_vocabulary.hpp"

namespace {

using qv::tensor::DType;
using qv::tensor::GgufArray;
using qv::tensor::GgufType;
using qv::tensor::GgufValue;

// Returns 2, which main passes on as the exit code, so a script can tell a bad command line from a
// run that failed with 1.
int usage() {
  std::fputs("usage: qvm_gguf_tool sample <path> [alignment [version]]\n"
             "       qvm_gguf_tool model <path> [--real] [--type NAME] [--layers N] [--untied | --tied-copy] [--seed N]\n"
             "                           [--width D FFN] [--heads H KV] [--vocab N] [--peer-vocab tokenizer.json]\n"
             "       qvm_gguf_tool api-fixture <folder> <tokenizer.json> [--layers N] [--width D FFN] [--no-adapters]\n"
             "       qvm_gguf_tool dump <path>\n",
             stderr);
  return 2;
}

// Builds the sample in memory; main may still change its alignment and version before writing. The
// integers lie near the ends of their ranges, so a reader that uses the wrong width or sign shows
// a different number.
qv::testing::GgufWriter sample() {
  qv::testing::GgufWriter w;
  w.kv("t.u8", GgufValue{std::uint8_t{200}});
  w.kv("t.i8", GgufValue{std::int8_t{-100}});
  w.kv("t.u16", GgufValue{std::uint16_t{60000}});
  w.kv("t.i16", GgufValue{std::int16_t{-30000}});
  // Above the signed 32-bit maximum: read as signed, it would come out as -294967296.
  w.kv("t.u32", GgufValue{std::uint32_t{4000000000u}});
  w.kv("t.i32", GgufValue{std::int32_t{-2000000000}});
  w.kv("t.f32", GgufValue{0.25f});
  // Unlike 0.25, 0.1 has no exact binary form, so this entry shows how a reader widens or rounds a
  // float.
  w.kv("t.f32.inexact", GgufValue{0.1f});
  w.kv("t.bool", GgufValue{true});
  // The text has five characters but six bytes, since the second character takes two in UTF-8; a
  // length counted in characters would be off by one.
  w.kv("t.string", GgufValue{std::string("h\xC3\xA9llo")});
  w.kv("t.u64", GgufValue{std::uint64_t{18000000000000000000ull}});
  w.kv("t.i64", GgufValue{std::int64_t{-9000000000000000000ll}});
  w.kv("t.f64", GgufValue{-1.5});
  GgufArray ints{GgufType::I32, {GgufValue{std::int32_t{1}}, GgufValue{std::int32_t{-2}}, GgufValue{std::int32_t{3}}}};
  w.kv("t.array.i32", GgufValue{ints});
  GgufArray strs{GgufType::String, {GgufValue{std::string("a")}, GgufValue{std::string("")}, GgufValue{std::string("ccc")}}};
  w.kv("t.array.string", GgufValue{strs});
  GgufArray inner2{GgufType::F32, {GgufValue{1.0f}}};
  // The two inner arrays differ in element type and length, so a reader cannot carry over what it
  // learned from the first to the second.
  GgufArray nested{GgufType::Array, {GgufValue{ints}, GgufValue{inner2}}};
  w.kv("t.array.nested", GgufValue{nested});
  // An array without items still has an element type, which is given explicitly because no item
  // could supply it.
  w.kv("t.array.empty", GgufValue{GgufArray{GgufType::U8, {}}});
  // One engine with a fixed seed feeds all the tensors in turn, so adding or moving a tensor
  // changes the random data of those after it.
  std::mt19937_64 rng(7);
  int i = 0;
  for (DType t : qv::tensor::kAllTypes) {
    // A row must hold whole blocks. Types with one value per block get 8 columns, the others
    // exactly one block: with blocks of 32 values the tensor is 3 × 32, or 96 values.
    const std::size_t n = qv::tensor::block_values(t) == 1 ? 8 : qv::tensor::block_values(t);
    w.tensor("tensor." + std::to_string(i++) + "." + std::string(qv::tensor::dtype_name(t)), t, {3, n},
             qv::testing::random_blocks(t, 3 * n, rng));
  }
  // Five floats take 20 bytes, which is no multiple of the default alignment of 32, so the tensor
  // after this one needs padding before it.
  w.tensor("vector", DType::F32, {5}, qv::testing::random_blocks(DType::F32, 5, rng));
  // The count must match the shape: 2 · 3 · 4 · 8 = 192.
  w.tensor("cube", DType::F16, {2, 3, 4, 8}, qv::testing::random_blocks(DType::F16, 192, rng));
  return w;
}

// Picks the JSON form by the exact type held, and calls itself for array items, so nesting of any
// depth becomes nested JSON arrays. The element types of inner arrays are not kept.
nlohmann::json to_json(const GgufValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, GgufArray>) {
          nlohmann::json a = nlohmann::json::array();
          for (const auto& item : x.items) a.push_back(to_json(item));
          return a;
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          // Many JSON readers hold numbers as doubles, which are exact only up to 2^53:
          // 9007199254740993 would turn into 9007199254740992. Text keeps all the digits.
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, float>) {
          // Widening is exact, so 0.1f prints as 0.10000000149011612, the value really stored.
          // JSON has no NaN or infinity; the library prints them as null.
          return static_cast<double>(x);
        } else {
          return x;
        }
      },
      v.value);
}

// Collects the whole result before printing, so when opening or parsing fails, standard output
// stays empty and the message goes to standard error.
int dump(const std::string& path) {
  auto file = qv::tensor::GgufFile::open(path);
  if (!file) {
    std::fprintf(stderr, "qvm_gguf_tool: %s\n", file.error().one_line().c_str());
    return 1;
  }
  auto dir = qv::tensor::read_gguf(*file);
  if (!dir) {
    std::fprintf(stderr, "qvm_gguf_tool: %s\n", dir.error().one_line().c_str());
    return 1;
  }
  nlohmann::json out;
  out["version"] = dir->version;
  out["tensor_data_offset"] = std::to_string(dir->data_offset);
  // A list of entries rather than an object, so the reader's order is kept and a repeated key
  // would stay visible.
  nlohmann::json meta = nlohmann::json::array();
  for (const auto& [key, value] : dir->metadata) {
    nlohmann::json e{{"key", key}, {"type", static_cast<int>(value.type())}, {"value", to_json(value)}};
    // For arrays, "type" says only that the value is an array. The element type is added here, and
    // for an empty array it is the one hint of what the items would be.
    if (const auto* a = std::get_if<GgufArray>(&value.value)) e["subType"] = static_cast<int>(a->element);
    meta.push_back(std::move(e));
  }
  out["metadata"] = std::move(meta);
  nlohmann::json tensors = nlohmann::json::array();
  for (const auto& t : dir->tensors) {
    nlohmann::json shape = nlohmann::json::array();
    // Shapes are held rows first and printed the other way round: the sample's "cube" of {2, 3, 4,
    // 8} gives 8, 4, 3, 2.
    for (auto it = t.shape.rbegin(); it != t.shape.rend(); ++it) shape.push_back(std::to_string(*it));
    tensors.push_back({{"name", t.name}, {"n_dims", t.shape.size()}, {"shape", shape},
                       {"dtype", static_cast<int>(t.type)}, {"offset", std::to_string(t.offset)}});
  }
  out["tensors"] = std::move(tensors);
  // The library's dump throws on strings that are not valid UTF-8; main's handler then reports it
  // and returns 1.
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace

// The try covers the whole body, so an exception from any mode ends as a one-line message and exit
// code 1.
int main(int argc, char** argv) try {
  if (argc < 3) return usage();
  const std::string_view mode = argv[1];
  const std::string path = argv[2];
  if (mode == "dump") return dump(path);
  if (mode == "sample") {
    auto w = sample();
    // Text that is not a number parses as 0, and 0 keeps the default alignment of 32 without
    // writing a key.
    if (argc > 3) w.alignment = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    // The version can only follow an alignment; "sample <path> 0 2" changes the version alone.
    if (argc > 4) w.version = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    w.write(path);
    return 0;
  }
  if (mode == "api-fixture") {
    if (argc < 4) return usage();
    qv::testing::ApiFixture f;
    for (int i = 4; i < argc; ++i) {
      const std::string_view a = argv[i];
      // An option without its value fails this bounds test, matches no other branch and ends in
      // usage, so argv is not read past its end.
      if (a == "--layers" && i + 1 < argc) {
        f.layers = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      } else if (a == "--width" && i + 2 < argc) {
        // Two statements, so the first number is surely the width and the second the feed-forward
        // size.
        f.d_model = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        f.ffn = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      } else if (a == "--no-adapters") {
        f.adapters = false;
      } else {
        return usage();
      }
    }
    if (auto r = qv::testing::write_api_fixture(path, argv[3], f); !r) {
      std::fprintf(stderr, "qvm_gguf_tool: %s\n", r.error().one_line().c_str());
      return 1;
    }
    return 0;
  }
  if (mode != "model") return usage();
  qv::testing::ModelShape s;
  std::uint64_t seed = 1;
  bool tied_copy = false;
  std::string peer_vocab;
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--real") {
      // Options apply from left to right, so this preset replaces sizes given before it: "--real
      // --layers 2" gives 2 layers, "--layers 2 --real" gives 24. The projection type and the seed
      // are left alone.
      s.layers = 24; s.heads = 14; s.kv_heads = 2; s.d_model = 896; s.ffn = 4864;
      s.context = 32768; s.vocab = 151936; s.eps = 1e-6f;
      s.embedding = DType::Q8_0;
    } else if (a == "--untied") {
      s.tied = false;
    } else if (a == "--tied-copy") {
      tied_copy = true;
    } else if (a == "--type" && i + 1 < argc) {
      const std::string_view name = argv[++i];
      bool found = false;
      for (DType t : qv::tensor::kAllTypes) {
        // Names must match exactly, case included. Only the projection type changes; the embedding
        // keeps its own.
        if (qv::tensor::dtype_name(t) == name) { s.projection = t; found = true; }
      }
      if (!found) return usage();
    } else if (a == "--layers" && i + 1 < argc) {
      s.layers = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--width" && i + 2 < argc) {
      s.d_model = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      s.ffn = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--heads" && i + 2 < argc) {
      s.heads = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      s.kv_heads = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--vocab" && i + 1 < argc) {
      s.vocab = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--peer-vocab" && i + 1 < argc) {
      peer_vocab = argv[++i];
    } else {
      return usage();
    }
  }
  auto w = qv::testing::model_writer(s, seed);
  if (tied_copy) {
    // Relies on model_writer adding the embedding as its first tensor. The copy repeats its type,
    // shape and bytes under the output's name.
    const auto embd = w.tensors[0];
    w.tensor("output.weight", embd.type, embd.shape, embd.bytes);
  }
  if (!peer_vocab.empty()) {
    // The vocabulary size serves as the row count, so the tokenizer's ids must all lie below it.
    // The default of 40 is too small for a real tokenizer, which needs --vocab or --real beside
    // this option.
    if (auto r = qv::testing::add_peer_vocabulary(w, peer_vocab, s.vocab); !r) {
      std::fprintf(stderr, "qvm_gguf_tool: %s\n", r.error().one_line().c_str());
      return 1;
    }
  }
  // Writing comes last, so a bad option or an unusable tokenizer ends the run before the output
  // path is touched.
  w.write(path);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "qvm_gguf_tool: %s\n", e.what());
  return 1;
}
