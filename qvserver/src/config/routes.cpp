// The routes and resources of a host: page-call paths, proxy routes, the back-end program,
// files, definitions and functions.
#include <algorithm>
#include <system_error>

#include "qvserver/src/lib/ascii_text.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/http/mime.hpp"
#include "qvserver/src/http/site_path.hpp"
#include "qvserver/src/pg/quoted_text.hpp"
#include "qvserver/src/proxy/backend_url.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Folds ASCII letters one by one, so "Private" and "PRIVATE" match too. The length test comes
// first: it refuses "private2" and keeps the index within both strings.
bool ieq_private(std::string_view s) {
  if (s.size() != 7) return false;
  for (std::size_t i = 0; i < 7; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "private"[i]) return false;
  }
  return true;
}

// Keeps the segments resolve_site_path gives and drops its reason for a refusal; the callers write
// their own message under the key they are reading.
std::optional<std::vector<std::string>> site_segments(std::string_view path) {
  auto r = resolve_site_path(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Tests the first character, then the length (at most 256 bytes), and leaves the rest to
// resolve_site_path. An empty text fails before front() is called on it.
bool plain_path(std::string_view p) {
  return !p.empty() && p.front() == '/' && p.size() <= 256 && site_segments(p).has_value();
}

// Cuts a media type at its first semicolon, trims spaces and lowers ASCII letters, so "Text/HTML;
// charset=utf-8" becomes "text/html". Without a semicolon find gives npos and substr keeps the
// whole text.
std::string essence(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts JSON whole numbers from 0 up; -1, 30.5 and "30" give none. The unsigned case is tested
// first because is_number_integer is true for unsigned values as well, and one above the int64
// maximum wouldn't survive the signed read.
std::optional<std::uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Sorts each route into page_paths, proxy_routes or program. A refused route is reported and left
// with continue, so the routes after it are still read and one pass can list the faults of
// several. What was accepted stays in the output lists even when errors were reported, so the
// caller has to look at the sink's error count.
void read_routes(ProblemSink& sink, const Json& routes, bool allow_process, std::vector<std::string>& page_paths,
                 std::vector<ProxyRoute>& proxy_routes, std::optional<ProgramSpec>& program,
                 const fs::path& root) {
  if (!routes.is_array()) {
    sink.error("routes", "must be a list of routes");
    return;
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Json& r = routes[i];
    const std::string k = key_index("routes", i);
    if (!r.is_object()) {
      sink.error(k, "each route is an object: { \"path\": \"/app\", \"qv\": {} }");
      continue;
    }
    // The inner break leaves just the member loop, so this flag carries the refusal out to the
    // route loop. One unknown key is reported per route.
    bool unknown = false;
    for (const auto& [member, v] : r.items()) {
      if (member != "qv" && member != "extension" && member != "workflow" && member != "proxy" && member != "path") {
        sink.error(k + "." + member, "unknown key");
        unknown = true;
        break;
      }
    }
    if (unknown) continue;
    const auto p = r.find("path");
    if (p == r.end() || !p->is_string()) {
      sink.error(k + ".path", "give the route's path, e.g. \"/app\"");
      continue;
    }
    const std::string path = p->get<std::string>();
    int kinds = 0;
    // Counts the kinds present: a route with both "qv" and "proxy" gives 2 and one with just a
    // path gives 0, and both are refused. The branches below rely on there being exactly one.
    for (const char* kind : {"qv", "extension", "workflow", "proxy"}) kinds += r.contains(kind) ? 1 : 0;
    if (kinds != 1) {
      sink.error(k, "choose exactly one kind: \"qv\", \"extension\", \"workflow\" or \"proxy\"");
      continue;
    }
    // These kinds give a warning, which doesn't raise the sink's error count, and the path's form
    // isn't checked for them.
    if (r.contains("extension") || r.contains("workflow")) {
      sink.warning(k, std::string(r.contains("extension") ? "extension" : "workflow") +
                          " routes aren't supported; ignored");
      continue;
    }
    if (const auto qv = r.find("qv"); qv != r.end()) {
      if (!qv->is_object() || !qv->empty()) {
        sink.error(k + ".qv", "has no settings yet; write {}");
        continue;
      }
      if (!plain_path(path)) {
        sink.error(k + ".path", "must be a plain path starting with /");
        continue;
      }
      // The optional surely holds a value, since plain_path has just resolved the same text. The
      // list itself may be empty when the path names the site's root, hence the test before
      // front().
      const auto segments = site_segments(path);
      if (!segments->empty() && ieq_private(segments->front())) {
        sink.error(k + ".path", "can't be under /private");
        continue;
      }
      // Compares the exact text, so two spellings that differ in letter case count as two paths.
      if (std::find(page_paths.begin(), page_paths.end(), path) != page_paths.end()) {
        sink.error(k + ".path", quote_text(path) + " is routed twice");
        continue;
      }
      page_paths.push_back(path);
      continue;
    }
    // Exactly one kind is present and the other three have been dealt with, so "proxy" must exist
    // here. That matters because operator[] on a const JSON object requires the key to be there.
    const Json& proxy = r["proxy"];
    // The program is read before the route's path and upstream are checked, so program may be
    // filled even though the route itself is refused further down. The errors in this block don't
    // skip the route either: its other faults are reported in the same pass.
    if (proxy.is_object() && proxy.contains("process")) {
      const std::string pk = k + ".proxy.process";
      if (!allow_process) {
        sink.error(pk, "this host may not start a program: add \"allow_process\": true to its entry in server.json");
      } else if (!program) {
        program = read_program(sink, pk, root, proxy["process"]);
      } else {
        sink.error(pk, "a host runs one program");
      }
    }
    // "/" alone is allowed, while "/api/" must be written "/api". This gives a proxied path one
    // spelling, which the duplicate test below depends on because it compares text.
    if (!plain_path(path) || (path != "/" && path.ends_with('/'))) {
      sink.error(k + ".path", "must be a plain path starting with /, without a trailing /");
      continue;
    }
    if (!proxy.is_object()) {
      sink.error(k + ".proxy", "give the back end: { \"upstream\": \"http://127.0.0.1:3101\" }");
      continue;
    }
    bool bad_member = false;
    for (const auto& [member, v] : proxy.items()) {
      if (member != "process" && member != "timeout_seconds" && member != "upstream") {
        sink.error(k + ".proxy." + member, "unknown key");
        bad_member = true;
        break;
      }
    }
    if (bad_member) continue;
    ProxyRoute route;
    route.path = path;
    const auto up = proxy.find("upstream");
    if (up == proxy.end() || !up->is_string()) {
      sink.error(k + ".proxy.upstream", "give the back end's address, e.g. \"http://127.0.0.1:3101\"");
      continue;
    }
    // The refusal text comes from check_backend_url itself and is reported under the upstream key.
    const auto checked = check_backend_url(up->get_ref<const std::string&>());
    if (!checked) {
      sink.error(k + ".proxy.upstream", checked.error());
      continue;
    }
    route.upstream = *checked;
    // Without this member the route keeps the timeout ProxyRoute starts with. A value must be a
    // whole number of seconds up to one day: 1 and 86400 pass, while 0, 86401 and 1.5 are refused.
    // The test of n comes before it is dereferenced.
    if (const auto t = proxy.find("timeout_seconds"); t != proxy.end()) {
      const auto n = whole(*t);
      if (!n || *n < 1 || *n > 86400) {
        sink.error(k + ".proxy.timeout_seconds", "must be 1 to 86400");
        continue;
      }
      route.timeout = std::chrono::seconds(*n);
    }
    // The list belongs to the caller, so routes that were in it before this call count as
    // duplicates too.
    if (std::any_of(proxy_routes.begin(), proxy_routes.end(), [&](const ProxyRoute& o) { return o.path == path; })) {
      sink.error(k + ".path", quote_text(path) + " is routed twice");
      continue;
    }
    proxy_routes.push_back(std::move(route));
  }
}

// Works in three steps: turn the written path into checked segments, find the real file on disk
// and make sure it lies under root, then settle its media type. The first fault is reported and
// ends the reading with none. The root is compared component by component with a canonical path,
// so it must already be absolute and free of links, or files inside it would be refused.
std::optional<FileResource> read_file_resource(ProblemSink& sink, const std::string& k, const Json& entry,
                                               const fs::path& root, bool web) {
  const auto p = entry.find("path");
  if (p == entry.end() || !p->is_string()) {
    sink.error(k + ".path", "give the file's path within the host root");
    return std::nullopt;
  }
  const std::string& written = p->get_ref<const std::string&>();
  std::string_view rel = written;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // Leading slashes were stripped and a single one is put back, so "docs/a.html" and
  // "/docs/a.html" name the same file. An empty segment list would mean the host root itself,
  // which is no file.
  const auto segments = site_segments("/" + std::string(rel));
  if (!segments || segments->empty()) {
    sink.error(k + ".path", "must be a plain relative path inside the host root");
    return std::nullopt;
  }
  // Applies to "web" entries alone: a "content" entry may name a file under private/. The first
  // segment is matched in any letter case.
  if (web && ieq_private(segments->front())) {
    sink.error(k + ".path", "a \"web\" resource is a public file; files under private/ are \"content\"");
    return std::nullopt;
  }
  // Joined from the checked segments, not from the text as written.
  fs::path joined = root;
  for (const auto& s : *segments) joined /= s;
  std::error_code ec;
  // canonical follows links and fails when a part of the path is missing, so the test below sees
  // where the file really is. A link under root that leads to a file elsewhere is therefore
  // refused there.
  const auto canonical = fs::canonical(joined, ec);
  if (ec) {
    sink.error(k + ".path", "file " + quote_text(written) + " doesn't exist");
    return std::nullopt;
  }
  const auto file = strip_verbatim_prefix(canonical);
  // path_within also accepts the root itself, hence the path_eq test. Folders are refused by
  // is_regular_file, whose error_code form reports a failure as false instead of throwing.
  if (!path_within(file, root) || path_eq(file, root) || !fs::is_regular_file(file, ec)) {
    sink.error(k + ".path", quote_text(written) + " is not a file inside the host root");
    return std::nullopt;
  }
  const auto known = mime_type_for(file.filename().string());
  const auto t = entry.find("type");
  // A "type" that isn't a string counts as not given, so the file's extension decides.
  const bool given = t != entry.end() && t->is_string();
  FileResource out{file, ""};
  if (!given) {
    if (!known) {
      sink.error(k + ".type", "the file's extension isn't a known type; give its \"type\"");
      return std::nullopt;
    }
    out.type = std::string(*known);
  } else if (known) {
    // Parameters and letter case don't count in the match. The type stored afterwards is the one
    // known for the extension, so a charset written in the settings is not carried over.
    if (essence(t->get_ref<const std::string&>()) != essence(*known)) {
      sink.error(k + ".type", quote_text(t->get_ref<const std::string&>()) + " doesn't match the file, which is " +
                                  essence(*known));
      return std::nullopt;
    }
    out.type = std::string(*known);
  } else {
    const auto& given_type = t->get_ref<const std::string&>();
    // The extension says nothing here, so the written type is kept as given apart from outer
    // spaces. It must have the form of a media type and hold no control characters.
    if (!is_media_type(given_type) || has_control_char(given_type)) {
      sink.error(k + ".type", "not a media type, e.g. \"text/html\"");
      return std::nullopt;
    }
    out.type = std::string(trim_ascii_space(given_type));
  }
  return out;
}

}  // namespace

// Checks the members in turn and returns none after the first error, so a returned spec has a
// command that isn't empty and a working folder that was found.
std::optional<ProgramSpec> read_program(ProblemSink& sink, std::string_view key, const fs::path& root,
                                        const Json& value) {
  const std::string k(key);
  if (!value.is_object()) {
    sink.error(k, "give the program: { \"command\": \"node\", \"args\": [\"server.js\"], \"cwd\": \"...\" }");
    return std::nullopt;
  }
  for (const auto& [member, v] : value.items()) {
    if (member != "command" && member != "args" && member != "cwd") {
      sink.error(k + "." + member, "unknown key");
      return std::nullopt;
    }
  }
  ProgramSpec out;
  const auto c = value.find("command");
  // The order matters: get_ref throws on a value of another type, so the string test must come
  // before it.
  if (c == value.end() || !c->is_string() || c->get_ref<const std::string&>().empty()) {
    sink.error(k + ".command", "name the program to run, e.g. \"node\"");
    return std::nullopt;
  }
  out.command = c->get<std::string>();
  out.key = k + ".command";
  if (const auto a = value.find("args"); a != value.end()) {
    if (!a->is_array() || !std::all_of(a->begin(), a->end(), [](const Json& e) { return e.is_string(); })) {
      sink.error(k + ".args", "must be a list of strings");
      return std::nullopt;
    }
    for (const auto& e : *a) out.args.push_back(e.get<std::string>());
  }
  // Without a "cwd" string the program runs in the host root. A relative folder is joined to root,
  // while an absolute one replaces it, as the path operator / does.
  std::string cwd = ".";
  if (const auto w = value.find("cwd"); w != value.end() && w->is_string()) cwd = w->get<std::string>();
  const auto folder = existing_folder(root / cwd);
  if (!folder) {
    sink.error(k + ".cwd", "folder " + quote_text(cwd) + " doesn't exist");
    return std::nullopt;
  }
  out.cwd = *folder;
  return out;
}

// Reads routes first, then resources, and compares the two at the end. A null pointer means the
// section is absent and is skipped. Page paths and resources are returned, whereas proxy_routes,
// program and catalog are the caller's and are added to.
RoutesAndResources read_routes_and_resources(ProblemSink& sink, const fs::path& root, const Json* routes,
                                             const Json* resources, bool allow_process,
                                             std::vector<ProxyRoute>& proxy_routes,
                                             std::optional<ProgramSpec>& program,
                                             std::vector<std::string>& catalog) {
  RoutesAndResources out;
  if (routes) read_routes(sink, *routes, allow_process, out.page_paths, proxy_routes, program, root);
  std::size_t pending = 0;
  if (resources && !resources->is_object()) {
    sink.error("resources", "must be an object of entries by key");
  } else if (resources) {
    // The keys an entry may have, whatever its source. A key being listed doesn't mean it is read:
    // "module", "entry", "lifetime" and "concurrency" are accepted here without being looked at.
    static constexpr std::string_view kMembers[] = {"path",   "type",    "entry",   "source",     "module",
                                                    "adapter", "hosting", "lifetime", "concurrency"};
    for (const auto& [key, entry] : resources->items()) {
      const std::string k = "resources." + key;
      if (!is_resource_key(key)) {
        sink.error(k, "keys are 1-128 letters, digits, _, - and ., not starting with .");
        continue;
      }
      if (key.starts_with("qv.")) {
        sink.error(k, "names starting with \"qv.\" are reserved for the built-in functions");
        continue;
      }
      if (!entry.is_object()) {
        sink.error(k, "each entry is an object with a \"source\"");
        continue;
      }
      bool bad = false;
      for (const auto& [member, v] : entry.items()) {
        if (std::find(std::begin(kMembers), std::end(kMembers), member) == std::end(kMembers)) {
          sink.error(k + "." + member, "unknown key");
          bad = true;
          break;
        }
      }
      if (bad) continue;
      const auto s = entry.find("source");
      const std::string source = s != entry.end() && s->is_string() ? s->get<std::string>() : "";
      if (source == "file" || source == "db" || source == "extension") {
        sink.warning(k + ".source", source + " resources aren't supported; ignored");
        continue;
      }
      if (source == "model" || source == "query" || source == "object") {
        const auto kind = source == "model" ? DefinitionKind::model
                          : source == "query" ? DefinitionKind::query
                                              : DefinitionKind::object;
        // A missing or non-string path is passed on as none. Otherwise the view points into the
        // entry's own string, which outlives the call.
        std::optional<std::string_view> path;
        if (const auto p = entry.find("path"); p != entry.end() && p->is_string()) {
          path = p->get_ref<const std::string&>();
        }
        // A definition that fails to load leaves its key out of the resources, and the loop goes
        // on with the next entry.
        if (auto def = load_definition_file(sink, k, root, path, kind)) out.resources.emplace(key, std::move(*def));
        continue;
      }
      if (source == "web" || source == "content") {
        if (auto f = read_file_resource(sink, k, entry, root, source == "web")) out.resources.emplace(key, std::move(*f));
        continue;
      }
      if (source == "function") {
        const auto a = entry.find("adapter");
        if (a == entry.end() || !a->is_string()) {
          sink.error(k + ".adapter", "a function names the adapter that runs it");
          continue;
        }
        std::string hosting;
        if (const auto h = entry.find("hosting"); h != entry.end() && h->is_string()) {
          hosting = h->get<std::string>();
          if (hosting != "in-process" && hosting != "out-of-process") {
            sink.error(k + ".hosting", "\"in-process\" or \"out-of-process\"");
            continue;
          }
        }
        // Just the pair "out-of-process" and "native" puts the key in the catalog. A native
        // function with "in-process" or no hosting counts as pending, like one with another
        // adapter. Both kinds are stored as resources.
        if (hosting == "out-of-process" && a->get_ref<const std::string&>() == "native") {
          catalog.push_back(key);
        } else {
          ++pending;
        }
        out.resources.emplace(key, FunctionResource{a->get<std::string>()});
        continue;
      }
      sink.error(k + ".source",
                 "one of \"web\", \"content\", \"model\", \"query\", \"object\", \"function\" (later: "
                 "\"file\", \"db\", \"extension\")");
    }
  }
  // One warning carries the count, so three such functions give one line and not three.
  if (pending > 0) {
    sink.warning("resources", std::to_string(pending) +
                                  " function(s) listed whose adapter isn't supported; a call to them answers 501");
  }
  // These two checks see accepted entries only: when each listed resource was refused above, the
  // host counts as having none.
  if (out.page_paths.empty() && !out.resources.empty()) {
    sink.warning("resources", "no \"qv\" route, so nothing can reach the catalog");
  }
  if (!out.page_paths.empty() && out.resources.empty()) {
    sink.warning("routes", "an \"qv\" route but no resources");
  }
  return out;
}

}  // namespace qv
