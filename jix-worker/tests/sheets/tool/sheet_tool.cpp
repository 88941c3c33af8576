// Writes one sheet for the end-to-end test, to standard output, with "pages N codes M" on
// standard error:
//   jix_sheet_tool                 reads {"sheet": "wallet" or "passwords", "records": [...],
//                                  "stamp": "..."} from standard input
//   jix_sheet_tool FILE SHEET      the records that the fuzz target makes of FILE's bytes
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "jix-worker/src/sheets/sheets.hpp"
#include "jix-worker/tests/sheets/fuzz_records.hpp"

int main(int argc, char** argv) {
  std::string sheet_name;
  std::string stamp;
  qv::Json records;
  if (argc == 3) {
    std::ifstream in(argv[1], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qv::Json made = jix::fuzz_records::records(bytes);
    sheet_name = argv[2];
    records = made[sheet_name == "wallet" ? "cards" : "entries"];
    stamp = bytes.substr(0, 15);
  } else {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    qv::Json request = qv::Json::parse(input, nullptr, false);
    if (!request.is_object() || !request.contains("sheet") || !request["sheet"].is_string()) {
      std::fputs("sheet_tool: expected {\"sheet\", \"records\", \"stamp\"}\n", stderr);
      return 2;
    }
    sheet_name = request["sheet"].get<std::string>();
    stamp = request.value("stamp", std::string());
    if (request.contains("records")) records = request["records"];
  }
  jix::PdfFile file;
  std::size_t codes = 0;
  if (sheet_name == "wallet") {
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
