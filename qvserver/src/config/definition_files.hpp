// The definition files that a host's resources name (object types, models, queries): found
// inside the host's root, read, and handed to the data layer's readers; every fault becomes a
// problem of the host's settings.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "qvserver/src/config/problem.hpp"
#include "qvserver/src/data/model/model_definition.hpp"
#include "qvserver/src/data/orb/object_type.hpp"
#include "qvserver/src/data/query/query_definition.hpp"

namespace qv {

// The resource sources that name a definition file: "object", "model", "query".
enum class DefinitionKind { object, model, query };

// A loaded definition, shared read-only by every request of the host.
using Definition = std::variant<std::shared_ptr<const ObjectTypeDef>,
                                std::shared_ptr<const ModelDef>, std::shared_ptr<const QueryDef>>;

// Loads the definition file of one resource entry. `prefix` is the entry's key path
// ("resources.members"), `root` the host's canonical root folder, `path` the entry's `path`
// member when it is a JSON string. Gives the definition of `kind`, or nothing after pushing
// every problem to `sink`. The file must be a regular file whose canonical path (links
// followed) lies inside the root.
std::optional<Definition> load_definition_file(ProblemSink& sink, std::string_view prefix,
                                               const std::filesystem::path& root,
                                               std::optional<std::string_view> path,
                                               DefinitionKind kind);

}  // namespace qv
