// Single-site mode: one folder of static files (and the model API's front door) served by one
// server configured entirely from the SITE_* environment variables.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/conn/server.hpp"

namespace qv::site {

// The ACME part of the single site's TLS settings.
struct SiteAcmeSettings {
  std::string directory;
  std::vector<std::string> domains;
  std::filesystem::path state = "acme";
  std::optional<std::string> email;
  std::optional<std::filesystem::path> ca;
  std::chrono::seconds check_interval{43200};
  bool force_renew = false;
};

struct SiteEnv {
  ServerConfig config;
  std::optional<SiteAcmeSettings> acme;  // when the certificate comes from ACME
};

// The server configuration of the single site from the environment. With SITE_SELF_SIGNED=1
// this makes a new certificate and writes it to self-signed.pem in the working folder.
Result<SiteEnv> read_site_env();

// Runs the single site until the stop request; 0, or the error that ended the start.
Result<void> run_single_site();

}  // namespace qv::site
