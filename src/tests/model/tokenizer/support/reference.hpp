// The real Qwen tokenizer file and the reference tokenizer run on it with node, as a black box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/model/tokenizer/tokenizer.hpp"

namespace qv::test {

// The tokenizer.json that the reference package ships.
std::string real_tokenizer_path();

// The real file loaded once for the whole test program; the test fails when it can't be.
const Tokenizer& real_tokenizer();

struct ReferenceAnswers {
  std::vector<std::vector<std::uint32_t>> encode;
  std::vector<std::string> decode;
  std::vector<std::string> decode_lists;
};

// One node run over a batch of cases; an error text when node fails.
struct ReferenceCases {
  std::vector<std::string> encode;
  std::vector<std::uint32_t> decode;
  std::vector<std::vector<std::uint32_t>> decode_lists;
};
ReferenceAnswers run_reference(const ReferenceCases& cases, std::string& error);

}  // namespace qv::test
