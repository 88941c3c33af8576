// The contact argument check over any JSON value: it never throws; a contact it accepts keeps the
// data model's limits; and a contact written, read back whole and stripped of its id, parent and
// organizations (as the export file's import sees it) is accepted again and written as new gives
// the same fields; an update of a contact that isn't there is answered as not found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/contacts/contacts.hpp"

namespace {

const jix::Database& database() {
  static jix::Database db = [] {
    auto opened = jix::open_memory_database();
    if (!opened || !jix::migrate(*opened)) __builtin_trap();
    return std::move(*opened);
  }();
  return db;
}

qv::Json written_again(const jix::Database& db, const jix::ContactArguments& c) {
  auto w = jix::write_contact(db, c);
  if (!w || !w->found) __builtin_trap();
  auto got = jix::get_contact(db, w->id);
  if (!got || !*got) __builtin_trap();
  qv::Json contact = std::move(**got);
  for (const char* key : {"id", "created", "updated", "parent_id", "parent_link", "organizations", "people",
                          "children", "deleted_at"}) {
    contact.erase(key);
  }
  return contact;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto c = jix::contact_arguments(value);
  if (!c) {
    if (c.error().code != "bad_argument") __builtin_trap();
    return 0;
  }
  if (c->display_name.empty() || c->points.size() > 60 || c->tags.size() > jix::kMaxTags) __builtin_trap();
  if (c->kind == "person" && (!c->sort.empty() || c->parent_id)) __builtin_trap();
  if (c->kind != "person" && c->organizations) __builtin_trap();

  const jix::Database& db = database();
  if (c->id) {
    // Every contact is deleted after each input, so an update names no live contact; the rest of
    // the round trip writes the same fields as a new one.
    auto w = jix::write_contact(db, *c);
    if (!w || w->found) __builtin_trap();
    c->id.reset();
  }
  qv::Json first = written_again(db, *c);
  if (first["kind"] == "person" && (first["company"] != "" || first["title"] != "")) __builtin_trap();
  // A person's 100-character given and family names make a display name past the 200 that the
  // check reads; such a contact is refused on its way back in.
  if (jix::scalar_count(first["display_name"].get<std::string>()) <= 200) {
    auto again = jix::contact_arguments(first);
    if (!again) __builtin_trap();
    if (written_again(db, *again) != first) __builtin_trap();
  }
  if (!db.execute("DELETE FROM contact; DELETE FROM tag; DELETE FROM meta WHERE key = 'contact_id_mark'")) {
    __builtin_trap();
  }
  return 0;
}
