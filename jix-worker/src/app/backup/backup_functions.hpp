// The user's backup functions: "backup.list" (the copies, session-free: names and sizes only),
// "backup.now" (a copy on request), "backup.restore" (going back to a copy: with a database
// loaded, behind the session and the secure area; without one, only over a damaged file) and
// "backup.afresh" (setting a damaged file aside to start a new database).
//
// Every operation here runs with the App locked.
#pragma once

#include <string>
#include <string_view>

#include "jix-worker/src/app/app.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

struct BackupChoice {
  std::string name;
  std::string path;  // the copy in the backups folder beside `database_path`
};

// The copy named by the call's "name": a copy's file name, present, healthy, and of the
// database the settings expect.
std::expected<BackupChoice, FunctionError> check_backup_choice(App& app, std::string_view database_path,
                                                               const qv::Json& data);

qv::worker::FunctionResult backup_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult backup_now_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult backup_restore_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);
qv::worker::FunctionResult backup_afresh_function(App& app, const qv::Json& data,
                                                  const qv::worker::FunctionCall& call);

}  // namespace jix
