// The model API's body reader on arbitrary bytes: a PromptReq or none, never a crash. A body
// that reads gives a finite strength, and its object form written back reads the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"
#include "src/bin/site/prompt_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = qv::parse_prompt_body(body);
  if (!req) return 0;
  if (!std::isfinite(req->strength)) std::abort();
  qv::Json again = {{"prompt", req->prompt},     {"attention", req->attention}, {"strength", req->strength},
                    {"generate", req->generate}, {"every", req->every}};
  again["adapter"] = req->adapter ? qv::Json(*req->adapter) : qv::Json(nullptr);
  auto back = qv::parse_prompt_body(again.dump());
  if (!back || back->prompt != req->prompt || back->adapter != req->adapter || back->generate != req->generate ||
      back->attention != req->attention || back->every != req->every || back->strength != req->strength) {
    std::abort();
  }
  return 0;
}
