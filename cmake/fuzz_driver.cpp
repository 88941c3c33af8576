// Replays a fuzz target without libFuzzer: every file of the folders named on the command
// line, then a fixed number of generated inputs (mutations of those files and random bytes),
// so the ordinary build keeps every fuzz target compiled and exercised.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_regular_file(p, ec)) {
      std::ifstream in(p, std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      continue;
    }
    if (!std::filesystem::is_directory(p, ec)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(p, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& s : inputs) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::mt19937_64 rng(12345);
  const int generated = 3000;
  for (int i = 0; i < generated; ++i) {
    std::string s;
    if (!inputs.empty() && i % 2 == 0) {
      s = inputs[rng() % inputs.size()];
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = rng() % s.size();
        switch (rng() % 4) {
          case 0: s[at] = static_cast<char>(rng()); break;
          case 1: s.erase(at, 1 + rng() % 4); break;
          case 2: s.insert(at, 1, static_cast<char>(rng())); break;
          default: s.insert(at, s.substr(0, rng() % (s.size() + 1))); break;
        }
      }
    } else {
      s.resize(rng() % 512);
      for (auto& c : s) c = static_cast<char>(rng());
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::printf("replayed %zu files and %d generated inputs\n", inputs.size(), generated);
  return 0;
}
