/*
 * Turns the text cells of a claim's result into OutboxMessage values, finding each field by column
 * name, so the order of the query's columns doesn't matter. Each row gives a message, even with
 * unusable cells, because defaults fill the gaps.
 */
#include "qvserver/src/data/outbox/outbox_message.hpp"

#include <string_view>

#include "qv-worker/src/lib/unicode_text.hpp"

namespace qv {

namespace {

// The cell of the first column named `name`; none when there is no such column or the cell is
// null or missing.
const std::optional<std::string>* cell(const std::vector<PgColumn>& columns, const PgRow& row, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name != name) continue;
    // The row may be shorter than the column list. A null cell ends the search here, even if a
    // later column has the same name.
    if (i >= row.size() || !row[i]) return nullptr;
    return &row[i];
  }
  return nullptr;
}

}  // namespace

OutboxMessage outbox_message_from_row(const std::vector<PgColumn>& columns, const PgRow& row) {
  OutboxMessage m;
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const auto* c = cell(columns, row, name);
    return c ? **c : std::optional<std::string>();
  };
  m.id = read_signed(text("id").value_or("")).value_or(0);
  m.host = text("host").value_or("");
  m.to_address = text("to_address").value_or("");
  // White space only decides whether the address counts; the text is kept untrimmed, and
  // `outgoing` trims it for sending.
  if (auto reply = text("reply_to"); reply && !trim_white(*reply).empty()) m.reply_to = std::move(reply);
  m.from_name = text("from_name");
  m.subject = text("subject").value_or("");
  m.body = text("body").value_or("");
  m.attempts = read_signed(text("attempts").value_or("")).value_or(1);
  return m;
}

std::vector<OutboxMessage> read_outbox_messages(const PgRows& rows) {
  std::vector<OutboxMessage> out;
  out.reserve(rows.rows.size());
  for (const PgRow& row : rows.rows) out.push_back(outbox_message_from_row(rows.columns, row));
  return out;
}

}  // namespace qv
