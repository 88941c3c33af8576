// Answers the cluster never gives, from the scripted server, and the cell conversions.
#include <gtest/gtest.h>

#include "qvserver/src/pg/query.hpp"
#include "qvserver/tests/pg/support/fake_pg_server.hpp"

namespace qv {
namespace {

using namespace std::string_literals;
using test::backend;
using test::be_u32;
using test::FakePgServer;

// Feeds hand-built backend messages to the client and checks the result, the error and the broken
// flag that follow, then checks how a cell's text turns into JSON by its type number. Each
// scripted test signs in first, since the script answers a query only after the startup exchange.
// The two constants here are shared by the scripts: a description of one column `a` of type 23,
// and a row whose single cell is 7.
const std::string kRowDescription =
    backend('T', "\0\1a\0"s + std::string(6, '\0') + be_u32(23) + std::string(8, '\0'));
// The number of cells, then the cell's four-byte length and its text. The s suffix keeps the NUL
// bytes, at which a plain C string would end.
const std::string kOneRow = backend('D', "\0\1"s + be_u32(1) + "7");

// Each field is a letter, its text and a NUL, and one more NUL ends the list. The message repeats
// the code, as in "boom 23505", so a test can tell which of several errors was kept.
std::string error_response(const std::string& code) {
  return backend('E', "SERROR\0C"s + code + "\0Mboom "s + code + "\0\0"s);
}

// Signs in, reads one query, sends `answer`, then runs `after`.
std::vector<test::FakeStep> answering(std::string answer, test::FakeStep after = test::stall()) {
  // The order is fixed by the protocol: the client sends its query only after the sign-in has
  // ended with a ready message.
  return {test::recv_startup(), test::send(test::auth(0) + test::ready()), test::recv_message(),
          test::send(std::move(answer)), std::move(after)};
}

TEST(PgQueryFake, MalformedOrUnexpectedAnswersBreakTheConnectionAtOnce) {
  struct Case {
    const char* what;
    std::string answer;
    const char* code;
    const char* message;
  };
  // The second case's cell claims five bytes where two follow. The description in the third stops
  // after the column's name, before the fixed-size fields.
  const Case cases[] = {
      {"a CopyInResponse", backend('G', "\0\0\0"s), "protocol", "unexpected message 'G'"},
      {"a cell running past its row", kRowDescription + backend('D', "\0\1"s + be_u32(5) + "ab"), "protocol",
       "message too short"},
      {"a RowDescription cut short", backend('T', "\0\1a\0"s), "protocol", "message too short"},
      {"a tag without its NUL", backend('C', "SELECT 1"), "protocol", "unterminated string"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // No ReadyForQuery follows: the client must not wait for one.
    FakePgServer server(answering(k.answer));
    auto c = open_connection(server.config());
    ASSERT_TRUE(c) << c.error().text();
    auto r = simple_query(*c, "SELECT 1");
    ASSERT_FALSE(r);
    // The code "io" here would mean that the client had waited for more input instead of rejecting
    // the message on sight.
    EXPECT_EQ(r.error().code, k.code);
    EXPECT_EQ(r.error().message, k.message);
    EXPECT_TRUE(c->broken);
  }
}

TEST(PgQueryFake, ServerVanishingMidResultBreaksAndSaysNoFarewell) {
  FakePgServer server(answering(kRowDescription + kOneRow, test::hang_up()));
  std::size_t sent_before_drop = 0;
  {
    auto c = open_connection(server.config());
    ASSERT_TRUE(c) << c.error().text();
    auto r = simple_query(*c, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "io");
    EXPECT_TRUE(c->broken);
    // Taken while the connection still lives, so it counts what was sent before the destructor
    // runs. The same count after the scope shows that the destructor wrote nothing.
    sent_before_drop = server.finish().received.size();
  }
  EXPECT_EQ(server.finish().received.size(), sent_before_drop);
  // An X with the length 4 is the protocol's Terminate message, which a connection that isn't
  // broken sends as its farewell.
  EXPECT_EQ(server.finish().received.find("X\0\0\0\4"s), std::string::npos);
}

TEST(PgQueryFake, ErrorsFirstKeptAndBreakingClasses) {
  struct Case {
    std::string answer;
    const char* code;
    bool broken;
  };
  // The first answer holds two errors, and 23505 must win over the later 42P01. The other two
  // break the connection although a ready message follows: 57P01 is a shutdown by the
  // administrator, and class 08 covers connection failures.
  const Case cases[] = {
      {error_response("23505") + error_response("42P01") + test::ready(), "23505", false},
      {error_response("57P01") + test::ready(), "57P01", true},
      {error_response("08006") + test::ready(), "08006", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    FakePgServer server(answering(k.answer));
    auto c = open_connection(server.config());
    ASSERT_TRUE(c) << c.error().text();
    auto r = simple_query(*c, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, k.code);
    EXPECT_EQ(r.error().message, std::string("boom ") + k.code);
    EXPECT_EQ(c->broken, k.broken);
  }
}

TEST(PgQueryFake, CommandTagsAndRowsAfterTheLastDescription) {
  // The first row comes before the description, which starts a new result and drops it, so two
  // rows remain. The second of them has two cells for one described column, and its first cell's
  // length of 0xFFFFFFFF marks NULL.
  FakePgServer server(answering(
      kOneRow + kRowDescription + kOneRow + backend('D', "\0\2"s + be_u32(0xFFFFFFFF) + be_u32(1) + "x") +
      backend('C', "UPDATE +12\0"s) + backend('C', "UPDATE 3\0"s) + backend('I', "") + test::ready()));
  auto c = open_connection(server.config());
  ASSERT_TRUE(c) << c.error().text();
  auto r = simple_query(*c, "SELECT 1");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->rows.size(), 2u);
  // Counts aren't added up: after the tags with +12 and 3 the result is 3, not 15, and the
  // empty-query message that follows doesn't reset it.
  EXPECT_EQ(r->affected, 3u);
  EXPECT_EQ(row_cell_json(*r, 0, 0), 7);
  EXPECT_EQ(row_cell_json(*r, 1, 0), nullptr);
  EXPECT_EQ(row_cell_json(*r, 1, 1), "x");  // past the described columns: text
  // A cell past the end of its row, like one in a row past the last, reads as null and not as an
  // error.
  EXPECT_EQ(row_cell_json(*r, 1, 2), nullptr);
  EXPECT_EQ(row_cell_json(*r, 2, 0), nullptr);
}

// The exact bytes a query puts on the wire: the simple query as one message, the extended one
// as Parse, Bind, Describe, Execute and Sync back to back, before any answer is read.
TEST(PgQueryFake, TheBytesOfBothQueryForms) {
  const auto message = [](char type, const std::string& body) {
    // The length counts its own four bytes but not the type, so an empty body, as in Sync, gives
    // 4.
    return type + be_u32(body.size() + 4) + body;
  };
  const std::string sql = "SELECT $1, $2, $3, $4, $5, $6";
  const auto cell = [](const std::string& text) { return be_u32(text.size()) + text; };
  // Statement and portal are unnamed, and no parameter types are given, so the server infers them.
  // The zero counts of format codes in Bind mean text in both directions. NULL is a length of
  // 0xFFFFFFFF with no bytes after it, and the binary value travels as hex digits behind \x.
  // Execute's 0 sets no row limit.
  const std::string extended =
      message('P', "\0"s + sql + "\0"s + "\0\0"s) +
      message('B', "\0\0"s + "\0\0"s + "\0\6"s + be_u32(0xFFFFFFFF) + cell("-7") + cell("0.1") + cell("t") +
                       cell("caf\xc3\xa9") + cell("\\x01ff") + "\0\0"s) +
      message('D', "P\0"s) + message('E', "\0"s + be_u32(0)) + message('S', "");
  FakePgServer server({test::recv_startup(), test::send(test::auth(0) + test::ready()),
                       test::expect(message('Q', "SELECT 1\0"s)), test::send(backend('C', "SELECT 0\0"s) + test::ready()),
                       test::expect(extended), test::send(kRowDescription + kOneRow + backend('C', "SELECT 1\0"s) + test::ready()),
                       test::stall()});
  {
    auto c = open_connection(server.config());
    ASSERT_TRUE(c) << c.error().text();
    auto simple = simple_query(*c, "SELECT 1");
    ASSERT_TRUE(simple) << simple.error().text();
    auto r = query_with_params(*c, sql,
                               {PgParam::null(), PgParam::integer(-7), PgParam::floating(0.1), PgParam::boolean(true),
                                PgParam::text("caf\xc3\xa9"), PgParam::bytes("\x01\xff"s)});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(row_cell_json(*r, 0, 0), 7);
  }
  // The sent bytes are compared on the server's side, so a mismatch is reported through the
  // script's failure text.
  EXPECT_EQ(server.finish().failure, "");
}

TEST(PgQueryText, TextValueToJson) {
  // Both texts are well-formed JSON, so only the nesting limit tells them apart: 1000 levels are
  // parsed, 1001 stay text.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    std::uint32_t oid;
    std::string text;
    Json want;
  };
  // A text that can't be converted is kept as it is: "+42" becomes 42, but "+-1", an integer past
  // 64 bits and 1e999 stay strings. For type 16 just "t" is true, so even "true" gives false. For
  // 1184 the space becomes a T and a bare +00 grows to +00:00, while -05:30 is already complete.
  const Case cases[] = {
      {16, "t", true}, {16, "f", false}, {16, "true", false},
      {23, "42", 42}, {23, "+42", 42}, {20, "-7", -7}, {21, "+-1", "+-1"}, {20, "++1", "++1"},
      {20, "", ""}, {20, "-", "-"}, {20, "+", "+"}, {20, "12a", "12a"},
      {20, "99999999999999999999", "99999999999999999999"},
      {20, "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {701, "1.5", 1.5}, {700, "-2", -2.0}, {701, "NaN", "NaN"}, {701, "Infinity", "Infinity"},
      {701, "-Infinity", "-Infinity"}, {701, "1e999", "1e999"}, {701, "x", "x"}, {701, "", ""},
      {1184, "2024-05-01 10:00:00+00", "2024-05-01T10:00:00+00:00"},
      {1184, "2024-05-01 10:00:00-05:30", "2024-05-01T10:00:00-05:30"},
      {1114, "2024-05-01 10:00:00", "2024-05-01T10:00:00"}, {1184, "+00", "+00"},
      {1700, "12.50", "12.50"}, {3802, R"({"a":[1]})", Json::parse(R"({"a":[1]})")},
      {114, "{bad", "{bad"}, {114, deep, deep}, {3802, deep_ok, Json::parse(deep_ok)},
      {2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
  };
  for (const Case& k : cases) {
    // Cut to 40 characters, as the nested cases run to 2000 and more.
    SCOPED_TRACE(std::to_string(k.oid) + " " + k.text.substr(0, 40));
    EXPECT_EQ(text_value_to_json(k.oid, k.text), k.want);
  }
}

}  // namespace
}  // namespace qv
