// Secret references: a setting that needs a secret holds "${env:NAME}" or "${file:path}",
// never the secret itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qvserver/src/config/problem.hpp"

namespace qv {

enum class SecretFiles {
  anywhere,     // a file reference may name any file
  inside_base,  // a file reference must lead (links resolved) to a file inside the base folder
};

// The secret text, or none after one error under `key`. A relative file path is joined to
// `base`. References written in a host's own settings pass `inside_base`, so that a site's
// settings cannot read the node's other files.
std::optional<std::string> resolve_secret(ProblemSink& sink, std::string_view key,
                                          std::string_view text, const std::filesystem::path& base,
                                          SecretFiles files = SecretFiles::anywhere);

}  // namespace qv
