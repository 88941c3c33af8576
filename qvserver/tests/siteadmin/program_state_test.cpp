// What the administration shows of a host's programs: the command's name, the worker's
// functions and which upstreams answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/socket.hpp"
#include "qvserver/src/siteadmin/program_state.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using platform::Socket;

TEST(ProgramState, CommandShowsItsFileNameAndTheFolderWhole) {
  struct Case {
    std::string command;
    std::string shown;
  };
  // A command ending in a slash has no file name and is shown whole. The byte 0xFF isn't valid
  // UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are split before "ad" because a and
  // d are hex digits and would be read as part of the escape.
  for (const Case& k : {Case{"/usr/bin/python3", "python3"}, Case{"node", "node"}, Case{"./run.sh", "run.sh"},
                        Case{"/opt/app/", "/opt/app/"}, Case{"/opt/b\xff" "ad", "b\xEF\xBF\xBD" "ad"}}) {
    EXPECT_EQ(program_command_name(k.command), k.shown) << k.command;
  }
  // Arguments and folder keep their full paths; only the command is shortened, here from
  // /usr/bin/env to env.
  const Json shown = program_json(ProgramSpec{"/usr/bin/env", {"A=1", "/srv/app/w\xff"}, "/srv/app/da\xfe"});
  EXPECT_EQ(json_dump(shown),
            "{\"args\":[\"A=1\",\"/srv/app/w\xEF\xBF\xBD\"],\"command\":\"env\",\"folder\":\"/srv/app/da\xEF\xBF\xBD\"}");
}

TEST(ProgramState, FunctionsAreProvidedOnlyOnceAManifestCame) {
  const std::vector<std::string> catalog{"notes.list", "cards.add", "notes.get"};
  // No manifest gives null for each name, which differs from false: false needs a manifest that
  // leaves the name out.
  EXPECT_EQ(json_dump(function_state_list(catalog, std::nullopt)),
            "[{\"name\":\"notes.list\",\"provided\":null},{\"name\":\"cards.add\",\"provided\":null},"
            "{\"name\":\"notes.get\",\"provided\":null}]");
  // The result keeps the catalog's order, not the manifest's. Names match by exact case, so
  // "notes.LIST" adds nothing.
  EXPECT_EQ(json_dump(function_state_list(catalog, std::vector<std::string>{"cards.add", "notes.LIST", "notes.list"})),
            "[{\"name\":\"notes.list\",\"provided\":true},{\"name\":\"cards.add\",\"provided\":true},"
            "{\"name\":\"notes.get\",\"provided\":false}]");
}

TEST(ProgramState, EachUpstreamIsTriedOnceAndItsRoutesShareTheResult) {
  auto listener = Socket::listen_tcp(*platform::parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  const std::string live = listener->local_address()->to_string();
  // A port nothing listens on any more.
  std::string dead;
  {
    auto gone = Socket::listen_tcp(*platform::parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(gone);
    dead = gone->local_address()->to_string();
  }
  // "no-port" can't be connected to and counts as not answering, without spoiling the other
  // routes. The first and third routes share one upstream.
  const std::vector<ProxyRoute> routes{{"/api", live, 30s}, {"/old", dead, 5s}, {"/", live, 600s}, {"/x", "no-port", 1s}};
  const Json states = route_state_list(routes);
  EXPECT_EQ(json_dump(states),
            "[{\"answering\":true,\"path\":\"/api\",\"timeout_seconds\":30,\"upstream\":\"" + live +
                "\"},{\"answering\":false,\"path\":\"/old\",\"timeout_seconds\":5,\"upstream\":\"" + dead +
                "\"},{\"answering\":true,\"path\":\"/\",\"timeout_seconds\":600,\"upstream\":\"" + live +
                "\"},{\"answering\":false,\"path\":\"/x\",\"timeout_seconds\":1,\"upstream\":\"no-port\"}]");
  int accepted = 0;
  // Each connection tried is still queued here, so two routes on the live address must leave one.
  while (listener->wait_readable(20ms).value_or(false)) {
    ASSERT_TRUE(listener->accept());
    ++accepted;
  }
  EXPECT_EQ(accepted, 1);
}

TEST(ProgramState, AnEmptySlotHasNoStateAndNothingToRestart) {
  // Without a supervisor the state is null and a restart reports false; neither is an error.
  ProgramSlot slot;
  EXPECT_TRUE(slot_state_json(slot).is_null());
  EXPECT_FALSE(restart_slot_program(slot));
}

}  // namespace
}  // namespace qv
