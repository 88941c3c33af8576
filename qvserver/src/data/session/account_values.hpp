// The value rules of accounts: logins, role names, passwords and names, with their messages,
// and the reading of account cells (ids, roles) out of result rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/data/definition.hpp"

namespace qv {

inline constexpr std::size_t kMaxLoginChars = 100;
inline constexpr std::size_t kMinAccountPasswordChars = 12;
inline constexpr std::size_t kMaxAccountNameChars = 120;

inline constexpr std::string_view kBadLoginMessage = "a login is 1-100 characters, without control characters";
inline constexpr std::string_view kShortPasswordMessage = "a password needs at least 12 characters";
inline constexpr std::string_view kBadNameMessage = "a name is 1-120 characters";
inline constexpr std::string_view kSamePasswordMessage = "the new password is the same as the current one";
inline constexpr std::string_view kNoIdMessage = "no id returned";

// The login as stored: White_Space trimmed off both ends, then fully lower-cased (root locale).
// None when the result isn't 1 to 100 characters or holds a character below U+0020 or from
// U+007F to U+009F.
std::optional<std::string> normalize_login(std::string_view login);

// The message of the first role that isn't a role name (the definitions' `is_role_name`: 1 to
// 40 bytes of a-z, 0-9, "_" and "-"); none when all are.
std::optional<std::string> bad_role_message(const std::vector<std::string>& roles);

// At least 12 characters (Unicode scalar values).
bool password_long_enough(std::string_view password);

// The name White_Space-trimmed, when it then has 1 to 120 characters.
std::optional<std::string> checked_account_name(std::string_view name);

// The roles as the compact JSON array text that statements turn into a text[] column with
// ARRAY(SELECT jsonb_array_elements_text($n::jsonb)).
std::string roles_json(const std::vector<std::string>& roles);

// The text elements of a JSON array in order, other elements skipped; empty when not an array.
std::vector<std::string> json_text_list(const Json& value);

}  // namespace qv
