// Both sheets from arbitrary records: they never throw, and every file keeps the structure a
// reader needs (offsets, lengths, printable strings, no carriage return, the object count), with
// no text line beyond 84 characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jix-worker/src/sheets/sheets.hpp"
#include "jix-worker/tests/sheets/fuzz_records.hpp"
#include "jix-worker/tests/sheets/pdf_check.hpp"

namespace {

void check(const jix::PdfFile& file) {
  jix::pdf_check::Reader reader(file.bytes);
  auto parsed = reader.read();
  if (!parsed || parsed->pages.size() != file.pages) __builtin_trap();
  for (const auto& page : parsed->pages) {
    for (const auto& line : page) {
      if (jix::utf8_code_points(line.text).size() > jix::kSheetLineChars) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::Json records =
      jix::fuzz_records::records(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string stamp(reinterpret_cast<const char*>(data), size < 15 ? size : 15);
  check(jix::write_wallet_sheet(records["cards"], stamp));
  jix::PasswordsSheet sheet = jix::write_passwords_sheet(records["entries"], stamp);
  if (sheet.entries_with_codes > records["entries"].size()) __builtin_trap();
  check(sheet.file);
  return 0;
}
