// jix.sample: opening the sample data on a throw-away copy in its work folder, signed in with
// the sample's own password, and putting it away; and the refusal that functions which must not
// run on the sample give.
//
// Every operation here runs with the App locked.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jix-worker/src/app/app.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

// True when the database's meta "sample" can be read and is present, whatever its value.
bool is_sample_database(const Database& db);

// "conflict" while the sample is open or the memory copy is marked as the sample.
std::expected<void, FunctionError> refuse_sample(const App& app);

// The sample's password: "password.txt" of the sample data folder as UTF-8 text, trimmed of
// White_Space at both ends; the error's text when it can't be read.
std::expected<std::string, std::string> read_sample_password(std::string_view sample_folder);

// Makes the work folder anew and copies the sample ("jix.db", with "jix.db.key.json" when there
// is one) into it; gives the working copy's path. What was copied before a failure stays.
qv::Result<std::string> copy_sample_data(std::string_view work_folder, std::string_view sample_folder);

// jix.sample: "on" true opens the sample; anything else puts it away.
qv::worker::FunctionResult sample_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);

}  // namespace jix
