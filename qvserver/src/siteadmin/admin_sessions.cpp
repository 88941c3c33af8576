/*
 * Keeps the administration's sign-in state in memory, in two tables that each guard their entries
 * with their own mutex. EntryCodeTable hands out a code in clear once and stores only its hash, so
 * redeem and holder hash the given code before searching. No timer clears old entries: idle
 * sessions go at the next insert and expired codes at the next issue, redeem or holder, so size()
 * can count entries that have already ended.
 */
#include "qvserver/src/siteadmin/admin_sessions.hpp"

#include <algorithm>

#include "qvserver/src/data/session/sessions.hpp"
#include "qvserver/src/proxy/proxy.hpp"
#include "qvserver/src/store/api_token.hpp"

namespace qv {

namespace {

bool idle_ended(const AdminSession& s, std::chrono::steady_clock::time_point now) {
  // The idle time is cut to whole seconds before the comparison: 1799.9 s counts as 1799 and the
  // session lives, while 1800 s ends it.
  return std::chrono::duration_cast<std::chrono::seconds>(now - s.last_use) >= kAdminSessionIdle;
}

}  // namespace

void AdminSessionTable::insert(std::string key, AdminSession session) {
  const auto now = clock_();
  session.last_use = now;
  std::lock_guard lock(mu_);
  std::erase_if(map_, [&](const auto& entry) { return idle_ended(entry.second, now); });
  map_.insert_or_assign(std::move(key), std::move(session));
}

std::optional<AdminSession> AdminSessionTable::use(std::string_view key, std::string_view host) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  const auto it = map_.find(std::string(key));
  // An unknown key, another host and an idle end all give the same empty answer, and none of them
  // renews the last use.
  if (it == map_.end() || it->second.host != host || idle_ended(it->second, now)) return std::nullopt;
  it->second.last_use = now;
  // Returns a copy, so the caller can go on reading it after the lock is released and the entry is
  // changed or erased.
  return it->second;
}

void AdminSessionTable::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  map_.erase(std::string(key));
}

std::size_t AdminSessionTable::remove_account(std::string_view account) {
  std::lock_guard lock(mu_);
  // A site's own administrators have an empty account name; the first test keeps an empty argument
  // from matching them all.
  return std::erase_if(map_, [&](const auto& entry) { return !entry.second.account.empty() && entry.second.account == account; });
}

std::size_t AdminSessionTable::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

void EntryCodeTable::purge(std::chrono::steady_clock::time_point now) {
  // Callers must hold mu_. The limit itself is already too late: a code issued at second 0 is
  // dropped at second 60.
  std::erase_if(entries_, [&](const Entry& e) { return e.expiry <= now; });
}

std::string EntryCodeTable::issue(std::string_view site, std::string_view administrator) {
  std::string code = new_session_token();
  Entry entry{token_hash(code), std::string(site), std::string(administrator), {}};
  const auto now = clock_();
  entry.expiry = now + kEntryCodeLifetime;
  std::lock_guard lock(mu_);
  purge(now);
  entries_.push_back(std::move(entry));
  return code;
}

std::vector<EntryCodeTable::Entry>::iterator EntryCodeTable::find(std::string_view key,
                                                                  std::string_view site) {
  // The iterator is good only while the caller keeps holding mu_, since a change to the vector can
  // invalidate it.
  purge(clock_());
  return std::ranges::find_if(entries_, [&](const Entry& e) { return e.key == key && e.site == site; });
}

std::optional<std::string> EntryCodeTable::redeem(std::string_view code, std::string_view site) {
  const std::string key = token_hash(code);
  std::lock_guard lock(mu_);
  const auto it = find(key, site);
  if (it == entries_.end()) return std::nullopt;
  // The name is moved out before erase destroys the entry. Search and erase share one lock, so two
  // callers with the same code can't both redeem it.
  std::string administrator = std::move(it->administrator);
  entries_.erase(it);
  return administrator;
}

std::optional<std::string> EntryCodeTable::holder(std::string_view code, std::string_view site) {
  const std::string key = token_hash(code);
  std::lock_guard lock(mu_);
  const auto it = find(key, site);
  if (it == entries_.end()) return std::nullopt;
  return it->administrator;
}

std::size_t EntryCodeTable::remove_account(std::string_view administrator) {
  std::lock_guard lock(mu_);
  return std::erase_if(entries_, [&](const Entry& e) { return e.administrator == administrator; });
}

std::size_t EntryCodeTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void end_node_admin_sign_ins(AdminSessionTable* sessions, EntryCodeTable* codes, std::string_view account) {
  if (sessions != nullptr) sessions->remove_account(account);
  if (codes != nullptr) codes->remove_account(account);
}

std::optional<std::string> admin_session_cookie(const Request& request) {
  return find_cookie(request, kSiteAdminCookie);
}

}  // namespace qv
