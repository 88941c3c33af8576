// The links between shortcuts (sites) and the password entries that log in to them, as far as
// the rest of the worker uses them.
#pragma once

#include "jix-worker/src/store/database.hpp"

namespace jix {

// Sets every site log-in link aside (the vault is being emptied; the links wait for their
// entries to come back). Runs on the connection, and inside the transaction, of the caller.
DbResult<void> set_aside_all_site_logins(const Database& db);

}  // namespace jix
