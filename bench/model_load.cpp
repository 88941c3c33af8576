// Load time and peak resident memory of one model file: `model_load_bench <file.gguf>`.
// With a real-shape Q8_0 file (`qvm_gguf_tool model <file> --real`, add `--tied-copy` for an
// output.weight that repeats the embedding's bytes) the tied output must cost one matrix.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "src/model/qwen2_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: model_load_bench <file.gguf>\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto model = qv::load_model(argv[1], "tokenizer.json", "bench");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!model) {
    std::fprintf(stderr, "model_load_bench: %s\n", model.error().one_line().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double float_matrix_mib = static_cast<double>(model->embedding->size()) * 4.0 / (1 << 20);
  std::printf("load %.2f s, peak RSS %.0f MiB, one float matrix %.0f MiB, output %s the embedding\n", seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0, float_matrix_mib,
              model->output == model->embedding ? "is" : "is not");
  return 0;
}
