/*
 * Pins down the text that the server program reads and prints: numbers, error reports, addresses,
 * lists, the command line and the listing of sites. Most cases feed literals to one function and
 * compare the result exactly, so a change of wording or punctuation fails here. The test of the
 * data folder is the exception: it builds up a real folder step by step, and each expectation
 * depends on the files made before it. The helpers `addr` and `host` turn short literals into the
 * addresses and host settings that the cases need.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "qvserver/src/store/node_store.hpp"
#include "src/bin/site/command_line.hpp"
#include "src/bin/site/common.hpp"
#include "src/bin/site/store_commands.hpp"

namespace qv::site {
namespace {

namespace fs = std::filesystem;

// A bad literal is recorded as a failure, and the test goes on with a default address, because a
// function that returns a value can't use ASSERT.
platform::SocketAddress addr(std::string_view text) {
  auto a = platform::parse_socket_address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(platform::SocketAddress{});
}

TEST(WholeNumber, DigitsAfterAnOptionalPlusWithinSixtyFourBits) {
  const std::pair<const char*, std::uint64_t> good[] = {
      {"0", 0}, {"+8", 8}, {"0064", 64}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_whole_number(text), value) << text;
  // 18446744073709551616 is one more than 64 bits hold. A lone plus has no digits, and spaces
  // aren't trimmed.
  for (const char* text : {"", "+", "8 ", " 8", "-8", "++8", "1e3", "0x10", "18446744073709551616",
                           "99999999999999999999"})
    EXPECT_FALSE(parse_whole_number(text)) << text;
  EXPECT_EQ(parse_whole_number("18446744073709551616").error().message, "number too large to fit in 64 bits");
}

TEST(ErrorReport, CausesAreIndentedAndNumberedFromTwo) {
  // Each wrap adds an outer message, so the last one added comes first. A single cause stands
  // without a number; two or more are counted from 0.
  EXPECT_EQ(error_report(Error("plain")), "Error: plain\n");
  EXPECT_EQ(error_report(Error("inner").wrap("outer")), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(error_report(Error("c").wrap("b").wrap("a")), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

TEST(AddressText, UrlsAndLocalhost) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"127.0.0.1:443", false, "https://localhost"},
      {"127.9.0.1:80", true, "http://localhost"},
      {"0.0.0.0:8080", true, "http://0.0.0.0:8080"},
      {"0.0.0.0:443", true, "http://0.0.0.0:443"},
      {"[::1]:80", true, "http://localhost"},
      {"[2001:db8::1]:8443", false, "https://[2001:db8::1]:8443"},
      {"[::]:443", false, "https://[::]"},
  };
  for (const auto& [text, plain, url] : cases) EXPECT_EQ(address_url(addr(text), plain), url) << text;
  EXPECT_EQ(localhost_text("http://127.0.0.1:80 and 127.0.0.1"), "http://localhost:80 and localhost");
  // The list form keeps the numeric address and the port even where the single form would shorten
  // them.
  EXPECT_EQ(address_urls({addr("127.0.0.1:80")}, {addr("[::1]:443")}),
            (std::vector<std::string>{"http://127.0.0.1:80", "https://[::1]:443"}));
}

TEST(Lists, SplittingAddressesAndPorts) {
  EXPECT_EQ(split_list(" admin, ,editor ,,"), (std::vector<std::string>{"admin", "editor"}));
  EXPECT_TRUE(split_list(" , ").empty());
  auto two = parse_address_list(" 127.0.0.1:80 , ,[::1]:80");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector{addr("127.0.0.1:80"), addr("[::1]:80")}));
  // A list of nothing but commas is an error here, while collect_addresses takes an empty text as
  // an empty list.
  EXPECT_EQ(parse_address_list(" , ").error().message, "no address given");
  EXPECT_TRUE(collect_addresses("").value().empty());
  // One entry without a port refuses the whole list.
  EXPECT_FALSE(parse_address_list("127.0.0.1:80,127.0.0.1"));
  // Ports stop at the ends of their range instead of wrapping: 65530 + 10 gives 65535, and 5 - 10
  // gives 0.
  EXPECT_EQ(ports_raised({addr("127.0.0.1:65530")}, 10), std::vector{addr("127.0.0.1:65535")});
  EXPECT_EQ(ports_lowered({addr("127.0.0.1:5")}, 10), std::vector{addr("127.0.0.1:0")});
  EXPECT_EQ(unlisted_roles({"a", "b", "c"}, {"b"}), (std::vector<std::string>{"a", "c"}));
}

// An option that needs a value takes the next argument whatever it looks like, so the first
// "--list-sites" becomes the name and only the later ones set the flag.
TEST(CommandLine, ValuesAreTakenAsTypedAndRepeatsReplace) {
  auto line = parse_command_line({"--config", "a.json", "--name", "--list-sites", "--config", "b.json",
                                  "--list-sites", "--list-sites"});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->config, "b.json");
  EXPECT_EQ(line->name, "--list-sites");
  EXPECT_TRUE(line->list_sites);
  EXPECT_EQ(parse_command_line({"-x"}).error().message, "unknown option -x");
  EXPECT_EQ(parse_command_line({"--help=1"}).error().message, "unknown option --help=1");
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-site-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The order of the steps matters: the choice between node.db and server.json depends on what the
// folder holds at that moment.
TEST(CommandLine, DataFolderNamesTheConfiguration) {
  TempDir d;
  auto settled = [&](std::vector<std::string> args) {
    auto line = parse_command_line(args);
    EXPECT_TRUE(line);
    settle_data_folder_config(*line);
    return line->config;
  };
  const auto db = (d.path / "node.db").string();
  const auto json = (d.path / "server.json").string();
  EXPECT_EQ(settled({"--data", d.path, "--list-sites"}), db);       // nothing there yet
  EXPECT_EQ(settled({"--data", d.path, "--to-store"}), std::nullopt);  // not a command that names the node
  EXPECT_EQ(settled({"--data", d.path, "--import", "x"}), std::nullopt);
  // A configuration given outright wins over the data folder.
  EXPECT_EQ(settled({"--data", d.path, "--config", "c", "--export", "x"}), "c");
  ASSERT_TRUE(open_node_db(db));                                      // a store without settings
  { std::ofstream(json) << "{}"; }
  // The store exists but holds no settings, so server.json is chosen.
  EXPECT_EQ(settled({"--data", d.path, "--export", "x"}), json);
  // Once the store has settings it wins, although server.json is still there.
  ASSERT_TRUE(put_document(NodeStore{db}, "settings", "{}"));
  EXPECT_EQ(settled({"--data", d.path, "--add-user", "h:l"}), db);
}

HostSettings host(std::vector<std::string> domains, std::vector<std::string> http, std::vector<std::string> https) {
  HostSettings h;
  h.name = "h";
  h.domains = std::move(domains);
  for (const auto& a : http) h.http.push_back(addr(a));
  for (const auto& a : https) h.https.push_back(addr(a));
  return h;
}

TEST(SiteListing, LinksAndNulls) {
  EXPECT_EQ(site_links(host({"a.example", "b.example"}, {"0.0.0.0:8080"}, {})),
            (std::vector<std::string>{"http://a.example:8080", "http://b.example:8080"}));
  // With https addresses the http ones are ignored, and only the first https port is used; 443 is
  // the default and isn't written.
  EXPECT_EQ(site_links(host({"a.example"}, {"0.0.0.0:8080"}, {"0.0.0.0:443", "0.0.0.0:8443"})),
            std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(site_links(host({"a.example"}, {}, {"[::]:8443"})), std::vector<std::string>{"https://a.example:8443"});
  // Without any address the link falls back to plain http.
  EXPECT_EQ(site_links(host({"a.example"}, {}, {})), std::vector<std::string>{"http://a.example"});

  NodeSettings settings;
  settings.node_name = "n";
  settings.server_root = "/srv/node";
  // A host without domains is still listed, but has no links.
  settings.hosts.push_back(host({}, {"0.0.0.0:80"}, {}));
  settings.rejected = {"r"};
  settings.inactive = {"i"};
  const auto listing = site_listing(settings, {});
  // Rejected hosts come before inactive ones in "left_out", and absent sections are written as
  // null instead of being dropped.
  EXPECT_EQ(json_dump(listing),
            R"({"data_folder":"/srv/node","left_out":["r","i"],"node":"n","port_for_programs":null,)"
            R"("server_administration":null,"sites":[{"administration":null,"description":null,"domains":[],)"
            R"("links":[],"name":"h","recorded_in":"the node's settings"}]})");
}

}  // namespace
}  // namespace qv::site
