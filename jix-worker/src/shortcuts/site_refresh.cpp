// Where a site check's outcome is stored, and how a stored icon is handed out.
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "qv-worker/src/lib/base64.hpp"

namespace jix {

// With type "image/png" and the bytes "abc" the result is "data:image/png;base64,YWJj". The type
// goes in as given.
std::string icon_data_link(std::string_view type, std::string_view bytes) {
  std::string link = "data:";
  link.append(type).append(";base64,").append(qv::base64_encode(bytes));
  return link;
}

// Both updates share one transaction, so a result can't be stored without the icon that came with
// it. There is no filter on deleted_at, so a trashed shortcut takes the outcome too, and `updated`
// stays as it was.
DbResult<bool> store_site_check(const Database& db, std::int64_t id, const SiteCheck& check) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto changed = execute_with(db,
                              "UPDATE shortcut SET checked_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), result = ?2, "
                              "detail = ?3, moved_to = ?4 WHERE id = ?1",
                              {id, std::string_view(check.result), std::string_view(check.detail),
                               std::string_view(check.moved_to)});
  if (!changed) return std::unexpected(changed.error());
  // A check without an icon leaves the stored one in place. Icon bytes need a statement of their
  // own, since SqlParam carries only integers, text and NULL.
  if (check.icon) {
    auto st = Statement::prepare(db, "UPDATE shortcut SET icon = ?2, icon_type = ?3 WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_int(1, id); !b) return std::unexpected(b.error());
    if (auto b = st->bind_blob(2, check.icon->bytes); !b) return std::unexpected(b.error());
    if (auto b = st->bind_text(3, check.icon->type); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  // The count comes from the first update; false means no shortcut has this id.
  return *changed == 1;
}

}  // namespace jix
