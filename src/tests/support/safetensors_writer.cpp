/*
 * Builds safetensors files in memory and can save them. Tensors given as values are encoded and
 * then take the same path as raw ones: their bytes join one data buffer and an entry records where
 * they lie. The header is rendered from those entries on demand and framed with the buffer, so the
 * order of the calls sets both the data layout and the header order.
 */
#include "src/tests/support/safetensors_writer.hpp"

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "src/tests/support/gguf_writer.hpp"

namespace qv::testing {

std::vector<std::byte> safetensors_file(std::string_view header, std::span<const std::byte> data) {
  std::vector<std::byte> out;
  std::uint64_t len = header.size();
  // Shifting puts the low byte first whatever the host's byte order: a header of 300 bytes gives
  // 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i, len >>= 8) out.push_back(static_cast<std::byte>(len & 0xFF));
  const auto* h = reinterpret_cast<const std::byte*>(header.data());
  out.insert(out.end(), h, h + header.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

SafetensorsWriter& SafetensorsWriter::tensor(std::string name, std::string dtype, tensor::Shape shape,
                                             const std::vector<float>& values) {
  std::vector<std::byte> bytes;
  if (dtype == "F64") {
    // F64 is handled here by widening, which is exact for a float; the other types go through
    // encode.
    bytes.resize(values.size() * 8);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double d = values[i];
      std::memcpy(bytes.data() + 8 * i, &d, 8);
    }
  } else {
    const tensor::DType type = dtype == "F16" ? tensor::DType::F16 : dtype == "BF16" ? tensor::DType::BF16 : tensor::DType::F32;
    bytes = encode(type, values);
  }
  return raw(std::move(name), std::move(dtype), std::move(shape), std::move(bytes));
}

SafetensorsWriter& SafetensorsWriter::raw(std::string name, std::string dtype, tensor::Shape shape,
                                          std::vector<std::byte> bytes) {
  // The offsets must be taken before the append below, while the buffer's size is still this
  // tensor's start. With 12 bytes held and 8 added they are 12 and 20, counted from the start of
  // the data and not of the file.
  entries_.push_back({std::move(name), std::move(dtype), std::move(shape), data_.size(), data_.size() + bytes.size()});
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return *this;
}

SafetensorsWriter& SafetensorsWriter::metadata(std::string key, std::string value) {
  metadata_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string SafetensorsWriter::header() const {
  using Json = nlohmann::json;
  // The outer object is joined as text because a Json object would sort the names and keep only
  // one of two equal ones. Names and values still pass through Json, which does the quoting and
  // escaping.
  std::string out = "{";
  auto item = [&](const std::string& key, const Json& value) {
    if (out.size() > 1) out += ',';
    out += Json(key).dump() + ':' + value.dump();
  };
  if (!metadata_.empty()) {
    Json meta = Json::object();
    // This inner part is a real Json object, so a metadata key given twice keeps its last value.
    for (const auto& [k, v] : metadata_) meta[k] = v;
    item("__metadata__", meta);
  }
  for (const Entry& e : entries_) {
    item(e.name, Json{{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {e.begin, e.end}}});
  }
  return out + "}";
}

std::vector<std::byte> SafetensorsWriter::bytes() const { return safetensors_file(header(), data_); }

Result<void> SafetensorsWriter::write(const std::filesystem::path& path) const {
  const auto b = bytes();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // A file that could not be opened is reported here too: the stream is then already in a failed
  // state and the write does nothing.
  if (!f) return fail("writing " + path.string() + " failed");
  return {};
}

}  // namespace qv::testing
