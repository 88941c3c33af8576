// The outbox's row reader over result cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvserver/src/data/outbox/outbox_message.hpp"

namespace qv {
namespace {

// The position of a name here is the position of its cell in the rows the tests pair with it.
std::vector<PgColumn> named(std::vector<std::string> names) {
  std::vector<PgColumn> out;
  for (auto& n : names) out.push_back({std::move(n), 25});
  return out;
}

TEST(OutboxMessageRows, FieldsComeByNameAsText) {
  // Out of order, an extra column, a repeated name (the first counts), a bigint read as text.
  const auto columns = named({"subject", "extra", "attempts", "id", "host", "to_address", "reply_to", "from_name",
                              "body", "id"});
  // The first id cell holds the largest signed 64-bit value, so reading it through a narrower or
  // floating type would show. The second id cell, 5, must not replace it.
  const PgRow row = {"Hello", "x", "3", "9223372036854775807", "shop", "a@b.example", " r@b.example ", "", "Text", "5"};
  const OutboxMessage m = outbox_message_from_row(columns, row);
  // An empty from_name stays an empty text rather than nullopt, and the spaces around reply_to are
  // kept.
  EXPECT_EQ(m, (OutboxMessage{9223372036854775807, "shop", "a@b.example", " r@b.example ", "", "Hello", "Text", 3}));
}

TEST(OutboxMessageRows, DefaultsForMissingAndNullCells) {
  const OutboxMessage none = outbox_message_from_row({}, {});
  // attempts falls back to 1 but id to 0, so the two defaults can't be swapped unnoticed.
  EXPECT_EQ(none, (OutboxMessage{0, "", "", std::nullopt, std::nullopt, "", "", 1}));
  const auto columns = named({"id", "host", "reply_to", "from_name", "attempts", "body"});
  // Five cells stand against six columns, so the reader has to check the row's length before it
  // takes a cell by the column's index.
  const OutboxMessage nulls = outbox_message_from_row(columns, {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                                std::nullopt});  // a short row: body missing
  EXPECT_EQ(nulls, none);
}

TEST(OutboxMessageRows, IntegersAreReadStrictly) {
  struct Case {
    std::string text;
    std::int64_t id;
    std::int64_t attempts;
  };
  // One text is read into both columns, so a refused one shows as 0 and 1, the two defaults.
  // 9223372036854775808 is one past the range and falls back instead of wrapping or being cut to
  // the limit.
  const std::vector<Case> cases = {
      {"42", 42, 42},
      {"+7", 7, 7},
      {"-3", -3, -3},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", 0, 1},
      {" 4", 0, 1},
      {"4 ", 0, 1},
      {"+-4", 0, 1},
      {"--4", 0, 1},
      {"+", 0, 1},
      {"", 0, 1},
      {"4.0", 0, 1},
      {"0x10", 0, 1},
      {"\xd9\xa3", 0, 1},  // a digit outside ASCII
  };
  const auto columns = named({"id", "attempts"});
  for (const auto& k : cases) {
    const OutboxMessage m = outbox_message_from_row(columns, {k.text, k.text});
    EXPECT_EQ(m.id, k.id) << k.text;
    EXPECT_EQ(m.attempts, k.attempts) << k.text;
  }
}

TEST(OutboxMessageRows, ReplyToNeedsAVisibleCharacter) {
  const auto columns = named({"reply_to", "from_name"});
  // The last blank consists of characters outside ASCII, which a check for ASCII spaces alone
  // would take for visible text.
  for (const std::string blank : {"", " ", "\t\r\n", "\xc2\xa0\xe3\x80\x80"}) {
    const OutboxMessage m = outbox_message_from_row(columns, {blank, blank});
    EXPECT_EQ(m.reply_to, std::nullopt) << blank;
    EXPECT_EQ(m.from_name, blank);  // from_name is kept as it is
  }
  // One visible character is enough, and the value is then kept untrimmed.
  EXPECT_EQ(outbox_message_from_row(columns, {"\xc2\xa0x ", std::nullopt}).reply_to, "\xc2\xa0x ");
}

TEST(OutboxMessageRows, EveryRowOfAResult) {
  PgRows rows;
  rows.columns = named({"id", "subject"});
  rows.rows = {{"1", "a"}, {"2", std::nullopt}};
  // Messages keep the order of the rows, and a null subject reads as an empty text.
  const auto messages = read_outbox_messages(rows);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].subject, "a");
  EXPECT_EQ(messages[1].id, 2);
  EXPECT_EQ(messages[1].subject, "");
}

}  // namespace
}  // namespace qv
