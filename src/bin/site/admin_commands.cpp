/*
 * Turns one command-line request into a stored credential: an API token, a site administrator, a
 * console account or a site user. The commands follow one pattern: load the settings, check the
 * arguments, obtain the password where one is needed, then write to a store or database and print
 * what was saved. Failures travel back as Result errors for the caller to report. Passwords come
 * through read_password, which on a terminal uses HiddenInput to switch echo off. That class
 * shares the saved terminal settings with a signal handler through a global, so only one instance
 * may be alive at a time.
 */
#include "src/bin/site/admin_commands.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/console/api_token_name.hpp"
#include "qvserver/src/console/console_accounts.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/pg/connection.hpp"
#include "qvserver/src/store/api_token.hpp"
#include "qvserver/src/store/node_store.hpp"
#include "qvserver/src/store/password_hash.hpp"
#include "src/bin/site/common.hpp"

namespace qv::site {
namespace fs = std::filesystem;

namespace {

// Counted in characters rather than bytes, and applied by add_admin_command to site administrators
// only: 11 characters are refused, 12 pass.
constexpr std::size_t kMinPasswordLength = 12;

// Flushed at once, so that lines sent alternately to standard output and standard error appear in
// the order they were printed.
void print_out(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void print_err(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The terminal's settings while echo is off, so that a signal handler can put them back.
struct termios g_saved_terminal{};
// HiddenInput::previous_ is indexed in step with this array, so a signal added here gets its own
// slot there. SIGTSTP is included because suspending hands the terminal back to the shell, which
// needs echo on.
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Uses only calls allowed inside a signal handler, and reads the settings from the global because
// a handler gets no other argument than the signal. The signal is blocked while its handler runs,
// so the raised one stays pending until the return and then takes the default action; the process
// thus ends or stops as if there had been no handler.
extern "C" void restore_terminal_and_reraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off on standard input for its lifetime; the settings come back when it ends and when one
// of the stopping signals arrives first.
class HiddenInput {
 public:
  HiddenInput() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    struct sigaction action{};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    // The handlers go in after the settings were saved and before echo goes off. In the other
    // order a signal arriving in between would leave the user's shell without echo.
    for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i)
      ::sigaction(kRestoredSignals[i], &action, &previous_[i]);
    struct termios hidden = g_saved_terminal;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the prompt
    // don't become part of the password. active_ records whether there is a change to undo.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
  }
  ~HiddenInput() {
    // The terminal is put back while the handlers are still installed, so a signal arriving at
    // this point still finds echo restored.
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) ::sigaction(kRestoredSignals[i], &previous_[i], nullptr);
  }
  // A copy would restore the terminal and the signal actions a second time, possibly after another
  // instance had changed them.
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
 private:
  struct sigaction previous_[std::size(kRestoredSignals)]{};
  bool active_ = false;
};

Result<std::string> read_hidden_line(std::string_view prompt) {
  // ECHONL still shows the typed line feed, so the next text starts on a line of its own.
  HiddenInput hidden;
  // Echo is already off when the prompt appears, so an answer typed promptly is neither shown nor
  // thrown away by the flush.
  return read_prompted_line(prompt, true);
}

// The settings of a command that uses no database: an unset secret's variable is a warning.
Result<NodeSettings> load_or_refuse(const fs::path& config) {
  auto loaded = load_settings_for_command(config);
  if (!loaded) return fail(unusable_settings_error(config, loaded.error()));
  return std::move(*loaded);
}

// A loaded, active host of that name exactly.
const HostSettings* find_active_host(const NodeSettings& settings, std::string_view host) {
  // The pointer refers into settings.hosts, so the settings must outlive its use.
  for (const auto& h : settings.hosts)
    if (h.name == host) return &h;
  return nullptr;
}

}  // namespace

Result<std::string> read_prompted_line(std::string_view prompt, bool show) {
  if (show) {
    std::fputs(std::string(prompt).c_str(), stderr);
    if (std::fflush(stderr) != 0) return fail("writing the prompt");
  }
  std::string line;
  // getline also fails at the end of input, which is accepted as an empty line; only bad(), a real
  // read error, is refused. getline drops the line feed itself, so for "ann\r\n" the loop below
  // has just the carriage return to remove.
  if (!std::getline(std::cin, line) && std::cin.bad()) return fail("reading standard input");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

Result<std::string> read_password() {
  // Piped input is read once, without prompt or repetition, so a script supplies the password as a
  // single line.
  if (::isatty(STDIN_FILENO) == 0) return read_prompted_line("", false);
  auto first = read_hidden_line("Password: ");
  if (!first) return first;
  // Checked before the second prompt, so the user isn't asked to repeat a password that will be
  // refused. For " secret" the trimmed size is 6 against 7.
  if (trim_unicode_space(*first).size() != first->size())
    return fail("the password begins or ends with a space; nothing was saved");
  auto second = read_hidden_line("The same password again: ");
  if (!second) return second;
  if (*second != *first) return fail("the two passwords differ; nothing was saved");
  return first;
}

// Judges the trimmed text but doesn't hand it back: " ann " passes with 3 characters, so a caller
// must trim before storing, as add_admin_command does.
bool is_admin_login(std::string_view login) {
  const std::string_view trimmed = trim_unicode_space(login);
  const std::size_t n = utf8_char_count(trimmed);
  return n >= 1 && n <= 100 && !has_unicode_space(trimmed);
}

Result<void> add_api_token_command(const fs::path& config, std::string_view name) {
  auto settings = load_or_refuse(config);
  if (!settings) return fail(std::move(settings.error()));
  if (!is_api_token_name(name)) return fail("give the token a name of up to 60 characters: what it is for");
  const std::string trimmed(trim_unicode_space(name));
  auto store = open_node_db(settings->server_root / "node.db");
  if (!store) return fail(std::move(store.error()));
  const NewApiToken made = new_api_token();
  // The row is written before anything is shown, so a failed insert never leaves the user holding
  // a token the store doesn't know. The store is given the hash, and the token itself goes only to
  // the output.
  auto row = add_api_token_row(*store, trimmed, made.token_hash, utc_now_text(), "command line");
  if (!row) return fail(std::move(row.error()));
  print_err("token " + trimmed + " made. This is the only time it is shown:");
  // The token is alone on standard output, so a script can capture it while the explanations stay
  // visible on standard error.
  print_out(made.token);
  // The token is stored by now, so a node without such a port gets a note and the command still
  // succeeds.
  if (!settings->api || settings->api->listen.empty()) {
    print_err("This node has no port for programs: its settings switch it off, or it has no console.");
  } else {
    const std::string scheme = settings->api->plain ? "http" : "https";
    print_err("A program sends it as: Authorization: Bearer <token>, to " + scheme + "://" +
              localhost_text(settings->api->listen.front().to_string()));
  }
  return {};
}

Result<void> add_admin_command(const fs::path& config, std::string_view target, const AdminOptions& options) {
  // Split at the first colon. An empty host, as in ":ann", is valid here and selects a node
  // administrator; run_main builds that form for --add-node-admin.
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return fail("--add-site-admin takes <host>:<login>, e.g. demo:ann");
  const std::string host(target.substr(0, colon));
  const std::string_view raw_login = target.substr(colon + 1);
  auto settings = load_or_refuse(config);
  if (!settings) return fail(std::move(settings.error()));
  if (!host.empty() && find_active_host(*settings, host) == nullptr)
    return fail(config.string() + " has no active host " + host);
  if (!is_admin_login(raw_login)) return fail("a login is up to 100 characters, with no spaces");
  const std::string login(trim_unicode_space(raw_login));
  auto password = read_password();
  if (!password) return fail(std::move(password.error()));
  if (host.empty()) {
    // A node administrator is a console account; its own name and password rules apply.
    auto store = import_console_accounts(settings->server_root / "admin" / "accounts.json");
    if (!store) return fail(std::move(store.error()));
    if (auto saved = set_console_account(*store, login, *password); !saved) return fail(std::move(saved.error()));
    print_out("node administrator " + login +
              ": saved. The same login and password open the console and every site's administration.");
    return {};
  }
  // Reached only for a site administrator, since the console branch above has returned.
  if (utf8_char_count(*password) < kMinPasswordLength)
    return fail("a password needs at least " + std::to_string(kMinPasswordLength) + " characters");
  auto store = open_node_db(settings->server_root / "node.db");
  if (!store) return fail(std::move(store.error()));
  const std::string name = options.name.value_or(login);
  // Looked up first so that replacing an existing administrator keeps its original creation time;
  // a new one gets the current time. Without --name, the login is passed as the name.
  auto existing = get_site_admin(*store, host, login);
  if (!existing) return fail(std::move(existing.error()));
  const std::string created = *existing ? (*existing)->created : utc_now_text();
  auto id = put_site_admin(*store, host, login, name, hash_password(*password), created);
  if (!id) return fail(std::move(id.error()));
  print_out("site administrator " + login + " of host " + host + ": saved (id " + std::to_string(*id) + ")");
  return {};
}

Result<void> add_user_command(const fs::path& config, std::string_view target, const AdminOptions& options) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return fail("--add-user takes <host>:<login>, e.g. demo:ann");
  const std::string host(target.substr(0, colon));
  const std::string login(target.substr(colon + 1));
  // This command opens the database, so it needs every secret.
  auto loaded = load_server_config(config);
  if (!loaded) return fail(unusable_settings_error(config, loaded.error()));
  const auto* settings = &*loaded;
  const HostSettings* found = find_active_host(*settings, host);
  if (found == nullptr) return fail(config.string() + " has no active host " + host);
  const std::optional<ConnectionSettings>& connection =
      found->connection ? found->connection : settings->connection;
  if (!connection)
    return fail("neither host " + host + " nor server.json has a \"connection\" to a database");
  std::optional<std::int64_t> tenant;
  if (options.tenant) {
    // Parsed before the password prompt, so a mistyped number fails before the user has typed
    // anything secret.
    auto parsed = parse_signed_whole_number(*options.tenant);
    if (!parsed) return fail(std::move(parsed.error()).wrap("--tenant takes a whole number"));
    tenant = *parsed;
  }
  const std::vector<std::string> roles =
      options.roles ? split_list(*options.roles) : std::vector<std::string>{};
  auto password = read_password();
  if (!password) return fail(std::move(password.error()));

  // Opened only after the options and the password were accepted, so a mistake in those leaves the
  // database untouched. The account tables are ensured before the upsert that needs them.
  auto opened = open_connection(connection->connect);
  if (!opened) return fail(database_error(opened.error().text()));
  PgConnection& db = *opened;
  if (auto made = ensure_account_tables(db); !made) return fail(database_error(made.error().text()));
  auto id = upsert_site_user(db, host, login, *password, options.name.value_or(login), tenant, roles);
  if (!id) return fail(std::move(id.error()));
  print_out("site account " + login + " on host " + host + ": saved (id " + std::to_string(*id) +
            ", roles [" + join(roles, ", ") + "])");

  // The account is already saved at this point, so a failure below concerns the membership alone.
  // With roles "staff" and "editor" and account_roles holding "staff", the membership gets only
  // "editor".
  if (!found->memberships || !tenant) return {};
  // Account roles hold in every organization, so the membership keeps only the others.
  const std::vector<std::string> member_roles = unlisted_roles(roles, found->memberships->account_roles);
  if (auto saved = upsert_membership(db, *id, *tenant, member_roles); !saved)
    return fail(std::move(saved.error()));
  print_out("member of organization " + std::to_string(*tenant) + " (roles [" + join(member_roles, ", ") +
            "])");
  return {};
}

Result<void> admin_password_command(const fs::path& config, std::string_view account) {
  auto settings = load_or_refuse(config);
  if (!settings) return fail(std::move(settings.error()));
  auto password = read_password();
  if (!password) return fail(std::move(password.error()));
  // Without an "admin" section the default folder is used, so the password can be set before the
  // console is configured; the note at the end tells the user so.
  const fs::path folder = settings->admin ? settings->admin->folder : settings->server_root / "admin";
  const fs::path accounts = folder / "accounts.json";
  auto store = import_console_accounts(accounts);
  if (!store) return fail(std::move(store.error()));
  if (auto saved = set_console_account(*store, account, *password); !saved) return fail(std::move(saved.error()));
  print_out("console account " + std::string(account) + ": password set (" + accounts.string() + ")");
  if (!settings->admin) print_out("note: server.json has no \"admin\" section yet, so the console isn't started");
  return {};
}

}  // namespace qv::site
