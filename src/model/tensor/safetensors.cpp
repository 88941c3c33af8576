/*
 * Turns a safetensors file into a list of tensor entries plus one block of raw data, and converts
 * single tensors to 32-bit floats on request. The reader takes the length, the header text and the
 * data in that order, so the data is loaded after the header has been accepted. The header is
 * parsed twice: first as events, to catch what a finished tree would hide, then as a tree from
 * which the entries are built and checked. Lookup and conversion lean on those checks: the entries
 * must be sorted by name, and each range must lie in the data and fit its shape.
 */
#include "src/model/tensor/safetensors.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "src/model/tensor/text.hpp"

namespace qv::tensor {

namespace {

using Json = nlohmann::json;

std::size_t element_bytes(SafeDType type) {
  switch (type) {
    case SafeDType::F64: return 8;
    case SafeDType::F32: return 4;
    case SafeDType::F16: case SafeDType::BF16: return 2;
  }
  // Reached just for a value outside the enumerators; a new element type needs its own case above,
  // or its size check would use 1 byte.
  return 1;
}

// Tries each type's own name, so reading and printing names share one table. The match is exact:
// "f32" gives none. A new type must be added to this list as well.
std::optional<SafeDType> dtype_from_name(std::string_view name) {
  for (SafeDType t : {SafeDType::F64, SafeDType::F32, SafeDType::F16, SafeDType::BF16}) {
    if (safe_dtype_name(t) == name) return t;
  }
  return std::nullopt;
}

// The first pass over the header: refuses nesting past the limit and a key that repeats within
// one object (the tree built afterwards would keep only the last of them).
class HeaderCheck final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> problem;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // The innermost open container owns the key. Two tensors may both have a "dtype", because the
    // first entry's set is dropped when its object closes.
    if (keys_.back().insert(k).second) return true;
    // With one container open the key is a tensor name; deeper down, for example "shape" given
    // twice in one entry, it is an ordinary key.
    problem = keys_.size() == 1 ? fmt("tensor {} appears twice in the header", k)
                                : fmt("the header repeats the key {}", k);
    return false;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    problem = fmt("the header is not valid JSON (at byte {})", position);
    return false;
  }

 private:
  bool open() {
    // Tested before the new level is added: with 64 containers open, the 65th is refused.
    if (keys_.size() >= static_cast<std::size_t>(kSafetensorsMaxDepth)) {
      problem = fmt("the header nests deeper than {} levels", kSafetensorsMaxDepth);
      return false;
    }
    keys_.emplace_back();
    return true;
  }
  bool close() {
    keys_.pop_back();
    return true;
  }
  // One set of keys for every open object or array (an array's stays empty).
  std::vector<std::set<std::string>> keys_;
};

// A list of unsigned whole numbers, or none.
std::optional<std::vector<std::uint64_t>> whole_numbers(const Json& v) {
  // An empty array gives an empty list, not none, so the shape [] passes as a single value.
  if (!v.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(v.size());
  for (const Json& x : v) {
    // The parser stores non-negative integers as unsigned, so -1 and 2.0 both fail here.
    if (!x.is_number_unsigned()) return std::nullopt;
    out.push_back(x.get<std::uint64_t>());
  }
  return out;
}

Result<SafetensorsEntry> read_entry(const std::string& name, const Json& v, std::uint64_t data_size) {
  if (!v.is_object()) return fail(fmt("tensor {}: its entry is not an object", name));
  SafetensorsEntry e;
  e.name = name;
  auto dtype = v.find("dtype");
  if (dtype == v.end() || !dtype->is_string()) return fail(fmt("tensor {} has no dtype", name));
  const auto& dtype_text = dtype->get_ref<const std::string&>();
  auto type = dtype_from_name(dtype_text);
  if (!type) return fail(fmt("tensor {} has element type {}, which cannot be read", name, dtype_text));
  e.type = *type;
  auto shape = v.find("shape");
  auto dims = shape == v.end() ? std::nullopt : whole_numbers(*shape);
  if (!dims) return fail(fmt("tensor {}: shape is not a list of whole numbers", name));
  e.shape.assign(dims->begin(), dims->end());
  auto offsets = v.find("data_offsets");
  auto range = offsets == v.end() ? std::nullopt : whole_numbers(*offsets);
  if (!range || range->size() != 2) return fail(fmt("tensor {}: data_offsets is not a pair of whole numbers", name));
  e.begin = (*range)[0];
  e.end = (*range)[1];
  // This has to come before the size comparison below, where end - begin is unsigned and would
  // wrap around.
  if (e.begin > e.end) return fail(fmt("tensor {}: data_offsets [{}, {}] run backwards", name, e.begin, e.end));
  if (e.end > data_size) {
    return fail(fmt("tensor {}: data_offsets [{}, {}] lie past the end of the data ({} bytes)", name, e.begin, e.end,
                    data_size));
  }
  // Both the product of the dimensions and its product with the element size are checked for
  // overflow, so a wrapped number cannot match a small range by accident. For shape [2, 3] of F16
  // the count is 6 and the size 12, so data_offsets [4, 16] fit.
  auto count = element_count(e.shape);
  std::uint64_t bytes = 0;
  if (!count || __builtin_mul_overflow(static_cast<std::uint64_t>(*count), element_bytes(e.type), &bytes)) {
    return fail(fmt("tensor {} has more values than can be counted", name));
  }
  if (bytes != e.end - e.begin) {
    return fail(fmt("tensor {}: shape {} of {} takes {} bytes, data_offsets give {}", name, shape_text(e.shape),
                    dtype_text, bytes, e.end - e.begin));
  }
  return e;
}

// The ranges, taken in order of their starts, must follow one another from the first byte of
// the data to its last.
Result<void> check_coverage(std::vector<const SafetensorsEntry*> order, std::uint64_t data_size) {
  // Equal starts are ordered by end so that an empty tensor comes first. With [8, 8] and [8, 16],
  // the other order would move `at` to 16 and report the empty one as an overlap.
  std::sort(order.begin(), order.end(), [](const SafetensorsEntry* a, const SafetensorsEntry* b) {
    return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
  });
  // The end of the bytes covered so far. Ranges [0, 8] and [12, 16] stop at the second with bytes
  // 8 to 12 unowned.
  std::uint64_t at = 0;
  const SafetensorsEntry* previous = nullptr;
  for (const SafetensorsEntry* e : order) {
    // `previous` is set whenever this is true: `at` is 0 before the first entry, and an unsigned
    // start cannot be below 0.
    if (e->begin < at) return fail(fmt("tensor {} overlaps tensor {}", e->name, previous->name));
    if (e->begin > at) return fail(fmt("bytes {} to {} of the data belong to no tensor", at, e->begin));
    at = e->end;
    previous = e;
  }
  // Catches unowned bytes at the end, and also data without a single tensor. No tensors and no
  // data is accepted.
  if (at != data_size) return fail(fmt("bytes {} to {} of the data belong to no tensor", at, data_size));
  return {};
}

Result<void> parse_header(std::string_view text, std::uint64_t data_size, std::vector<SafetensorsEntry>& tensors) {
  HeaderCheck check;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &check);
  // The handler's own message is preferred, since it says which key, depth or byte stopped the
  // parse.
  if (!ok || check.problem) return fail(check.problem.value_or("the header is not valid JSON"));
  // Exceptions are switched off, so a failed parse gives a discarded value, which the object test
  // below turns away.
  const Json header = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!header.is_object()) return fail("the header is not a JSON object");
  // The object's keys come out in ascending byte order.
  for (const auto& [name, value] : header.items()) {
    // This key holds no tensor, so it skips the entry rules, but HeaderCheck has already applied
    // the depth and repeated-key rules to it.
    if (name == "__metadata__") continue;
    auto e = read_entry(name, value, data_size);
    if (!e) return std::unexpected(e.error());
    // Appending in key order leaves the vector sorted by name, as the binary search in find
    // requires.
    tensors.push_back(std::move(*e));
  }
  std::vector<const SafetensorsEntry*> order;
  order.reserve(tensors.size());
  // Pointers are taken after the last push_back, because growth of the vector would leave them
  // dangling. Sorting the pointers also keeps the entries themselves in name order.
  for (const auto& e : tensors) order.push_back(&e);
  return check_coverage(std::move(order), data_size);
}

}  // namespace

std::string_view safe_dtype_name(SafeDType type) {
  switch (type) {
    case SafeDType::F64: return "F64";
    case SafeDType::F32: return "F32";
    case SafeDType::F16: return "F16";
    case SafeDType::BF16: return "BF16";
  }
  return "?";
}

const SafetensorsEntry* Safetensors::find(std::string_view name) const {
  // Binary search for the first name not below `name`; that may be a different, later name, hence
  // the equality test. The result points into tensors_ and must not outlive it.
  auto it = std::lower_bound(tensors_.begin(), tensors_.end(), name,
                             [](const SafetensorsEntry& e, std::string_view n) { return e.name < n; });
  return it != tensors_.end() && it->name == name ? &*it : nullptr;
}

Result<Tensor> Safetensors::to_f32(std::string_view name) const {
  const SafetensorsEntry* e = find(name);
  if (!e) return fail(fmt("no tensor named {}", name));
  Tensor out = Tensor::uninitialized(e->shape);
  // No bounds check is needed in the loop: read_entry has tied end - begin to the shape and type,
  // and end to the data size.
  const std::byte* src = data_.data() + e->begin;
  float* dst = out.data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    switch (e->type) {
      case SafeDType::F64: {
        double d;
        // Copied bytewise because a range may start at any offset, so the address need not be
        // aligned for a double.
        std::memcpy(&d, src + 8 * i, 8);
        dst[i] = static_cast<float>(d);
        break;
      }
      case SafeDType::F32: dst[i] = load_f32(src + 4 * i); break;
      case SafeDType::F16: dst[i] = f16_to_f32(load_u16(src + 2 * i)); break;
      case SafeDType::BF16: dst[i] = bf16_to_f32(load_u16(src + 2 * i)); break;
    }
  }
  return out;
}

Result<Tensor> Safetensors::f32_exact(std::string_view name) const {
  const SafetensorsEntry* e = find(name);
  // A missing tensor passes this test on purpose and gets its "no tensor named" error from to_f32.
  if (e && e->type != SafeDType::F32) {
    return fail(fmt("tensor {} is stored as {}, not F32", name, safe_dtype_name(e->type)));
  }
  return to_f32(name);
}

Result<Safetensors> read_safetensors(const ByteSource& source) {
  const std::uint64_t size = source.size();
  // Besides short files, this guards the size - 8 below against wrapping.
  if (size < 8) return fail(fmt("the file is {} bytes, too short for a safetensors header", size));
  std::byte length_bytes[8];
  if (auto r = source.read_at(0, length_bytes); !r) return std::unexpected(r.error());
  std::uint64_t header_len = 0;
  // Goes from the last byte to the first, so the result does not depend on the machine's byte
  // order. Bytes 10 01 followed by six zeros give 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_len = header_len << 8 | std::to_integer<std::uint64_t>(length_bytes[i]);
  // Compared with size - 8 rather than by adding 8 to header_len, which could overflow for a huge
  // declared length.
  if (header_len > size - 8) {
    return fail(fmt("the header length {} runs past the end of the file ({} bytes)", header_len, size));
  }
  // Must precede the allocation of the text, whose size comes straight from the file.
  if (header_len > kSafetensorsMaxHeader) {
    return fail(fmt("the header length {} is over the limit of {} bytes", header_len, kSafetensorsMaxHeader));
  }
  std::string text(static_cast<std::size_t>(header_len), '\0');
  if (auto r = source.read_at(8, std::as_writable_bytes(std::span(text))); !r) return std::unexpected(r.error());
  const std::uint64_t data_size = size - 8 - header_len;
  Safetensors file;
  // Exceptions thrown while the header is parsed, such as a failed allocation, become an ordinary
  // error result.
  try {
    if (auto r = parse_header(text, data_size, file.tensors_); !r) return std::unexpected(r.error());
  } catch (const std::exception& e) {
    return fail(fmt("the header cannot be read: {}", e.what()));
  }
  file.data_ = Buffer<std::byte>(static_cast<std::size_t>(data_size));
  if (auto r = source.read_at(8 + header_len, std::span(file.data_.data(), file.data_.size())); !r) {
    return std::unexpected(r.error());
  }
  return file;
}

Result<Safetensors> read_safetensors(const std::filesystem::path& path) {
  auto file = GgufFile::open(path);
  if (!file) return std::unexpected(file.error());
  // Picks the ByteSource overload. The result holds its own copy of the data, so the file need not
  // stay open.
  return read_safetensors(*file);
}

}  // namespace qv::tensor
