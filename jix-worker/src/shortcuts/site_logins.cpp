#include "jix-worker/src/shortcuts/site_logins.hpp"

namespace jix {

DbResult<void> set_aside_all_site_logins(const Database& db) {
  return db.execute("UPDATE site_login SET set_aside = 1");
}

}  // namespace jix
