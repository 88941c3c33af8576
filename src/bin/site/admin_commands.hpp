// The one-shot commands that make credentials without starting the node: --add-api-token,
// --add-user, --add-site-admin (and --add-node-admin through it), --admin-password, and the
// password prompt they share.
// Results go to standard output; prompts and explanations to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qv::site {

struct AdminOptions {
  std::optional<std::string> name;
  std::optional<std::string> roles;
  std::optional<std::string> tenant;
};

// One line of standard input without its ending carriage returns and line feeds; with `show`
// the prompt goes to standard error first. The end of input gives an empty line.
Result<std::string> read_prompted_line(std::string_view prompt, bool show);

// Off a terminal one line as it is. On a terminal two hidden lines (echo off, restored on every
// way out), refusing a password with white space at either end and two that differ.
Result<std::string> read_password();

// Trimmed of white space, 1 to 100 characters, no white space inside.
bool is_admin_login(std::string_view login);

Result<void> add_api_token_command(const std::filesystem::path& config, std::string_view name);
Result<void> add_admin_command(const std::filesystem::path& config, std::string_view target,
                               const AdminOptions& options);
// Makes or replaces a site account in the host's database (the host's connection, else the
// node's), and with membership settings and a tenant its membership of that organization.
Result<void> add_user_command(const std::filesystem::path& config, std::string_view target,
                              const AdminOptions& options);
// A console account made, or its password set, in the node's store.
Result<void> admin_password_command(const std::filesystem::path& config, std::string_view account);

}  // namespace qv::site
