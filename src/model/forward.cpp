#include "src/model/forward.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/text.hpp"

namespace qv {

namespace {

using tensor::Tensor;

// Whether the model's shapes can be run, before anything is computed. The last check keeps
// grouped heads, taken by index, inside the key/value heads.
Result<void> check_runnable(const Qwen2Model& m) {
  const auto& i = m.info;
  if (i.n_kv_heads == 0) return fail("the model has no key/value heads");
  if (m.head_dim % 2 != 0) return fail(tensor::fmt("the model's head size {} is odd", m.head_dim));
  if (std::uint64_t{i.n_heads} * m.head_dim != i.d_model) {
    return fail(tensor::fmt("the model's {} heads of {} don't make its width {}", i.n_heads, m.head_dim, i.d_model));
  }
  if (i.n_heads % i.n_kv_heads != 0) {
    return fail(tensor::fmt("the model's {} heads are not a multiple of its {} key/value heads", i.n_heads,
                            i.n_kv_heads));
  }
  return {};
}

// A projection's adapter update, then its bias (when given), on the stored matrix's product y.
Result<Tensor> finish_projection(const Qwen2Model& m, Tensor y, const Tensor& x, const Tensor* bias,
                                 const LoraBlock* block, double scale, std::size_t target) {
  auto r = lora_delta(*m.pool, std::move(y), x, block, scale, target);
  if (!r || bias == nullptr) return r;
  return tensor::add(*r, *bias);
}

// A stored projection, its adapter update, then its bias (when given).
Result<Tensor> project(const Qwen2Model& m, const Tensor& x, const tensor::StoredTensor& w, const Tensor* bias,
                       const LoraBlock* block, double scale, std::size_t target) {
  auto y = tensor::matmul_stored(*m.pool, x, w);
  if (!y) return y;
  return finish_projection(m, std::move(*y), x, bias, block, scale, target);
}

// Projections of the same input, each as `project` gives it; the stored products are made in
// one call, over one quantization of x.
struct Projection {
  const tensor::StoredTensor& w;
  const Tensor* bias;
  std::size_t target;
};

template <std::size_t N>
Result<std::array<Tensor, N>> project_each(const Qwen2Model& m, const Tensor& x, const std::array<Projection, N>& ps,
                                           const LoraBlock* block, double scale) {
  std::array<const tensor::StoredTensor*, N> ws;
  for (std::size_t i = 0; i < N; ++i) ws[i] = &ps[i].w;
  auto ys = tensor::matmul_stored_each(*m.pool, x, ws);
  if (!ys) return std::unexpected(std::move(ys.error()));
  std::array<Tensor, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto y = finish_projection(m, std::move((*ys)[i]), x, ps[i].bias, block, scale, ps[i].target);
    if (!y) return std::unexpected(std::move(y.error()));
    out[i] = std::move(*y);
  }
  return out;
}

// positions × (heads · head_dim) → heads × positions × head_dim with the rotary embedding
// applied when `rotary` is given.
struct Rotary {
  const Tensor& cos;
  const Tensor& sin;
};

Result<Tensor> head_view(const Qwen2Model& m, const Rotary* rotary, Tensor x, std::size_t heads,
                         std::size_t positions) {
  auto r = std::move(x).reshaped({positions, heads, m.head_dim});
  if (!r) return r;
  r = tensor::swap_axes01(*r);
  if (!r || rotary == nullptr) return r;
  return tensor::rope(*r, rotary->cos, rotary->sin);
}

#define QV_FWD_TRY(var, expr)                                        \
  auto var##_r = (expr);                                             \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// One attention and feed-forward block over x (positions × d_model); the probabilities go to
// `probs` when it is given.
Result<Tensor> run_block(const Qwen2Model& m, const Rotary& rotary, const LayerWeights& w, const Tensor& x,
                         std::span<const std::uint8_t> mask, const LoraBlock* lora, double lscale, Tensor* probs) {
  const std::size_t n = x.dim(0);
  const std::size_t n_heads = m.info.n_heads, n_kv = m.info.n_kv_heads, n_rep = n_heads / n_kv;
  QV_FWD_TRY(h, tensor::rms_norm(x, w.attn_norm, m.rms_eps));
  QV_FWD_TRY(qkv, project_each<3>(m, h, {{{w.q, &w.q_bias, 0}, {w.k, &w.k_bias, 1}, {w.v, &w.v_bias, 2}}}, lora,
                                    lscale));
  QV_FWD_TRY(q, head_view(m, &rotary, std::move(qkv[0]), n_heads, n));
  QV_FWD_TRY(k, head_view(m, &rotary, std::move(qkv[1]), n_kv, n));
  QV_FWD_TRY(v, head_view(m, nullptr, std::move(qkv[2]), n_kv, n));
  const auto inv_sqrt = static_cast<float>(1.0 / std::sqrt(static_cast<double>(m.head_dim)));
  // Query head hd reads key/value head hd / n_rep: the grouped heads are taken, not copied.
  std::vector<Tensor> ks, vs;
  for (std::size_t g = 0; g < n_kv; ++g) {
    QV_FWD_TRY(kg, tensor::narrow0(k, g, 1));
    QV_FWD_TRY(vg, tensor::narrow0(v, g, 1));
    QV_FWD_TRY(kgm, std::move(kg).reshaped({n, m.head_dim}));
    QV_FWD_TRY(vgm, std::move(vg).reshaped({n, m.head_dim}));
    ks.push_back(std::move(kgm));
    vs.push_back(std::move(vgm));
  }
  // The heads side by side on the pool; each head's products run inline in its task, and give
  // the same bits there as on the whole pool.
  struct Head {
    Tensor y, p;
  };
  auto heads = m.pool->map<Result<Head>>(n_heads, [&](std::size_t hd) -> Result<Head> {
    QV_FWD_TRY(qh, tensor::narrow0(q, hd, 1));
    QV_FWD_TRY(qm, std::move(qh).reshaped({n, m.head_dim}));
    QV_FWD_TRY(scores, tensor::matmul_t(*m.pool, qm, ks[hd / n_rep]));
    QV_FWD_TRY(masked, tensor::masked_fill(tensor::scale(scores, inv_sqrt), mask,
                                           -std::numeric_limits<float>::infinity()));
    QV_FWD_TRY(p, tensor::softmax(masked));
    QV_FWD_TRY(y, tensor::matmul(*m.pool, p, vs[hd / n_rep]));
    return Head{std::move(y), probs != nullptr ? std::move(p) : Tensor()};
  });
  std::vector<Tensor> ys, ps;
  ys.reserve(n_heads);
  for (auto& head : heads) {
    if (!head) return std::unexpected(std::move(head.error()));
    ys.push_back(std::move(head->y));
    if (probs != nullptr) ps.push_back(std::move(head->p));
  }
  QV_FWD_TRY(yj, tensor::concat0(ys));
  QV_FWD_TRY(yh, std::move(yj).reshaped({n_heads, n, m.head_dim}));
  QV_FWD_TRY(yt, tensor::swap_axes01(yh));
  QV_FWD_TRY(y, std::move(yt).reshaped({n, m.info.d_model}));
  QV_FWD_TRY(o, project(m, y, w.o, nullptr, lora, lscale, 3));
  QV_FWD_TRY(x1, tensor::add(x, o));
  QV_FWD_TRY(h2, tensor::rms_norm(x1, w.ffn_norm, m.rms_eps));
  QV_FWD_TRY(gu, project_each<2>(m, h2, {{{w.gate, nullptr, 4}, {w.up, nullptr, 5}}}, lora, lscale));
  QV_FWD_TRY(mm, tensor::silu_mul(*m.pool, gu[0], gu[1]));
  QV_FWD_TRY(d, project(m, mm, w.down, nullptr, lora, lscale, 6));
  if (probs != nullptr) {
    QV_FWD_TRY(pj, tensor::concat0(ps));
    QV_FWD_TRY(pr, std::move(pj).reshaped({n_heads, n, n}));
    *probs = std::move(pr);
  }
  return tensor::add(x1, d);
}

}  // namespace

Result<tensor::Tensor> lora_delta(tensor::Pool& pool, tensor::Tensor out, const tensor::Tensor& input,
                                  const LoraBlock* block, double scale, std::size_t target) {
  if (block == nullptr || target >= kLoraTargets || !(*block)[target]) return out;
  const LoraPair& pair = *(*block)[target];
  QV_FWD_TRY(down, tensor::matmul_t(pool, input, pair.a));
  QV_FWD_TRY(up, tensor::matmul_t(pool, down, pair.b));
  return tensor::add(out, tensor::scale(up, static_cast<float>(scale)));
}

Result<ForwardOutput> forward(const Qwen2Model& model, std::span<const std::uint32_t> ids, bool capture_attention,
                              const AdapterChoice& adapter) {
  if (auto ok = check_runnable(model); !ok) return std::unexpected(std::move(ok.error()));
  if (ids.empty()) return fail("a forward pass needs at least one id");
  const LoraAdapter* lora = nullptr;
  double lscale = 0;
  if (adapter && adapter->strength != 0.0) {
    if (adapter->number >= model.adapters.size()) return fail(tensor::fmt("no adapter number {}", adapter->number));
    lora = &model.adapters[adapter->number];
    lscale = adapter->strength * lora->alpha_over_rank;
  }
  const std::size_t n = ids.size();
  std::vector<std::uint8_t> mask(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) mask[i * n + j] = j > i ? 1 : 0;
  }
  // The rotary rows of the n positions; a prompt past the tables fails here.
  QV_FWD_TRY(cos, tensor::narrow0(model.cos, 0, n));
  QV_FWD_TRY(sin, tensor::narrow0(model.sin, 0, n));
  const Rotary rotary{cos, sin};
  QV_FWD_TRY(x0, tensor::gather_rows(*model.embedding, ids));
  ForwardOutput out;
  out.hidden_states.reserve(model.layers.size() + 1);
  out.hidden_states.push_back(std::move(x0));
  for (std::size_t l = 0; l < model.layers.size(); ++l) {
    const LoraBlock* block = lora != nullptr && l < lora->table.size() ? &lora->table[l] : nullptr;
    Tensor probs;
    QV_FWD_TRY(x, run_block(model, rotary, model.layers[l], out.hidden_states.back(), mask, block, lscale,
                            capture_attention ? &probs : nullptr));
    out.hidden_states.push_back(std::move(x));
    if (capture_attention) out.attentions.push_back(std::move(probs));
  }
  return out;
}

Result<tensor::Tensor> logits_from_hidden(const Qwen2Model& model, const tensor::Tensor& hidden) {
  QV_FWD_TRY(h, tensor::rms_norm(hidden, model.final_norm, model.rms_eps));
  return tensor::matmul_t(*model.pool, h, *model.output);
}

}  // namespace qv

// The file's own macros end with it, also where a unity build goes on with another file.
#undef QV_FWD_TRY
