/*
 * Turns safetensors files into adapters that are checked against a loaded model and appended to
 * its list. load_adapters gathers and sorts the paths of a folder and hands them one by one to
 * load_adapter. That one walks the tensor names, parses block and target from each ".a" name,
 * fetches the ".b" partner and compares both shapes with sizes taken from the model. The model's
 * metadata must therefore be filled in first, since it sets the table length and the expected
 * shapes.
 */
#include "src/model/lora_adapter.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "src/model/qwen2_model.hpp"
#include "src/model/tensor/safetensors.hpp"
#include "src/model/tensor/text.hpp"

namespace qv {

namespace {

using tensor::fmt;
using tensor::Tensor;

// The empty name needs its own test because all_of is true over no characters. The ranges are
// ASCII only and don't depend on the locale.
bool valid_adapter_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Digits, optionally after one "+", that fit 64 bits.
std::optional<std::uint64_t> block_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a digit 5 gives
    // exactly UINT64_MAX and passes, while a digit 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Keeps empty parts, so "layers..q.a" still has four and "a." has two. The parts are views into
// `name`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = name.find('.', at);
    parts.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

Result<void> require_matrix(const std::string& name, const Tensor& t) {
  if (t.rank() == 2) return {};
  return fail(fmt("tensor {} has shape {}, not two dimensions", name, tensor::shape_text(t.shape())));
}

// The (in, out) sizes a target's pair must fit.
std::pair<std::size_t, std::size_t> target_sizes(const Qwen2Model& m, std::size_t target) {
  const std::size_t d = m.info.d_model;
  // Widened before the multiplication so the product isn't taken in 32 bits. With d_model 896, 14
  // heads of 64 and 2 key/value heads, kv is 128 and a k or v pair maps 896 to 128.
  const std::size_t kv = std::size_t{m.info.n_kv_heads} * m.head_dim;
  const std::size_t f = m.ffn_len;
  switch (target) {
    case 1:
    case 2: return {d, kv};
    case 4:
    case 5: return {d, f};
    case 6: return {f, d};
    default: return {d, d};
  }
}

}  // namespace

// The model changes only in the last step: the adapter is built in a local, so a failure at any
// check leaves the list as it was.
Result<void> load_adapter(Qwen2Model& model, const std::filesystem::path& path, const std::string& name) {
  const std::string shown = path.string();
  for (const LoraAdapter& a : model.adapters) {
    if (a.name == name) return fail(fmt("an adapter named {} is already loaded", name));
  }
  auto file = tensor::read_safetensors(path);
  if (!file) return std::unexpected(file.error());

  const std::string_view kScale = "alpha_over_rank";
  if (file->find(kScale) == nullptr) return fail(fmt("{} has no alpha_over_rank", shown));
  auto scale = file->f32_exact(kScale);
  if (!scale) return std::unexpected(scale.error());
  if (scale->size() == 0) return fail(fmt("{}: alpha_over_rank holds no value", shown));

  LoraAdapter adapter;
  adapter.name = name;
  adapter.alpha_over_rank = static_cast<double>(scale->data()[0]);
  adapter.table.resize(model.info.n_layers);
  std::array<bool, kLoraTargets> flags{};
  std::optional<std::size_t> rank;

  std::size_t pairs_named = 0;  // names that end in ".a"
  std::size_t others = 0;       // every tensor but the scale
  for (const tensor::SafetensorsEntry& entry : file->tensors()) {
    if (entry.name == kScale) continue;
    ++others;
    if (!entry.name.ends_with(".a")) continue;
    ++pairs_named;
    const auto parts = split_dots(entry.name);
    std::optional<std::uint64_t> block;
    // kLoraTargets is one past the last number and stands for "no such target" until a name
    // matches.
    std::size_t target = kLoraTargets;
    if (parts.size() == 4 && parts[0] == "layers" && parts[3] == "a") {
      block = block_number(parts[1]);
      for (std::size_t t = 0; t < kLoraTargets; ++t) {
        if (parts[2] == kLoraTargetNames[t]) target = t;
      }
    }
    if (!block || target == kLoraTargets || *block >= model.info.n_layers) {
      return fail(fmt("{}: unexpected tensor {}", shown, entry.name));
    }
    auto a = file->to_f32(entry.name);
    if (!a) return std::unexpected(a.error());
    const std::string b_name = fmt("layers.{}.{}.b", *block, kLoraTargetNames[target]);
    if (file->find(b_name) == nullptr) return fail(fmt("{}: {} has no matching .b", shown, entry.name));
    auto b = file->to_f32(b_name);
    if (!b) return std::unexpected(b.error());
    if (auto r = require_matrix(entry.name, *a); !r) return r;
    if (auto r = require_matrix(b_name, *b); !r) return r;

    const auto [in, out] = target_sizes(model, target);
    const std::size_t r = a->dim(0);
    // A is rank × in and B is out × rank, so they must agree on the rank, and every later pair
    // must repeat the first pair's rank. For k in the 896 to 128 case, 8 × 896 goes with 128 × 8.
    if (a->dim(1) != in || b->dim(0) != out || b->dim(1) != r || (rank && *rank != r)) {
      return fail(fmt("layer {} {}: adapter shapes {} / {} don't fit this model", *block, kLoraTargetNames[target],
                      tensor::shape_text(a->shape()), tensor::shape_text(b->shape())));
    }
    rank = r;
    // Counted before the move below empties both tensors.
    adapter.params += a->size() + b->size();
    flags[target] = true;
    adapter.table[*block][target] = LoraPair{std::move(*a), std::move(*b)};
  }
  // Each ".a" was seen to have its ".b", so a higher count means some other tensor. One pair plus
  // a lone ".b" gives 3 against 2 and fails.
  if (pairs_named == 0 || others != 2 * pairs_named) {
    return fail(fmt("{}: expected matching layers.{i}.{target}.a/.b pairs", shown));
  }

  // Set by now: at least one ".a" was counted, and the loop ends normally only after storing its
  // rank.
  adapter.rank = *rank;
  for (std::size_t t = 0; t < kLoraTargets; ++t) {
    if (flags[t]) adapter.targets.emplace_back(kLoraTargetNames[t]);
  }
  adapter.layers = static_cast<std::uint64_t>(std::count_if(adapter.table.begin(), adapter.table.end(), [](const LoraBlock& b) {
    return std::any_of(b.begin(), b.end(), [](const std::optional<LoraPair>& p) { return p.has_value(); });
  }));
  model.adapters.push_back(std::move(adapter));
  return {};
}

Result<std::vector<std::string>> load_adapters(Qwen2Model& model, const std::filesystem::path& folder) {
  std::vector<std::string> loaded;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return loaded;
  std::vector<std::filesystem::path> paths;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(fmt("listing {}: {}", folder.string(), ec.message()));
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() == ".safetensors") paths.push_back(p);
  }
  // Directory order is unspecified, and an adapter's position is its number, so sorting keeps the
  // numbers the same from run to run. Byte order puts "B" before "a".
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  for (const std::filesystem::path& p : paths) {
    const std::string name = p.stem().string();
    // The stem drops only the last extension, so "my.v2.safetensors" gives "my.v2" and is refused
    // for its dot.
    if (!valid_adapter_name(name)) {
      return fail(fmt("adapter file {}: name it with letters, digits, - or _ only", p.string()));
    }
    if (auto r = load_adapter(model, p, name); !r) {
      return std::unexpected(std::move(r.error()).wrap(fmt("loading the adapter {}", p.string())));
    }
    loaded.push_back(name);
  }
  return loaded;
}

}  // namespace qv
