// Named statement parameters: a statement text written with `:name` parameters becomes the
// server's numbered form (`$1`, `$2`, ...) with its list of values.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Walks `sql` and rewrites each `:name` parameter to `$n`. Quoted runs (single or double
// quotes) and comments (`--` to the line end, `/* */`) are copied unchanged and never hold a
// parameter; `::` (a cast) stays as written. `new_name` is called once for each distinct name,
// in order of first use, and answers false when the name has no value. The error is the
// message for the statement's author.
std::expected<std::string, std::string> rewrite_named_parameters(
    std::string_view sql, const std::function<bool(std::string_view)>& new_name);

// The text with its parameters numbered, and the values in `$n` order.
template <class Param>
struct BoundStatement {
  std::string sql;
  std::vector<Param> params;
};

// Binds every `:name` of `sql` to the value that `lookup` gives for it (a callable from
// std::string_view to std::optional<Param>); a name used twice gets one number and one value.
template <class Param, class Lookup>
std::expected<BoundStatement<Param>, std::string> bind_named_parameters(std::string_view sql,
                                                                        Lookup&& lookup) {
  BoundStatement<Param> bound;
  auto text = rewrite_named_parameters(sql, [&](std::string_view name) {
    std::optional<Param> value = lookup(name);
    if (!value) return false;
    bound.params.push_back(std::move(*value));
    return true;
  });
  if (!text) return std::unexpected(std::move(text.error()));
  bound.sql = std::move(*text);
  return bound;
}

// The check of a statement text when its definition is read: the scan alone, every parameter
// taken to have a value. Gives the scanner's message for a malformed text.
std::optional<std::string> check_statement_text(std::string_view sql);

}  // namespace qv
