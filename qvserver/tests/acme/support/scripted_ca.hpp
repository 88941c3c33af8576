// An in-process certificate authority behind the transport seam: it answers the whole ACME
// exchange, verifies every JWS against the account's key, "validates" HTTP-01 challenges by
// reading the shared challenge map, issues certificates from the requests it gets, and lets a
// scenario replace any answer. Also a clock whose sleeps only move it forward, and a log that
// keeps its events.
#pragma once

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qvserver/src/acme/acme_order.hpp"
#include "qvserver/src/tls/openssl_util.hpp"

namespace qv::test {

class CaptureLog final : public EventLog {
 public:
  void message(std::string_view) override {}
  void event(const LogEvent& ev) override;
  std::vector<LogEvent> named(std::string_view name) const;
  std::vector<std::string> messages(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::vector<LogEvent> events_;
};

class FakeClock final : public AcmeClock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep(std::chrono::seconds wait) override;
  std::int64_t unix_now() override { return unix_; }
  std::vector<std::int64_t> sleeps() const;
  std::int64_t unix_ = 1'800'000'000;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::int64_t> sleeps_;
};

// A test root that signs what the scripted CA issues.
struct TestRoot {
  PkeyPtr key;
  X509Ptr cert;
  std::string pem;
};
const TestRoot& test_root();

struct CaRequest {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::string accept;
  Json protected_header;     // POST only
  std::optional<Json> payload;  // POST with payload
};

class ScriptedCa final {
 public:
  explicit ScriptedCa(std::shared_ptr<AcmeChallenges> challenges, std::string base = "https://ca.test");

  // A scenario's answer in place of the CA's own; none lets the CA answer. Called under the
  // CA's lock with the request already checked.
  std::function<std::optional<AcmeResponse>(const CaRequest&, int seen)> script;
  // Answers to URLs ending so carry no Replay-Nonce.
  std::vector<std::string> drop_nonce_for;
  // Called (outside the lock) before finalize is answered.
  std::function<void()> on_finalize;

  AcmeSeams seams(FakeClock* clock);
  // A nonce the CA will accept once; only from inside `script`.
  std::string issue_nonce_in_script() {
    std::string n = new_nonce();
    nonces_.insert(n);
    return n;
  }
  std::string directory_url() const { return base_ + "/dir"; }
  std::vector<CaRequest> requests() const;
  // The count of requests whose URL ends with `suffix` (for POSTs and GETs).
  int count(std::string_view url_suffix) const;
  // Waits at most `limit` until `count` requests ended with `url_suffix`.
  bool wait_count(std::string_view url_suffix, int count, std::chrono::milliseconds limit) const;
  // JWS faults seen (bad signature, reused nonce, wrong url); must stay empty.
  std::vector<std::string> faults() const;
  // Certificate lifetime for issued certificates.
  std::int64_t not_after_offset = 90 * 86400;
  std::int64_t issue_time = 1'800'000'000;
  std::string issued_chain;  // the chain of the last issued certificate

  Result<AcmeResponse> handle(std::string_view method, std::string_view url, const std::optional<std::string>& body,
                              std::string_view accept);

 private:
  AcmeResponse answer(const CaRequest& req, int seen);
  std::optional<std::string> verify_jws(CaRequest& req);
  std::string new_nonce();
  AcmeResponse json_answer(int status, const Json& body, std::optional<std::string> location = {});

  int count_locked(std::string_view url_suffix) const;
  mutable std::mutex mu_;
  mutable std::condition_variable seen_cv_;
  std::shared_ptr<AcmeChallenges> challenges_;
  std::string base_;
  std::set<std::string> nonces_;
  std::uint64_t next_nonce_ = 1;
  std::map<std::string, Json> accounts_;  // account URL to JWK
  std::map<std::string, int> seen_;
  std::vector<CaRequest> requests_;
  std::vector<std::string> faults_;
  std::vector<std::string> names_;          // of the current order
  std::map<int, std::string> authz_state_;  // index to status
  std::map<int, std::string> authz_error_;
  std::string order_status_ = "pending";
  int accounts_made_ = 0;
};

std::string b64url_decode(std::string_view text);

// A chain (leaf and root) for `names` whose leaf carries a key of its own.
std::string foreign_chain(const std::vector<std::string>& names);

// A leaf for `names` signed by the test root: its chain (leaf, root) and its key, as PEM.
std::pair<std::string, std::string> test_leaf(const std::vector<std::string>& names);

// A fresh temporary folder, removed with everything in it when dropped.
struct TempFolder {
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::filesystem::path path;
};

// The file's whole content ("" when it can't be read) and its permission bits (-1: none).
std::string slurp(const std::filesystem::path& file);
int file_mode(const std::filesystem::path& file);

// Runs a shell command and answers its standard output.
std::string run(const std::string& command);

}  // namespace qv::test
