// Folder texts and paths from the user: the folder rule and path comparison take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/app/place.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto folder = jix::normalize_database_folder(text);
  if (folder) {
    // A normalized folder is its own normal form.
    auto again = jix::normalize_database_folder(*folder);
    if (!again || *again != *folder) __builtin_trap();
  }
  auto half = text.substr(0, size / 2);
  (void)jix::paths_match(half, text.substr(size / 2));
  if (!jix::paths_match(text, text)) __builtin_trap();
  return 0;
}
