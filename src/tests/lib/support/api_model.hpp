// The model the answer and trace tests share: the model API fixture with quiet blocks, loaded
// once per test program. After the last id of "A" comes a line feed, after "B" the end of
// text, after "C" the token " the" (again and again).
#pragma once

#include <cstdint>

#include "src/model/qwen2_model.hpp"

namespace qv::test {

struct ApiModelIds {
  std::uint32_t a, b, c;      // the prompts' ids
  std::uint32_t line_feed;    // "\n"
  std::uint32_t the;          // " the"
};

const Qwen2Model& api_model();
const ApiModelIds& api_model_ids();

}  // namespace qv::test
