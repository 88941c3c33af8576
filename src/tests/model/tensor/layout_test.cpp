// The layout operations: axis swap, narrowing, joining, scaling and the mask, with their
// shape errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "src/model/tensor/ops.hpp"

namespace {

using qv::tensor::Shape;
using qv::tensor::Tensor;

// Copies the values in storage order without the shape, so a test checks the shape on its own.
std::vector<float> values(const Tensor& t) { return {t.data(), t.data() + t.size()}; }

TEST(Layout, MovesValuesWhereTheyBelong) {
  const Tensor x({2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  auto s = qv::tensor::swap_axes01(x);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shape(), (Shape{3, 2, 2}));
  // The pair at [1][0] of x, which is 6 and 7, moves to [0][1].
  EXPECT_EQ(values(*s), (std::vector<float>{0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11}));
  auto n = qv::tensor::narrow0(x, 1, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->shape(), (Shape{1, 3, 2}));
  EXPECT_EQ(values(*n), (std::vector<float>{6, 7, 8, 9, 10, 11}));
  // The halves are taken in reverse, so the result shows that joining follows the order of the
  // list.
  const std::vector<Tensor> parts = {*qv::tensor::narrow0(x, 1, 1), *qv::tensor::narrow0(x, 0, 1)};
  auto j = qv::tensor::concat0(parts);
  ASSERT_TRUE(j);
  EXPECT_EQ(values(*j), (std::vector<float>{6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(values(qv::tensor::scale(Tensor({2}, {1.5f, -2}), 2)), (std::vector<float>{3, -4}));
  // One 2 × 2 mask serves both matrices of the tensor, so its single set entry fills index 1 and
  // index 5.
  const std::vector<std::uint8_t> mask = {0, 1, 0, 0};
  const float inf = std::numeric_limits<float>::infinity();
  auto m = qv::tensor::masked_fill(Tensor({2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}), mask, -inf);
  ASSERT_TRUE(m);
  EXPECT_EQ(values(*m), (std::vector<float>{1, -inf, 3, 4, 5, -inf, 7, 8}));
}

TEST(Layout, ShapeErrors) {
  const Tensor x({2, 3});
  EXPECT_FALSE(qv::tensor::swap_axes01(x));
  EXPECT_FALSE(qv::tensor::narrow0(x, 1, 2));
  EXPECT_FALSE(qv::tensor::narrow0(x, 3, 0));
  // 1 plus the largest size wraps to 0, so a plain check of start plus count against the 2 rows
  // would let this through.
  EXPECT_FALSE(qv::tensor::narrow0(x, 1, std::numeric_limits<std::size_t>::max()));
  // An empty range that starts right at the end is allowed, unlike the one at 3 above.
  EXPECT_TRUE(qv::tensor::narrow0(x, 2, 0));
  EXPECT_FALSE(qv::tensor::concat0(std::vector<Tensor>{}));
  EXPECT_FALSE(qv::tensor::concat0(std::vector<Tensor>{Tensor({1, 3}), Tensor({1, 2})}));
  EXPECT_FALSE(qv::tensor::masked_fill(x, std::vector<std::uint8_t>(9), 0));
  // A 3 × 3 matrix needs 9 mask entries, and 4 are given.
  EXPECT_FALSE(qv::tensor::masked_fill(Tensor({3, 3}), std::vector<std::uint8_t>(4), 0));
}

}  // namespace
