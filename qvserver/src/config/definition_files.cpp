/*
 * Loads one resource's definition in three stages: the written path becomes a canonical file
 * inside the host root, the file is read and checked as UTF-8, and the parser for the wanted kind
 * turns the text into a shared definition. A failure in either of the first two stages is one
 * problem under the entry's ".path" key. Parser faults are reported one by one under a key that
 * also names the file. The first failing stage ends the load.
 */
#include "qvserver/src/config/definition_files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/http/site_path.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

// The canonical path of the file that `written` names inside `root`, or none.
std::optional<fs::path> find_definition_file(const fs::path& root, std::string_view written) {
  std::string request_path = "/";
  // Leading slashes are dropped, so "/models/a.json" and "models/a.json" name the same file. For
  // "" or "//" find_first_not_of gives npos, which min turns into the text's length, leaving
  // nothing to append.
  request_path += written.substr(std::min(written.find_first_not_of('/'), written.size()));
  auto segments = resolve_site_path(request_path);
  if (!segments || segments->empty()) return std::nullopt;

  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  base = strip_verbatim_prefix(base);
  fs::path joined = base;
  for (const auto& segment : *segments) joined /= segment;
  // Links are resolved before the path_within test; testing the joined path instead would let a
  // link inside the root lead out of it. The call also fails when the file doesn't exist.
  fs::path file = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  // Both paths lose the prefix, so that path_within compares them in the same form.
  file = strip_verbatim_prefix(file);
  if (!path_within(file, base)) return std::nullopt;
  if (!fs::is_regular_file(file, ec) || ec) return std::nullopt;
  return file;
}

// The whole file as UTF-8 text, or the reason it can't be read.
std::expected<std::string, std::string> read_text_file(const fs::path& file) {
  auto text = read_file_bytes(file);
  if (text && !is_valid_utf8(*text)) return std::unexpected("the file is not valid UTF-8 text");
  return text;
}

// Wraps a parsed definition, or reports every parser problem. For prefix "resources.members", file
// "m.json" and problem path "fields" the key is "resources.members (m.json): fields"; without a
// problem path it ends at the bracket.
template <class T>
std::optional<Definition> take(ProblemSink& sink, std::string_view prefix,
                               std::string_view written, DefinitionResult<T> parsed) {
  if (parsed) return Definition(std::make_shared<const T>(std::move(*parsed)));
  for (const auto& problem : parsed.error()) {
    std::string key(prefix);
    key += " (";
    key += written;
    key += ')';
    if (!problem.path.empty()) {
      key += ": ";
      key += problem.path;
    }
    sink.error(key, problem.message);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Definition> load_definition_file(ProblemSink& sink, std::string_view prefix,
                                               const std::filesystem::path& root,
                                               std::optional<std::string_view> path,
                                               DefinitionKind kind) {
  const std::string path_key = std::string(prefix) + ".path";
  if (!path) {
    sink.error(path_key, "give the definition file's path, e.g. \"private/models/members.json\"");
    return std::nullopt;
  }
  auto file = find_definition_file(root, *path);
  if (!file) {
    // The lookup gives no reason, so a missing file, a folder and a link leading outside all share
    // this message.
    sink.error(path_key, quote_text(*path) + " is not a file inside the host root");
    return std::nullopt;
  }
  auto text = read_text_file(*file);
  if (!text) {
    sink.error(path_key, "can't read " + quote_text(*path) + ": " + text.error());
    return std::nullopt;
  }
  switch (kind) {
    case DefinitionKind::object:
      return take(sink, prefix, *path, parse_object_type(*text));
    case DefinitionKind::model:
      return take(sink, prefix, *path, parse_model_definition(*text));
    case DefinitionKind::query:
      return take(sink, prefix, *path, parse_query_definition(*text));
  }
  // Reached only by a value outside the three enumerators, as each case returns.
  return std::nullopt;
}

}  // namespace qv
