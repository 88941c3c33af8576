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

// What the warning of an unset variable ends with (UnsetSecret::warning).
inline constexpr std::string_view kSecretNotNeeded = "; this command goes on without it";
// What the error of an unset variable ends with under UnsetSecret::service_error.
inline constexpr std::string_view kSecretForTheService =
    " here; the service's environment must set it (its unit's EnvironmentFile=)";

// The secret text, or none after one error under `key`. A relative file path is joined to
// `base`. References written in a host's own settings pass `inside_base`, so that a site's
// settings cannot read the node's other files. An unset variable is reported as the sink's
// `unset_secret` says; as a warning, or as an error for the service's environment, the secret
// is the empty text.
std::optional<std::string> resolve_secret(ProblemSink& sink, std::string_view key,
                                          std::string_view text, const std::filesystem::path& base,
                                          SecretFiles files = SecretFiles::anywhere);

// Whether the problem is the warning of an unset variable.
bool is_unset_secret_warning(const Problem& problem);

// Whether the problem is an unset variable that the service's environment must set
// (UnsetSecret::service_error).
bool is_unset_secret_error(const Problem& problem);

}  // namespace qv
