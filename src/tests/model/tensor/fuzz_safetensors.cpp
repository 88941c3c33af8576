// The safetensors reader on arbitrary bytes: an error or a file, never a crash; every tensor of
// a file that reads converts, and the ranges of a file that reads tile its data exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "src/model/tensor/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::tensor::MemorySource source(std::as_bytes(std::span(data, size)));
  auto file = qv::tensor::read_safetensors(source);
  if (!file) return 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& t : file->tensors()) {
    auto values = file->to_f32(t.name);
    if (!values) std::abort();
    ranges.emplace_back(t.begin, t.end);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t at = 0;
  for (const auto& [b, e] : ranges) {
    if (b != at) std::abort();
    at = e;
  }
  return 0;
}
