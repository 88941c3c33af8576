// The settings of one ACME certificate and the narrowing of its state folder to the
// certificate authority's own subfolder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct AcmeConfig {
  std::string directory;                 // the ACME directory URL
  std::vector<std::string> domains;      // the names, in the order the certificate names them
  std::filesystem::path state_folder;    // the account files live here
  std::optional<std::string> email;      // contact address for a new account
  std::optional<std::filesystem::path> ca_file;             // further trusted authorities (PEM)
  std::optional<std::filesystem::path> certificate_folder;  // none: state_folder
  std::chrono::seconds check_interval{43200};
  bool force_renewal = false;
};

// The folder name of a directory URL: the host part with every character other than an ASCII
// letter, digit, "-" or "." replaced by one "_". A result of "", "." or ".." never names a
// folder: its dots become "_", and an empty result becomes "_".
std::string directory_folder_name(std::string_view directory);

// The names joined by ", ", as the certificate messages give them.
std::string join_names(const std::vector<std::string>& names);

// A copy whose state folder is the directory's own subfolder of it.
AcmeConfig acme_config_for_directory(const AcmeConfig& config);

}  // namespace qv
