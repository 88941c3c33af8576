// The JSON body of the model API's POST endpoints: an object with the six members (others are
// skipped), or an array of up to six values in member order, trailing ones left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct PromptReq {
  std::string prompt;
  bool attention = true;
  std::optional<std::string> adapter;  // null is none; "" is an adapter given
  double strength = 1.0;
  std::uint64_t generate = 0;
  bool every = false;
};

// None when the body is not one PromptReq: no prompt, a member of the wrong type or given
// twice, more than six values, a number out of range, or anything after the value.
std::optional<PromptReq> parse_prompt_body(std::string_view body);

}  // namespace qv
