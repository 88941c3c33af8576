/*
 * Turns a secret reference into the secret's text and recognizes the findings about unset
 * variables afterwards. resolve_secret cuts the reference at its first colon, then reads a
 * variable or a file. A failure gives one error and none, while an unset variable that the sink
 * tolerates gives an empty text. The two predicates know such findings by how their message ends,
 * so the suffix constants must stay at the very end of those messages.
 */
#include "qvserver/src/config/secret_ref.hpp"

#include <cstdlib>
#include <system_error>

#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {

namespace {

// Resolves links in both paths, then walks them side by side. The file must start with all of
// base's components and have at least one more, so base itself is outside. A path that can't be
// resolved counts as outside.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& base) {
  std::error_code ec;
  const auto f = std::filesystem::canonical(file, ec);
  if (ec) return false;
  const auto b = std::filesystem::canonical(base, ec);
  if (ec) return false;
  auto fi = f.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++fi) {
    if (bi->empty()) continue;  // a trailing separator
    if (fi == f.end() || *fi != *bi) return false;
  }
  return fi != f.end();
}

}  // namespace

std::optional<std::string> resolve_secret(ProblemSink& sink, std::string_view key,
                                          std::string_view text, const std::filesystem::path& base,
                                          SecretFiles files) {
  constexpr std::string_view kUse = "use ${env:NAME} or ${file:path}";
  if (text.size() < 3 || !text.starts_with("${") || !text.ends_with("}")) {
    sink.error(key,
               "write a reference such as \"${env:QV_DB_PASSWORD}\" or \"${file:secrets/db.txt}\", "
               "never the secret itself");
    return std::nullopt;
  }
  // "${env:A}" has 8 characters, so 5 are taken from offset 2: "env:A".
  const auto inside = text.substr(2, text.size() - 3);
  const auto colon = inside.find(':');
  if (colon == std::string_view::npos) {
    sink.error(key, kUse);
    return std::nullopt;
  }
  const auto scheme = inside.substr(0, colon);
  const auto rest = inside.substr(colon + 1);
  if (scheme == "store") {
    sink.error(key, "there is no secret store (store:); use env: or file:");
    return std::nullopt;
  }
  if (scheme == "env" && !rest.empty()) {
    const std::string name(rest);
    // getenv stops at the first NUL, so a name containing one would look up a shorter name.
    const char* value = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    // An empty value or one that isn't UTF-8 is treated as unset.
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) {
      const std::string unset = "the environment variable " + name + " is not set";
      switch (sink.unset_secret()) {
        case UnsetSecret::warning:
          sink.warning(key, unset + std::string(kSecretNotNeeded));
          return std::string();
        case UnsetSecret::service_error:
          sink.environment_error(key, unset + std::string(kSecretForTheService));
          return std::string();
        case UnsetSecret::error:
          break;
      }
      sink.error(key, unset);
      return std::nullopt;
    }
    return std::string(value);
  }
  if (scheme == "file" && !rest.empty()) {
    const std::filesystem::path path = base / std::filesystem::path(std::string(rest));
    std::string content;
    // Decided before the file is opened. An absolute path replaces base in the join above, so this
    // test is what confines it.
    bool ok = files == SecretFiles::anywhere || lies_inside(path, base);
    if (ok) {
      auto bytes = read_file_bytes(path);
      ok = bytes.has_value();
      if (ok) content = std::move(*bytes);
    }
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.pop_back();
    // A file of nothing but line ends is empty by now and fails too.
    if (!ok || content.empty() || !is_valid_utf8(content)) {
      sink.error(key, "can't read the secret file " + quote_text(rest));
      return std::nullopt;
    }
    return content;
  }
  sink.error(key, kUse);
  return std::nullopt;
}

bool is_unset_secret_warning(const Problem& problem) {
  return problem.severity == Severity::warning && problem.message.ends_with(kSecretNotNeeded);
}

bool is_unset_secret_error(const Problem& problem) {
  return problem.severity == Severity::error && problem.message.ends_with(kSecretForTheService);
}

}  // namespace qv
