/*
 * Builds a Qwen2Model from a GGUF file and a tokenizer file. load_model opens and parses the GGUF
 * file, lets from_gguf copy everything needed out of it, and attaches the tokenizer last. Within
 * from_gguf the metadata comes first, because the head size, the rotary tables and the number of
 * blocks follow from it. Projections keep their stored type, while embedding, output matrix, norms
 * and biases become floats. The first failure is returned and the partly built model is dropped.
 * The adapter list stays empty here.
 */
#include "src/model/qwen2_model.hpp"

#include <array>
#include <string_view>

#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/text.hpp"

namespace qv {

namespace {

using tensor::fmt;

// The result has two levels: the outer one carries a failed lookup, whose error is passed on, and
// the inner optional is empty when the key is absent, which gets its own message.
Result<std::uint32_t> required_u32(const tensor::GgufDirectory& dir, std::string_view key) {
  auto v = dir.get_u32(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail(fmt("cannot find {} in gguf metadata", key));
  return **v;
}

Result<tensor::Tensor> read_f32(const tensor::GgufDirectory& dir, const tensor::ByteSource& file, std::string_view name) {
  auto stored = tensor::read_tensor(dir, file, name);
  if (!stored) return std::unexpected(stored.error());
  return tensor::to_f32(*stored);
}

// Fills `layer` in place and stops at the first tensor that fails, leaving the rest of it empty.
// The caller must then discard the model, as from_gguf does.
Result<void> read_layer(const tensor::GgufDirectory& dir, const tensor::ByteSource& file, std::uint32_t block,
                        LayerWeights& layer) {
  // Block 3 with suffix "attn_q.weight" reads "blk.3.attn_q.weight" and keeps its stored type;
  // `floats` below builds names the same way but converts.
  auto stored = [&](std::string_view suffix, tensor::StoredTensor& out) -> Result<void> {
    auto t = tensor::read_tensor(dir, file, fmt("blk.{}.{}", block, suffix));
    if (!t) return std::unexpected(t.error());
    out = std::move(*t);
    return {};
  };
  auto floats = [&](std::string_view suffix, tensor::Tensor& out) -> Result<void> {
    auto t = read_f32(dir, file, fmt("blk.{}.{}", block, suffix));
    if (!t) return std::unexpected(t.error());
    out = std::move(*t);
    return {};
  };
  Result<void> r;
  if (!(r = stored("attn_q.weight", layer.q))) return r;
  if (!(r = stored("attn_k.weight", layer.k))) return r;
  if (!(r = stored("attn_v.weight", layer.v))) return r;
  if (!(r = floats("attn_q.bias", layer.q_bias))) return r;
  if (!(r = floats("attn_k.bias", layer.k_bias))) return r;
  if (!(r = floats("attn_v.bias", layer.v_bias))) return r;
  if (!(r = stored("attn_output.weight", layer.o))) return r;
  if (!(r = floats("attn_norm.weight", layer.attn_norm))) return r;
  if (!(r = stored("ffn_gate.weight", layer.gate))) return r;
  if (!(r = stored("ffn_down.weight", layer.down))) return r;
  if (!(r = stored("ffn_up.weight", layer.up))) return r;
  return floats("ffn_norm.weight", layer.ffn_norm);
}

}  // namespace

Result<Qwen2Model> from_gguf(const tensor::GgufDirectory& dir, const tensor::ByteSource& file, std::string name) {
  Qwen2Model m;
  m.info.name = std::move(name);
  // 1. The metadata, in this order, so the first failure is the first key of the list.
  struct Key {
    std::string_view key;
    std::uint32_t* field;
  };
  // The pointers aim into the local `m`, so they hold only while `m` stays where it is, which
  // covers the loop below.
  const std::array<Key, 6> keys = {{
      {"qwen2.attention.head_count", &m.info.n_heads},
      {"qwen2.attention.head_count_kv", &m.info.n_kv_heads},
      {"qwen2.embedding_length", &m.info.d_model},
      {"qwen2.feed_forward_length", &m.ffn_len},
      {"qwen2.context_length", &m.context_length},
      {"qwen2.block_count", &m.info.n_layers},
  }};
  for (const Key& k : keys) {
    auto v = required_u32(dir, k.key);
    if (!v) return std::unexpected(v.error());
    *k.field = *v;
  }
  auto eps = dir.get_f32("qwen2.attention.layer_norm_rms_epsilon");
  if (!eps) return std::unexpected(eps.error());
  if (!*eps) return fail("cannot find qwen2.attention.layer_norm_rms_epsilon in gguf metadata");
  m.rms_eps = **eps;
  // θ alone falls back to its usual value, when missing or stored as another type.
  auto theta = dir.get_f32("qwen2.rope.freq_base");
  // Both levels are tested, so a lookup error is swallowed here, unlike for the epsilon above,
  // which is required.
  m.rope_theta = theta && *theta ? **theta : 10000.0f;

  // 2.
  if (m.info.n_heads == 0) return fail("qwen2.attention.head_count is 0: the model has no attention heads");
  // The zero test above has to come first, since this is an integer division. A width of 896 over
  // 14 heads gives 64.
  m.head_dim = m.info.d_model / m.info.n_heads;

  // 3. The embedding, converted; its stored form is kept until the output matrix is compared.
  auto embd = tensor::read_tensor(dir, file, "token_embd.weight");
  if (!embd) return std::unexpected(embd.error());
  if (embd->shape().empty()) return fail("token_embd.weight has no dimensions");
  // The first dimension is the row count, one row per token id. Reading it relies on the test for
  // an empty shape just above.
  m.info.vocab_size = static_cast<std::uint32_t>(embd->shape()[0]);
  m.info.quant = std::string(tensor::dtype_name(embd->type()));
  m.embedding = std::make_shared<const tensor::Tensor>(tensor::to_f32(*embd));

  // 4.
  auto norm = read_f32(dir, file, "output_norm.weight");
  if (!norm) return std::unexpected(norm.error());
  m.final_norm = std::move(*norm);

  // 5. The output matrix: the embedding object itself when missing or byte-identical.
  if (dir.find_tensor("output.weight") == nullptr) {
    m.output = m.embedding;
  } else {
    auto out = tensor::read_tensor(dir, file, "output.weight");
    if (!out) return std::unexpected(out.error());
    // Type and shape are compared before the bytes, because equal bytes mean equal values only
    // under the same layout. The cheap tests also spare the long comparison when they differ.
    if (out->type() == embd->type() && out->shape() == embd->shape() && out->bytes() == embd->bytes()) {
      m.output = m.embedding;
    } else {
      m.output = std::make_shared<const tensor::Tensor>(tensor::to_f32(*out));
    }
  }
  *embd = tensor::StoredTensor();

  // 6.
  auto [cos, sin] = tensor::rotary_tables(m.context_length, m.head_dim, m.rope_theta);
  m.cos = std::move(cos);
  m.sin = std::move(sin);

  // 7.
  m.layers.resize(m.info.n_layers);
  for (std::uint32_t i = 0; i < m.info.n_layers; ++i) {
    if (auto r = read_layer(dir, file, i, m.layers[i]); !r) return std::unexpected(r.error());
  }

  // The threads of the products, one per processor the process may run on.
  auto pool = tensor::Pool::make();
  if (!pool) return std::unexpected(pool.error());
  m.pool = std::move(*pool);
  return m;
}

Result<Qwen2Model> load_model(const std::filesystem::path& model_path, const std::filesystem::path& tokenizer_path,
                              std::string name) {
  // Run at once as a lambda so that its early returns leave only this step, and the open file and
  // its directory are gone before the tokenizer is read.
  Result<Qwen2Model> model = [&]() -> Result<Qwen2Model> {
    // 1.-3. The file is closed when this scope ends, on every path; nothing of it is kept.
    auto file = tensor::GgufFile::open(model_path);
    if (!file) return fail(std::move(file).error().wrap(fmt("opening {}", model_path.string())));
    auto dir = tensor::read_gguf(*file);
    if (!dir) return fail(std::move(dir).error().wrap("reading gguf header"));
    return from_gguf(*dir, *file, std::move(name));
  }();
  if (!model) return model;
  // 4. The tokenizer; its failure is returned as the library gives it.
  auto tokenizer = Tokenizer::load(tokenizer_path);
  if (!tokenizer) return fail(std::move(tokenizer).error());
  model->tokenizer = std::make_shared<const Tokenizer>(std::move(*tokenizer));
  return model;
}

}  // namespace qv
