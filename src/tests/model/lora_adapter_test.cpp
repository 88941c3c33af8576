// Loading adapters from a model folder's adapters/: the listing rules, the numbers in sorted
// order, what an adapter reports, and every failure text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/model/lora_adapter.hpp"
#include "src/model/qwen2_model.hpp"
#include "src/tests/support/gguf_writer.hpp"
#include "src/tests/support/safetensors_writer.hpp"

namespace {

using qv::testing::SafetensorsWriter;

// Only the sizes an adapter is checked against: d_model 64, key/value width 32, ffn 96, 2 blocks.
qv::Qwen2Model bare_model(std::uint32_t layers = 2) {
  qv::Qwen2Model m;
  m.info.n_layers = layers;
  m.info.d_model = 64;
  m.info.n_heads = 2;
  m.info.n_kv_heads = 1;
  // Key and value projections are n_kv_heads × head_dim = 1 × 32 = 32 wide, half of d_model, so a
  // k or v pair with swapped sides or the full width of 64 can't pass by accident.
  m.head_dim = 32;
  m.ffn_len = 96;
  return m;
}

// The default 0.25 is a power of two, exact in each float format the tests store, so a value read
// back can be compared with ==.
std::vector<float> filled(std::size_t n, float v = 0.25f) { return std::vector<float>(n, v); }

// Returns the writer, so the scale can be nested in a pair call. The reader wants this tensor in
// F32, which two of the failure cases rely on.
SafetensorsWriter& scale(SafetensorsWriter& w, float v = 2.0f) { return w.tensor("alpha_over_rank", "F32", {1}, {v}); }

// A pair for `target` of `block` with in × out sizes and rank r.
SafetensorsWriter& pair(SafetensorsWriter& w, const std::string& block, const std::string& target, std::size_t in,
                        std::size_t out, std::size_t r = 4) {
  // A is r × in and B is out × r, so B·A has the out × in size of the weight it adjusts. For k
  // with the default rank: A [4, 64], B [32, 4]. Nothing is checked here, which lets the failure
  // cases write sizes that don't fit.
  return w.tensor("layers." + block + "." + target + ".a", "F32", {r, in}, filled(r * in))
      .tensor("layers." + block + "." + target + ".b", "F32", {out, r}, filled(out * r));
}

// GoogleTest builds a new fixture for each test, so each has its own temporary directory and no
// adapter file carries over from one test to the next.
class Adapters : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder()); }
  [[nodiscard]] std::filesystem::path folder() const { return dir_ / "adapters"; }
  // An ASSERT in a helper leaves only the helper: after a failed write the test still runs on, and
  // a later load error may be just a consequence of it.
  void write(const std::string& file, const SafetensorsWriter& w) {
    auto r = w.write(folder() / file);
    ASSERT_TRUE(r) << r.error().one_line();
  }
  qv::testing::TempDir dir_;
};

// A missing folder is a success with an empty list, not an error, so a model without adapters
// needs no special handling by the caller.
TEST_F(Adapters, NoFolderIsNoAdapter) {
  qv::Qwen2Model m = bare_model();
  auto r = qv::load_adapters(m, dir_ / "missing");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(m.adapters.empty());
}

// Numbers follow the byte order of the names; other extensions, capitals included, are not read.
TEST_F(Adapters, NumbersFollowTheSortedNames) {
  SafetensorsWriter b;
  pair(scale(b, 3.0f), "0", "q", 64, 64);
  SafetensorsWriter a;
  pair(scale(a, 0.5f), "1", "k", 64, 32, 2);
  // b is written before a, so an order taken from the time of writing would not give the expected
  // list.
  write("b.safetensors", b);
  write("a.safetensors", a);
  write("B_.safetensors", b);
  // Neither this text nor the next is a valid adapter, so reading either one would fail the whole
  // load rather than add an entry.
  std::ofstream(folder() / "broken.SAFETENSORS") << "not an adapter";
  std::ofstream(folder() / "notes.txt") << "not an adapter";
  qv::Qwen2Model m = bare_model();
  auto r = qv::load_adapters(m, folder());
  ASSERT_TRUE(r) << r.error().one_line();
  // 'B' is 0x42 and 'a' is 0x61, so B_ comes first; a sort that ignores case would put a in front.
  // The position in this list is also the adapter's index in m.adapters.
  EXPECT_EQ(*r, (std::vector<std::string>{"B_", "a", "b"}));
  ASSERT_EQ(m.adapters.size(), 3u);
  EXPECT_EQ(m.adapters[1].name, "a");
  EXPECT_EQ(m.adapters[1].alpha_over_rank, 0.5);
  EXPECT_EQ(m.adapters[1].rank, 2u);
  // The table is indexed by block, then by target; k is column 1. The pair was written for block
  // 1, hence [1][1].
  EXPECT_TRUE(m.adapters[1].table[1][1].has_value());
  EXPECT_EQ(m.adapters[2].name, "b");
  EXPECT_EQ(m.adapters[2].alpha_over_rank, 3.0);
}

TEST_F(Adapters, WhatAnAdapterReports) {
  SafetensorsWriter w;
  scale(w, 0.125f);
  // The pairs alternate between blocks and targets, with up ahead of gate, so the report below
  // can't simply echo the order of writing.
  pair(w, "0", "up", 64, 96);
  pair(w, "5", "gate", 64, 96);
  pair(w, "0", "gate", 64, 96);
  pair(w, "5", "up", 64, 96);
  write("steer.safetensors", w);
  // Six blocks, because the pairs go up to block 5 and the default model of two would reject them.
  qv::Qwen2Model m = bare_model(6);
  ASSERT_TRUE(qv::load_adapters(m, folder()));
  const qv::LoraAdapter& a = m.adapters.at(0);
  EXPECT_EQ(a.targets, (std::vector<std::string>{"gate", "up"}));
  // Counts the blocks that have a pair, here 0 and 5, and not the highest block number or the
  // number of pairs.
  EXPECT_EQ(a.layers, 2u);
  EXPECT_EQ(a.rank, 4u);
  // Four pairs, each with 4 × 64 = 256 values in A and 96 × 4 = 384 in B: 4 × 640 = 2560. The
  // scale is not counted.
  EXPECT_EQ(a.params, 4u * (4 * 64 + 96 * 4));
  // One row for each block of the model, adapted or not, so a row can be looked up by block
  // number; the entries of an untouched block such as 1 are empty.
  EXPECT_EQ(a.table.size(), 6u);
  EXPECT_FALSE(a.table[1][4].has_value());
  EXPECT_EQ(a.table[5][4]->a.shape(), (qv::tensor::Shape{4, 64}));
}

// The block number is parsed, so a written "03" or "+3" pairs with "layers.3…b"; a number
// that is not plain decimal can't be rebuilt into a different B name.
TEST_F(Adapters, TheBNameIsRebuiltInPlainDecimal) {
  SafetensorsWriter w;
  scale(w);
  // "01" parses to 1, and the B name is built from that number, so layers.1.q.b is the partner. A
  // and B may also be stored in different types, since each is converted to float when it is
  // loaded.
  w.tensor("layers.01.q.a", "BF16", {4, 64}, filled(256)).tensor("layers.1.q.b", "F16", {64, 4}, filled(256));
  // down maps the feed-forward width back to d_model, so its sizes are the reverse of up and gate:
  // 96 in, 64 out.
  w.tensor("layers.+0.down.a", "F64", {4, 96}, filled(384)).tensor("layers.0.down.b", "F32", {64, 4}, filled(256));
  write("x.safetensors", w);
  qv::Qwen2Model m = bare_model();
  auto r = qv::load_adapters(m, folder());
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_TRUE(m.adapters[0].table[1][0].has_value());
  EXPECT_TRUE(m.adapters[0].table[0][6].has_value());
  EXPECT_EQ(m.adapters[0].table[1][0]->a.data()[0], 0.25f);
  // q stands before down as in the table's columns, 0 and 6. An alphabetical list would have them
  // the other way round.
  EXPECT_EQ(m.adapters[0].targets, (std::vector<std::string>{"q", "down"}));
}

TEST_F(Adapters, EveryFailureText) {
  struct Case {
    const char* name;
    const char* file;                                 // in adapters/
    std::function<void(SafetensorsWriter&)> fill;     // none: a folder of that name
    std::string text;                                 // "{}" stands for the file's path
  };
  // Puts a valid scale and a valid pair in front of the case's own tensors, so the added part is
  // the only reason to fail. `more` is captured by value because the returned function outlives
  // this call.
  auto with_pair = [](auto more) {
    return [more](SafetensorsWriter& w) {
      pair(scale(w), "0", "q", 64, 64);
      more(w);
    };
  };
  const Case cases[] = {
      {"a dot in the name", "a.b.safetensors", with_pair([](auto&) {}),
       "adapter file {}: name it with letters, digits, - or _ only"},
      {"a space in the name", "a b.safetensors", with_pair([](auto&) {}),
       "adapter file {}: name it with letters, digits, - or _ only"},
      {"a folder", "dir.safetensors", nullptr, "loading the adapter {}: not a regular file"},
      {"no scale", "x.safetensors", [](SafetensorsWriter& w) { pair(w, "0", "q", 64, 64); },
       "loading the adapter {}: {} has no alpha_over_rank"},
      {"a scale not in F32", "x.safetensors",
       [](SafetensorsWriter& w) { pair(w.tensor("alpha_over_rank", "F16", {1}, {1.0f}), "0", "q", 64, 64); },
       "loading the adapter {}: tensor alpha_over_rank is stored as F16, not F32"},
      {"an empty scale", "x.safetensors",
       [](SafetensorsWriter& w) { pair(w.tensor("alpha_over_rank", "F32", {0}, {}), "0", "q", 64, 64); },
       "loading the adapter {}: {}: alpha_over_rank holds no value"},
      {"five parts", "x.safetensors", with_pair([](auto& w) { w.tensor("layers.0.q.x.a", "F32", {1}, {1}); }),
       "loading the adapter {}: {}: unexpected tensor layers.0.q.x.a"},
      {"two parts", "x.safetensors", with_pair([](auto& w) { w.tensor("extra.a", "F32", {1}, {1}); }),
       "loading the adapter {}: {}: unexpected tensor extra.a"},
      {"not layers", "x.safetensors", with_pair([](auto& w) { w.tensor("layer.0.q.a", "F32", {1}, {1}); }),
       "loading the adapter {}: {}: unexpected tensor layer.0.q.a"},
      {"a sign alone", "x.safetensors", with_pair([](auto& w) { w.tensor("layers.+.q.a", "F32", {1}, {1}); }),
       "loading the adapter {}: {}: unexpected tensor layers.+.q.a"},
      {"a minus", "x.safetensors", with_pair([](auto& w) { w.tensor("layers.-0.q.a", "F32", {1}, {1}); }),
       "loading the adapter {}: {}: unexpected tensor layers.-0.q.a"},
      {"no number", "x.safetensors", with_pair([](auto& w) { w.tensor("layers..q.a", "F32", {1}, {1}); }),
       "loading the adapter {}: {}: unexpected tensor layers..q.a"},
      {"an overflowing number", "x.safetensors",
       with_pair([](auto& w) { w.tensor("layers.18446744073709551616.q.a", "F32", {1}, {1}); }),
       "loading the adapter {}: {}: unexpected tensor layers.18446744073709551616.q.a"},
      {"a block past the model", "x.safetensors",
       with_pair([](auto& w) { pair(w, "2", "q", 64, 64); }),
       "loading the adapter {}: {}: unexpected tensor layers.2.q.a"},
      {"an unknown target", "x.safetensors", with_pair([](auto& w) { pair(w, "1", "Q", 64, 64); }),
       "loading the adapter {}: {}: unexpected tensor layers.1.Q.a"},
      {"A without B", "x.safetensors",
       with_pair([](auto& w) { w.tensor("layers.1.v.a", "F32", {4, 64}, filled(256)); }),
       "loading the adapter {}: {}: layers.1.v.a has no matching .b"},
      {"B under another spelling", "x.safetensors",
       [](SafetensorsWriter& w) {
         // Both names are spelled alike and still don't pair: 01 becomes 1, and the file has no
         // layers.1.q.b.
         scale(w).tensor("layers.01.q.a", "F32", {4, 64}, filled(256)).tensor("layers.01.q.b", "F32", {64, 4}, filled(256));
       },
       "loading the adapter {}: {}: layers.01.q.a has no matching .b"},
      {"A of three dimensions", "x.safetensors",
       [](SafetensorsWriter& w) {
         // 4 × 64 × 1 is still 256 values, so the file itself is well formed and only the number
         // of dimensions is wrong.
         scale(w).tensor("layers.0.q.a", "F32", {4, 64, 1}, filled(256)).tensor("layers.0.q.b", "F32", {64, 4}, filled(256));
       },
       "loading the adapter {}: tensor layers.0.q.a has shape [4, 64, 1], not two dimensions"},
      {"B of one dimension", "x.safetensors",
       [](SafetensorsWriter& w) {
         scale(w).tensor("layers.0.q.a", "F32", {4, 64}, filled(256)).tensor("layers.0.q.b", "F32", {256}, filled(256));
       },
       "loading the adapter {}: tensor layers.0.q.b has shape [256], not two dimensions"},
      {"A's width", "x.safetensors", [](SafetensorsWriter& w) { pair(scale(w), "0", "k", 32, 32); },
       "loading the adapter {}: layer 0 k: adapter shapes [4, 32] / [32, 4] don't fit this model"},
      {"B's height", "x.safetensors", [](SafetensorsWriter& w) { pair(scale(w), "1", "down", 96, 96); },
       "loading the adapter {}: layer 1 down: adapter shapes [4, 96] / [96, 4] don't fit this model"},
      {"ranks of A and B", "x.safetensors",
       [](SafetensorsWriter& w) {
         // Each side fits the model, 64 in and 64 out; only the inner sizes, 4 and 2, disagree.
         scale(w).tensor("layers.0.o.a", "F32", {4, 64}, filled(256)).tensor("layers.0.o.b", "F32", {64, 2}, filled(128));
       },
       "loading the adapter {}: layer 0 o: adapter shapes [4, 64] / [64, 2] don't fit this model"},
      {"a second rank, at the first pair in name order", "x.safetensors",
       [](SafetensorsWriter& w) {
         // In name order block 0's gate comes first and sets the adapter's rank to 3. up follows
         // with rank 8 and is the one reported, though its sizes alone would fit the model; v in
         // block 1 has rank 3 and would have matched.
         pair(scale(w), "1", "v", 64, 32, 3);
         pair(w, "0", "up", 64, 96, 8);
         pair(w, "0", "gate", 64, 96, 3);
       },
       "loading the adapter {}: layer 0 up: adapter shapes [8, 64] / [96, 8] don't fit this model"},
      {"only the scale", "x.safetensors", [](SafetensorsWriter& w) { scale(w); },
       "loading the adapter {}: {}: expected matching layers.{i}.{target}.a/.b pairs"},
      {"one more tensor", "x.safetensors", with_pair([](auto& w) { w.tensor("notes", "F32", {1}, {1}); }),
       "loading the adapter {}: {}: expected matching layers.{i}.{target}.a/.b pairs"},
      {"a B without A", "x.safetensors",
       with_pair([](auto& w) { w.tensor("layers.1.q.b", "F32", {64, 4}, filled(256)); }),
       "loading the adapter {}: {}: expected matching layers.{i}.{target}.a/.b pairs"},
      {"two A names for one B", "x.safetensors",
       with_pair([](auto& w) { w.tensor("layers.00.q.a", "F32", {4, 64}, filled(256)); }),
       "loading the adapter {}: {}: expected matching layers.{i}.{target}.a/.b pairs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty folder. A file left from an earlier case could sort first and
    // fail with its own text.
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    const std::filesystem::path path = folder() / c.file;
    // An empty std::function tests as false, which is how the case with nullptr asks for a
    // directory in place of a file.
    if (c.fill) {
      SafetensorsWriter w;
      c.fill(w);
      write(c.file, w);
    } else {
      std::filesystem::create_directory(path);
    }
    std::string want = c.text;
    // Some texts name the path twice, so all the marks are replaced. {i} and {target} stay,
    // because only adjacent braces match. The search restarts at the beginning, so it ends only if
    // the path itself has no "{}".
    for (std::size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, path.string());
    qv::Qwen2Model m = bare_model();
    auto r = qv::load_adapters(m, folder());
    // Fatal, since there is no error to read after a success. It ends the whole test, so the cases
    // after it don't run, while a wrong text below lets the loop go on.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), want);
    // Holds also for the files that contain a good pair: an adapter is added whole or not at all.
    EXPECT_TRUE(m.adapters.empty());
  }
}

// The first failure ends the call; the adapters before it stay. A second load of the same
// folder finds the names taken, and a damaged file gives the reader's error.
TEST_F(Adapters, TheFirstFailureEndsTheCall) {
  SafetensorsWriter good;
  pair(scale(good), "0", "q", 64, 64);
  write("a.safetensors", good);
  // The temporary stream closes at the end of this statement, so the five bytes are in the file
  // before the load reads it.
  std::ofstream(folder() / "b.safetensors") << "short";
  // c is a valid adapter that sorts after the damaged b, so finding only a in the model below
  // shows that the loop stopped at b.
  write("c.safetensors", good);
  qv::Qwen2Model m = bare_model();
  auto r = qv::load_adapters(m, folder());
  ASSERT_FALSE(r);
  const std::string b = (folder() / "b.safetensors").string();
  EXPECT_EQ(r.error().one_line(),
            "loading the adapter " + b + ": the file is 5 bytes, too short for a safetensors header");
  ASSERT_EQ(m.adapters.size(), 1u);
  EXPECT_EQ(m.adapters[0].name, "a");

  // Without b each file left is readable, so the only thing that can fail now is the name a, which
  // the model still holds from the first call.
  std::filesystem::remove(folder() / "b.safetensors");
  auto again = qv::load_adapters(m, folder());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().one_line(), "loading the adapter " + (folder() / "a.safetensors").string() +
                                          ": an adapter named a is already loaded");
}

}  // namespace
