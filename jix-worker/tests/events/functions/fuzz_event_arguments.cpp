// The checks of a saved event over any JSON value: they answer "bad_argument" or give arguments
// whose times and last day keep the rules of a stored event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/events/event_row.hpp"
#include "jix-worker/src/events/functions/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto event = jix::event_arguments(value);
  if (!event) {
    if (event.error().code != "bad_argument") __builtin_trap();
    return 0;
  }
  if (event->ends < event->starts || event->ends - event->starts > jix::kLongestEventMinutes) __builtin_trap();
  if (event->repeat_until && *event->repeat_until < jix::day_of_minute(event->starts)) __builtin_trap();
  if (event->all_day && (event->starts % 1440 != 0 || event->ends % 1440 != 0)) __builtin_trap();
  if (event->title.empty() || jix::trim_white(event->title) != event->title) __builtin_trap();
  if (event->remind && (*event->remind < 0 || *event->remind > jix::kLongestReminderMinutes)) __builtin_trap();
  return 0;
}
