// Test helpers shared by the definition reader tests.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "qvserver/src/data/definition.hpp"

namespace qv {

inline void PrintTo(const DefinitionProblem& p, std::ostream* os) {
  *os << "(" << p.path << ", " << p.message << ")";
}

// A table row: a definition file and the problems it must give, in order (none: it parses).
struct ProblemCase {
  std::string file;
  std::vector<DefinitionProblem> problems;
};

// The problems of a parse, or none when it gave a definition.
template <class T>
std::vector<DefinitionProblem> problems_of(const DefinitionResult<T>& result) {
  if (result.has_value()) return {};
  return result.error();
}

}  // namespace qv
