// The checks of a saved project and task over any JSON value: they answer "bad_argument" or give
// arguments within the limits, with every kept due text one that parses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/projects/projects.hpp"

namespace {

// The limit counts Unicode scalars rather than bytes, so text in a multi-byte script may be longer
// in bytes than the limit and still pass.
bool trimmed_within(const std::string& text, std::size_t limit) {
  return jix::trim_white(text) == text && jix::scalar_count(text) <= limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions turned off, malformed JSON comes back as a discarded value, and the run ends
  // there because the checks take only parsed values.
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  // The same value goes through both checks whatever its shape, so an array or a number must be
  // refused as cleanly as a bad field.
  if (auto project = jix::project_arguments(value)) {
    if (project->title.empty() || !trimmed_within(project->title, jix::kProjectTitleLimit)) __builtin_trap();
    if (project->status != "active" && project->status != "hold" && project->status != "done") __builtin_trap();
    if (!project->starts.empty() && !jix::parse_date(project->starts)) __builtin_trap();
    if (!project->due.empty() && !jix::parse_date(project->due)) __builtin_trap();
    // Plain string order is date order for zero-padded year-month-day text: "2025-02-01" sorts
    // before "2025-02-02". Equal dates are allowed.
    if (!project->starts.empty() && !project->due.empty() && project->due < project->starts) __builtin_trap();
    if (jix::scalar_count(project->notes) > jix::kProjectNotesLimit) __builtin_trap();
  } else if (project.error().code != "bad_argument") {
    __builtin_trap();
  }
  if (auto task = jix::task_arguments(value)) {
    if (task->title.empty() || !trimmed_within(task->title, jix::kTaskTitleLimit)) __builtin_trap();
    if (!task->due.empty() && !jix::parse_due(task->due)) __builtin_trap();
    // A kept reminder needs a due to count back from. Zero is valid and means the due time itself.
    if (task->remind && (task->due.empty() || *task->remind < 0 || *task->remind > jix::kLongestTaskReminder)) {
      __builtin_trap();
    }
    if (jix::scalar_count(task->notes) > jix::kProjectNotesLimit) __builtin_trap();
  } else if (task.error().code != "bad_argument") {
    __builtin_trap();
  }
  return 0;
}
