// The GGUF reader: typed metadata, the directory with its dimensions reversed, the data section
// at the alignment, and a table of damaged directories at each limit and one past it.
#include <gtest/gtest.h>

#include <cstring>

#include "src/model/tensor/gguf.hpp"
#include "src/tests/support/gguf_writer.hpp"

namespace {

using qv::tensor::DType;
using qv::tensor::GgufArray;
using qv::tensor::GgufType;
using qv::tensor::GgufValue;
using qv::tensor::MemorySource;

// The MemorySource is a temporary that is gone once this returns, so tests that go on to read
// tensor data build another one over the same bytes.
qv::Result<qv::tensor::GgufDirectory> parse(const std::vector<std::byte>& bytes) {
  return qv::tensor::read_gguf(MemorySource(bytes));
}

// Writes one file for each of the 5 alignments and 2 versions, then compares what is read back
// with the values that were written, so the writer helper and the reader have to agree.
TEST(Gguf, ReadsEveryValueTypeAndTheDirectory) {
  // Alignment 0 stands for the default: the directory is then expected to report 32.
  for (std::uint32_t alignment : {0u, 1u, 8u, 64u, 4096u}) {
    for (std::uint32_t version : {2u, 3u}) {
      qv::testing::GgufWriter w;
      w.version = version;
      w.alignment = alignment;
      GgufArray inner{GgufType::I16, {GgufValue{std::int16_t{-5}}, GgufValue{std::int16_t{7}}}};
      // The two inner arrays have different element types, i16 and bool, so a reader can't carry
      // the type of the first over to the second.
      GgufArray nested{GgufType::Array, {GgufValue{inner}, GgufValue{GgufArray{GgufType::Bool, {GgufValue{true}}}}}};
      // Mostly values at the edge of their type, where a wrong width or sign shows. The string is
      // built with an explicit length of 3, because without it the constructor would stop at the
      // embedded zero byte.
      const std::vector<std::pair<std::string, GgufValue>> values = {
          {"u8", GgufValue{std::uint8_t{255}}},        {"i8", GgufValue{std::int8_t{-128}}},
          {"u16", GgufValue{std::uint16_t{65535}}},    {"i16", GgufValue{std::int16_t{-32768}}},
          {"u32", GgufValue{std::uint32_t{1}}},        {"i32", GgufValue{std::int32_t{-1}}},
          {"f32", GgufValue{1.5f}},                    {"bool", GgufValue{false}},
          {"string", GgufValue{std::string("x\0y", 3)}}, {"u64", GgufValue{~std::uint64_t{0}}},
          {"i64", GgufValue{std::int64_t{-7}}},        {"f64", GgufValue{0.1}},
          {"nested", GgufValue{nested}},               {"empty", GgufValue{GgufArray{GgufType::String, {}}}},
      };
      for (const auto& [k, v] : values) w.kv(k, v);
      w.tensor_values("m", DType::F32, {2, 3}, {1, 2, 3, 4, 5, 6});
      // Q8_0 packs 32 values into 34 bytes, so a row of 64 values is 2 blocks or 68 bytes, and the
      // 3 rows take 204.
      w.tensor("q", DType::Q8_0, {3, 64}, std::vector<std::byte>(3 * 2 * 34, std::byte{1}));
      w.tensor_values("cube", DType::F16, {1, 2, 3, 4}, std::vector<float>(24, 0.5f));
      const auto bytes = w.bytes();
      auto dir = parse(bytes);
      ASSERT_TRUE(dir) << dir.error().one_line();
      EXPECT_EQ(dir->version, version);
      EXPECT_EQ(dir->alignment, alignment ? alignment : 32u);
      EXPECT_EQ(dir->data_offset % dir->alignment, 0u);
      for (const auto& [k, v] : values) {
        ASSERT_NE(dir->find(k), nullptr) << k;
        EXPECT_EQ(*dir->find(k), v) << k;
      }
      ASSERT_EQ(dir->tensors.size(), 3u);
      // The sizes differ from one another, so dimensions left in file order would fail here as
      // {64, 3}.
      EXPECT_EQ(dir->tensors[1].shape, (qv::tensor::Shape{3, 64}));
      EXPECT_EQ(dir->tensors[2].shape, (qv::tensor::Shape{1, 2, 3, 4}));
      auto m = qv::tensor::read_tensor(*dir, MemorySource(bytes), "m");
      ASSERT_TRUE(m);
      EXPECT_EQ(qv::tensor::to_f32(*m).values(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
      auto q = qv::tensor::read_tensor(*dir, MemorySource(bytes), "q");
      ASSERT_TRUE(q);
      EXPECT_EQ(q->rows(), 3u);
      EXPECT_EQ(q->row_size(), 68u);
    }
  }
}

// A getter neither converts nor guesses: the i32 7 would fit a u32 and is still refused.
TEST(Gguf, MetadataIsTypedExactly) {
  qv::testing::GgufWriter w;
  w.u32("a", 7).f32("b", 2.5f).kv("c", GgufValue{std::int32_t{7}});
  const auto bytes = w.bytes();
  auto dir = parse(bytes);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->get_u32("a").value(), 7u);
  EXPECT_EQ(dir->get_f32("b").value(), 2.5f);
  // An absent key is a success holding nullopt, not an error, which lets a caller apply a default
  // without hiding a key of the wrong type.
  EXPECT_EQ(dir->get_u32("missing").value(), std::nullopt);
  auto wrong = dir->get_u32("c");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "gguf metadata c has type i32, expected u32");
  EXPECT_EQ(dir->get_f32("a").error().message, "gguf metadata a has type u32, expected f32");
  auto missing = qv::tensor::read_tensor(*dir, MemorySource(bytes), "blk.0.x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot find tensor info for blk.0.x");
}

// Raw little-endian pieces for hand-made directories.
struct Raw {
  std::vector<std::byte> b;
  // Appends the bytes of v as they lie in memory, so the type of the argument decides the width of
  // the field. Callers spell out the type where a bare literal would be an int, and the byte order
  // is right only on a little-endian host.
  template <class T>
  Raw& put(T v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    b.insert(b.end(), p, p + sizeof v);
    return *this;
  }
  // A string is a 64-bit length and then its characters with no terminator, so "k" takes 9 bytes.
  Raw& str(std::string_view s) {
    put<std::uint64_t>(s.size());
    for (char c : s) b.push_back(static_cast<std::byte>(c));
    return *this;
  }
  // Writes 24 bytes: magic, version and the two counts. The counts are not tied to what is
  // appended later, which is what lets a case claim more entries than it has.
  Raw& header(std::uint64_t tensors, std::uint64_t kvs, std::uint32_t version = 3) {
    for (char c : std::string_view("GGUF")) b.push_back(static_cast<std::byte>(c));
    return put(version).put(tensors).put(kvs);
  }
  // The dimensions go out in the order given, which is the file's order with the row length first,
  // the reverse of the shape the reader reports. The offset is relative to the data section, not
  // to the start of the file.
  Raw& tensor(std::string_view name, std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t offset) {
    str(name).put<std::uint32_t>(static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) put(d);
    return put(type).put(offset);
  }
  // Adds nothing when the size is already a multiple. The align must not be zero, since it is used
  // as a divisor.
  Raw& pad_to(std::size_t align) {
    while (b.size() % align) b.push_back(std::byte{0});
    return *this;
  }
  Raw& data(std::size_t n) {
    b.resize(b.size() + n, std::byte{0});
    return *this;
  }
};

// A file with one u8 array of `count` elements followed by `have` bytes.
Raw u8_array(std::uint64_t count, std::size_t have) {
  Raw r;
  // Value type 9 is an array and element type 0 is u8. The elements start at byte 49: 24 for the
  // header, 9 for the key, 4 and 4 for the types, 8 for the count.
  r.header(0, 1).str("k").put<std::uint32_t>(9).put<std::uint32_t>(0).put(count);
  return r.data(have);
}

// One F32 tensor of `n` values at `offset`, with `data` bytes in the data section.
Raw one_tensor(std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t offset, std::size_t data) {
  Raw r;
  // The type is whatever number the caller passes, with 0 for F32. Padding to the default
  // alignment of 32 makes the data section hold exactly the requested bytes: with one dimension
  // the directory ends at byte 57 and the data starts at 64.
  r.header(1, 0).tensor("t", std::move(dims), type, offset).pad_to(32);
  return r.data(data);
}

TEST(Gguf, DamagedDirectories) {
  const std::uint64_t big = ~std::uint64_t{0};
  struct Case {
    const char* what;
    Raw file;
    const char* error;  // nullptr: reads
  };
  Raw nested;
  // An array of one string array that claims 2^63 - 1 strings. At 8 bytes for each length alone,
  // the size needed no longer fits in 64 bits.
  nested.header(0, 1).str("k").put<std::uint32_t>(9).put<std::uint32_t>(9).put<std::uint64_t>(1)
      .put<std::uint32_t>(8).put<std::uint64_t>(big / 2);
  Raw deep;
  deep.header(0, 1).str("k");
  deep.put<std::uint32_t>(9);
  // The file stops right after the last level, so the depth limit has to act before the bytes run
  // out, or the error would be a different one.
  for (int i = 0; i < 100; ++i) deep.put<std::uint32_t>(9).put<std::uint64_t>(1);
  Raw key_len;
  // The length is 2^64 - 4 and the key would start at byte 32, so adding the two wraps round to
  // 28, which looks like a position inside the file. The length has to be compared with the bytes
  // left instead.
  key_len.header(0, 1).put<std::uint64_t>(big - 3).data(16);
  Raw key_fits;
  key_fits.header(0, 1).put<std::uint64_t>(4).data(4);
  Raw dup;
  // Both tensors are 16 bytes at aligned offsets within the 64 bytes of data, so the repeated name
  // is the only fault.
  dup.header(2, 0).tensor("t", {4}, 0, 0).tensor("t", {4}, 0, 32).pad_to(32).data(64);
  Raw dup_key;
  dup_key.header(0, 2).str("k").put<std::uint32_t>(0).put<std::uint8_t>(1).str("k").put<std::uint32_t>(0).put<std::uint8_t>(2);
  Raw bad_value_type;
  bad_value_type.header(0, 1).str("k").put<std::uint32_t>(13);
  Raw bad_bool;
  // Type 7 is a boolean, and 2 is the smallest byte that is neither false nor true.
  bad_bool.header(0, 1).str("k").put<std::uint32_t>(7).put<std::uint8_t>(2);
  Raw align_type;
  // The value 32 would be a good alignment; only its type, u64, is wrong.
  align_type.header(0, 1).str("general.alignment").put<std::uint32_t>(10).put<std::uint64_t>(32);
  Raw align_odd;
  align_odd.header(0, 1).str("general.alignment").put<std::uint32_t>(4).put<std::uint32_t>(24);
  Raw aligned64;
  aligned64.header(1, 1).str("general.alignment").put<std::uint32_t>(4).put<std::uint32_t>(64)
      .tensor("t", {16}, 0, 0).pad_to(64).data(64);
  Raw misaligned64;
  // Offset 32 suits the default alignment but not the 64 set here. The data would fit, ending at
  // 64 of 96 bytes, so the refusal must come from the file's own alignment.
  misaligned64.header(1, 1).str("general.alignment").put<std::uint32_t>(4).put<std::uint32_t>(64)
      .tensor("t", {8}, 0, 32).pad_to(64).data(96);
  Raw version1;
  version1.header(0, 0, 1);
  Raw version4;
  version4.header(0, 0, 4);
  Raw magic;
  // In little-endian order these bytes spell FGUF, one letter off the magic. The rest is a
  // well-formed empty header of version 3.
  magic.put<std::uint32_t>(0x46554746).put<std::uint32_t>(3).put<std::uint64_t>(0).put<std::uint64_t>(0);

  std::vector<Case> cases;
  cases.push_back({"u8 array that fits exactly", u8_array(5, 5), nullptr});
  cases.push_back({"u8 array one past", u8_array(6, 5), "the value of k counts 6 elements, more than the file holds"});
  cases.push_back({"array count near 2^64", u8_array(big, 5), "more than the file holds"});
  cases.push_back({"nested string array near 2^64", nested, "more than the file holds"});
  cases.push_back({"arrays nested too deeply", deep, "nests arrays too deeply"});
  cases.push_back({"key length near 2^64", key_len, "a metadata key has length"});
  cases.push_back({"key length one past", [] { Raw r; r.header(0, 1).put<std::uint64_t>(5).data(4); return r; }(),
                   "a metadata key has length 5, past the end of the file"});
  cases.push_back({"key that fits, value cut", key_fits, "the file ends inside"});
  cases.push_back({"metadata count near 2^64", [&] { Raw r; r.header(0, big); return r; }(), "the metadata counts"});
  cases.push_back({"tensor count near 2^64", [&] { Raw r; r.header(big, 0); return r; }(), "the directory counts"});
  cases.push_back({"four dimensions", one_tensor({2, 2, 2, 2}, 0, 0, 64), nullptr});
  cases.push_back({"five dimensions", one_tensor({1, 1, 1, 1, 1}, 0, 0, 32), "tensor t has 5 dimensions, at most 4 are allowed"});
  // The product of no dimensions is 1, so this is a single F32 value of 4 bytes.
  cases.push_back({"no dimensions", one_tensor({}, 0, 0, 4), nullptr});
  // 2^32 times 2^32 wraps to 0 in 64 bits, which would pass for an empty tensor if the product
  // were not checked.
  cases.push_back({"dimension product overflows", one_tensor({1ull << 32, 1ull << 32}, 0, 0, 32), "more values than can be counted"});
  // The count 2^62 still fits, but 4 bytes a value makes 2^64, which wraps to 0.
  cases.push_back({"byte size overflows", one_tensor({1ull << 62}, 0, 0, 32), "larger than can be counted"});
  cases.push_back({"data ends at the end of the file", one_tensor({8}, 0, 0, 32), nullptr});
  cases.push_back({"data one byte past the end", one_tensor({8}, 0, 0, 31), "tensor t (32 bytes at offset 0) lies past the end of the file"});
  cases.push_back({"offset one alignment past", one_tensor({8}, 0, 32, 32), "lies past the end of the file"});
  // The offset is 2^64 - 32, a multiple of 32, so it passes the alignment rule; adding the 32
  // bytes of data wraps to 0.
  cases.push_back({"offset near 2^64", one_tensor({8}, 0, big - 31, 32), "lies past the end of the file"});
  cases.push_back({"offset not aligned", one_tensor({8}, 0, 4, 64), "tensor t starts at offset 4, not a multiple of the alignment 32"});
  cases.push_back({"unknown type number", one_tensor({8}, 99, 0, 32), "tensor t has unknown type number 99"});
  cases.push_back({"removed type number", one_tensor({32}, 4, 0, 32), "tensor t has unknown type number 4"});
  cases.push_back({"row of whole blocks", one_tensor({64, 2}, 8, 0, 160), nullptr});
  // The 96 values in all would make 3 whole blocks, so the check has to be made on the row of 48
  // and not on the total.
  cases.push_back({"row not whole blocks", one_tensor({48, 2}, 8, 0, 160),
                   "tensor t: a row of 48 values is not a whole number of Q8_0 blocks of 32"});
  cases.push_back({"two tensors of one name", dup, "tensor t appears twice in the directory"});
  cases.push_back({"two keys of one name", dup_key, "metadata key k appears twice"});
  cases.push_back({"unknown value type", bad_value_type, "k has unknown value type 13"});
  cases.push_back({"boolean byte 2", bad_bool, "the value of k is not a boolean (2)"});
  cases.push_back({"alignment of another type", align_type, "gguf metadata general.alignment has type u64, expected u32"});
  cases.push_back({"alignment not a power of two", align_odd, "general.alignment 24 is not a power of two"});
  cases.push_back({"alignment 64", aligned64, nullptr});
  cases.push_back({"offset not a multiple of 64", misaligned64, "not a multiple of the alignment 64"});
  cases.push_back({"version 1", version1, "unsupported gguf version 1"});
  cases.push_back({"version 4", version4, "unsupported gguf version 4"});
  cases.push_back({"not gguf", magic, "not a gguf file"});
  cases.push_back({"empty", Raw{}, "not a gguf file"});
  for (const Case& c : cases) {
    auto dir = parse(c.file.b);
    if (!c.error) {
      EXPECT_TRUE(dir) << c.what << ": " << dir.error().one_line();
    } else {
      // Asserts rather than expects, because the next line takes the error out of the result and
      // there is none if the file was read. The text is matched as a substring, so a case may pin
      // only the part that matters.
      ASSERT_FALSE(dir) << c.what;
      EXPECT_NE(dir.error().message.find(c.error), std::string::npos) << c.what << ": " << dir.error().message;
    }
  }
}

TEST(Gguf, EveryCutFails) {
  qv::testing::GgufWriter w;
  w.u32("a", 1).str("s", "text").kv("arr", GgufValue{GgufArray{GgufType::U16, {GgufValue{std::uint16_t{1}}}}});
  w.tensor_values("t", DType::F32, {2, 2}, {1, 2, 3, 4});
  // Three F16 values take 6 bytes, so the last data ends short of an alignment boundary and
  // padding can follow it.
  w.tensor_values("u", DType::F16, {3}, {1, 2, 3});
  const auto bytes = w.bytes();
  ASSERT_TRUE(parse(bytes));
  // The last tensor's data ends before the final padding: cuts into that padding still read.
  auto dir = parse(bytes);
  // The offset counts from the data section, so data_offset turns it into a position in the file.
  // This relies on the last tensor of the directory also being the last in the data.
  const std::size_t needed = dir->data_offset + dir->tensors.back().offset + dir->tensors.back().bytes;
  // Starts at the empty file and ends with the cut that loses just the last byte of data.
  for (std::size_t n = 0; n < needed; ++n) {
    std::vector<std::byte> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(parse(cut)) << "cut at " << n;
  }
}

}  // namespace
