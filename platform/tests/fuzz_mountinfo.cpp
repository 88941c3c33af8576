// The mount table's text: every line, however broken, is read or skipped.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = qv::platform::parse_mountinfo(text);
  (void)qv::platform::select_local_mounts(entries, [](const std::string&) { return true; });
  (void)qv::platform::parse_drive_setting(text);
  return 0;
}
