// What the console's fuzz targets share: a log that keeps nothing, a node that isn't running,
// and a console state over a store in a new temporary folder.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qvserver/src/console/console_state.hpp"
#include "qvserver/src/node/node.hpp"

namespace qv::fuzz {

class QuietLog final : public EventLog {
 public:
  void message(std::string_view) override {}
  void event(const LogEvent&) override {}
};

struct ConsoleFuzzFixture {
  std::shared_ptr<QuietLog> log = std::make_shared<QuietLog>();
  std::shared_ptr<Node> node = std::make_shared<Node>(NodeSettings{}, log);
  std::shared_ptr<ConsoleState> state;
  ConsoleFuzzFixture(std::chrono::seconds idle, std::optional<std::string> setup_code) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-fuzz-console-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    auto store = import_console_accounts(dir / "admin" / "accounts.json");
    if (!store) std::abort();
    state = std::make_shared<ConsoleState>(ConsoleStateParts{std::move(*store), dir / "logs",
                                                             dir / "admin" / "setup-code.txt", idle, node.get(), log,
                                                             std::move(setup_code), false});
  }
};

}  // namespace qv::fuzz
