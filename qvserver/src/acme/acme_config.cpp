/*
 * Derives a separate state folder for each authority host, so that accounts of different
 * authorities don't mix, and joins names for messages.
 */
#include "qvserver/src/acme/acme_config.hpp"

#include "qvserver/src/lib/text_join.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {

std::string directory_folder_name(std::string_view directory) {
  constexpr std::string_view scheme = "https://";
  while (directory.starts_with(scheme)) directory.remove_prefix(scheme.size());
  directory = directory.substr(0, directory.find('/'));
  std::string out;
  out.reserve(directory.size());
  for (std::size_t i = 0; i < directory.size();) {
    const char c = directory[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.';
    if (keep) {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    // One "_" for a whole character; a stray byte counts as one.
    const std::size_t n = utf8_sequence_length(directory.substr(i));
    i += n == 0 ? 1 : n;
  }
  if (out.empty()) return "_";
  // These names would mean the state folder itself or its parent; ".." becomes "__".
  if (out == "." || out == "..") return std::string(out.size(), '_');
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  return join_texts(names, ", ");
}

// Apply it once to the original settings, since a second call would nest another subfolder.
AcmeConfig acme_config_for_directory(const AcmeConfig& config) {
  AcmeConfig copy = config;
  copy.state_folder = config.state_folder / directory_folder_name(config.directory);
  return copy;
}

}  // namespace qv
