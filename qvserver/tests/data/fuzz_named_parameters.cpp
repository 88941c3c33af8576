// The named-parameter scanner over arbitrary text: quoted runs and comments come out as they
// went in, no "$" of the input outside them reaches the output, and every "$n" names one of
// the bound parameters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/data/statement_params.hpp"

namespace {

// The quoted runs and comments of a scanned text, in order; `dollar` checks each "$" outside them.
template <class Dollar>
std::vector<std::string_view> protected_runs(std::string_view s, Dollar&& dollar) {
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i + 1;
    if (s[i] == '\'' || s[i] == '"') {
      end = s.find(s[i], i + 1);
      end = end == std::string_view::npos ? s.size() : end + 1;
      runs.push_back(s.substr(i, end - i));
    } else if (s.substr(i).starts_with("--")) {
      end = s.find('\n', i + 2);
      if (end == std::string_view::npos) end = s.size();
      runs.push_back(s.substr(i, end - i));
    } else if (s.substr(i).starts_with("/*")) {
      end = s.find("*/", i + 2);
      end = end == std::string_view::npos ? s.size() : end + 2;
      runs.push_back(s.substr(i, end - i));
    } else if (s.substr(i).starts_with("::")) {
      end = i + 2;
    } else if (s[i] == '$') {
      end = dollar(s, i);
    }
    i = end;
  }
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto bound = qv::bind_named_parameters<int>(sql, [](std::string_view) { return std::optional<int>(0); });
  if (!bound) return 0;
  const auto in_runs = protected_runs(sql, [](std::string_view, std::size_t) -> std::size_t { std::abort(); });
  const auto out_runs = protected_runs(bound->sql, [&](std::string_view s, std::size_t at) {
    std::size_t end = at + 1, n = 0;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9' && n <= bound->params.size()) {
      n = n * 10 + static_cast<std::size_t>(s[end] - '0');
      ++end;
    }
    if (n < 1 || n > bound->params.size()) std::abort();
    return end;
  });
  if (in_runs != out_runs) std::abort();
  return 0;
}
