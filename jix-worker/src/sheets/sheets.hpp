// The two printable sheets of an export: the lost-wallet sheet (what each card is and whom to
// call, without the card numbers) and the passwords sheet (every password in the clear, space
// for space). Both take the JSON records the export gathered and never fail.
#pragma once

#include <cstddef>

#include "jix-worker/src/sheets/pdf_writer.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

// `cards`: the card records in the export's order (a value that isn't a list counts as an empty
// one); `stamp`: the export's local time, "%Y%m%d-%H%M%S".
PdfFile write_wallet_sheet(const qv::Json& cards, std::string_view stamp);

struct PasswordsSheet {
  PdfFile file;
  std::size_t entries_with_codes = 0;  // entries with at least one character shown as a code
};
// `entries`: the export document's `passwords` list.
PasswordsSheet write_passwords_sheet(const qv::Json& entries, std::string_view stamp);

}  // namespace jix
