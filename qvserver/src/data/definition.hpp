// What the three definition readers (object types, models, queries) share: the problem record,
// the name rules, and reading a definition file's JSON text.
#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

// One problem of a definition file: a dotted path inside the file (empty for the whole file)
// and a message.
struct DefinitionProblem {
  std::string path;
  std::string message;

  friend bool operator==(const DefinitionProblem&, const DefinitionProblem&) = default;
};

using DefinitionProblems = std::vector<DefinitionProblem>;

// A parsed definition, or every problem found in its file, in the order found.
template <class T>
using DefinitionResult = std::expected<T, DefinitionProblems>;

// Appends one problem holding copies of `path` and `message`.
void add_definition_problem(DefinitionProblems& problems, std::string_view path,
                            std::string_view message);

// 1 to 63 bytes; the first an ASCII letter or "_", every other an ASCII letter, digit or "_".
// Table and column names reach SQL between double quotes only after this check.
bool is_plain_name(std::string_view name);
// 1 to 40 bytes, each a lower-case ASCII letter, a digit, "_" or "-".
bool is_role_name(std::string_view name);
// 1 to 128 bytes, each an ASCII letter, a digit, ".", "_" or "-", the first not ".".
bool is_definition_name(std::string_view name);

// True when `value` is a JSON array whose every element is a string that `rule` accepts.
bool is_list_of(const Json& value, bool (*rule)(std::string_view));
// The strings of an array that `is_list_of` accepted.
std::vector<std::string> string_list(const Json& value);

// Deepest nesting of arrays and objects a definition file may have.
inline constexpr int max_definition_depth = 128;

// Reads the text of a definition file as one JSON value: every leading U+FEFF is skipped, and
// nothing but white space may follow the value. The error is the reader's description of the
// fault with its line and column.
std::expected<Json, std::string> read_definition_json(std::string_view text);

// Reads a definition file that must hold a JSON object: the reader's fault, or
// `not_object_message` for any other value, is the one problem (at the empty path) and gives
// none; otherwise every top-level member whose name is not in `keys` adds "unknown key".
std::optional<Json> read_definition_object(std::string_view text, std::string_view not_object_message,
                                           std::span<const std::string_view> keys,
                                           DefinitionProblems& problems);

// Whether `name` is one of `names`.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "a.b": the key path of member `b` under `a`.
std::string join_key(std::string_view a, std::string_view b);

}  // namespace qv
