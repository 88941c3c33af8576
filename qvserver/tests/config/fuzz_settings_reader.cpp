// The settings readers never crash on any text, and any text they accept is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvserver/src/config/json_pull.hpp"
#include "qvserver/src/config/settings_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool server = qv::parse_server_file(text).has_value();
  const bool host = qv::parse_host_file(text).has_value();
  const bool accounts = qv::parse_accounts_file(text).has_value();
  bool value = false;
  qv::Json kept;
  try {
    qv::JsonPull p(text);
    kept = p.read_value();
    // Text after the value must count as a failure; otherwise "{} x" would set value and trip the
    // check below, as accept() refuses it.
    p.expect_end();
    value = true;
  } catch (const qv::JsonPull::Failure&) {
  }
  if ((server || host || accounts || value) && !qv::Json::accept(text.begin(), text.end())) std::abort();
  // Writing the value out and parsing it with the other parser must give an equal value, so a
  // misread number or string shows up too.
  if (value && qv::Json::parse(qv::json_dump(kept)) != kept) std::abort();
  return 0;
}
