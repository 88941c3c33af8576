// The merged host list of a node and the loading of each host.
#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/config/settings_files.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/pg/quoted_text.hpp"
#include "qvserver/src/store/node_store.hpp"

namespace qv {

namespace fs = std::filesystem;

// The test works byte by byte, so upper-case letters, dots, underscores and any non-ASCII byte
// fail. The empty check has to come first, since front() and back() need at least one character.
// "a-1" passes; "-a", "a-" and "A" don't.
bool is_host_entry_name(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

namespace {

// The entry's worker, or none after its first error.
std::optional<WorkerSettings> read_worker(ProblemSink& sink, const std::string& w, const Json& value,
                                          const fs::path& server_root) {
  // Each check below returns after its own error, so one worker entry yields one problem at most.
  // `w` is the key prefix that the error keys are built on.
  if (!value.is_object()) {
    sink.error(w, "give the program: { \"command\": \"apps/notes/worker.exe\" }");
    return std::nullopt;
  }
  // Unknown keys are refused before any known one is read, so a misspelling such as "timeout" is
  // reported instead of leaving the default in force unnoticed.
  for (const auto& [key, v] : value.items()) {
    if (key != "command" && key != "args" && key != "cwd" && key != "timeout_seconds") {
      sink.error(w + "." + key, "unknown key");
      return std::nullopt;
    }
  }
  WorkerSettings out;
  const auto cmd = value.find("command");
  if (cmd == value.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    sink.error(w + ".command", "name the worker's program");
    return std::nullopt;
  }
  const std::string command = cmd->get<std::string>();
  // A slash or backslash makes the command a path, resolved against the server root (an absolute
  // path replaces the root in this join). A bare name is kept as written and isn't looked up here.
  if (command.find_first_of("/\\") != std::string::npos) {
    std::error_code ec;
    const auto file = fs::canonical(server_root / command, ec);
    // canonical fails for a path that doesn't exist, and the second test turns away folders. Both
    // calls take an error code, so a bad path becomes a reported problem and not an exception.
    if (ec || !fs::is_regular_file(file, ec)) {
      sink.error(w + ".command",
                 "program " + quote_text(command) + " doesn't exist (has the worker been built?)");
      return std::nullopt;
    }
    out.program.command = strip_verbatim_prefix(file).string();
  } else {
    out.program.command = command;
  }
  out.program.key = w + ".command";
  if (const auto args = value.find("args"); args != value.end()) {
    // The whole list is checked before the first argument is copied. An empty array is valid and
    // leaves the program without arguments.
    bool ok = args->is_array();
    if (ok) {
      for (const auto& a : *args) ok = ok && a.is_string();
    }
    if (!ok) {
      sink.error(w + ".args", "must be a list of strings");
      return std::nullopt;
    }
    for (const auto& a : *args) out.program.args.push_back(a.get<std::string>());
  }
  // Without a "cwd" the program runs in the server root itself.
  std::string cwd = ".";
  if (const auto c = value.find("cwd"); c != value.end() && c->is_string()) cwd = c->get<std::string>();
  const auto folder = existing_folder(server_root / cwd);
  if (!folder) {
    sink.error(w + ".cwd", "folder " + quote_text(cwd) + " doesn't exist");
    return std::nullopt;
  }
  out.program.cwd = *folder;
  if (const auto t = value.find("timeout_seconds"); t != value.end()) {
    std::optional<std::int64_t> n;
    // The bound is tested while the number is still unsigned, so a value too large for a signed
    // integer can't wrap in the cast. 3601 leaves `n` empty; 0 gets through here and fails the
    // range test below.
    if (t->is_number_unsigned() && t->get<std::uint64_t>() <= 3600) n = static_cast<std::int64_t>(t->get<std::uint64_t>());
    // Negative integers arrive by this branch and then fail the range test. A fraction such as
    // 30.5 or a string matches neither branch and leaves `n` empty, which is the same error. When
    // the key is absent, the default of WorkerSettings stays.
    if (t->is_number_integer() && !t->is_number_unsigned()) n = t->get<std::int64_t>();
    if (!n || *n < 1 || *n > 3600) {
      sink.error(w + ".timeout_seconds", "a whole number of seconds from 1 to 3600");
      return std::nullopt;
    }
    out.timeout = std::chrono::seconds(*n);
  }
  return out;
}

// What a new host shares with the accepted host `o` that keeps it out, the reasons looked for in
// this order; none when they share nothing.
std::optional<std::string> clash_reason(const HostSettings& host, const HostSettings& o) {
  const std::string other = quote_text(o.name);
  std::optional<std::string> reason;
  // Domains are compared as exact text, and the new host's own order decides which shared domain
  // is named.
  for (const auto& d : host.domains) {
    if (std::find(o.domains.begin(), o.domains.end(), d) != o.domains.end()) {
      reason = "domain " + quote_text(d) + " already belongs to host " + other;
      break;
    }
  }
  auto in = [](const std::vector<platform::SocketAddress>& list, const platform::SocketAddress& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  // Hosts may share an address as long as both use it for the same protocol. It's a clash when one
  // lists it under http and the other under https, so both directions are tested.
  if (!reason) {
    for (const auto& a : host.http) {
      if (in(o.https, a)) {
        reason = a.to_string() + " is http for one host and https for host " + other;
        break;
      }
    }
  }
  if (!reason) {
    for (const auto& a : host.https) {
      if (in(o.http, a)) {
        reason = a.to_string() + " is http for one host and https for host " + other;
        break;
      }
    }
  }
  // Two default hosts can coexist while they have no address in common. The `!reason` inside the
  // loop keeps the first shared address as the one reported.
  if (!reason && host.is_default && o.is_default) {
    for (const auto* list : {&host.http, &host.https}) {
      for (const auto& a : *list) {
        if (!reason && (in(o.http, a) || in(o.https, a))) {
          reason = "host " + other + " is already the default for " + a.to_string();
        }
      }
    }
  }
  // Both directions are needed, as either root may be the outer one. Equal roots count as nested
  // too.
  if (!reason && (path_within(host.root, o.root) || path_within(o.root, host.root))) {
    reason = "its root and host " + other + "'s root are nested";
  }
  return reason;
}

// The accepted hosts' domains, addresses and roots, looked up by value: the first accepted host
// a new host clashes with is found without comparing it with every one before it.
class HostClashIndex {
 public:
  // The acceptance index of the first accepted host that `host` clashes with.
  [[nodiscard]] std::optional<std::size_t> first_clash(const HostSettings& host) const {
    std::optional<std::size_t> first;
    // Keeps the lowest index seen, so the order of the lookups below doesn't affect the result and
    // the earliest accepted host is the one named in the error.
    const auto consider = [&](std::size_t i) {
      if (!first || i < *first) first = i;
    };
    for (const auto& d : host.domains)
      if (const auto it = domains_.find(d); it != domains_.end()) consider(it->second);
    for (const auto& a : host.http)
      if (const auto i = first_with(https_, a)) consider(*i);
    for (const auto& a : host.https)
      if (const auto i = first_with(http_, a)) consider(*i);
    if (host.is_default) {
      for (const auto* list : {&host.http, &host.https})
        for (const auto& a : *list)
          if (const auto i = first_with(defaults_, a)) consider(*i);
    }
    // A root of an accepted host that is the new root or a folder above it: accepted roots are
    // never nested, so at most one.
    const auto parts = path_components(host.root);
    // Tries the full path first, then each shorter prefix down to the empty one; the + 1 is what
    // includes the full path. For components {a, b} the keys tried are {a, b}, {a} and {}.
    for (std::size_t n = parts.size() + 1; n-- > 0;) {
      const std::vector<std::string> above(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
      if (const auto it = roots_.find(above); it != roots_.end()) consider(it->second);
    }
    // The roots below it: in the order of their components they follow it, side by side.
    for (auto it = roots_.upper_bound(parts); it != roots_.end(); ++it) {
      const auto& below = it->first;
      // The first key that doesn't start with `parts` ends the run. After {a, b} come {a, b, c}
      // and {a, b, c, d}, and then {a, bc} stops the loop. The size test goes first so that
      // std::equal doesn't read past a shorter key.
      if (below.size() <= parts.size() || !std::equal(parts.begin(), parts.end(), below.begin())) break;
      consider(it->second);
    }
    return first;
  }

  // `index` must be the position the host takes in the accepted list, and hosts must be added in
  // that order, because first_with relies on ascending indexes. Call it just for hosts that passed
  // first_clash: the domain and root maps hold one host per key, and emplace leaves an existing
  // entry alone.
  void add(const HostSettings& host, std::size_t index) {
    for (const auto& d : host.domains) domains_.emplace(d, index);
    for (const auto& a : host.http) http_[a.to_string()].emplace_back(a, index);
    for (const auto& a : host.https) https_[a.to_string()].emplace_back(a, index);
    if (host.is_default) {
      for (const auto* list : {&host.http, &host.https})
        for (const auto& a : *list) defaults_[a.to_string()].emplace_back(a, index);
    }
    roots_.emplace(path_components(host.root), index);
  }

 private:
  // By the address's text; the address itself decides.
  using AddressIndex = std::map<std::string, std::vector<std::pair<platform::SocketAddress, std::size_t>>>;

  // The text narrows the search to a few entries and the address comparison settles it, so two
  // different addresses that print alike aren't confused.
  static std::optional<std::size_t> first_with(const AddressIndex& index, const platform::SocketAddress& a) {
    const auto it = index.find(a.to_string());
    if (it == index.end()) return std::nullopt;
    for (const auto& [address, i] : it->second)
      if (address == a) return i;  // in acceptance order
    return std::nullopt;
  }

  std::map<std::string, std::size_t> domains_;  // each domain's first host
  AddressIndex http_, https_, defaults_;
  std::map<std::vector<std::string>, std::size_t> roots_;
};

// Resolves links in the part of the path that exists and tidies the rest, so a folder that hasn't
// been created yet can still be compared. If that fails, the path is normalised as text alone.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  auto w = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : w;
}

}  // namespace

// Entries of the settings file come first, then the sites listed from node.db, and the result
// keeps that order. load_hosts lets the earlier entry win a clash, so the order matters. Names of
// switched-off hosts go to `inactive`, not to the result.
std::vector<KeptHostEntry> collect_host_entries(ProblemSink& sink, const std::vector<HostEntry>& hosts,
                                                const fs::path& server_root,
                                                std::vector<std::string>& inactive) {
  struct Candidate {
    KeptHostEntry entry;
    bool active = true;
  };
  std::vector<Candidate> all;
  std::set<std::string> file_names;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto& h = hosts[i];
    all.push_back({KeptHostEntry{key_index("hosts", i), h.name, h.root, h.allow_process, h.worker}, h.active});
    // Recorded for switched-off and invalid entries as well, so a host switched off in the file
    // also hides a stored site of the same name.
    file_names.insert(h.name);
  }
  for (const auto& site : list_sites_in_folder(server_root / "node.db")) {
    if (file_names.contains(site.name)) continue;
    // A stored site gets no permission to start programs and no worker; those two come from file
    // entries alone.
    all.push_back({KeptHostEntry{"site " + quote_text(site.name) + " (added in Server administration)",
                                 site.name, site.root, false, std::nullopt},
                   true});
  }
  std::vector<KeptHostEntry> kept;
  std::set<std::string> seen;
  for (auto& c : all) {
    const std::string key = c.entry.label + ".name";
    if (!is_host_entry_name(c.entry.name)) {
      sink.error(key, "use 1-63 lower-case letters, digits and hyphens");
      continue;
    }
    // The name is claimed before the active test, so an inactive entry followed by an active one
    // of the same name is still a duplicate. Badly formed names were turned away above and don't
    // claim anything.
    if (!seen.insert(c.entry.name).second) {
      sink.error(key, "host " + quote_text(c.entry.name) + " is listed twice");
      continue;
    }
    if (!c.active) {
      inactive.push_back(c.entry.name);
      continue;
    }
    kept.push_back(std::move(c.entry));
  }
  return kept;
}

// Each entry ends up either in the returned list or by name in `rejected`, and one bad host
// doesn't stop the next from loading.
std::vector<HostSettings> load_hosts(ProblemSink& sink, const std::vector<KeptHostEntry>& entries,
                                     const OwnFolders& own, const NodeDefaults& defaults,
                                     std::vector<Problem>& problems, std::vector<std::string>& rejected) {
  std::vector<HostSettings> accepted;
  // The server's own folders: a host root may not be, contain or lie inside any of them (the
  // admin folder holds the console's setup code and accounts, `secrets` the sites' database
  // passwords). The server root itself may hold host roots below it.
  const std::vector<fs::path> own_folders = {normal(own.acme_state), normal(own.logs),
                                             normal(own.server_root / "admin"),
                                             normal(own.server_root / "secrets"),
                                             normal(own.server_root / "site-settings")};
  const fs::path server_root = normal(own.server_root);
  HostClashIndex clashes;
  for (const auto& e : entries) {
    const std::string quoted = quote_text(e.name);
    const auto reject = [&] { rejected.push_back(e.name); };
    const auto root = existing_folder(own.server_root / e.root);
    if (!root) {
      sink.error(e.label + ".root",
                 "host " + quoted + ": folder " + quote_text(e.root) + " doesn't exist; host not loaded");
      reject();
      continue;
    }
    // This tests one direction: the host root may not be the server root or a folder above it.
    // With the server root /qv, the roots /qv and / are refused, while /qv/sites/a passes unless
    // it touches one of the own folders.
    bool clash = path_within(server_root, *root);
    for (const auto& f : own_folders) clash = clash || path_within(f, *root) || path_within(*root, f);
    if (clash) {
      sink.error(e.label + ".root", "host " + quoted +
                                        ": its root would contain the server's own files (server.json, "
                                        "certificates or logs); host not loaded");
      reject();
      continue;
    }
    std::optional<WorkerSettings> worker;
    if (e.worker) {
      // The error count is compared as well as the result, so a host whose worker entry has a
      // problem isn't loaded without its worker.
      const std::size_t before = sink.errors();
      worker = read_worker(sink, e.label + ".worker", *e.worker, own.server_root);
      if (sink.errors() != before || !worker) {
        reject();
        continue;
      }
    }
    auto host = load_host_config(*root, e.name, defaults, e.allow_process, worker, own.server_root, problems,
                                 sink.unset_secret());
    if (!host) {
      reject();
      continue;
    }
    std::optional<std::string> reason;
    // The index picks the host and clash_reason words the error. Both must follow the same rules:
    // a clash known to the index alone would yield no reason and let the host in, and one known to
    // clash_reason alone wouldn't be looked up.
    if (const auto first = clashes.first_clash(*host)) reason = clash_reason(*host, accepted[*first]);
    if (reason) {
      sink.error(e.label, "host " + quoted + " not loaded: " + *reason);
      reject();
      continue;
    }
    // Must run before the push_back: the current size is the index the host is about to get, and
    // the move empties `*host`.
    clashes.add(*host, accepted.size());
    accepted.push_back(std::move(*host));
  }
  return accepted;
}

}  // namespace qv
