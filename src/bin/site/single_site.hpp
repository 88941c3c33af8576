// Single-site mode: one folder of static files (and the model API's front door) served by one
// server configured entirely from the SITE_* environment variables.
#pragma once

#include <expected>
#include <optional>
#include <string>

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

// The error that ended single-site mode's start, and the line printed after its report (empty
// when there is none).
struct SiteStartFailure {
  Error error;
  std::string advice;
};

// Runs the single site until the stop request. A model folder without the model's files ends
// the start with the model's error and advice on which files it needs.
std::expected<void, SiteStartFailure> run_single_site();

}  // namespace qv::site
