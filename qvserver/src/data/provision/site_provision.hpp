// A site's own PostgreSQL login and database, made in one step with the node's provisioning
// login: the role (a fresh password each time), the database it owns, the account tables in
// it, the password in <store folder>/secrets/<site>-db.pw, and the site's "connection" setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "qvserver/src/pg/connect_config.hpp"

namespace qv {

// "site_" and the site's name with every "-" turned into "_"; nothing else changes. The role,
// the database and the site connection's user and database all carry this name.
std::string site_database_name(std::string_view site);

// 6 to 63 characters of a-z, 0-9 and "_": such a name is written into SQL without quotes.
bool is_usable_database_name(std::string_view name);

// The 57 characters a generated password draws from (no I, O, l, 0 or 1).
inline constexpr std::string_view kSitePasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
inline constexpr std::size_t kSitePasswordLength = 32;

// The stored form of a SCRAM-SHA-256 password that PostgreSQL keeps as given:
// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>", in standard base64.
std::string scram_verifier(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations);

// Creates or updates the site's role and database with `provisioning` (a login that may create
// roles and databases) and records the connection in the settings document kept in `folder`
// (the store folder). Gives the database name, or a message text. Nothing done before a failure
// is undone, and every step may run again: provisioning a site twice gives its role a new
// password and keeps its database and data.
std::expected<std::string, std::string> provision_site_database(const ConnectConfig& provisioning,
                                                                const std::filesystem::path& folder,
                                                                std::string_view site);

}  // namespace qv
