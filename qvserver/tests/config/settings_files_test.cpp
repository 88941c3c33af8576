// The typed readers of server.json, host.json and accounts.json: records, message forms and
// the positions they point at.
#include "qvserver/src/config/settings_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Pins the exact error texts of the settings readers, with line and column, and the records they
// build from good input. The outcome helpers reduce a parse to one string, either this word or the
// error text, so most tests are tables of actual against expected strings. The tests for record
// values look at the fields themselves, mainly defaults, nulls and repeated members. Columns count
// the bytes read on the current line, so a change to an input text usually moves the number in its
// message.
constexpr const char* kOk = "ok";

// Success says only that the text has the right shape. A schema of 7 passes, for example, so the
// reader doesn't judge the version number.
std::string server_outcome(std::string_view text) {
  auto r = parse_server_file(text);
  return r ? kOk : r.error().text();
}
std::string host_outcome(std::string_view text) {
  auto r = parse_host_file(text);
  return r ? kOk : r.error().text();
}

// Gives depth opening brackets and as many closing ones, so nested(2) is [[]]. It must not be
// called with a negative depth, which the cast would turn into a huge length.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// The messages list the keys in the order of the record's fields, which is also the order of the
// array form. A new key must be added here at the same place, and the count of 13 elements below
// changes with it.
const std::string kServerKeys =
    "one of `schema`, `node`, `server_root`, `connection`, `provisioning`, `mail`, `defaults`, "
    "`acme`, `logs`, `admin`, `api`, `access`, `hosts`";
// These 26 names follow the field order too, and a26 further down gives one value for each in that
// order.
const std::string kHostKeys =
    "one of `schema`, `name`, `description`, `domains`, `listen`, `certificate`, `redirect_http`, "
    "`hsts`, `default`, `workers`, `queue`, `limits`, `per_ip`, `default_document`, `headers`, "
    "`access`, `cache`, `error_pages`, `client`, `memberships`, `landings`, `routes`, "
    "`connection`, `connections`, `resources`, `waiting_clients`";

// In the first table text is the input to parse. In the later tables it already holds the outcome,
// computed while the table is built.
struct Case {
  std::string text;
  std::string outcome;
};

// A missing field is noticed only at the closing brace, so {"hosts":[]} reports column 12, its
// last byte. An unknown or repeated key is reported at the closing quote of its name. A wrong
// string or number is reported at the last byte of the value.
TEST(ServerFileReader, MessagesAndPositions) {
  // Whole numbers too large for a field fail in two ways. 4294967296 is 2^32, one above the u32
  // range, and gives an invalid value. 18446744073709551616 is 2^64, above any 64-bit integer, so
  // it is read as floating point and gives an invalid type. The nesting limit is met at column
  // 152: 25 bytes precede the brackets, and the 127th bracket opens level 128, counting the outer
  // object.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{\"schema\":1,\"hosts\":[]}", "expected value at line 1 column 1"},
      {R"({"schema":1,"hosts":[]})", kOk},
      {"{\"schema\":1,\"hosts\":[]} \r\n\t ", kOk},
      {R"({"hosts":[]})", "missing field `schema` at line 1 column 12"},
      {"{}", "missing field `schema` at line 1 column 2"},
      {R"({"schema":1})", "missing field `hosts` at line 1 column 12"},
      {R"({"schema":1,"hosts":[],"Hosts":1})",
       "unknown field `Hosts`, expected " + kServerKeys + " at line 1 column 30"},
      {"{\n  \"schema\": 1,\n  \"hosts\": [],\n  \"x\" : 1}",
       "unknown field `x`, expected " + kServerKeys + " at line 4 column 6"},
      {R"({"schema":1,"schema":1,"hosts":[]})", "duplicate field `schema` at line 1 column 20"},
      {R"({"schema":1,"mail":null,"mail":{},"hosts":[]})", "duplicate field `mail` at line 1 column 30"},
      {R"({"schema":"1","hosts":[]})", "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"({"schema":1.0,"hosts":[]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"({"schema":1e3,"hosts":[]})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 13"},
      {R"({"schema":-1,"hosts":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"schema":4294967296,"hosts":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"schema":18446744073709551616,"hosts":[]})",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 30"},
      {R"({"schema":7,"hosts":[]})", kOk},
      {R"({"schema":1,"node":null,"hosts":[]})",
       "invalid type: null, expected struct NodeSection at line 1 column 23"},
      {R"({"schema":1,"admin":null,"mail":null,"server_root":null,"hosts":[]})", kOk},
      {R"({"schema":1,"mail":5,"connection":"x","provisioning":[1,{"a":null}],"hosts":[]})", kOk},
      {R"({"schema":1,"hosts":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"schema":1,"hosts":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"schema":1,"hosts":[]}x)", "trailing characters at line 1 column 24"},
      {R"({"schema":1,"hosts":[]}{})", "trailing characters at line 1 column 24"},
      {"5", "invalid type: integer `5`, expected struct ServerFile at line 1 column 1"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected struct ServerFile at line 1 column 8"},
      // The array form.
      {R"([1,{},null,null,null,null,{},{},{},null,null,null,[]])", kOk},
      {R"([1,[],null,null,null,null,[],[],[],null,null,null,[]])",
       "invalid length 0, expected struct NodeSection with 3 elements at line 1 column 5"},
      {R"([1,{},null,null,null,null,{},{},{},null,null,null])",
       "invalid length 12, expected struct ServerFile with 13 elements at line 1 column 50"},
      {"[1]", "invalid length 2, expected struct ServerFile with 13 elements at line 1 column 3"},
      {R"([1,{},null,null,null,null,{},{},{},null,null,null,[],5])",
       "trailing characters at line 1 column 54"},
      {R"([1,{},null,null,null,null,{},{},{},null,null,null,[],])", "trailing comma at line 1 column 54"},
      // Nesting: the top-level object is the first level.
      {R"({"schema":1,"connection":)" + nested(126) + R"(,"hosts":[]})", kOk},
      {R"({"schema":1,"connection":)" + nested(127) + R"(,"hosts":[]})",
       "recursion limit exceeded at line 1 column 152"},
      // Host entries.
      {R"({"schema":1,"hosts":[{"root":"r"}]})", "missing field `name` at line 1 column 33"},
      {R"({"schema":1,"hosts":[{}]})", "missing field `name` at line 1 column 23"},
      {R"({"schema":1,"hosts":[["a","r"]]})",
       "invalid length 4, expected struct HostEntry with 5 elements at line 1 column 30"},
      {R"({"schema":1,"hosts":[["a","r",true,false,null]]})", kOk},
      // Sections.
      {R"({"schema":1,"api":{"Plain":true},"hosts":[]})",
       "unknown field `Plain`, expected one of `listen`, `plain`, `enabled` at line 1 column 26"},
      {R"({"schema":1,"admin":{"plain":null,"plain":true},"hosts":[]})",
       "duplicate field `plain` at line 1 column 41"},
      {R"({"schema":1,"admin":{"listen":null},"hosts":[]})",
       "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"schema":1,"api":{"listen":"0.0.0.0:1"},"hosts":[]})",
       "invalid type: string \"0.0.0.0:1\", expected a sequence at line 1 column 39"},
      {R"({"schema":1,"logs":{"retain_days":4294967295},"hosts":[]})", kOk},
      {R"({"schema":1,"logs":{"retain_days":4294967296},"hosts":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"schema":1,"defaults":{"limits":{"max_head":18446744073709551615}},"hosts":[]})", kOk},
      {R"({"schema":1,"defaults":{"limits":{"max_head":18446744073709551616}},"hosts":[]})",
       "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 65"},
      {R"({"schema":1,"defaults":{"per_ip":{"requests_per_minute":-1}},"hosts":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 58"},
      {R"({"schema":1,"defaults":{"websockets_max":{"a":[1]}},"hosts":[]})", kOk},
      {R"({"schema":1,"node":{"x":1},"hosts":[]})",
       "unknown field `x`, expected one of `id`, `name`, `waiting_clients` at line 1 column 23"},
      {R"({"schema":1,"access":[],"hosts":[]})", kOk},
      {R"({"schema":1,"acme":[],"hosts":[]})",
       "invalid length 0, expected struct AcmeSection with 6 elements at line 1 column 21"},
  };
  // The input is printed on failure, as the outcome alone wouldn't tell which case it was.
  for (const auto& c : cases) EXPECT_EQ(server_outcome(c.text), c.outcome) << c.text;
}

TEST(SectionReaders, ArrayFormLengths) {
  // Positions with a default of their own may be left off the end; any other may not.
  auto host = [](std::string_view member) {
    // The fixed part is 36 bytes long, so a member starts at column 37. For limits the opening
    // bracket is then at column 46 and the closing one at 54, where the length error is reported.
    return host_outcome(R"({"schema":1,"name":"a","domains":[],)" + std::string(member) + "}");
  };
  // The length in a message is the index of the first position that could not be filled, not the
  // number of elements given. A cache entry [null,"text/"] stops at index 2, max_age, which has no
  // default; with 5 added it passes, since the last position has one. By the same rule [1] in the
  // test above reports 2: node at index 1 takes its default and server_root at index 2 can't.
  const Case cases[] = {
      {server_outcome(R"({"schema":1,"access":[[],[]],"hosts":[]})"), kOk},
      {server_outcome(R"({"schema":1,"access":[[],[],[]],"hosts":[]})"), "trailing characters at line 1 column 29"},
      {host(R"("access":[["/"]])"), kOk},
      {host(R"("cache":[[null,"text/",5]])"), kOk},
      {host(R"("cache":[[null,"text/"]])"),
       "invalid length 2, expected struct CacheSection with 4 elements at line 1 column 59"},
      {host(R"("limits":[1,2,3,4])"),
       "invalid length 4, expected struct LimitsSection with 5 elements at line 1 column 54"},
      {host(R"("per_ip":[null,null])"), kOk},
      {host(R"("limits":null,"per_ip":null,"landings":null,"description":null)"), kOk},
      {host(R"("description":nul)"), "expected ident at line 1 column 54"},
      {host(R"("description":)"), "expected value at line 1 column 51"},
      {server_outcome(R"({"schema":1,"defaults":{"limits":null},"hosts":[]})"), kOk},
      {server_outcome(R"({"schema":1,"defaults":[null,null,null,null,null,null,null,null],"hosts":[]})"), kOk},
      {server_outcome(R"({"schema":1,"defaults":[null],"hosts":[]})"),
       "invalid length 1, expected struct DefaultsSection with 8 elements at line 1 column 29"},
  };
  // The text is already an outcome, so a failure prints both strings without further help.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.outcome);
}

TEST(ServerFileReader, RecordValues) {
  // The access section is in array form with only its first list, and the worker is null. Both
  // must end up as if the left-out parts had never been written.
  auto r = parse_server_file(
      R"({"schema":1,"access":[["10.0.0.0/8"]],"hosts":[{"name":"a","root":"r","worker":null}],)"
      R"("mail":{"b":1,"a":[1.5,-2,null],"b":2}})");
  // Stops before the record is read, and prints the parse error instead.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->schema, 1u);
  EXPECT_FALSE(r->node.id);
  EXPECT_FALSE(r->server_root);
  ASSERT_TRUE(r->access);
  EXPECT_EQ(r->access->allow, std::vector<std::string>{"10.0.0.0/8"});
  // The second list was left off the array, so it takes its default, an empty list.
  EXPECT_TRUE(r->access->deny.empty());
  ASSERT_EQ(r->hosts.size(), 1u);
  // The entry names neither active nor allow_process: a host is active unless told otherwise, but
  // may not start programs.
  EXPECT_TRUE(r->hosts[0].active);
  EXPECT_FALSE(r->hosts[0].allow_process);
  EXPECT_FALSE(r->hosts[0].worker);
  ASSERT_TRUE(r->mail);
  // Members sorted by name, a repeated member keeping its last value, null kept inside.
  EXPECT_EQ(json_dump(*r->mail), R"({"a":[1.5,-2,null],"b":2})");
  // Whole numbers keep their integer kind inside a kept value; they don't become floating point,
  // although 1.5 stands in the same list as -2.
  EXPECT_TRUE((*r->mail)["b"].is_number_unsigned());
  EXPECT_TRUE((*r->mail)["a"][1].is_number_integer());
}

TEST(JsonSyntax, MessagesAndPositions) {
  // Each text is the value of the kept key `mail`; the prefix is 19 bytes long.
  auto at = [](std::string_view v) {
    // The rest of the object follows the value, so a value that is cut short meets a comma, not
    // the end of the text. That is why "tru" gives expected ident at column 23, the comma after
    // its three letters.
    return server_outcome(R"({"schema":1,"mail":)" + std::string(v) + R"(,"hosts":[]})");
  };
  // The text ends right after the value, which gives the EOF messages. The lone 1 is a complete
  // number, so there the unfinished object is what gets reported.
  auto whole = [](std::string_view v) { return server_outcome(R"({"schema":1,"mail":)" + std::string(v)); };
  const Case cases[] = {
      {at("[1,]"), "trailing comma at line 1 column 23"},
      {at("[1 2]"), "expected `,` or `]` at line 1 column 23"},
      {at("{\"a\":1,}"), "trailing comma at line 1 column 27"},
      {at("{\"a\" 1}"), "expected `:` at line 1 column 25"},
      {at("{\"a\":1 \"b\":2}"), "expected `,` or `}` at line 1 column 27"},
      {at("{1:2}"), "key must be a string at line 1 column 21"},
      {at("tru"), "expected ident at line 1 column 23"},
      {at("nul1"), "expected ident at line 1 column 23"},
      {at("x"), "expected value at line 1 column 20"},
      {at("01"), "invalid number at line 1 column 21"},
      {at("-"), "invalid number at line 1 column 21"},
      {at("1."), "invalid number at line 1 column 22"},
      {at("1e+"), "invalid number at line 1 column 23"},
      {at("1e400"), "number out of range at line 1 column 24"},
      {at("\"\\x\""), "invalid escape at line 1 column 22"},
      {at("\"\\u12g4\""), "invalid escape at line 1 column 25"},
      {at("\"\\uDC00\""), "lone leading surrogate in hex escape at line 1 column 26"},
      {at("\"\\uD800x\""), "unexpected end of hex escape at line 1 column 27"},
      {at("\"\\uD800\\u0041\""), "lone leading surrogate in hex escape at line 1 column 32"},
      {at("\"\\uD83D\\uDE00\\u00e9\""), kOk},
      {at("\"a\tb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
      {at("\"\xC3\x28\""), "invalid unicode code point at line 1 column 21"},
      {whole(""), "EOF while parsing a value at line 1 column 19"},
      {whole("["), "EOF while parsing a list at line 1 column 20"},
      {whole("[1,"), "EOF while parsing a value at line 1 column 22"},
      {whole("{"), "EOF while parsing an object at line 1 column 20"},
      {whole("{\"a\""), "EOF while parsing an object at line 1 column 23"},
      {whole("\"abc"), "EOF while parsing a string at line 1 column 23"},
      {whole("tr"), "EOF while parsing a value at line 1 column 21"},
      {whole("-"), "EOF while parsing a value at line 1 column 20"},
      {whole("1"), "EOF while parsing an object at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.outcome);
}

// This is the number form that the error messages print: no exponent, and a decimal part even for
// whole values. The digits are the shortest that identify the double, padded with zeros. So 2^64
// comes out as 18446744073709552000.0 and not with its exact digits, and 1.5e-7 is written out as
// 0.00000015.
TEST(FloatText, PlainPositionalForm) {
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(1000.0), "1000.0");
  EXPECT_EQ(float_text(18446744073709551616.0), "18446744073709552000.0");
  EXPECT_EQ(float_text(0.5), "0.5");
  EXPECT_EQ(float_text(1.5e-7), "0.00000015");
  EXPECT_EQ(float_text(-2.25), "-2.25");
  EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(float_text(123.456), "123.456");
}

TEST(HostFileReader, MessagesAndPositions) {
  // The closing brace is left off on purpose. with() adds a comma, one member and the brace, so
  // the member starts at column 37 here as well.
  const std::string base = R"({"schema":1,"name":"a","domains":[])";
  auto with = [&](std::string_view member) { return host_outcome(base + "," + std::string(member) + "}"); };
  // One value for each of the 26 fields. Most may be null, but default, headers and access refuse
  // it, as cases below show, so they are given as false, {} and [].
  const std::string a26 = R"([1,"a",null,[],null,null,null,null,false,null,null,null,null,null,{},[],[],)"
                          R"(null,null,null,null,null,null,null,null,null])";
  // A repeated name is an error in a section such as listen but allowed in headers, whose names
  // are free. The kept keys client, routes and resources accept any JSON here. In the array form,
  // 14 elements give length 17: headers, access and cache at 14 to 16 take their defaults, and
  // error_pages at 17 has none. With 27 elements the error is at column 121, where the surplus
  // value begins.
  const Case cases[] = {
      {host_outcome(base + "}"), kOk},
      {host_outcome(R"({"domains":[]})"), "missing field `schema` at line 1 column 14"},
      {host_outcome(R"({"schema":1,"domains":[]})"), "missing field `name` at line 1 column 25"},
      {with(R"("Name":"a")"), "unknown field `Name`, expected " + kHostKeys + " at line 1 column 42"},
      {with(R"("listen":null,"certificate":null,"client":null)"), kOk},
      {with(R"("default":null)"), "invalid type: null, expected a boolean at line 1 column 50"},
      {with(R"("headers":null)"), "invalid type: null, expected a map at line 1 column 50"},
      {with(R"("access":null)"), "invalid type: null, expected a sequence at line 1 column 49"},
      {with(R"("workers":-1)"), "invalid value: integer `-1`, expected usize at line 1 column 48"},
      {host_outcome(R"({"schema":1.0,"name":"a","domains":[]})"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {host_outcome(R"({"schema":1,"name":"a","domains":"a.b"})"),
       "invalid type: string \"a.b\", expected a sequence at line 1 column 38"},
      {with(R"("headers":{"X":"1","X":"2"})"), kOk},
      {with(R"("headers":{"X":1})"), "invalid type: integer `1`, expected a string at line 1 column 52"},
      {with(R"("client":5,"routes":"x","resources":[])"), kOk},
      {with(R"("listen":{"http":[],"http":[]})"), "duplicate field `http` at line 1 column 62"},
      {with(R"("listen":{"tls":[]})"),
       "unknown field `tls`, expected `http` or `https` at line 1 column 51"},
      {with(R"("certificate":{"acme":"yes"})"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 63"},
      {with(R"("certificate":{"acme":true,"x":1})"),
       "unknown field `x`, expected one of `acme`, `cert`, `key`, `self_signed` at line 1 column 66"},
      {with(R"("certificate":[true,null,null,false])"), kOk},
      {with(R"("certificate":[true])"),
       "invalid length 1, expected struct CertSection with 4 elements at line 1 column 56"},
      {with(R"("cache":[{"path":"/a","type":"text/"}])"), "missing field `max_age` at line 1 column 73"},
      {with(R"("cache":[{"max_age":86400.0}])"),
       "invalid type: floating point `86400.0`, expected u64 at line 1 column 63"},
      {with(R"("access":[[]])"),
       "invalid length 0, expected struct AccessSection with 3 elements at line 1 column 48"},
      {host_outcome(a26), kOk},
      {host_outcome(R"([1,"a",null,[],null,null,null,null,false,null,null,null,null,null])"),
       "invalid length 17, expected struct HostFile with 26 elements at line 1 column 66"},
      {host_outcome(R"([1,"a",null,[],null,null,null,null])"),
       "invalid length 9, expected struct HostFile with 26 elements at line 1 column 35"},
      {host_outcome(a26.substr(0, a26.size() - 1) + ",null]"), "trailing characters at line 1 column 121"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.outcome);
}

TEST(HostFileReader, RecordValues) {
  // Gives only the three fields that a host file can't do without, so everything checked next is a
  // default.
  auto minimal = parse_host_file(R"({"schema":1,"name":"a","domains":["x.y"]})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->is_default);
  EXPECT_TRUE(minimal->headers.empty());
  EXPECT_TRUE(minimal->access.empty());
  EXPECT_TRUE(minimal->cache.empty());
  EXPECT_FALSE(minimal->listen);
  EXPECT_FALSE(minimal->connection);

  auto r = parse_host_file(
      R"({"schema":1,"name":"a","domains":[],"headers":{"X":"1","X":"2"},)"
      R"("listen":{"http":[]},"certificate":[true,null,null,false],)"
      R"("access":[{"path":"/p","deny":["1.2.3.4"]}],"cache":[{"max_age":5}],"landings":{"b":"x","a":"y"}})");
  ASSERT_TRUE(r) << r.error().text();
  // A repeated header is accepted and its last value wins.
  EXPECT_EQ(r->headers, (TextMap{{"X", "2"}}));
  ASSERT_TRUE(r->listen);
  // The text gives only http, so an absent https list is read as an empty one.
  EXPECT_TRUE(r->listen->http.empty() && r->listen->https.empty());
  ASSERT_TRUE(r->certificate);
  EXPECT_EQ(r->certificate->acme, true);
  // A null in the array form leaves the field absent, just as if an object had not named it.
  EXPECT_FALSE(r->certificate->cert);
  EXPECT_EQ(r->certificate->self_signed, false);
  ASSERT_EQ(r->access.size(), 1u);
  // The rule gives only a path and a deny list; an allow list that isn't given is empty, not an
  // error.
  EXPECT_TRUE(r->access[0].allow.empty());
  EXPECT_EQ(r->access[0].deny, std::vector<std::string>{"1.2.3.4"});
  ASSERT_EQ(r->cache.size(), 1u);
  EXPECT_FALSE(r->cache[0].immutable);
  // Entries are ordered by key: "a" comes first although the text has "b" before it.
  EXPECT_EQ(r->landings->begin()->first, "a");
}

// Unlike the server and host readers, this one passes over keys it doesn't know, both beside
// accounts and inside an account. The fields it does know are still checked: accounts may not be
// null, and each account needs its created member.
TEST(AccountsFileReader, SkipsUnknownKeys) {
  auto outcome = [](std::string_view t) {
    auto r = parse_accounts_file(t);
    return r ? std::string(kOk) : r.error().text();
  };
  // In the array form the single element is the list of accounts, so this is a file with no
  // accounts, while [] lacks that element.
  EXPECT_EQ(outcome("[[]]"), kOk);
  EXPECT_EQ(outcome("[]"), "invalid length 0, expected struct AccountsFile with 1 element at line 1 column 2");
  EXPECT_EQ(outcome(R"({"v":{"x":[1]},"accounts":[{"name":"a","hash":"h","created":"c","extra":[]}]})"), kOk);
  // Column 36 is the brace that closes the account, not the end of the file: the missing member is
  // noticed as soon as its own object ends.
  EXPECT_EQ(outcome(R"({"accounts":[{"name":"a","hash":"h"}]})"),
            "missing field `created` at line 1 column 36");
  EXPECT_EQ(outcome(R"({"accounts":null})"), "invalid type: null, expected a sequence at line 1 column 16");
  // The members stand in another order than in the cases above, and must still be matched by name.
  auto r = parse_accounts_file(R"({"accounts":[{"created":"c","hash":"h","name":"n"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->accounts.size(), 1u);
  EXPECT_EQ(r->accounts[0].name, "n");
}

TEST(ByteOrderMarks, LeadingMarksRemoved) {
  EXPECT_EQ(strip_byte_order_marks("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
  // Only the start is stripped; a mark after the content stays, so the text comes back unchanged.
  EXPECT_EQ(strip_byte_order_marks("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
}

}  // namespace
}  // namespace qv
