// A claimed row of qv_outbox as the mail outbox holds it for sending, and the reading of the
// claim's result rows into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvserver/src/pg/query.hpp"

namespace qv {

struct OutboxMessage {
  std::int64_t id = 0;
  std::string host;
  std::string to_address;
  std::optional<std::string> reply_to;  // only with a character that isn't white space, unchanged
  std::optional<std::string> from_name;  // unchanged, empty included
  std::string subject;
  std::string body;
  std::int64_t attempts = 1;  // the attempt just claimed included
  friend bool operator==(const OutboxMessage&, const OutboxMessage&) = default;
};

// One result row as a message: each field from the first column named exactly as the field, by
// the cell's text; a missing column or a null cell gives the field's default. Integers are read
// strictly (a sign, digits, in range, nothing else), else 0 for id and 1 for attempts.
OutboxMessage outbox_message_from_row(const std::vector<PgColumn>& columns, const PgRow& row);

// Every row of a claim's result.
std::vector<OutboxMessage> read_outbox_messages(const PgRows& rows);

}  // namespace qv
