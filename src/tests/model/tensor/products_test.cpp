// The products against a double-precision reference at ragged shapes, for every stored type,
// on every form of the kernels (AVX-512 and AVX-VNNI where the processor has them, AVX2,
// scalar); and their shape checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "src/model/tensor/kernel_seam.hpp"
#include "src/model/tensor/kernels.hpp"
#include "src/model/tensor/ops.hpp"
#include "src/tests/support/gguf_writer.hpp"

namespace {

using qv::tensor::DType;
using qv::tensor::StoredTensor;
using qv::tensor::Tensor;
using qv::testing::random_matrix;

qv::tensor::Pool& pool() {
  static auto p = qv::tensor::Pool::make(4).value();
  return *p;
}

// Checks c (m × n) against x · wᵀ in doubles. Every product is within float rounding of a
// k-term sum; Q8_0 adds the rounding of the activations to 8 bits, half a step per value.
void expect_near_reference(const Tensor& c, const Tensor& x, const Tensor& w, bool quantized, const std::string& what) {
  const std::size_t m = x.dim(0), n = w.dim(0), k = x.dim(1);
  ASSERT_EQ(c.shape(), (qv::tensor::Shape{m, n})) << what;
  for (std::size_t i = 0; i < m; ++i) {
    const float* xi = x.row(i);
    for (std::size_t j = 0; j < n; ++j) {
      const float* wj = w.row(j);
      double ref = 0, mag = 0, quant = 0;
      for (std::size_t t = 0; t < k; ++t) {
        ref += static_cast<double>(xi[t]) * wj[t];
        mag += std::fabs(static_cast<double>(xi[t]) * wj[t]);
      }
      if (quantized) {
        for (std::size_t b = 0; b < k / 32; ++b) {
          double amax = 0, wsum = 0;
          for (std::size_t t = b * 32; t < b * 32 + 32; ++t) {
            amax = std::max(amax, std::fabs(static_cast<double>(xi[t])));
            wsum += std::fabs(static_cast<double>(wj[t]));
          }
          quant += amax / 254.0 * wsum;
        }
      }
      const double tol = quant * 1.01 + 2.0 * static_cast<double>(k) * 6e-8 * mag + 1e-30;
      ASSERT_LE(std::fabs(c.row(i)[j] - ref), tol) << what << " at " << i << "," << j;
    }
  }
}

struct Path {
  const char* name;
  qv::tensor::KernelsForTests::Cap cap;
};
// The widest forms this processor has, AVX-VNNI without AVX-512, AVX2 without VNNI, and the
// scalar forms.
const Path kPaths[] = {{"widest", qv::tensor::KernelsForTests::Cap::kAll},
                       {"avx-vnni", qv::tensor::KernelsForTests::Cap::kVnni},
                       {"avx2", qv::tensor::KernelsForTests::Cap::kAvx2},
                       {"scalar", qv::tensor::KernelsForTests::Cap::kScalar}};

TEST(Products, EveryStoredTypeAgainstTheReference) {
  std::mt19937_64 rng(11);
  const std::size_t outputs = 37;  // not a multiple of any tile
  for (DType type : qv::tensor::kAllTypes) {
    const std::size_t k = qv::tensor::block_values(type) == 256 ? 512 : 96;
    const StoredTensor w(type, {outputs, k}, qv::testing::random_blocks(type, outputs * k, rng));
    const Tensor wf = qv::tensor::to_f32(w);
    for (std::size_t m : {1, 7, 41, 48, 72}) {
      const Tensor x = random_matrix(m, k, rng);
      std::vector<Tensor> results;
      for (const Path& p : kPaths) {
        qv::tensor::KernelsForTests seam(p.cap);
        auto c = qv::tensor::matmul_stored(pool(), x, w);
        ASSERT_TRUE(c) << c.error().message;
        const std::string what = std::string(qv::tensor::dtype_name(type)) + " " + p.name + " rows " + std::to_string(m);
        expect_near_reference(*c, x, wf, type == DType::Q8_0, what);
        results.push_back(std::move(*c));
      }
      // Every form keeps one order of operations, so they agree to the bit.
      for (std::size_t f = 1; f < results.size(); ++f) {
        ASSERT_EQ(std::memcmp(results[0].data(), results[f].data(), results[0].size() * 4), 0)
            << qv::tensor::dtype_name(type) << " " << kPaths[f].name << " rows " << m;
      }
    }
  }
}

TEST(Products, LongQ8RowsOnEveryForm) {
  // 70 blocks a row: the AVX-512 form takes them in stretches, the last one short, and carries
  // each result's sums across; every form still agrees to the bit.
  std::mt19937_64 rng(21);
  const std::size_t k = 70 * 32, outputs = 19;
  const StoredTensor w(DType::Q8_0, {outputs, k}, qv::testing::random_blocks(DType::Q8_0, outputs * k, rng));
  const Tensor wf = qv::tensor::to_f32(w);
  const Tensor x = random_matrix(9, k, rng);
  std::vector<Tensor> results;
  for (const Path& p : kPaths) {
    qv::tensor::KernelsForTests seam(p.cap);
    auto c = qv::tensor::matmul_stored(pool(), x, w);
    ASSERT_TRUE(c) << c.error().message;
    expect_near_reference(*c, x, wf, true, std::string("long rows ") + p.name);
    results.push_back(std::move(*c));
  }
  for (std::size_t f = 1; f < results.size(); ++f) EXPECT_EQ(results[0].values(), results[f].values()) << kPaths[f].name;
}

TEST(Products, FloatProducts) {
  std::mt19937_64 rng(5);
  for (std::size_t m : {1, 7, 41, 48, 72}) {
    for (std::size_t n : {1, 15, 16, 17, 50}) {
      const std::size_t k = 33;
      const Tensor a = random_matrix(m, k, rng);
      const Tensor b = random_matrix(n, k, rng);
      std::vector<float> bt(k * n);
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t t = 0; t < k; ++t) bt[t * n + j] = b.row(j)[t];
      }
      const Tensor b_transposed({k, n}, bt);
      std::vector<Tensor> results;
      for (const Path& p : kPaths) {
        qv::tensor::KernelsForTests seam(p.cap);
        auto c = qv::tensor::matmul_t(pool(), a, b);
        ASSERT_TRUE(c);
        expect_near_reference(*c, a, b, false, std::string("matmul_t ") + p.name);
        auto c2 = qv::tensor::matmul(pool(), a, b_transposed);
        ASSERT_TRUE(c2);
        EXPECT_EQ(c2->values(), c->values());
        results.push_back(std::move(*c));
      }
      for (std::size_t f = 1; f < results.size(); ++f) ASSERT_EQ(results[0].values(), results[f].values()) << kPaths[f].name;
    }
  }
}

TEST(Products, ManyPanelsATask) {
  // Enough outputs that each task takes several panels (the AVX-512 form two at a time), with
  // a ragged last one, and rows long enough that the AVX-512 form takes them in stretches, the
  // last one short; on every form.
  std::mt19937_64 rng(8);
  const Tensor a = random_matrix(13, 150, rng);
  const Tensor b = random_matrix(4100, 150, rng);
  auto one = qv::tensor::Pool::make(1).value();
  std::vector<Tensor> results;
  for (const Path& p : kPaths) {
    qv::tensor::KernelsForTests seam(p.cap);
    auto c = qv::tensor::matmul_t(pool(), a, b);
    auto serial = qv::tensor::matmul_t(*one, a, b);
    ASSERT_TRUE(c && serial);
    if (results.empty()) expect_near_reference(*c, a, b, false, "many panels");  // the others must match it
    EXPECT_EQ(c->values(), serial->values()) << p.name;
    results.push_back(std::move(*c));
  }
  for (std::size_t f = 1; f < results.size(); ++f) EXPECT_EQ(results[0].values(), results[f].values()) << kPaths[f].name;
}

TEST(Products, ShapesAreChecked) {
  std::mt19937_64 rng(3);
  const Tensor x = random_matrix(3, 64, rng);
  const StoredTensor w(DType::Q8_0, {5, 32}, qv::testing::random_blocks(DType::Q8_0, 160, rng));
  auto bad = qv::tensor::matmul_stored(pool(), x, w);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "matmul_stored: [3, 64] times the transpose of [5, 32]: the inner sizes differ");
  const StoredTensor vec(DType::F32, {64}, qv::testing::random_blocks(DType::F32, 64, rng));
  EXPECT_FALSE(qv::tensor::matmul_stored(pool(), x, vec));
  EXPECT_EQ(qv::tensor::matmul_t(pool(), x, random_matrix(2, 63, rng)).error().message,
            "matmul_t: [3, 64] times the transpose of [2, 63]: the inner sizes differ");
  EXPECT_FALSE(qv::tensor::matmul(pool(), x, random_matrix(63, 2, rng)));
  EXPECT_FALSE(qv::tensor::matmul(pool(), Tensor({2, 3, 4}), x));
  // An empty product is an empty matrix.
  auto none = qv::tensor::matmul_t(pool(), Tensor({0, 64}), x);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shape(), (qv::tensor::Shape{0, 3}));
  // Rows of no values give zeros, on every form.
  for (const Path& p : kPaths) {
    qv::tensor::KernelsForTests seam(p.cap);
    auto zeros = qv::tensor::matmul_t(pool(), Tensor({2, 0}), Tensor({19, 0}));
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->values(), std::vector<float>(38, 0.0f)) << p.name;
  }
}

TEST(Products, Q8ActivationsOfEveryKind) {
  // Zeros, huge and tiny blocks, and a weight of -128 (the one quant whose magnitude an
  // 8-bit signed value can't hold) give the reference within the tolerance on both forms.
  const std::size_t k = 128;
  std::vector<float> xv(k);
  for (std::size_t t = 0; t < k; ++t) xv[t] = t < 32 ? 0.0f : t < 64 ? 1e30f * ((t % 3) - 1.0f) : t < 96 ? 1e-30f * t : -1.0f;
  const Tensor x({1, k}, xv);
  std::vector<std::byte> wb(4 * 34, std::byte{0});
  for (std::size_t b = 0; b < 4; ++b) {
    const std::uint16_t d = qv::testing::f32_to_f16(0.5f);
    std::memcpy(wb.data() + b * 34, &d, 2);
    for (std::size_t t = 0; t < 32; ++t) wb[b * 34 + 2 + t] = static_cast<std::byte>(t % 2 ? 0x80 : 0x7F);
  }
  const StoredTensor w(DType::Q8_0, {1, k}, wb);
  for (const Path& p : kPaths) {
    qv::tensor::KernelsForTests seam(p.cap);
    auto c = qv::tensor::matmul_stored(pool(), x, w);
    ASSERT_TRUE(c);
    expect_near_reference(*c, x, qv::tensor::to_f32(w), true, p.name);
  }
}

TEST(ElementWise, OperationsAndTheirChecks) {
  const Tensor x({2, 4}, {1, 2, 3, 4, -1, 0, 1, 2});
  const Tensor w({4}, {1, 1, 2, 0.5f});
  auto n = qv::tensor::rms_norm(x, w, 0.0f);
  ASSERT_TRUE(n);
  const float s = 1.0f / std::sqrt(7.5f);
  EXPECT_FLOAT_EQ(n->row(0)[2], 3 * s * 2);
  EXPECT_FALSE(qv::tensor::rms_norm(x, Tensor({3}), 1e-6f));

  const float inf = std::numeric_limits<float>::infinity();
  auto p = qv::tensor::softmax(Tensor({2, 3}, {0, -inf, -inf, 1, 1, 1}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->values(), (std::vector<float>{1, 0, 0, 1.0f / 3, 1.0f / 3, 1.0f / 3}));

  EXPECT_FLOAT_EQ(qv::tensor::silu(Tensor({1}, {2.0f})).data()[0], 2.0f / (1.0f + std::exp(-2.0f)));
  auto sum = qv::tensor::add(x, Tensor({4}, {1, 1, 1, 1}));
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->row(1)[0], 0.0f);
  EXPECT_EQ(qv::tensor::mul(x, x)->row(0)[3], 16.0f);
  EXPECT_FALSE(qv::tensor::add(x, Tensor({2})));
  {
    // silu_mul on the pool is mul(silu(g), u) byte for byte, over several tasks' stretches and
    // the values where the two roundings matter (infinities, NaN, tiny and huge values).
    std::mt19937_64 rng(5);
    Tensor g = random_matrix(41, 4864, rng), u = random_matrix(41, 4864, rng);
    const float specials[] = {inf, -inf, std::nanf(""), 0.0f, -0.0f, 1e-40f, -88.5f, 89.0f, 3e38f};
    for (std::size_t i = 0; i < std::size(specials); ++i) g.data()[i * 997] = specials[i];
    auto fused = qv::tensor::silu_mul(pool(), g, u);
    auto apart = qv::tensor::mul(qv::tensor::silu(g), u);
    ASSERT_TRUE(fused && apart);
    ASSERT_EQ(fused->shape(), apart->shape());
    EXPECT_EQ(std::memcmp(fused->data(), apart->data(), apart->size() * sizeof(float)), 0);
    EXPECT_FALSE(qv::tensor::silu_mul(pool(), x, Tensor({4, 2})));
  }

  const std::uint32_t ids[] = {1, 0, 1};
  auto g = qv::tensor::gather_rows(x, ids);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->row(2)[0], -1.0f);
  const std::uint32_t past[] = {2};
  EXPECT_EQ(qv::tensor::gather_rows(x, past).error().message, "gather_rows: id 2 is past the 2 rows of the table");

  // Half-split rotation: position 1 with cos 0, sin 1 turns (a, b) into (-b, a).
  const Tensor c({2, 1}, {1, 0}), sn({2, 1}, {0, 1});
  auto r = qv::tensor::rope(Tensor({1, 2, 2}, {5, 6, 7, 8}), c, sn);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->values(), (std::vector<float>{5, 6, -8, 7}));
  EXPECT_FALSE(qv::tensor::rope(Tensor({1, 2, 3}), c, sn));
}

}  // namespace
