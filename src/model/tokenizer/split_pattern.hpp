// The pre-tokenizer's pattern: an Oniguruma expression (default syntax, UTF-8) that cuts a text
// into pieces, keeping both its matches and the text between them.
//
// Compiled patterns are kept in a pool and each search takes one for itself, so concurrent
// encodes never share a compiled pattern or a match region.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qv {

class SplitPattern {
 public:
  // Compiles `source` once to check it; the error names Oniguruma's reason.
  static Result<SplitPattern> compile(std::string source);

  SplitPattern(SplitPattern&&) noexcept;
  SplitPattern& operator=(SplitPattern&&) noexcept;
  ~SplitPattern();

  // Appends to `pieces` every match and every non-empty stretch between matches, in order;
  // together they cover `text`, which must be UTF-8. Fails only when Oniguruma does.
  Result<void> split(std::string_view text, std::vector<std::string_view>& pieces) const;

  // Opaque outside split_pattern.cpp.
  struct Compiled;
  struct Pool;

 private:
  explicit SplitPattern(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace qv
