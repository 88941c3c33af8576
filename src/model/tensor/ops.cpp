// The element-wise operations, the row gather and the rotary tables.
#include <cmath>
#include <cstring>
#include <limits>

#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/text.hpp"

namespace qv::tensor {

namespace {

std::size_t last(const Tensor& t) { return t.rank() == 0 ? 1 : t.shape().back(); }

// b equal in shape to a, or one row of a's last axis.
Result<void> check_broadcast(const Tensor& a, const Tensor& b, std::string_view op) {
  if (a.shape() == b.shape()) return {};
  if (b.size() == last(a) && a.rank() > 0 && (b.rank() == 1 || (b.rank() == 2 && b.dim(0) == 1))) return {};
  return fail(fmt("{}: shapes {} and {} do not match", op, shape_text(a.shape()), shape_text(b.shape())));
}

template <class F>
Result<Tensor> binary(const Tensor& a, const Tensor& b, std::string_view op, F f) {
  if (auto r = check_broadcast(a, b, op); !r) return std::unexpected(r.error());
  Tensor out(a.shape());
  const std::size_t n = a.size(), period = b.size();
  for (std::size_t i = 0; i < n; ++i) out.data()[i] = f(a.data()[i], b.data()[period == n ? i : i % period]);
  return out;
}

}  // namespace

Result<Tensor> gather_rows(const Tensor& table, std::span<const std::uint32_t> ids) {
  if (table.rank() != 2) return fail(fmt("gather_rows: the table must be a matrix, not {}", shape_text(table.shape())));
  const std::size_t d = table.dim(1);
  Tensor out = Tensor::uninitialized({ids.size(), d});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= table.dim(0)) {
      return fail(fmt("gather_rows: id {} is past the {} rows of the table", ids[i], table.dim(0)));
    }
    std::memcpy(out.row(i), table.row(ids[i]), d * sizeof(float));
  }
  return out;
}

Result<Tensor> rms_norm(const Tensor& x, const Tensor& w, float eps) {
  const std::size_t d = last(x);
  if (x.rank() == 0 || w.size() != d || w.rank() != 1) {
    return fail(fmt("rms_norm: weights {} do not fit rows of {}", shape_text(w.shape()), shape_text(x.shape())));
  }
  Tensor out(x.shape());
  if (d == 0) return out;
  for (std::size_t r = 0; r < x.size() / d; ++r) {
    const float* in = x.data() + r * d;
    float* o = out.data() + r * d;
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) sum += in[i] * in[i];
    const float scale = 1.0f / std::sqrt(sum / static_cast<float>(d) + eps);
    for (std::size_t i = 0; i < d; ++i) o[i] = in[i] * scale * w.data()[i];
  }
  return out;
}

Result<Tensor> softmax(const Tensor& x) {
  if (x.rank() == 0) return fail("softmax: a scalar has no axis");
  const std::size_t d = last(x);
  Tensor out(x.shape());
  if (d == 0) return out;
  for (std::size_t r = 0; r < x.size() / d; ++r) {
    const float* in = x.data() + r * d;
    float* o = out.data() + r * d;
    float mx = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < d; ++i) mx = std::max(mx, in[i]);
    if (mx == -std::numeric_limits<float>::infinity()) continue;  // every entry masked: zeros
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) sum += (o[i] = std::exp(in[i] - mx));
    for (std::size_t i = 0; i < d; ++i) o[i] /= sum;
  }
  return out;
}

Tensor silu(const Tensor& x) {
  Tensor out(x.shape());
  for (std::size_t i = 0; i < x.size(); ++i) out.data()[i] = x.data()[i] / (1.0f + std::exp(-x.data()[i]));
  return out;
}

Result<Tensor> add(const Tensor& a, const Tensor& b) {
  return binary(a, b, "add", [](float u, float v) { return u + v; });
}

Result<Tensor> mul(const Tensor& a, const Tensor& b) {
  return binary(a, b, "mul", [](float u, float v) { return u * v; });
}

Result<Tensor> rope(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  if (x.rank() < 2) return fail(fmt("rope: {} has no positions and head axis", shape_text(x.shape())));
  const std::size_t head_dim = x.shape().back();
  const std::size_t positions = x.shape()[x.rank() - 2];
  const std::size_t half = head_dim / 2;
  if (head_dim % 2 != 0) return fail(fmt("rope: head size {} is odd", head_dim));
  if (cos.rank() != 2 || cos.shape() != sin.shape() || cos.dim(1) < half) {
    return fail(fmt("rope: tables {} and {} do not fit heads of {}", shape_text(cos.shape()), shape_text(sin.shape()),
                    head_dim));
  }
  if (positions > cos.dim(0)) {
    return fail(fmt("rope: {} positions, past the {} rows of the rotary tables", positions, cos.dim(0)));
  }
  Tensor out(x.shape());
  if (head_dim == 0) return out;
  for (std::size_t v = 0; v < x.size() / head_dim; ++v) {
    const std::size_t p = v % positions;
    const float* in = x.data() + v * head_dim;
    float* o = out.data() + v * head_dim;
    const float* c = cos.row(p);
    const float* s = sin.row(p);
    for (std::size_t j = 0; j < half; ++j) {
      o[j] = in[j] * c[j] - in[j + half] * s[j];
      o[j + half] = in[j] * s[j] + in[j + half] * c[j];
    }
  }
  return out;
}

std::pair<Tensor, Tensor> rotary_tables(std::size_t context, std::size_t head_dim, float theta) {
  const std::size_t half = (head_dim + 1) / 2;
  std::vector<float> inv(half);
  for (std::size_t k = 0; k < half; ++k) {
    inv[k] = 1.0f / std::pow(theta, static_cast<float>(2 * k) / static_cast<float>(head_dim));
  }
  Tensor cos({context, half}), sin({context, half});
  for (std::size_t p = 0; p < context; ++p) {
    for (std::size_t k = 0; k < half; ++k) {
      // The product of a column of positions and a row of frequencies: one term each.
      const float angle = static_cast<float>(p) * inv[k];
      cos.row(p)[k] = std::cos(angle);
      sin.row(p)[k] = std::sin(angle);
    }
  }
  return std::pair{std::move(cos), std::move(sin)};
}

}  // namespace qv::tensor
