/*
 * Pins down the table of function names, which of them the worker announces, and how the command
 * line chooses the settings file. A name may stand in the table without a handler, but it is then
 * not registered. Adding or removing a name means changing the counts here as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "jix-worker/src/app/function_table.hpp"
#include "jix-worker/src/app/program.hpp"

namespace jix {
namespace {

TEST(FunctionTable, HoldsEveryNameOnceInItsGroups) {
  std::set<std::string_view> names;
  std::map<std::string, int> groups;
  for (const FunctionEntry& e : function_table()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    // The group is the part before the first dot. A name without a dot would form a group of its
    // own and fail the comparison below.
    groups[std::string(e.name.substr(0, e.name.find('.')))]++;
  }
  EXPECT_EQ(names.size(), 114u);
  // The shared function is registered apart from the table, so listing it there too would give it
  // two sources.
  EXPECT_FALSE(names.contains(kSharedFunctionName));
  const std::map<std::string, int> expected = {
      {"jix", 22},   {"contacts", 7}, {"tags", 1},  {"categories", 5}, {"notes", 7},   {"events", 9}, {"projects", 6},
      {"tasks", 7},  {"cards", 8},    {"bank", 10}, {"shortcuts", 13}, {"vault", 15}, {"backup", 4}};
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(function_table().front().name, "jix.status");
}

TEST(FunctionTable, OnlyNamesWithAHandlerAreAnnounced) {
  JixWorker worker(qv::worker::make_shared_app<App>(MachineSettings{.database = "\\JIX\\jix.db"}));
  register_functions(worker);
  std::vector<std::string> built;
  for (const FunctionEntry& e : function_table()) {
    if (e.handler != nullptr) built.emplace_back(e.name);
  }
  if (shared_function_handler() != nullptr) built.emplace_back(kSharedFunctionName);
  // The table is in its own order, with jix.status first, while the worker's names are compared in
  // sorted order.
  std::sort(built.begin(), built.end());
  EXPECT_EQ(worker.table().names(), built);
  EXPECT_NE(worker.table().find("jix.status"), nullptr);
}

TEST(CommandLine, ChoosesTheSettingsFile) {
  using Args = std::vector<std::string_view>;
  EXPECT_EQ(settings_path_from_arguments(Args{}), "jix.json");
  EXPECT_EQ(settings_path_from_arguments(Args{"--config", "C:\\x\\my.json"}), "C:\\x\\my.json");
  EXPECT_EQ(settings_path_from_arguments(Args{"--config", ""}), "");
  // Only no arguments at all, or exactly --config and one value, are accepted. An empty value is
  // passed on as it is, not replaced by the default.
  for (const Args& bad : {Args{"--config"}, Args{"--config", "a", "b"}, Args{"--Config", "a"}, Args{"-c", "a"},
                          Args{"a"}, Args{"--config=a"}, Args{"a", "--config"}}) {
    EXPECT_EQ(settings_path_from_arguments(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace jix
