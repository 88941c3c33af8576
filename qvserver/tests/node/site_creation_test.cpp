// Adding and removing sites on a running node: every refusal leaving everything as it was, a
// created site answering its starter page to curl, the sites that don't come up (an address
// another program holds, a start that fails, no node) and the failures half-way (a `sites`
// that is a file, a node.db that another sqlite3 holds) leaving nothing behind, and removal.
#include "qvserver/src/node/site_creation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/node/reload.hpp"
#include "qvserver/tests/node/support/programs.hpp"
#include "qvserver/tests/node/support/site_folder_test.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class SiteCreationTest : public SiteFolderTest {};

// A file that is missing or can't be read becomes the text "(unreadable)", so a comparison with
// the expected contents fails and shows that text, with no empty result to unwrap.
std::string read_text(const fs::path& path) { return read_file_bytes(path).value_or("(unreadable)"); }

// Every entry below the folder, links not followed.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  // The paths are kept relative to the folder, so trees of different sites compare against the
  // same list. The iterator throws when the folder itself doesn't exist, so callers pass one that
  // does.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out.push_back(e.path().lexically_relative(folder));
  // Directory iteration has no fixed order. Sorted, two trees compare with ==, and a folder comes
  // before its contents: "private", "private/config", "private/config/host.json".
  std::sort(out.begin(), out.end());
  return out;
}

// The page curl gets at 127.0.0.1:port for that Host.
std::string curl(std::uint16_t port, const std::string& host) {
  // The Host header picks the site, so the test domains need no name resolution. With -s curl
  // prints neither progress nor errors, which leaves a failed request to show as a page that
  // doesn't match.
  return program_output("/usr/bin/curl",
                        {"-s", "-H", "Host: " + host, "http://127.0.0.1:" + std::to_string(port) + "/"});
}

// Pages are compared byte for byte, and the domain stands in them twice, in the title and in the
// heading. A change to the starter page's text or indentation has to be made here as well.
std::string expected_page(const std::string& domain) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
         "    <meta charset=\"utf-8\">\n"
         "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "    <title>" +
         domain +
         "</title>\n"
         "    <link rel=\"icon\" href=\"data:,\">\n"
         "</head>\n<body>\n"
         "    <h1>" +
         domain +
         "</h1>\n"
         "    <p>This site is running. Put its pages in the site's folder to replace this one.</p>\n"
         "    <p><a href=\"/qv-admin/\">Site administration</a></p>\n"
         "</body>\n</html>\n";
}

// host.json as a creation of `name` writes it for `domain`, with no address of its own.
std::string starter_host_json(const std::string& name, const std::string& domain) {
  // The bytes matter, not just the JSON: keys in alphabetical order, two spaces of indentation, no
  // newline at the end. The refusal of the folder "edited" rests on a single newline added to this
  // text.
  return "{\n  \"default_document\": \"index.html\",\n  \"description\": \"" + domain +
         ": added in Server administration\",\n  \"domains\": [\n    \"" + domain +
         "\"\n  ],\n  \"name\": \"" + name + "\",\n  \"schema\": 1\n}";
}

constexpr const char* kNameRule = "a site's name is 1 to 63 lower-case letters, digits and hyphens";
constexpr const char* kDomainRule =
    "give the name the site answers at, such as example.com or mysite.localhost";
constexpr const char* kAddressRule =
    "the address to listen on is an IP address and a port, such as 127.0.0.1:8080 or 0.0.0.0:80";

// One call of create_site with the whole message it must give. An empty `listen` means that no
// address was given, which differs from an address that can't be read.
struct Refusal {
  std::string name;
  std::string domain;
  std::optional<std::string> listen;
  std::string message;  // "{folder}" stands for the site's folder
};

// One node serves all the cases, because a refused call may leave no trace for the next one. The
// checks run in a fixed order: name, domain, address, whether the name is in use, then the folder
// on disk.
TEST_F(SiteCreationTest, RefusalsInTheirOrderChangeNothing) {
  auto node = start_sites();
  const Json status = *host_status_list(*node);
  // The cases for "b" and "r" need these two states: an inactive site and a rejected one hold
  // their names although neither runs.
  ASSERT_EQ(status["inactive"], Json::array({"b"}));
  ASSERT_EQ(status["rejected"], Json::array({"r"}));
  // A row with no folder and no running host behind it: the name is in use through the table
  // alone.
  ASSERT_TRUE(add_site_row(*node->store, "row", "sites/row", "2024-01-01T00:00:00.000Z"));
  write_file(site("file"), "x");
  write_file(site("folder") / "private" / "notes.txt", "x");
  // The link's target doesn't exist, so a check that follows links would find nothing here. The
  // refusal needs a look at the link itself.
  fs::create_symlink(dir.path / "nowhere", site("link"));
  // Folders that hold what a creation writes and more, or other than it writes, or the whole
  // starter site: someone's, not a cut-off creation's.
  write_file(site("more") / "private" / "config" / "host.json", starter_host_json("more", "more.test"));
  write_file(site("more") / "private" / "config" / "notes.txt", "x");
  // The folder is "another" but its host.json names "other", so the file isn't what a creation of
  // "another" would have written.
  write_file(site("another") / "private" / "config" / "host.json",
             starter_host_json("other", "another.test"));
  write_file(site("edited") / "private" / "config" / "host.json",
             starter_host_json("edited", "edited.test") + "\n");
  write_file(site("whole") / "private" / "config" / "host.json", starter_host_json("whole", "whole.test"));
  write_file(site("whole") / "index.html", expected_page("whole.test"));
  fs::create_directories(site("linked"));
  // The site's `private` leads into the folder of another site. Taking this folder over would
  // write host.json through the link into that one.
  fs::create_directory_symlink(dir.path / "sites" / "folder" / "private", site("linked") / "private");
  // One letter more than the 63 that a DNS label may have.
  const std::string label64(64, 'a');
  const auto folder_there = [](const std::string& name) {
    return "there is already a folder at {folder}; it is left as it is: remove or rename it to add a site named " +
           name + ", or choose another name";
  };
  // Entries with two faults pin the order of the checks: "Bad" with an empty domain and a bad
  // address gets the name's rule, and "a" with port 0 gets the port's message although the name is
  // taken. The four long labels make 63 + 63 + 63 + 62 letters and 3 dots, 254 bytes, one over the
  // 253 a domain name may have. " b " is refused as b, so names are trimmed before they are looked
  // up.
  const std::vector<Refusal> cases = {
      {"", "x.test", {}, kNameRule},
      {"   ", "x.test", {}, kNameRule},
      {"Site", "x.test", {}, kNameRule},
      {"-site", "x.test", {}, kNameRule},
      {"site-", "x.test", {}, kNameRule},
      {"si_te", "x.test", {}, kNameRule},
      {std::string(64, 's'), "x.test", {}, kNameRule},
      {"Bad", "", "nonsense", kNameRule},  // the name is checked first
      {"x", "ex ample.test", {}, kDomainRule},
      {"x", "-x.test", {}, kDomainRule},
      {"x", "x-.test", {}, kDomainRule},
      {"x", "ex_ample.test", {}, kDomainRule},
      {"x", "exämple.test", {}, kDomainRule},
      {"x", label64 + ".test", {}, kDomainRule},
      {"x",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       {},
       kDomainRule},  // 254 bytes
      {"x", "", {}, kDomainRule},
      {"x", "  ", {}, kDomainRule},
      {"x", ".x.test", {}, kDomainRule},
      {"x", "x.test.", {}, kDomainRule},
      {"x", "x..test", {}, kDomainRule},
      {"x", ".", {}, kDomainRule},
      {"x", "x..test", "nonsense", kDomainRule},  // the domain before the address
      {"x", "x.test", "localhost:8080", kAddressRule},
      {"x", "x.test", "127.0.0.1", kAddressRule},
      {"x", "x.test", "[::1]", kAddressRule},
      {"x", "x.test", "::1:8080", kAddressRule},
      {"x", "x.test", "127.0.0.1:65536", kAddressRule},
      {"x", "x.test", "127.0.0.1:0", "port 0 can't be used"},
      {"x", "x.test", "[::1]:0", "port 0 can't be used"},
      {"a", "x.test", {}, "this server already has a site named a"},
      {" b ", "x.test", {}, "this server already has a site named b"},
      {"r", "x.test", {}, "this server already has a site named r"},
      {"row", "x.test", {}, "this server already has a site named row"},
      {"a", "x.test", "127.0.0.1:0", "port 0 can't be used"},  // the address before the name's use
      {"file", "x.test", {}, folder_there("file")},
      {"folder", "x.test", "[::1]:8080", folder_there("folder")},
      {"link", "x.test", {}, folder_there("link")},
      {"more", "more.test", {}, folder_there("more")},
      {"another", "another.test", {}, folder_there("another")},
      {"edited", "edited.test", {}, folder_there("edited")},
      {"whole", "whole.test", {}, folder_there("whole")},
      {"linked", "x.test", {}, folder_there("linked")},
  };
  // Taken after the folders above are laid out and before the first call, so a difference later
  // can come only from the calls.
  const auto before = tree(dir.path / "sites");
  const auto states_before = states(*node);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.domain + " / " + c.listen.value_or("(none)"));
    std::string message = c.message;
    // 8 is the length of "{folder}". The name goes into the path untrimmed, which is right because
    // the cases that expect a folder message have names without blanks.
    if (const auto at = message.find("{folder}"); at != std::string::npos)
      message.replace(at, 8, (node->settings.server_root / "sites" / c.name).string());
    const auto made = create_site(*node, c.name, c.domain, c.listen);
    ASSERT_FALSE(made) << *made;
    EXPECT_EQ(made.error().one_line(), message);
  }
  // One comparison after the loop covers all the calls. It sees entries that were added or taken
  // away, by path; it doesn't look at file contents.
  EXPECT_EQ(tree(dir.path / "sites"), before);
  EXPECT_EQ(states(*node), states_before);
  EXPECT_EQ(rows(*node), (std::vector<std::string>{"row"}));
  // The tree lists paths without their kind, so a link replaced by an empty folder of the same
  // name would pass there. This line tells them apart.
  EXPECT_TRUE(fs::is_symlink(site("link")));
}

TEST_F(SiteCreationTest, WithoutASharedAddressASiteNamesItsOwn) {
  auto node = start_sites({"a"}, false);
  // An address of blanks counts as none given: both forms get the request for an address rather
  // than the rule on how one is written.
  for (const auto& listen : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    const auto made = create_site(*node, "x", "x.test", listen);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message,
              "say where the site listens, such as 127.0.0.1:8080: this server has no address for its sites "
              "to share");
  }
  EXPECT_EQ(added_site_names(*node).shared_address, std::nullopt);
  const std::uint16_t own = free_port();
  // The same name and domain as in the refused calls, now with an address: the lack of a shared
  // one doesn't matter to a site that has its own.
  const auto made = create_site(*node, "x", "x.test", "127.0.0.1:" + std::to_string(own));
  ASSERT_TRUE(made) << made.error().one_line();
  EXPECT_EQ(curl(own, "x.test"), expected_page("x.test"));
}

// The shared addresses include an https one: a site without an address of its own takes it and
// needs a certificate, so the refusal says what to give instead; with an http address it runs.
TEST_F(SiteCreationTest, OnASharedHttpsAddressTheRefusalSaysWhatToGive) {
  const std::uint16_t https = free_port();
  write_host("a", "a.test");
  write_server({"a"}, R"("defaults":{"listen":{"http":["127.0.0.1:)" + std::to_string(port) +
                          R"("],"https":["127.0.0.1:)" + std::to_string(https) + R"("]}},)");
  auto loaded = load_server_config(dir.path / "server.json");
  ASSERT_TRUE(loaded) << problem_display(loaded.error()[0]);
  auto node = start(std::move(*loaded));
  const auto made = create_site(*node, "s", "s.test", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message,
            "s wasn't added: error: " + (site("s") / "private" / "config" / "host.json").string() +
                ": certificate: https addresses need a certificate. Give it an http address of its own under "
                "\"Where it listens\", such as 127.0.0.1:8081; for https, add a certificate to its host.json once "
                "it runs, and reload");
  // The message names a host.json that is gone again by now: the settings were written, refused
  // when read, and the folder was taken away with them.
  EXPECT_FALSE(fs::exists(site("s")));
  const AddedSites added = added_site_names(*node);
  // The one shared address reported is the http one; the https addresses come in a list of their
  // own.
  EXPECT_EQ(added.shared_address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(added.shared_https, std::vector<std::string>{"127.0.0.1:" + std::to_string(https)});
  const std::uint16_t own = free_port();
  // The refused name can be used at once because nothing of it stayed. An http address of its own
  // stands in place of the shared ones, so no certificate is needed.
  ASSERT_TRUE(create_site(*node, "s", "s.test", "127.0.0.1:" + std::to_string(own)));
  EXPECT_EQ(curl(own, "s.test"), "s");  // the fixture's hosts answer their name
}

TEST_F(SiteCreationTest, ACreatedSiteServesItsStarterPage) {
  auto node = start_sites();
  const fs::path folder = node->settings.server_root / "sites" / "site1";
  // Blanks around the name and the domain are dropped and the domain is put in lower case: "
  // Site1.Example.TEST " is stored, served and reported as site1.example.test.
  const auto made = create_site(*node, "  site1\t", " Site1.Example.TEST ", std::nullopt);
  ASSERT_TRUE(made) << made.error().one_line();
  EXPECT_EQ(*made, "site1 is running at site1.example.test. Its pages are in " + folder.string());
  // Spelled out here and not built with starter_host_json, so the exact form is checked against a
  // text that doesn't depend on the helper.
  EXPECT_EQ(read_text(folder / "private" / "config" / "host.json"),
            "{\n"
            "  \"default_document\": \"index.html\",\n"
            "  \"description\": \"site1.example.test: added in Server administration\",\n"
            "  \"domains\": [\n"
            "    \"site1.example.test\"\n"
            "  ],\n"
            "  \"name\": \"site1\",\n"
            "  \"schema\": 1\n"
            "}");
  EXPECT_EQ(read_text(folder / "index.html"), expected_page("site1.example.test"));
  EXPECT_EQ(curl(port, "site1.example.test"), expected_page("site1.example.test"));
  // A host name matches whatever its case, so a request in capitals reaches the site stored in
  // lower case.
  EXPECT_EQ(curl(port, "SITE1.example.test"), expected_page("site1.example.test"));

  // Its own address, written into host.json.
  const std::uint16_t own = free_port();
  const auto second = create_site(*node, "own", "own.localhost", " 127.0.0.1:" + std::to_string(own) + " ");
  ASSERT_TRUE(second) << second.error().one_line();
  EXPECT_EQ(read_text(site("own") / "private" / "config" / "host.json"),
            "{\n"
            "  \"default_document\": \"index.html\",\n"
            "  \"description\": \"own.localhost: added in Server administration\",\n"
            "  \"domains\": [\n"
            "    \"own.localhost\"\n"
            "  ],\n"
            "  \"listen\": {\n"
            "    \"http\": [\n"
            "      \"127.0.0.1:" +
                std::to_string(own) +
                "\"\n"
                "    ]\n"
                "  },\n"
                "  \"name\": \"own\",\n"
                "  \"schema\": 1\n"
                "}");
  EXPECT_EQ(curl(own, "own.localhost"), expected_page("own.localhost"));

  // The rows as sqlite3 reads them.
  const std::string listed =
      program_output("sqlite3", {"-batch", (dir.path / "node.db").string(),
                                 "SELECT name, root, created FROM sites ORDER BY created, name"});
  // The pattern must match the whole output, so a third row would fail it. The root is stored
  // relative to the server's folder, and the time is UTC to the millisecond in a fixed width,
  // which lets it sort as text.
  const std::regex row_form(R"(site1\|sites/site1\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n)"
                            R"(own\|sites/own\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n)");
  EXPECT_TRUE(std::regex_match(listed, row_form)) << listed;

  const AddedSites added = added_site_names(*node);
  // In order of creation: by name, "own" would come first. The host "a" is missing because it
  // comes from server.json and has no row.
  EXPECT_EQ(added.added, (std::vector<std::string>{"site1", "own"}));
  EXPECT_EQ(added.shared_address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(states(*node), (States{{"a", "running"}, {"site1", "running"}, {"own", "running"}}));
}

// What a creation cut off by a kill leaves before its page and its row (the folders, host.json,
// the writer's temporary files) is taken over by the next creation of that name.
TEST_F(SiteCreationTest, AFolderACutOffCreationLeftIsTakenOver) {
  auto node = start_sites();
  const auto config = [&](const std::string& name) { return site(name) / "private" / "config"; };
  // The folders stop at different depths: the site's own, then `private`, then `private/config`,
  // each with nothing in it.
  fs::create_directories(site("bare"));
  fs::create_directories(site("private") / "private");
  fs::create_directories(config("config"));
  // The writer's temporary files are named after the target: a dot, the file name, ".tmp-" and 16
  // hexadecimal digits. This one breaks off in the middle of its JSON, so a takeover can't depend
  // on its contents.
  write_file(config("partial") / ".host.json.tmp-0123456789abcdef", "{\n  \"def");
  // The name matches the folder but the domain isn't the one asked for below. That is enough for a
  // takeover; a different name, as in "another" above, is not.
  write_file(config("written") / "host.json", starter_host_json("written", "old.test"));
  write_file(site("written") / ".index.html.tmp-00000000000000ff", "<!DOCTYPE");
  const std::uint16_t own = free_port();
  // Gets a host.json with a `listen` part from a real creation. The removal drops the row and
  // keeps the files, and deleting the page then leaves what a creation cut off before its page
  // would.
  ASSERT_TRUE(create_site(*node, "listens", "listens.test", "127.0.0.1:" + std::to_string(own)));
  const std::string listening = read_text(config("listens") / "host.json");
  ASSERT_TRUE(remove_site(*node, "listens"));
  fs::remove(site("listens") / "index.html");
  for (const std::string name : {"bare", "private", "config", "partial", "written", "listens"}) {
    SCOPED_TRACE(name);
    const auto made = create_site(*node, name, name + ".test", std::nullopt);
    ASSERT_TRUE(made) << made.error().one_line();
    // Exactly these four entries: the temporary files of "partial" and "written" must be gone too.
    EXPECT_EQ(tree(site(name)), (std::vector<std::string>{"index.html", "private", "private/config",
                                                          "private/config/host.json"}));
    // The old settings are replaced, not merged: "written" loses old.test, and "listens" loses its
    // own address and answers on the shared port.
    EXPECT_EQ(read_text(config(name) / "host.json"), starter_host_json(name, name + ".test"));
    EXPECT_EQ(curl(port, name + ".test"), expected_page(name + ".test"));
  }
  // Makes sure the "listens" case tested something: its earlier file did differ from the plain
  // starter text, so the match in the loop means it was rewritten.
  EXPECT_NE(listening, starter_host_json("listens", "listens.test"));
  EXPECT_EQ(rows(*node).size(), 6u);
}

// A creation cut off (by a kill) after each of its steps: before its row, what it left is taken
// over by the next creation of the name; after its row, the site's start gives the page, still
// under the writer's pending name, its name. A removed site's folder is still refused.
TEST_F(SiteCreationTest, ACreationCutOffAfterAnyStepIsTakenOverOrNamedAtItsStart) {
  auto node = start_sites();
  const auto config = [&](const std::string& name) { return site(name) / "private" / "config"; };
  const auto pending_page = [&](const std::string& name) {
    return site(name) / ".index.html.tmp-0123456789abcdef";
  };
  struct Step {
    std::string name;  // also the step the creation was cut off after
    bool row;
  };
  const Step steps[] = {{"folders", false}, {"settings-pending", false}, {"settings", false},
                        {"page-pending", false}, {"row", true}};
  // The leftovers build up with the index: folders for all, host.json from 2 on, the pending page
  // from 3 on, the row at 4. So "page-pending" (3) has folders, host.json and a pending page but
  // no row.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const std::string& name = steps[i].name;
    fs::create_directories(config(name));
    // Tested with == because the pending file exists just at this step: by the next one it has
    // been renamed to host.json.
    if (i == 1) write_file(config(name) / ".host.json.tmp-00000000000000aa", starter_host_json(name, name + ".test"));
    if (i >= 2) write_file(config(name) / "host.json", starter_host_json(name, name + ".test"));
    if (i >= 3) write_file(pending_page(name), expected_page(name + ".test"));
    if (steps[i].row) {
      // The row goes straight into the store, without the reload that would make the running node
      // serve the site.
      ASSERT_TRUE(add_site_row(*node->store, name, "sites/" + name, "2026-01-01T00:00:00.000Z"));
    }
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.row) {
      // The row is found before the folder is looked at, so the message is about the name in use
      // and not about the folder that is also there.
      EXPECT_EQ(create_site(*node, step.name, step.name + ".test", std::nullopt).error().message,
                "this server already has a site named " + step.name);
      (void)reload_node(*node);  // the site's start
    } else {
      const auto made = create_site(*node, step.name, step.name + ".test", std::nullopt);
      ASSERT_TRUE(made) << made.error().one_line();
    }
    // Both ways must end in the same four entries, with the page under its final name and no
    // pending file beside it.
    EXPECT_EQ(tree(site(step.name)), (std::vector<std::string>{"index.html", "private", "private/config",
                                                                "private/config/host.json"}));
    EXPECT_EQ(curl(port, step.name + ".test"), expected_page(step.name + ".test"));
  }
  EXPECT_EQ(rows(*node).size(), std::size(steps));
  // A removed site leaves a whole site, which stays refused.
  ASSERT_TRUE(remove_site(*node, "settings"));
  // Unlike the "settings" leftover at the start, the folder now holds index.html as well. The
  // finished page is what marks it as a whole site that may have been changed by its owner.
  const auto again = create_site(*node, "settings", "settings.test", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("there is already a folder at " + site("settings").string()))
      << again.error().message;
  EXPECT_TRUE(fs::exists(site("settings") / "index.html"));
}

TEST_F(SiteCreationTest, AnAddressAnotherProgramHoldsLeavesNothingBehind) {
  auto node = start_sites();
  const std::uint16_t taken = free_port();
  const HeldProgram holder = hold_port(taken);
  // The port counts as held only once the other program says so; without the wait the creation
  // could get there first and succeed.
  ASSERT_TRUE(holder.ready());
  const std::string address = "127.0.0.1:" + std::to_string(taken);
  const auto made = create_site(*node, "held", "held.test", address);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "held wasn't added: it couldn't listen on " + address +
                                      ". Another program may be using that address, or it isn't one of this "
                                      "machine's");
  EXPECT_TRUE(rows(*node).empty());
  // The status of the entry itself is asked for, without following links, so even a dangling link
  // left at this path would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(site("held"))));
  EXPECT_FALSE(knows(*node, "held"));
}

TEST_F(SiteCreationTest, AStartThatFailsGivesItsOwnError) {
  auto node = start_sites();
  // The text given here must come back unchanged after "broken wasn't added: ", which shows that
  // the start's own reason is passed on.
  failing->set({"broken"}, "the handler can't be made");
  const auto made = create_site(*node, "broken", "broken.test", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "broken wasn't added: the handler can't be made");
  EXPECT_TRUE(rows(*node).empty());
  EXPECT_FALSE(fs::exists(site("broken")));
  EXPECT_FALSE(knows(*node, "broken"));
  // Made again once it can start.
  failing->set({});
  EXPECT_TRUE(create_site(*node, "broken", "broken.test", std::nullopt));
}

// A site whose settings the loader refuses has no status; the reload's problem about it is the
// reason.
TEST_F(SiteCreationTest, ASettingsProblemAboutTheSiteIsTheReason) {
  auto node = start_sites();
  // Stored before the site exists: valid JSON, but a list where the loader wants an object. The
  // creation writes its files and row as usual and fails when the settings are read.
  ASSERT_TRUE(put_document(*node->store, "site:odd", "[]"));
  const auto made = create_site(*node, "odd", "odd.test", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message.starts_with("odd wasn't added: ")) << made.error().message;
  EXPECT_NE(made.error().message.find("is not a JSON object"), std::string::npos) << made.error().message;
  EXPECT_TRUE(rows(*node).empty());
  EXPECT_FALSE(fs::exists(site("odd")));
  EXPECT_FALSE(knows(*node, "odd"));
}

TEST_F(SiteCreationTest, WithoutARunningNodeNothingStays) {
  write_server({});
  auto loaded = load_server_config(dir.path / "server.json");
  ASSERT_TRUE(loaded);
  // Without a shared address the creation would be refused for that, before it came to the missing
  // node.
  loaded->defaults.http = {{platform::IpAddress::v4(127, 0, 0, 1), port}};
  auto node = make_node(std::move(*loaded));
  const auto made = create_site(*node, "early", "early.test", std::nullopt);
  ASSERT_FALSE(made);
  // A reload without a running node has a problem to report, but it isn't about this site, so the
  // general text is given.
  EXPECT_EQ(made.error().message, "early wasn't added: the server couldn't start it");
  EXPECT_TRUE(rows(*node).empty());
  EXPECT_FALSE(fs::exists(site("early")));
}

TEST_F(SiteCreationTest, WithoutTheStoreNothingIsDone) {
  NodeSettings s = settings();
  // SQLite can't open a folder as a database, so the node is made without a store, as the
  // assertion below confirms.
  fs::create_directories(dir.path / "node.db");  // a folder where the file should be
  auto node = make_node(std::move(s));
  ASSERT_FALSE(node->store);
  // The name, domain and address are all acceptable, so the missing store is what stops the
  // creation. Both calls have run before the loop's first check.
  for (const auto& outcome : {create_site(*node, "x", "x.test", "127.0.0.1:8080"), remove_site(*node, "x")}) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "the node's own store is unavailable");
  }
  EXPECT_TRUE(added_site_names(*node).added.empty());
  EXPECT_FALSE(fs::exists(site("x")));
}

TEST_F(SiteCreationTest, SitesAsAFileStopsTheFolders) {
  auto node = start_sites({});
  // The node was started with no hosts, so no running site loses its files here.
  fs::remove_all(dir.path / "sites");
  write_file(dir.path / "sites", "not a folder");
  const auto made = create_site(*node, "x", "x.test", std::nullopt);
  ASSERT_FALSE(made);
  const fs::path config = node->settings.server_root / "sites" / "x" / "private" / "config";
  // The path named is the deepest folder of the site, since the folders are made in one step; the
  // system's reason is that a file stands where a parent folder should be.
  EXPECT_EQ(made.error().message,
            "the site couldn't be made: can't create " + config.string() + ": Not a directory");
  // The clean-up after the failure takes away only what the call made, and the file in the way was
  // there before it.
  EXPECT_EQ(read_text(dir.path / "sites"), "not a folder");
  EXPECT_TRUE(rows(*node).empty());
}

TEST_F(SiteCreationTest, AStoreHeldByAnotherWriterUndoesTheFiles) {
  auto node = start_sites();
  // Optional, so that the lock can be let go in the middle of the test and not just at its end.
  std::optional<HeldProgram> holder;
  holder.emplace(hold_write_lock((dir.path / "node.db").string()));
  ASSERT_TRUE(holder->ready());
  // The sites table is still read; only the insert waits out the busy time-out.
  const auto made = create_site(*node, "locked", "locked.test", std::nullopt);
  // Let go before the first assertion, so the checks of the table below run on a free database and
  // an early return leaves no lock held.
  holder.reset();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "the site couldn't be made: the node's store: database is locked");
  // The files are written before the row, so a failed insert has to take the folder away again.
  EXPECT_FALSE(fs::exists(site("locked")));
  EXPECT_TRUE(rows(*node).empty());
  EXPECT_FALSE(knows(*node, "locked"));
}

TEST_F(SiteCreationTest, RemovalKeepsTheFiles) {
  auto node = start_sites();
  ASSERT_TRUE(create_site(*node, "gone", "gone.test", std::nullopt));
  const auto files = tree(site("gone"));

  // Three names without a row: a host from server.json, a name with a blank in front and an
  // unknown one. Removal, unlike creation, doesn't trim, so " gone" doesn't match the site "gone",
  // and the message repeats the name as given.
  for (const char* name : {"a", " gone", "nothing"}) {
    const auto removed = remove_site(*node, name);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message,
              std::string(name) +
                  " isn't a site that was added here; a site listed in server.json is removed there");
  }
  // The refused calls stopped nothing; in particular " gone" left the site "gone" running.
  EXPECT_EQ(states(*node), (States{{"a", "running"}, {"gone", "running"}}));

  const auto removed = remove_site(*node, "gone");
  ASSERT_TRUE(removed) << removed.error().one_line();
  const fs::path folder = node->settings.server_root / "sites" / "gone";
  EXPECT_EQ(*removed, "gone is no longer served. Its folder, " + folder.string() + ", is left as it is");
  EXPECT_EQ(states(*node), (States{{"a", "running"}}));
  EXPECT_TRUE(rows(*node).empty());
  EXPECT_EQ(tree(site("gone")), files);
  // What the server answers for a domain that no site has isn't fixed here, just that it is no
  // longer the site's page.
  EXPECT_NE(curl(port, "gone.test"), expected_page("gone.test"));

  // The kept folder blocks its own name: with its page in place it is a whole site and isn't taken
  // over, so the name is free again only after the folder is moved or deleted.
  const auto again = create_site(*node, "gone", "gone.test", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "there is already a folder at " + folder.string() +
                "; it is left as it is: remove or rename it to add a site named gone, or choose another name");
}

}  // namespace
}  // namespace qv::test
