/*
 * Scans a statement text once from left to right, copying it while each `:name` outside quotes and
 * comments becomes `$n`. Binding passes a callback that stores values and the check passes one
 * that accepts every name, so both refuse the same malformed texts.
 */
#include "qvserver/src/data/statement_params.hpp"

#include <map>

namespace qv {

namespace {

bool starts_name(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool continues_name(char c) { return starts_name(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<std::string, std::string> rewrite_named_parameters(
    std::string_view sql, const std::function<bool(std::string_view)>& new_name) {
  std::string out;
  out.reserve(sql.size());
  std::map<std::string, std::size_t, std::less<>> numbers;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // The run ends at the next quote of the same kind. A doubled quote needs no case of its own:
      // 'it''s' is copied as the two runs 'it' and 's'.
      const std::size_t close = sql.find(c, i + 1);
      if (close == std::string_view::npos) return std::unexpected("an unclosed quote");
      out.append(sql.substr(i, close + 1 - i));
      i = close + 1;
    } else if (c == '$') {
      return std::unexpected("write parameters as :name, not $1 (and no dollar-quoted strings)");
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i + 2);
      if (end == std::string_view::npos) end = sql.size();
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t close = sql.find("*/", i + 2);
      if (close == std::string_view::npos) return std::unexpected("an unclosed comment");
      out.append(sql.substr(i, close + 2 - i));
      i = close + 2;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      // Both colons are taken together; otherwise the second colon of `a::int` would start a
      // parameter named int.
      out.append("::");
      i += 2;
    } else if (c == ':' && i + 1 < sql.size() && starts_name(sql[i + 1])) {
      std::size_t end = i + 2;
      while (end < sql.size() && continues_name(sql[end])) ++end;
      const std::string_view name = sql.substr(i + 1, end - i - 1);
      std::size_t number = 0;
      if (auto found = numbers.find(name); found != numbers.end()) {
        number = found->second;
      } else {
        // Asked before the number is given and once per name, so the calls come in `$n` order:
        // `:a, :b, :a` becomes `$1, $2, $1`, and a callback that appends values fills its list in
        // step.
        if (!new_name(name)) return std::unexpected("no value for :" + std::string(name));
        number = numbers.size() + 1;
        numbers.emplace(std::string(name), number);
      }
      out += '$';
      out += std::to_string(number);
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> check_statement_text(std::string_view sql) {
  auto scanned = rewrite_named_parameters(sql, [](std::string_view) { return true; });
  if (!scanned) return std::move(scanned.error());
  return std::nullopt;
}

}  // namespace qv
