// The safetensors reader: every element type converted, the metadata entry passed over, names
// in byte order, and a table of damaged files with the error each gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "src/model/tensor/safetensors.hpp"
#include "src/tests/support/safetensors_writer.hpp"

namespace {

using qv::tensor::MemorySource;
using qv::tensor::SafeDType;
using qv::testing::safetensors_file;
using qv::testing::SafetensorsWriter;

// The source is a temporary that is gone on return, while the tests go on to call to_f32 and find
// on the result, so the result must not refer back to it.
qv::Result<qv::tensor::Safetensors> parse_safetensors(const std::vector<std::byte>& bytes) {
  return qv::tensor::read_safetensors(MemorySource(bytes));
}

std::vector<std::byte> zeros(std::size_t n) { return std::vector<std::byte>(n, std::byte{0}); }

TEST(Safetensors, ReadsEveryElementTypeAsF32) {
  // Each value is exact in F16 and BF16 as well as in F32 and F64, so the conversions can be
  // compared with plain equality and no tolerance.
  const std::vector<float> values = {1.0f, -2.5f, 0.125f, 512.0f, 3.0f, -0.0f};
  SafetensorsWriter w;
  w.metadata("format", "pt");
  w.tensor("z64", "F64", {2, 3}, values).tensor("b16", "BF16", {6}, values);
  w.tensor("h16", "F16", {3, 2}, values).tensor("a32", "F32", {1, 2, 3}, values);
  // An empty shape still means one value, the empty product; a zero in the shape means no values,
  // so that tensor has no bytes.
  w.tensor("scalar", "F32", {}, {7.0f}).raw("empty", "F16", {0, 4}, {});
  auto file = parse_safetensors(w.bytes());
  ASSERT_TRUE(file) << file.error().one_line();
  std::vector<std::string> names;
  for (const auto& e : file->tensors()) names.push_back(e.name);
  // The tensors were added with z64 first and empty last, so this order comes from sorting, not
  // from the order of writing.
  EXPECT_EQ(names, (std::vector<std::string>{"a32", "b16", "empty", "h16", "scalar", "z64"}));
  EXPECT_EQ(file->find("__metadata__"), nullptr);
  EXPECT_EQ(file->find("z64")->type, SafeDType::F64);
  for (const char* name : {"z64", "b16", "h16", "a32"}) {
    auto t = file->to_f32(name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(t->shape(), file->find(name)->shape) << name;
    EXPECT_EQ(t->values(), values) << name;
  }
  EXPECT_EQ(file->to_f32("scalar")->values(), std::vector<float>{7.0f});
  EXPECT_EQ(file->to_f32("empty")->size(), 0u);
  // f32_exact refuses a tensor stored as another type, even one like h16 that to_f32 converts.
  EXPECT_EQ(file->f32_exact("a32")->values(), values);
  EXPECT_EQ(file->f32_exact("h16").error().message, "tensor h16 is stored as F16, not F32");
  EXPECT_EQ(file->to_f32("nope").error().message, "no tensor named nope");
  EXPECT_EQ(file->f32_exact("nope").error().message, "no tensor named nope");
}

TEST(Safetensors, ReadsFromAFileWithPaddedHeader) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-safetensors-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  SafetensorsWriter w;
  w.tensor("m", "F32", {2, 2}, {1, 2, 3, 4});
  // Writers pad the header with spaces to align the data.
  const auto bytes = safetensors_file(w.header() + "    ", std::as_bytes(std::span<const float>({1.f, 2.f, 3.f, 4.f})));
  {
    // The inner block closes the stream, which flushes it, before the reader opens the file.
    std::ofstream f(dir / "a.safetensors", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto file = qv::tensor::read_safetensors(dir / "a.safetensors");
  ASSERT_TRUE(file) << file.error().one_line();
  EXPECT_EQ(file->to_f32("m")->values(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(qv::tensor::read_safetensors(dir / "missing.safetensors"));
  EXPECT_EQ(qv::tensor::read_safetensors(dir).error().message, "not a regular file");
  std::filesystem::remove_all(dir);
}

// Builds the little-endian length field and then `extra` spaces. The length is only claimed:
// with_length(3, 2) says 3 but leaves 2 bytes after the field, 10 in all.
std::vector<std::byte> with_length(std::uint64_t len, std::size_t extra) {
  std::vector<std::byte> out(8 + extra, std::byte{' '});
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>(len >> (8 * i) & 0xFF);
  return out;
}

// The outer object is itself one level, so nested(64) holds 63 arrays and reaches 64. `depth` must
// be at least 1, as a negative count would turn into a huge string size.
std::string nested(int depth) { return "{\"__metadata__\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

// Gives one member without the outer braces, so that callers can join several with commas. `shape`
// is pasted in as raw JSON, which lets a case pass "[-1]". The offsets `b` and `e` count from the
// start of the data, not of the file.
std::string entry(const std::string& name, const std::string& dtype, const std::string& shape, std::uint64_t b,
                  std::uint64_t e) {
  return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" +
         std::to_string(b) + "," + std::to_string(e) + "]}";
}

// Messages are compared whole, so their numbers are checked too. The layout cases hold the tensors
// to covering the data exactly, in whatever order the header lists them: with [0, 4] and [8, 12],
// bytes 4 to 8 are a gap. An empty tensor at [4, 4] inside [0, 8] still counts as an overlap.
TEST(Safetensors, DamagedFilesGiveTheirErrors) {
  struct Case {
    std::string what;
    std::vector<std::byte> bytes;
    std::string message;  // empty: the file reads
  };
  // The data size is given apart from the offsets in the header, so a case can make the two
  // disagree.
  auto file = [](const std::string& header, std::size_t data) { return safetensors_file(header, zeros(data)); };
  const std::string a8 = entry("a", "F32", "[2]", 0, 8);
  // Several numbers are picked to wrap in 64 bits. A header length of 2^64 - 4 plus the 8 bytes of
  // its own field wraps to 4, which would seem to fit in 12 bytes. The shape 2^32 by 2^32 has 2^64
  // values, which wraps to 0, and 2^62 values of F64 take 2^65 bytes, also 0; both would then
  // agree with the offsets [0, 0]. In "not json" the header is 5 bytes long, so byte 6 is just
  // past its end.
  const std::vector<Case> cases = {
      {"short", zeros(7), "the file is 7 bytes, too short for a safetensors header"},
      {"length past the end", with_length(3, 2), "the header length 3 runs past the end of the file (10 bytes)"},
      {"length near 2^64", with_length(~std::uint64_t{0} - 3, 4),
       "the header length 18446744073709551612 runs past the end of the file (12 bytes)"},
      {"not json", file("{\"a\":", 0), "the header is not valid JSON (at byte 6)"},
      {"not an object", file("[1]", 0), "the header is not a JSON object"},
      {"at the depth limit", file(nested(64), 0), ""},
      {"past the depth limit", file(nested(65), 0), "the header nests deeper than 64 levels"},
      {"name twice", file("{" + a8 + "," + entry("a", "F32", "[2]", 8, 16) + "}", 16),
       "tensor a appears twice in the header"},
      {"key twice inside", file("{\"a\":{\"dtype\":\"F32\",\"dtype\":\"F16\",\"shape\":[],\"data_offsets\":[0,4]}}", 4),
       "the header repeats the key dtype"},
      {"metadata is no tensor", file("{\"__metadata__\":{\"k\":\"v\"}," + a8 + "}", 8), ""},
      {"entry not an object", file("{\"a\":3}", 0), "tensor a: its entry is not an object"},
      {"no dtype", file("{\"a\":{\"shape\":[],\"data_offsets\":[0,4]}}", 4), "tensor a has no dtype"},
      {"other type", file("{" + entry("a", "I32", "[1]", 0, 4) + "}", 4),
       "tensor a has element type I32, which cannot be read"},
      {"no shape", file("{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,4]}}", 4),
       "tensor a: shape is not a list of whole numbers"},
      {"negative dimension", file("{" + entry("a", "F32", "[-1]", 0, 4) + "}", 4),
       "tensor a: shape is not a list of whole numbers"},
      {"three offsets", file("{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4,8]}}", 8),
       "tensor a: data_offsets is not a pair of whole numbers"},
      {"backwards", file("{" + entry("a", "F32", "[1]", 4, 0) + "}", 4), "tensor a: data_offsets [4, 0] run backwards"},
      {"past the data", file("{" + entry("a", "F32", "[1]", 4, 8) + "}", 4),
       "tensor a: data_offsets [4, 8] lie past the end of the data (4 bytes)"},
      {"offset near 2^64", file("{" + entry("a", "F32", "[1]", ~std::uint64_t{0} - 3, ~std::uint64_t{0}) + "}", 4),
       "tensor a: data_offsets [18446744073709551612, 18446744073709551615] lie past the end of the data (4 bytes)"},
      {"count overflows", file("{" + entry("a", "F32", "[4294967296,4294967296]", 0, 0) + "}", 0),
       "tensor a has more values than can be counted"},
      {"bytes overflow", file("{" + entry("a", "F64", "[4611686018427387904]", 0, 0) + "}", 0),
       "tensor a has more values than can be counted"},
      {"size mismatch", file("{" + entry("a", "F16", "[2,2]", 0, 4) + "}", 4),
       "tensor a: shape [2, 2] of F16 takes 8 bytes, data_offsets give 4"},
      {"out of order is fine", file("{" + entry("a", "F32", "[1]", 4, 8) + "," + entry("b", "F32", "[1]", 0, 4) + "}", 8),
       ""},
      {"overlap", file("{" + a8 + "," + entry("b", "F32", "[1]", 4, 8) + "}", 8), "tensor b overlaps tensor a"},
      {"empty inside another", file("{" + a8 + "," + entry("b", "F32", "[0]", 4, 4) + "}", 8),
       "tensor b overlaps tensor a"},
      {"gap", file("{" + entry("a", "F32", "[1]", 0, 4) + "," + entry("b", "F32", "[1]", 8, 12) + "}", 12),
       "bytes 4 to 8 of the data belong to no tensor"},
      {"gap at the start", file("{" + entry("a", "F32", "[1]", 4, 8) + "}", 8),
       "bytes 0 to 4 of the data belong to no tensor"},
      {"bytes after the last", file("{" + a8 + "}", 12), "bytes 8 to 12 of the data belong to no tensor"},
      {"no tensors, no data", file("{}", 0), ""},
  };
  for (const Case& c : cases) {
    auto r = parse_safetensors(c.bytes);
    if (c.message.empty()) {
      // The streamed part runs only when the check fails, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(r) << c.what << ": " << r.error().one_line();
    } else {
      // This must stop the test, since the next line calls error(), which needs a failed result.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
  }
}

// A file of `size` bytes whose first eight give the header length; nothing past them is read.
class LongSource final : public qv::tensor::ByteSource {
 public:
  LongSource(std::uint64_t header_len, std::uint64_t size) : head_(with_length(header_len, 0)), size_(size) {}
  // The size is only reported; no memory of that size is ever held.
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  qv::Result<void> read_at(std::uint64_t offset, std::span<std::byte> out) const override {
    // A reader that went on to fetch the header would get this error instead of the one about the
    // limit, so the test also shows that the length is checked before the header is read.
    if (offset != 0 || out.size() != 8) return qv::fail("read past the length");
    std::memcpy(out.data(), head_.data(), 8);
    return {};
  }

 private:
  std::vector<std::byte> head_;
  std::uint64_t size_;
};

// 100 << 20 is 104857600, so the length is one byte over the limit. The reported size of 1 << 30
// is far larger, which keeps the error for running past the end of the file from applying.
TEST(Safetensors, HeaderLengthHasACeiling) {
  auto r = qv::tensor::read_safetensors(LongSource((100u << 20) + 1, 1u << 30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the header length 104857601 is over the limit of 104857600 bytes");
}

}  // namespace
