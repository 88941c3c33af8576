// The sample data's switch: while the sample is open the worker runs on a throw-away copy in
// the work folder "sample-work" beside the sample data folder, and the user's own settings
// wait in the App's saved_settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jix-worker/src/app/app.hpp"

namespace jix {

// The work folder for a sample data folder: its parent folder joined with "sample-work"
// ("C:\Data\sample" gives "C:\Data\sample-work"; the relative "sample" gives "sample-work").
std::string sample_work_folder(std::string_view sample_folder);

// The database's place is looked for afresh after a switch of settings: no located path, no
// health verdict, no backup check, the drive off.
void forget_place(App& app);

// Deletes a folder with all its content; every error ignored.
void remove_folder_tree(std::string_view folder);

// Closes the sample and brings the user's settings back, with the wrong-password count and the
// lock-out that were set aside with them; nothing when the sample isn't open.
void put_away_sample(App& app);

// Deletes the work folder of the settings' sample, with all its content; every error ignored.
void remove_sample_work(const App& app);

// The sample data folder when it holds both "jix.db" and "password.txt": the `sample` of the
// saved settings while the sample is open, else of the settings.
std::optional<std::string> find_sample_data(const App& app);

}  // namespace jix
