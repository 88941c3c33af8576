// Single-site mode: one folder of static files (and the model API's front door) served by one
// server configured entirely from the SITE_* environment variables.
#pragma once

#include <optional>

#include "platform/error.hpp"
#include "qvserver/src/acme/acme_config.hpp"
#include "qvserver/src/conn/server.hpp"

namespace qv::site {

struct SiteEnv {
  ServerConfig config;
  std::optional<AcmeConfig> acme;  // when the certificate comes from ACME (not yet narrowed)
};

// The server configuration of the single site from the environment. With SITE_SELF_SIGNED=1
// this makes a new certificate and writes it to self-signed.pem in the working folder.
Result<SiteEnv> read_site_env();

// What the server calls once its plain listeners answer challenges: narrows the settings to
// the directory's folder, uses the saved certificate or requests one, starts the renewal
// thread, and gives the store with that certificate as its fallback.
AcmeStart site_acme_start(AcmeConfig config);

// Runs the single site until the stop request; 0, or the error that ended the start.
Result<void> run_single_site();

}  // namespace qv::site
