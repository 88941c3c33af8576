/*
 * Makes GGUF files for tests, from single values up to a whole random model. encode and
 * random_blocks produce tensor bytes, GgufWriter collects metadata and tensors in the order they
 * are added, and bytes() lays them out as header, metadata, tensor table and aligned data.
 * model_writer joins these steps and draws all weights from one seeded generator, so the order of
 * its calls decides the values. Numbers are copied in the machine's own byte order.
 */
#include "src/tests/support/gguf_writer.hpp"

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include "src/model/tensor/text.hpp"
#include <fstream>

namespace qv::testing {

using tensor::DType;
using tensor::GgufType;
using tensor::GgufValue;

// Rounds to the nearest half, with ties going to the even one. Too large values become infinity
// and too small ones a zero that keeps its sign.
std::uint16_t f32_to_f16(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;
  // A NaN gets the bit 0x200 set, because its upper mantissa bits may all be zero and the result
  // would then read as infinity.
  if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant ? 0x200u | (mant >> 13) : 0));
  // Moves the exponent from bias 127 to bias 15: 1.0 has 127, which becomes 15 and gives 0x3C00.
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    // Below 2^-25, less than half of the smallest subnormal 2^-24, so the value rounds to zero.
    if (e < -10) return static_cast<std::uint16_t>(sign);
    // Subnormals have no implied leading one, so it is made explicit before the shift. For 2^-15,
    // e is 0 and the shift 14: 0x800000 becomes 0x200, which is 512 * 2^-24.
    mant |= 0x800000u;
    const int shift = 14 - e;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  // The 13 dropped bits decide the rounding. 65520 gives 0x7BFF with a rest of exactly 0x1000; the
  // half is odd, so it goes up to 0x7C00, infinity.
  const std::uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;  // may carry into the exponent
  return static_cast<std::uint16_t>(sign | half);
}

std::uint16_t f32_to_bf16(float f) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  // NaN is handled apart, since cutting or rounding its mantissa could turn it into infinity or
  // carry into the sign.
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40);
  // Ties go to even: 0x3F808000 gains 0x7FFF, does not carry and stays 0x3F80, while 0x3F818000
  // gains 0x8000 and becomes 0x3F82.
  x += 0x7FFFu + ((x >> 16) & 1);
  return static_cast<std::uint16_t>(x >> 16);
}

namespace {
// The caller must have sized out to at least at + 2 bytes; memcpy needs no alignment.
void put16(std::vector<std::byte>& out, std::size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); }
}  // namespace

std::vector<std::byte> encode(DType type, const std::vector<float>& values) {
  std::vector<std::byte> out;
  switch (type) {
    case DType::F32:
      out.resize(values.size() * 4);
      if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
      break;
    case DType::F16:
    case DType::BF16:
      out.resize(values.size() * 2);
      for (std::size_t i = 0; i < values.size(); ++i) {
        put16(out, 2 * i, type == DType::F16 ? f32_to_f16(values[i]) : f32_to_bf16(values[i]));
      }
      break;
    case DType::Q8_0:
      // A block packs 32 values into 34 bytes, a half-float scale and 32 signed bytes. The value
      // count should be a multiple of 32, as a remainder is not encoded.
      out.resize(values.size() / 32 * 34);
      for (std::size_t b = 0; b < values.size() / 32; ++b) {
        float amax = 0;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(values[b * 32 + j]));
        // The largest magnitude in the block maps to 127. With 2.54 the scale is 0.02, and -1.0 is
        // stored as -50.
        const float d = amax / 127.0f;
        // A block of zeros has scale 0, and this keeps its codes at 0 instead of dividing by zero.
        const float id = d != 0 ? 1.0f / d : 0.0f;
        put16(out, b * 34, f32_to_f16(d));
        for (int j = 0; j < 32; ++j) {
          out[b * 34 + 2 + j] = static_cast<std::byte>(static_cast<std::int8_t>(std::lround(values[b * 32 + j] * id)));
        }
      }
      break;
    default:
      throw std::invalid_argument(qv::tensor::fmt("encode: no encoder for {}", tensor::dtype_name(type)));
  }
  return out;
}

// Types that encode can write get real values between -factor and factor. The others get random
// bytes, with their scales then overwritten by small positive numbers, because random bits read as
// a float could be infinite, NaN or huge.
std::vector<std::byte> random_blocks(DType type, std::size_t values, std::mt19937_64& rng, float factor) {
  if (type == DType::F32 || type == DType::F16 || type == DType::BF16 || type == DType::Q8_0) {
    std::uniform_real_distribution<float> u(-factor, factor);
    std::vector<float> v(values);
    for (float& x : v) x = u(rng);
    return encode(type, v);
  }
  const std::size_t nb = tensor::block_bytes(type);
  // values should be a multiple of the type's block size, since a partial block is left out.
  const std::size_t blocks = values / tensor::block_values(type);
  std::vector<std::byte> out(blocks * nb);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  std::uniform_real_distribution<float> scale(0.001f * factor, 0.05f * factor);
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t at = i * nb;
    auto half = [&](std::size_t off) { put16(out, at + off, f32_to_f16(scale(rng))); };
    // The offsets say where each format keeps its scales inside a block. Q8K is apart from the
    // rest: its scale is a full four-byte float.
    switch (type) {
      case DType::Q4_0: case DType::Q5_0: half(0); break;
      case DType::Q4_1: case DType::Q5_1: case DType::Q8_1: case DType::Q4K: case DType::Q5K: half(0); half(2); break;
      case DType::Q2K: half(80); half(82); break;
      case DType::Q3K: half(108); break;
      case DType::Q6K: half(208); break;
      case DType::Q8K: {
        const float d = scale(rng);
        std::memcpy(out.data() + at, &d, 4);
        break;
      }
      default: break;
    }
  }
  return out;
}

tensor::Tensor random_matrix(std::size_t rows, std::size_t cols, std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(rows * cols);
  for (float& x : v) x = g(rng);
  return tensor::Tensor({rows, cols}, std::move(v));
}

// Appends without looking for the key, so a key given twice is written twice. To replace a value,
// call erase_key first, which removes each entry with that key.
GgufWriter& GgufWriter::kv(std::string key, GgufValue value) {
  metadata.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Shape, type and bytes are taken as given and not compared, so they have to be made to match by
// the caller.
GgufWriter& GgufWriter::tensor(std::string name, DType type, tensor::Shape shape, std::vector<std::byte> bytes) {
  tensors.push_back({std::move(name), type, std::move(shape), std::move(bytes)});
  return *this;
}

GgufWriter& GgufWriter::erase_key(std::string_view key) {
  std::erase_if(metadata, [&](const auto& kv) { return kv.first == key; });
  return *this;
}

GgufWriter& GgufWriter::erase_tensor(std::string_view name) {
  std::erase_if(tensors, [&](const auto& t) { return t.name == name; });
  return *this;
}

namespace {

// The width in the file is the size of T, so callers name T instead of leaving it to the
// argument's type.
template <class T>
void put(std::vector<std::byte>& out, T v) {
  const auto* p = reinterpret_cast<const std::byte*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// A 64-bit length and then the characters, without a closing zero.
void put_string(std::vector<std::byte>& out, std::string_view s) {
  put<std::uint64_t>(out, s.size());
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

// Writes the value alone; its type tag must come before it from the caller. An array stores its
// element type and count once, and its items follow untagged through the recursive call.
void put_value(std::vector<std::byte>& out, const GgufValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          put_string(out, x);
        } else if constexpr (std::is_same_v<T, tensor::GgufArray>) {
          put<std::uint32_t>(out, static_cast<std::uint32_t>(x.element));
          put<std::uint64_t>(out, x.items.size());
          for (const auto& item : x.items) put_value(out, item);
        } else if constexpr (std::is_same_v<T, bool>) {
          put<std::uint8_t>(out, x ? 1 : 0);
        } else {
          put<T>(out, x);
        }
      },
      v.value);
}

// align must not be zero; bytes() puts 32 in place of an alignment of 0.
void pad(std::vector<std::byte>& out, std::size_t align) {
  while (out.size() % align) out.push_back(std::byte{0});
}

}  // namespace

std::vector<std::byte> GgufWriter::bytes() const {
  std::vector<std::byte> out;
  const std::size_t align = alignment ? alignment : 32;
  out.insert(out.end(), {std::byte{'G'}, std::byte{'G'}, std::byte{'U'}, std::byte{'F'}});
  put<std::uint32_t>(out, version);
  put<std::uint64_t>(out, tensors.size());
  // The count must include the alignment entry, which is written below but is not in metadata. A
  // reader would otherwise stop one entry early.
  put<std::uint64_t>(out, metadata.size() + (alignment ? 1 : 0));
  if (alignment) {
    put_string(out, "general.alignment");
    put<std::uint32_t>(out, static_cast<std::uint32_t>(GgufType::U32));
    put<std::uint32_t>(out, alignment);
  }
  for (const auto& [key, value] : metadata) {
    put_string(out, key);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(value.type()));
    put_value(out, value);
  }
  // Offsets count from the start of the data section, not of the file. Each size is rounded up to
  // the alignment, so after 100 bytes at alignment 32 the next tensor starts at 128. The padding
  // in the data loop must follow the same rule.
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    put_string(out, t.name);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(t.shape.size()));
    // GGUF lists the fastest-changing dimension first, so a {rows, cols} shape is written as cols,
    // then rows.
    for (auto it = t.shape.rbegin(); it != t.shape.rend(); ++it) put<std::uint64_t>(out, *it);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(t.type));
    put<std::uint64_t>(out, offset);
    offset += (t.bytes.size() + align - 1) / align * align;
  }
  // The data section itself starts on an aligned position, which makes the offsets above aligned
  // in the file too.
  pad(out, align);
  for (const auto& t : tensors) {
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    pad(out, align);
  }
  return out;
}

void GgufWriter::write(const std::filesystem::path& path) const {
  const auto b = bytes();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

GgufWriter model_writer(const ModelShape& s, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  GgufWriter w;
  w.str("general.architecture", "qwen2");
  w.u32("qwen2.attention.head_count", s.heads);
  w.u32("qwen2.attention.head_count_kv", s.kv_heads);
  w.u32("qwen2.embedding_length", s.d_model);
  w.u32("qwen2.feed_forward_length", s.ffn);
  w.u32("qwen2.context_length", s.context);
  w.u32("qwen2.block_count", s.layers);
  w.f32("qwen2.attention.layer_norm_rms_epsilon", s.eps);
  w.f32("qwen2.rope.freq_base", s.theta);
  // A shape with zero heads can still be written as a file, without a division by zero here.
  const std::size_t head_dim = s.heads ? s.d_model / s.heads : 0;
  // With d_model 64, 4 heads and 2 key-value heads this is 16 * 2 = 32.
  const std::size_t kv_dim = head_dim * s.kv_heads;
  auto matrix = [&](const std::string& name, DType type, std::size_t rows, std::size_t cols, float factor) {
    w.tensor(name, type, {rows, cols}, random_blocks(type, rows * cols, rng, factor));
  };
  auto vec = [&](const std::string& name, std::size_t n) {
    w.tensor(name, DType::F32, {n}, random_blocks(DType::F32, n, rng));
  };
  matrix("token_embd.weight", s.embedding, s.vocab, s.d_model, 1.0f);
  vec("output_norm.weight", s.d_model);
  // Leaving this matrix out also skips its random draws, so with the same seed the blocks of a
  // tied and an untied model differ.
  if (!s.tied) matrix("output.weight", s.embedding, s.vocab, s.d_model, 1.0f);
  for (std::uint32_t i = 0; i < s.layers; ++i) {
    auto n = [&](std::string_view suffix) { return qv::tensor::fmt("blk.{}.{}", i, suffix); };
    matrix(n("attn_q.weight"), s.projection, s.d_model, s.d_model, s.block_weight_factor);
    matrix(n("attn_k.weight"), s.projection, kv_dim, s.d_model, s.block_weight_factor);
    matrix(n("attn_v.weight"), s.projection, kv_dim, s.d_model, s.block_weight_factor);
    vec(n("attn_q.bias"), s.d_model);
    vec(n("attn_k.bias"), kv_dim);
    vec(n("attn_v.bias"), kv_dim);
    matrix(n("attn_output.weight"), s.projection, s.d_model, s.d_model, s.block_weight_factor);
    vec(n("attn_norm.weight"), s.d_model);
    matrix(n("ffn_gate.weight"), s.projection, s.ffn, s.d_model, s.block_weight_factor);
    matrix(n("ffn_down.weight"), s.projection, s.d_model, s.ffn, s.block_weight_factor);
    matrix(n("ffn_up.weight"), s.projection, s.ffn, s.d_model, s.block_weight_factor);
    vec(n("ffn_norm.weight"), s.d_model);
  }
  return w;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name into this buffer, so path_ is set from it after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvm-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Passing an error code keeps remove_all from reporting a failure by an exception, which would
  // end the program when thrown out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qv::testing
