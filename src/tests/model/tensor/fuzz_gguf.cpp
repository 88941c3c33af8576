// The GGUF reader on arbitrary bytes: an error or a directory, never a crash, and never an
// allocation larger than the input allows; every tensor of a directory that reads is read.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/model/tensor/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::tensor::MemorySource source(std::as_bytes(std::span(data, size)));
  auto dir = qv::tensor::read_gguf(source);
  if (!dir) return 0;
  for (const auto& t : dir->tensors) {
    auto stored = qv::tensor::read_tensor(*dir, source, t.name);
    if (stored && stored->bytes().size() <= (1u << 20)) (void)qv::tensor::to_f32(*stored);
  }
  return 0;
}
