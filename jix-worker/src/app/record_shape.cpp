/*
 * Constant answers for record reshaping: both functions succeed without touching database or key.
 */
#include "jix-worker/src/app/record_shape.hpp"

namespace jix {

DbResult<bool> records_need_reshaping(const Database&, const DataKey&) { return false; }

DbResult<void> reshape_bank_accounts(const Database&, const DataKey&) { return {}; }

}  // namespace jix
