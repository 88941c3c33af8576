/*
 * Joins the names that functions are called by to the handlers that answer them, and registers the
 * pairs with the worker. kNames fixes the rows and their order; each subsystem's block supplies
 * handlers for some of those names, and with_blocks puts the blocks one after another through
 * with_handlers to give kTable. All of this happens while compiling, so the table is constant data
 * at run time. function_table hands it out for reading, and register_functions walks it and then
 * adds the one shared function, which comes from shared_function_handler instead of a block.
 */
#include "jix-worker/src/app/function_table.hpp"

#include <array>

#include "jix-worker/src/app/backup/backup_functions.hpp"
#include "jix-worker/src/app/keys/keys.hpp"
#include "jix-worker/src/app/overview.hpp"
#include "jix-worker/src/app/relocate/relocate.hpp"
#include "jix-worker/src/app/sample/sample_data.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/app/status.hpp"
#include "jix-worker/src/bank/bank.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/categories/list/category_list.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/events/due/due_list.hpp"
#include "jix-worker/src/events/functions/events.hpp"
#include "jix-worker/src/events/range/calendar_range.hpp"
#include "jix-worker/src/export/export.hpp"
#include "jix-worker/src/notes/note_search.hpp"
#include "jix-worker/src/notes/notes.hpp"
#include "jix-worker/src/projects/projects.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {
namespace {

// Sign-in, the secure area and the master key.
constexpr std::array<FunctionEntry, 12> kSignIn{{
    {"jix.setup", setup_function},
    {"jix.unlock", unlock_function},
    {"jix.lock", lock_function},
    {"jix.clear", clear_function},
    {"jix.change_password", change_password_function},
    {"jix.resolve", resolve_function},
    {"jix.reset", reset_function},
    {"jix.recovery_make", recovery_make_function},
    {"jix.recovery_remove", recovery_remove_function},
    {"jix.recover", recover_function},
    {"jix.secure_unlock", secure_unlock_function},
    {"jix.secure_lock", secure_lock_function},
}};

// Security keys.
constexpr std::array<FunctionEntry, 5> kKeys{{
    {"jix.keys", keys_function},
    {"jix.key_add", key_add_function},
    {"jix.key_remove", key_remove_function},
    {"jix.key_unlock", key_unlock_function},
    {"jix.key_secure_unlock", key_secure_unlock_function},
}};

// Moving the database and the sample data.
constexpr std::array<FunctionEntry, 2> kPlace{{
    {"jix.move", move_function},
    {"jix.sample", sample_function},
}};

// Notes and the category list.
constexpr std::array<FunctionEntry, 11> kNotes{{
    {"notes.list", notes_list_function},
    {"notes.get", notes_get_function},
    {"notes.save", notes_save_function},
    {"notes.flag", notes_flag_function},
    {"notes.delete", notes_delete_function},
    {"notes.restore", notes_restore_function},
    {"notes.purge", notes_purge_function},
    {"categories.save", categories_save_function},
    {"categories.order", categories_order_function},
    {"categories.merge", categories_merge_function},
    {"categories.delete", categories_delete_function},
}};

// Contacts, their memberships and trash, and the shared tag list.
constexpr std::array<FunctionEntry, 8> kContacts{{
    {"contacts.list", contacts_list_function},
    {"contacts.get", contacts_get_function},
    {"contacts.save", contacts_save_function},
    {"contacts.link", contacts_link_function},
    {"contacts.delete", contacts_delete_function},
    {"contacts.restore", contacts_restore_function},
    {"contacts.purge", contacts_purge_function},
    {"tags.list", tags_list_function},
}};

// The user's backups, the start page's overview and the settings the pages may change.
constexpr std::array<FunctionEntry, 6> kBackupsAndOverview{{
    {"jix.overview", overview_function},
    {"jix.settings", settings_function},
    {"backup.list", backup_list_function},
    {"backup.now", backup_now_function},
    {"backup.restore", backup_restore_function},
    {"backup.afresh", backup_afresh_function},
}};

// Calendar events and the calendar range.
constexpr std::array<FunctionEntry, 7> kEvents{{
    {"events.range", events_range_function},
    {"events.list", events_list_function},
    {"events.get", events_get_function},
    {"events.save", events_save_function},
    {"events.delete", events_delete_function},
    {"events.restore", events_restore_function},
    {"events.purge", events_purge_function},
}};

// The due list, its dismissal and the category list with its counts.
constexpr std::array<FunctionEntry, 3> kDueAndCategoryList{{
    {"events.due", events_due_function},
    {"events.dismiss", events_dismiss_function},
    {"categories.list", categories_list_function},
}};

// Shortcuts (sites), their trash and their links.
constexpr std::array<FunctionEntry, 10> kShortcuts{{
    {"shortcuts.list", shortcuts_list_function},
    {"shortcuts.get", shortcuts_get_function},
    {"shortcuts.save", shortcuts_save_function},
    {"shortcuts.flag", shortcuts_flag_function},
    {"shortcuts.opened", shortcuts_opened_function},
    {"shortcuts.delete", shortcuts_delete_function},
    {"shortcuts.restore", shortcuts_restore_function},
    {"shortcuts.purge", shortcuts_purge_function},
    {"shortcuts.link", shortcuts_link_function},
    {"shortcuts.linked", shortcuts_linked_function},
}};

// Sites brought in at once.
constexpr std::array<FunctionEntry, 2> kSiteImport{{
    {"shortcuts.import", shortcuts_import_function},
    {"shortcuts.gather", shortcuts_gather_function},
}};

// The site check's stored icons.
constexpr std::array<FunctionEntry, 1> kSiteIcons{{
    {"shortcuts.icons", shortcuts_icons_function},
}};

// Projects, tasks and the week's due tasks.
constexpr std::array<FunctionEntry, 13> kProjects{{
    {"projects.list", projects_list_function},
    {"projects.get", projects_get_function},
    {"projects.save", projects_save_function},
    {"projects.delete", projects_delete_function},
    {"projects.restore", projects_restore_function},
    {"projects.purge", projects_purge_function},
    {"tasks.save", tasks_save_function},
    {"tasks.done", tasks_done_function},
    {"tasks.move", tasks_move_function},
    {"tasks.delete", tasks_delete_function},
    {"tasks.restore", tasks_restore_function},
    {"tasks.purge", tasks_purge_function},
    {"tasks.due", tasks_due_function},
}};

// The vault's entries and the password generator.
constexpr std::array<FunctionEntry, 12> kVault{{
    {"vault.list", vault_list_function},
    {"vault.get", vault_get_function},
    {"vault.save", vault_save_function},
    {"vault.delete", vault_delete_function},
    {"vault.restore", vault_restore_function},
    {"vault.purge", vault_purge_function},
    {"vault.reveal", vault_reveal_function},
    {"vault.link", vault_link_function},
    {"vault.linked", vault_linked_function},
    {"vault.generate", vault_generate_function},
    {"vault.hide", vault_hide_function},
    {"vault.unhide", vault_unhide_function},
}};

// The export file, the export dialog and the import.
constexpr std::array<FunctionEntry, 3> kExport{{
    {"vault.export_info", vault_export_info_function},
    {"vault.export", vault_export_function},
    {"vault.import", vault_import_function},
}};

// Payment cards.
constexpr std::array<FunctionEntry, 8> kCards{{
    {"cards.list", cards_list_function},
    {"cards.get", cards_get_function},
    {"cards.reveal", cards_reveal_function},
    {"cards.save", cards_save_function},
    {"cards.delete", cards_delete_function},
    {"cards.restore", cards_restore_function},
    {"cards.purge", cards_purge_function},
    {"cards.for_contact", cards_for_contact_function},
}};

// Bank accounts, their holders and log-ins.
constexpr std::array<FunctionEntry, 10> kBank{{
    {"bank.list", bank_list_function},
    {"bank.get", bank_get_function},
    {"bank.reveal", bank_reveal_function},
    {"bank.save", bank_save_function},
    {"bank.delete", bank_delete_function},
    {"bank.restore", bank_restore_function},
    {"bank.purge", bank_purge_function},
    {"bank.for_contact", bank_for_contact_function},
    {"bank.login", bank_login_function},
    {"bank.holder", bank_holder_function},
}};

// The table with the handlers of a block filled in by name; every name of the block must be
// one of the table's.
template <std::size_t N, std::size_t M>
constexpr std::array<FunctionEntry, N> with_handlers(std::array<FunctionEntry, N> table,
                                                     const std::array<FunctionEntry, M>& block) {
  // Each row of the block is looked for in the whole table, so the rows of a block may stand in an
  // order other than the table's. For kSignIn that makes 12 times 114, or 1,368, name comparisons,
  // but they are made while compiling and cost nothing when the worker runs.
  for (const FunctionEntry& b : block) {
    // Starts again for each row of the block; declared outside the loop, one match would hide
    // every missing name after it.
    bool found = false;
    // Taken by reference because the handler is written through it; with a copy the table would
    // come back unchanged and the block's handlers would be lost.
    for (FunctionEntry& e : table) {
      // The search goes on after a match, so a name standing twice in the table would get the
      // handler in both rows, with no report of it.
      if (e.name == b.name) {
        // Replaces whatever the row held, so if two blocks named the same function, the one later
        // in with_blocks' arguments would win without a message. As the blocks stand no name is in
        // two of them, so their order makes no difference to kTable. jix.status is in none of them
        // and keeps the handler that kNames gives it.
        e.handler = b.handler;
        found = true;
      }
    }
    // A throw reached while a constexpr variable is being computed isn't a constant expression, so
    // a misspelt block name such as "notes.lists" stops the build at kTable instead of throwing at
    // run time. The check works in one direction only: a row of kNames that no block names isn't
    // noticed here and keeps what it had, so a new name without its block entry still compiles.
    if (!found) throw "a handler block names a function the table doesn't have";
  }
  // The table came in by value, so this is the changed copy; kNames itself stays as written.
  return table;
}

// The table with the handlers of every block filled in, in the order given.
template <std::size_t N, std::size_t... M>
constexpr std::array<FunctionEntry, N> with_blocks(std::array<FunctionEntry, N> table,
                                                   const std::array<FunctionEntry, M>&... blocks) {
  ((table = with_handlers(table, blocks)), ...);
  // The fold above goes from left to right, each step starting from the table the step before it
  // gave: kSignIn fills 12 rows, kNotes 11 more, and so on until the 16 blocks have filled 113 of
  // the 114 rows, the last being jix.status. N is deduced from the table passed in, so the size
  // written at kTable must equal the one at kNames or the build fails; change both when adding a
  // row.
  return table;
}

// Grouped by first word; a handler is filled in as its subsystem lands.
constexpr std::array<FunctionEntry, 114> kNames{{
    {"jix.status", status_function},
    {"jix.setup"},
    {"jix.unlock"},
    {"jix.lock"},
    {"jix.clear"},
    {"jix.change_password"},
    {"jix.overview"},
    {"jix.resolve"},
    {"jix.reset"},
    {"jix.recovery_make"},
    {"jix.recovery_remove"},
    {"jix.recover"},
    {"jix.keys"},
    {"jix.key_add"},
    {"jix.key_remove"},
    {"jix.key_unlock"},
    {"jix.key_secure_unlock"},
    {"jix.move"},
    {"jix.sample"},
    {"jix.secure_unlock"},
    {"jix.secure_lock"},
    {"jix.settings"},

    {"contacts.list"},
    {"contacts.get"},
    {"contacts.save"},
    {"contacts.delete"},
    {"contacts.restore"},
    {"contacts.purge"},
    {"contacts.link"},

    {"tags.list"},

    {"categories.list"},
    {"categories.save"},
    {"categories.order"},
    {"categories.delete"},
    {"categories.merge"},

    {"notes.list"},
    {"notes.get"},
    {"notes.save"},
    {"notes.flag"},
    {"notes.delete"},
    {"notes.restore"},
    {"notes.purge"},

    {"events.range"},
    {"events.list"},
    {"events.get"},
    {"events.save"},
    {"events.delete"},
    {"events.restore"},
    {"events.purge"},
    {"events.due"},
    {"events.dismiss"},

    {"projects.list"},
    {"projects.get"},
    {"projects.save"},
    {"projects.delete"},
    {"projects.restore"},
    {"projects.purge"},

    {"tasks.save"},
    {"tasks.done"},
    {"tasks.move"},
    {"tasks.delete"},
    {"tasks.restore"},
    {"tasks.purge"},
    {"tasks.due"},

    {"cards.list"},
    {"cards.get"},
    {"cards.reveal"},
    {"cards.save"},
    {"cards.delete"},
    {"cards.restore"},
    {"cards.purge"},
    {"cards.for_contact"},

    {"bank.list"},
    {"bank.get"},
    {"bank.reveal"},
    {"bank.save"},
    {"bank.delete"},
    {"bank.restore"},
    {"bank.purge"},
    {"bank.for_contact"},
    {"bank.login"},
    {"bank.holder"},

    {"shortcuts.list"},
    {"shortcuts.link"},
    {"shortcuts.linked"},
    {"shortcuts.get"},
    {"shortcuts.icons"},
    {"shortcuts.save"},
    {"shortcuts.flag"},
    {"shortcuts.opened"},
    {"shortcuts.delete"},
    {"shortcuts.restore"},
    {"shortcuts.purge"},
    {"shortcuts.import"},
    {"shortcuts.gather"},

    {"vault.list"},
    {"vault.link"},
    {"vault.linked"},
    {"vault.hide"},
    {"vault.unhide"},
    {"vault.get"},
    {"vault.reveal"},
    {"vault.save"},
    {"vault.delete"},
    {"vault.restore"},
    {"vault.purge"},
    {"vault.generate"},
    {"vault.export_info"},
    {"vault.export"},
    {"vault.import"},

    {"backup.list"},
    {"backup.now"},
    {"backup.restore"},
    {"backup.afresh"},
}};

// One block per line, so that a subsystem's block is added without touching the others.
constexpr std::array<FunctionEntry, 114> kTable = with_blocks(kNames,
                                                              kSignIn,
                                                              kNotes,
                                                              kBackupsAndOverview,
                                                              kContacts,
                                                              kEvents,
                                                              kShortcuts,
                                                              kSiteIcons,
                                                              kSiteImport,
                                                              kProjects,
                                                              kKeys,
                                                              kPlace,
                                                              kVault,
                                                              kExport,
                                                              kCards,
                                                              kBank,
                                                              kDueAndCategoryList);

}  // namespace

// The span points into kTable, which has static storage, so it stays valid for as long as the
// program runs and no row is copied. It covers the whole table in the order of kNames without
// filtering on the handler, so a reader that calls through it has to allow for a null handler, as
// register_functions does.
std::span<const FunctionEntry> function_table() { return kTable; }

// Names the function directly, so as written the handler isn't empty and the test in
// register_functions passes. To make another function the shared one, change it here;
// register_functions takes whatever this returns.
SharedHandler shared_function_handler() { return refresh_shortcut; }

// Goes through the table in its order and registers the shared function last. It reads only
// constants and keeps nothing of its own, so its whole effect is in the worker passed in. The
// names in kNames are all different, so each row leads to at most one registration, and to 114 in
// total as the table stands.
void register_functions(JixWorker& worker) {
  for (const FunctionEntry& entry : kTable) {
    // A row still waiting for its subsystem has no handler and is passed over, so its name isn't
    // registered at all, rather than registered with a null handler. This is what lets kNames list
    // a name before its block exists.
    if (entry.handler != nullptr) worker.register_function(std::string(entry.name), entry.handler);
  }
  // The condition tests the handler it has just taken, so an empty one would skip the registration
  // and leave the table's functions registered as they are.
  if (SharedHandler shared = shared_function_handler()) {
    worker.register_shared_function(std::string(kSharedFunctionName), shared);
  }
}

}  // namespace jix
