// Writes one sheet for the end-to-end test: reads {"sheet": "wallet" or "passwords", "records":
// [...], "stamp": "..."} from standard input, writes the PDF file to standard output and
// "pages N codes M" to standard error.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "jix-worker/src/sheets/sheets.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  qv::Json request = qv::Json::parse(input, nullptr, false);
  if (!request.is_object() || !request.contains("sheet") || !request["sheet"].is_string()) {
    std::fputs("sheet_tool: expected {\"sheet\", \"records\", \"stamp\"}\n", stderr);
    return 2;
  }
  const std::string stamp = request.value("stamp", std::string());
  const qv::Json& records = request.contains("records") ? request["records"] : qv::Json();
  jix::PdfFile file;
  std::size_t codes = 0;
  if (request["sheet"] == "wallet") {
    file = jix::write_wallet_sheet(records, stamp);
  } else {
    jix::PasswordsSheet sheet = jix::write_passwords_sheet(records, stamp);
    file = std::move(sheet.file);
    codes = sheet.entries_with_codes;
  }
  std::fwrite(file.bytes.data(), 1, file.bytes.size(), stdout);
  std::fprintf(stderr, "pages %zu codes %zu\n", file.pages, codes);
  return 0;
}
