// The vault entry's record: its checks from the "entry" argument, its kinds and their labels,
// the tags text, and opening a row's seal.
#include <array>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "jix-worker/src/notes/notes.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {
namespace {

using qv::Json;
using qv::worker::FunctionError;

struct KindLabel {
  std::string_view kind;
  std::string_view label;
};

// A new kind has to be added in three places together: this table, the list in entry_arguments and
// is_entry_kind in entry_views.cpp. With the table alone changed, entry_arguments still refuses
// the kind.
constexpr std::array<KindLabel, 5> kKinds{{
    {"password", "Password"},
    {"pin", "PIN"},
    {"api_key", "API key"},
    {"recovery", "Recovery codes"},
    {"key", "Private key"},
}};

std::unexpected<FunctionError> refuse(std::string_view message) {
  return std::unexpected(qv::worker::worker_error("bad_argument", message));
}

// The text without White_Space at its end; its start stays.
std::string without_trailing_white(std::string_view text) {
  // trim_white gives a view into the same text, so the distance between the two data pointers is
  // the count of white characters at the start. For " ab  " that is 1 + 2 = 3 characters, which
  // keeps " ab".
  std::string_view trimmed = trim_white(text);
  if (trimmed.empty()) return "";
  return std::string(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

}  // namespace

// A kind outside the table, also an empty one, gets the label "Password", so a stored kind can be
// passed in unchecked. The view returned points to constant text and stays valid after the call.
std::string_view entry_kind_label(std::string_view kind) {
  for (const KindLabel& k : kKinds) {
    if (k.kind == kind) return k.label;
  }
  return "Password";
}

std::string entry_tags_text(const Json& record) {
  return join_texts(json_array_texts(member_or_null(record, "tags")), ", ");
}

// The id takes part in opening the seal, so it must be the one that prepare_sealed_entry_write
// sealed the record under. Callers take an empty result to mean that the record did not open.
std::optional<Json> open_vault_entry(const DataKey& key, std::int64_t id, std::string_view payload,
                                     std::string_view nonce) {
  return open_record(key, RecordKind::vault_entry, id, payload, nonce);
}

// For scans: one opener, made once from the key, serves all the rows.
std::optional<Json> open_vault_entry(SealOpener& opener, std::int64_t id, std::string_view payload,
                                     std::string_view nonce) {
  return opener.open_record(RecordKind::vault_entry, id, payload, nonce);
}

// The members are checked in the order below and the first failure is returned, so the caller gets
// one message at a time. No database is at hand here: whether the category, organization or site
// exists is left to the code that saves.
std::expected<EntryArguments, FunctionError> entry_arguments(const Json& entry) {
  if (!entry.is_object()) return refuse("give the \"entry\"");
  EntryArguments out;

  auto id = optional_id(entry, "id", "\"id\" must be a number");
  if (!id) return std::unexpected(id.error());
  out.id = *id;

  auto title = text_argument(entry, "title", kEntryTitleChars);
  if (!title) return std::unexpected(title.error());
  out.title = std::string(trim_white(*title));
  if (out.title.empty()) return refuse("Enter a title for this log-in.");

  auto category = optional_id(entry, "category_id", "\"category_id\" is a category's id");
  if (!category) return std::unexpected(category.error());
  out.category_id = *category;

  // The kind is settled before the password, whose limit depends on it. A kind that is missing,
  // empty or not a text leaves the default of EntryArguments in place.
  const Json& kind = member_or_null(entry, "kind");
  if (kind.is_string() && !kind.get_ref<const std::string&>().empty()) {
    const std::string& k = kind.get_ref<const std::string&>();
    if (!is_one_of(k, {"password", "pin", "api_key", "recovery", "key"}))
      return refuse("The type is one of: password, pin, api_key, recovery, key.");
    out.kind = k;
  }

  auto expires = text_argument(entry, "expires", 10);
  if (!expires) return std::unexpected(expires.error());
  if (!expires->empty() && !parse_date(*expires)) return refuse("Enter the date it expires, or leave it empty.");
  out.expires = std::move(*expires);

  // This comes after the date because a reminder without one is refused. 0 is a real value, a
  // reminder on the day itself, and differs from null, which means no reminder.
  const Json& remind = member_or_null(entry, "expiry_remind");
  if (!remind.is_null()) {
    auto days = whole_number(remind);
    if (!days || *days < 0 || *days > kEntryMaxRemindDays) return refuse("A reminder is from 0 to 365 days before.");
    if (out.expires.empty()) return refuse("To get a reminder, first enter the date it expires.");
    out.expiry_remind = *days;
  }

  // A missing or null password leaves out.password unset, and save_vault_entry then keeps the
  // stored one. A given text replaces it, also when that text is empty.
  if (!member_or_null(entry, "password").is_null()) {
    // Recovery codes and private keys have a limit of their own and get uniform line endings. The
    // other kinds go on as text_argument returned them, with no trimming here, since white space
    // can be part of a password.
    const bool long_secret = out.kind == "recovery" || out.kind == "key";
    auto password = text_argument(entry, "password", long_secret ? kEntryLongSecretChars : kEntryPasswordChars);
    if (!password) return std::unexpected(password.error());
    out.password = long_secret ? unix_line_endings(*password) : std::move(*password);
  }

  // Three cases must stay apart: a missing member keeps the stored organization, null clears it
  // and a number sets it. member_or_null would merge the first two, hence the test with contains.
  if (entry.contains("organization_id")) {
    const Json& organization = entry["organization_id"];
    if (organization.is_null()) {
      out.organization.state = OrganizationArgument::State::null;
    } else if (auto org = whole_number(organization)) {
      out.organization = {OrganizationArgument::State::id, *org};
    } else {
      return refuse("\"organization_id\" is an organization's id");
    }
  }

  auto site = optional_id(entry, "site", "\"site\" is a site's id");
  if (!site) return std::unexpected(site.error());
  out.site = *site;

  auto url = text_argument(entry, "url", kEntryUrlChars);
  if (!url) return std::unexpected(url.error());
  out.url = std::string(trim_white(*url));

  auto username = text_argument(entry, "username", kEntryUsernameChars);
  if (!username) return std::unexpected(username.error());
  out.username = std::string(trim_white(*username));

  auto notes = text_argument(entry, "notes", kEntryNotesChars);
  if (!notes) return std::unexpected(notes.error());
  // Unlike the title, url and username, the notes keep white space at their start, so an indented
  // first line survives.
  out.notes = without_trailing_white(unix_line_endings(*notes));

  auto tags = parse_tags(member_or_null(entry, "tags"), "log-in");
  if (!tags) return std::unexpected(tags.error());
  out.tags = std::move(*tags);
  return out;
}

}  // namespace jix
