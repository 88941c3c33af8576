// The shortcut argument check over any JSON value: it never throws; a shortcut it accepts keeps
// the limits, its url is canonical (normalizing it again gives the same text), and written and
// read back it shows what was checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/web/web_address.hpp"

namespace {

// Checks arbitrary JSON against the shortcut argument check and then sends what it accepts through
// a database and back. The in-memory database is opened and migrated once, on the first accepted
// input, and shared by later runs, so each run must leave it empty. Any broken rule ends in a
// trap, which the fuzzer sees as a crash.
const jix::Database& database() {
  static jix::Database db = [] {
    auto opened = jix::open_memory_database();
    if (!opened || !jix::migrate(*opened)) __builtin_trap();
    return std::move(*opened);
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto s = jix::shortcut_arguments(value);
  if (!s) {
    // A refusal must carry this code and a message; any other error counts as a failure.
    if (s.error().code != "bad_argument" || s.error().message.empty()) __builtin_trap();
    return 0;
  }
  if (jix::scalar_count(s->name) > 200 || jix::scalar_count(s->folder) > 100 ||
      jix::scalar_count(s->notes) > 20000 || s->tags.size() > jix::kMaxTags) {
    __builtin_trap();
  }
  if (s->notes.find("\r\n") != std::string::npos) __builtin_trap();
  // Without a url a shortcut needs a name; with one, normalizing must change nothing.
  if (s->url.empty() ? s->name.empty() : jix::normalize_web_address(s->url) != s->url) __builtin_trap();
  for (const std::string& tag : s->tags) {
    if (tag.empty() || jix::scalar_count(tag) > jix::kMaxTagCharacters ||
        tag.find(',') != std::string::npos) {
      __builtin_trap();
    }
  }

  const jix::Database& db = database();
  jix::ShortcutInput fresh = *s;
  // Without an id the write doesn't depend on a row the input names, and none is stored at this
  // point.
  fresh.id.reset();
  auto id = jix::write_shortcut(db, fresh);
  if (!id || !*id) __builtin_trap();
  auto got = jix::get_shortcut(db, **id);
  if (!got || !*got) __builtin_trap();
  const qv::Json& g = **got;
  if (g["name"] != s->name || g["url"] != s->url || g["folder"] != s->folder || g["notes"] != s->notes ||
      g["favorite"] != s->favorite || g["tags"].size() != s->tags.size() ||
      g["site"] != jix::site_host(s->url)) {
    __builtin_trap();
  }
  // Empties the shared database, so that a crash can be repeated from its one input.
  if (!db.execute("DELETE FROM shortcut; DELETE FROM tag")) __builtin_trap();
  return 0;
}
