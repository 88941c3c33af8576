// The vault entry check over any JSON value: it never throws and refuses only with
// "bad_argument"; an entry it accepts is saved, read back as the export shows it, fed back the
// way the import feeds it (without "id" and "organization_id"), accepted again, and saved as a
// new entry with the same record but for the organization.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace {

const jix::Database& database() {
  static jix::Database db = [] {
    auto opened = jix::open_memory_database();
    if (!opened || !jix::migrate(*opened)) __builtin_trap();
    return std::move(*opened);
  }();
  return db;
}

const jix::DataKey kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The stored record of a new entry saved from `args`, and its view.
std::pair<qv::Json, qv::Json> saved(const jix::Database& db, jix::EntryArguments args) {
  args.id.reset();
  args.site.reset();
  auto id = jix::save_vault_entry(db, kKey, args);
  if (!id || !*id) __builtin_trap();
  auto view = jix::vault_entry_view(db, kKey, **id);
  if (!view || !*view) __builtin_trap();
  qv::Json record = **view;
  for (const char* key : {"id", "created", "updated", "deleted_at", "category", "kind_text", "organization_id"})
    record.erase(key);
  return {record, **view};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto args = jix::entry_arguments(value);
  if (!args) {
    if (args.error().code != "bad_argument" || args.error().retry) __builtin_trap();
    return 0;
  }
  if (args->title.empty() || args->tags.size() > jix::kMaxTags) __builtin_trap();
  if (args->expiry_remind && args->expires.empty()) __builtin_trap();

  const jix::Database& db = database();
  auto [first, view] = saved(db, *args);
  qv::Json exported = view;
  exported.erase("id");
  exported.erase("organization_id");
  auto again = jix::entry_arguments(exported);
  if (!again) __builtin_trap();
  auto [second, unused] = saved(db, *again);
  if (first != second) __builtin_trap();
  return 0;
}
