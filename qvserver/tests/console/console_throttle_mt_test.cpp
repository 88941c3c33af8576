// The console's sign-in and set-up code, and the port for programs, called from many threads at
// once by one client: no more tries get an answer other than 429 than the address table's limit
// allows, good sign-ins one after another are never refused, and good tokens called together
// are never refused for each other.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "qvserver/src/console/console_accounts.hpp"
#include "qvserver/src/console/console_router.hpp"
#include "qvserver/src/console/console_state.hpp"
#include "qvserver/src/console/program_port.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/store/api_token.hpp"
#include "qvserver/tests/conn/support/harness.hpp"
#include "qvserver/tests/support/at_once.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPassword = "ann's long password";
// kPassword stored with a small count, which the hash text carries, so that 40 checks are quick.
constexpr std::string_view kCheapHash =
    "pbkdf2-sha256$1000$cXYtdGVzdC1zYWx0LTE2Yg==$DqKlamCuo47AHzFmtpXbYI+fD9+mvRU4zhEAgGP1pqQ=";

struct ConsoleThrottleMt : testing::Test {
  // `mkdtemp` overwrites the six X's inside `tmpl` and returns a pointer into that same buffer, so
  // the path is copied out before the lambda's string is gone. As the first member, the folder
  // exists before the constructor body builds paths under it.
  fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "qv-console-mt-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  std::shared_ptr<test::CaptureLog> log = std::make_shared<test::CaptureLog>();
  // The console state gets this node only as a raw pointer through `node.get()`, so the fixture
  // has to keep it alive. `state` is declared later and is therefore released first.
  std::shared_ptr<Node> node = std::make_shared<Node>(NodeSettings{}, log);
  std::shared_ptr<ConsoleState> state;

  ConsoleThrottleMt() {
    auto store = import_console_accounts(dir / "admin" / "accounts.json");
    state = std::make_shared<ConsoleState>(ConsoleStateParts{*store, dir / "logs", dir / "admin" / "setup-code.txt",
                                                             600s, node.get(), log, "ABCD-EFGH", false});
  }
  // The folder goes while the members still exist, since they are destroyed after this body. The
  // `error_code` overload keeps a failed removal from throwing out of a destructor.
  ~ConsoleThrottleMt() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static RequestContext from(const char* address) {
    RequestContext context;
    context.client_ip = *platform::parse_ip_address(address);
    context.secure = true;
    return context;
  }
  // Each call builds its own router over the shared `state`, so a limit that holds across calls
  // has to live in the state. The client address is the same every time, which makes all calls
  // count against one entry.
  Response console(const std::string& path, const Json& body) {
    Request request;
    request.method = "POST";
    request.path = path;
    request.body = json_dump(body);
    return ConsoleRouter(state).handle(request, from("192.0.2.7"));
  }
};

// Even calls send a set-up code that differs from the real one in its last letter, odd calls a
// wrong password. Which five get through depends on the threads, so only the sum of 401 and 403 is
// fixed: 32 calls less 5 leaves 27 refused. The failure count stays at 5, so the refused calls are
// not counted as further failures.
TEST_F(ConsoleThrottleMt, WrongPasswordsAndSetupCodesTogetherShareTheFive) {
  auto statuses = test::statuses_at_once(32, [&](int i) {
    return i % 2 ? console("/api/login", Json{{"name", "ann"}, {"password", "wrong"}})
                 : console("/api/setup", Json{{"name", "ann"}, {"password", kPassword}, {"code", "ABCD-EFGX"}});
  });
  EXPECT_EQ(statuses[429], 27);
  EXPECT_EQ(statuses[401] + statuses[403], 5);
  EXPECT_EQ(state->address_throttle.failures(FailureKey::address(from("192.0.2.7").client_ip)), 5u);
}

// Forty sign-ins are far more than the five failures that close the address, so a success that
// left a count behind would show up as a 429 within the loop.
TEST_F(ConsoleThrottleMt, GoodSignInsOneAfterAnotherAreNeverRefused) {
  ASSERT_TRUE(put_node_admin(state->store.store, "ann", kCheapHash, "t"));
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(console("/api/login", Json{{"name", "ann"}, {"password", kPassword}}).status, 200) << "sign-in " << i + 1;
  // Not even an entry with a zero count may remain for the address.
  EXPECT_EQ(state->address_throttle.size(), 0u);
}

// The base constructor has run by the time this one starts, so `state->store` is ready to be
// shared. `port` is a second console state over that same store.
struct PortThrottleMt : ConsoleThrottleMt {
  std::shared_ptr<ConsoleState> port;
  std::string token;
  PortThrottleMt() {
    // The token row below is written through `node->store`, so the node must share the store that
    // `port` reads.
    node->store = state->store.store;
    port = std::make_shared<ConsoleState>(ConsoleStateParts{ConsoleStore{state->store.store}, dir / "logs", {}, 60s,
                                                            node.get(), log, std::nullopt, true});
    const NewApiToken made = new_api_token();
    token = made.token;
    const std::string now = format_utc_time(std::chrono::system_clock::now()).timestamp;
    EXPECT_TRUE(add_api_token_row(*node->store, "robot", made.token_hash, now, "ann"));
  }
  Response on_port(const std::string& bearer) {
    Request request;
    request.method = "GET";
    request.path = "/api/accounts";
    request.headers = {{"authorization", "Bearer " + bearer}};
    return program_port_handler(*port, request, from("::ffff:127.0.0.1"));
  }
};

// Each thread sends a different unknown token, which shows that the limit belongs to the address
// and not to one token.
TEST_F(PortThrottleMt, UnknownTokensTogetherStopAtFive) {
  const auto statuses =
      test::statuses_at_once(32, [&](int i) { return on_port("qv_unknown_" + std::to_string(i)); });
  EXPECT_EQ(statuses, (std::map<std::uint16_t, int>{{401, 5}, {429, 27}}));
  // A valid token is refused as well once its address has used up the five failures.
  EXPECT_EQ(on_port(token).status, 429);
}

// Sixteen is more than five on purpose: if calls still being checked were held against the address
// like failures, some would get 429. Comparing the whole map also rules out any other status.
TEST_F(PortThrottleMt, GoodTokensTogetherAreNeverRefused) {
  EXPECT_EQ(test::statuses_at_once(16, [&](int) { return on_port(token); }),
            (std::map<std::uint16_t, int>{{200, 16}}));
}

}  // namespace
}  // namespace qv
