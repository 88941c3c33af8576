// What the secure area's opening asks of the cards and bank accounts: whether any sealed row
// is still in an older record shape, and bringing them all into today's shape.
//
// Until the cards and bank accounts are built no such row can exist: these stand-ins answer
// "nothing to reshape" and reshape nothing.
#pragma once

#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"

namespace jix {

DbResult<bool> records_need_reshaping(const Database& db, const DataKey& key);
DbResult<void> reshape_bank_accounts(const Database& db, const DataKey& key);

}  // namespace jix
