/*
 * Plays an ACME authority inside the test process. A transport handed out through the seams passes
 * each client request to ScriptedCa::handle, which checks a POST's signature and nonce, records
 * the request, lets the test's script answer first and otherwise moves the order along from
 * account to signed certificate. One mutex guards the requests, nonces, accounts and the single
 * current order. The certificates are really signed, by a root made once per process. Around this
 * stand a log that keeps its events, a clock that moves instead of blocking, and helpers for
 * folders, files and shell commands.
 */
#include "qvserver/tests/acme/support/scripted_ca.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/tls/pem.hpp"

namespace qv::test {

// Events can come from server or renewal threads while the test reads, so each access takes the
// lock and readers get copies.
void CaptureLog::event(const LogEvent& ev) {
  const std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(ev);
}

std::vector<LogEvent> CaptureLog::named(std::string_view name) const {
  const std::lock_guard<std::mutex> lock(mu_);
  std::vector<LogEvent> out;
  for (const auto& e : events_) {
    if (e.event == name) out.push_back(e);
  }
  return out;
}

// Takes no lock of its own: named locks mu_, and locking a std::mutex twice on one thread would
// hang.
std::vector<std::string> CaptureLog::messages(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : named(name)) out.push_back(e.msg);
  return out;
}

std::chrono::steady_clock::time_point FakeClock::now() {
  const std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

// Returns at once: a wait of 60 s moves now() on by 60 s and records 60. It leaves unix_ alone, so
// certificate dates don't come nearer through sleeping.
void FakeClock::sleep(std::chrono::seconds wait) {
  const std::lock_guard<std::mutex> lock(mu_);
  now_ += wait;
  sleeps_.push_back(wait.count());
}

std::vector<std::int64_t> FakeClock::sleeps() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

// Text that doesn't decode gives an empty string, which the callers then refuse by its length or
// as JSON that doesn't parse.
std::string b64url_decode(std::string_view text) {
  auto bytes = base64_decode(text, Base64Alphabet::url);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

namespace {

// With a null issuer the certificate names itself as issuer, so ca_key must then be the key that
// belongs to subject_key.
X509Ptr make_cert(EVP_PKEY* subject_key, const std::string& cn, const std::vector<std::string>& sans, EVP_PKEY* ca_key,
                  X509* issuer, std::int64_t not_before, std::int64_t not_after, bool is_ca) {
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  static std::uint64_t serial = 1;
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial++);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subject_key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so the extension built here still has to be freed.
  const auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  add(NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!sans.empty()) {
    std::string value;
    // Two names a.test and b.test become "DNS:a.test,DNS:b.test".
    for (const auto& s : sans) value += (value.empty() ? "DNS:" : ",DNS:") + s;
    add(NID_subject_alt_name, value);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert.get(), ca_key, EVP_sha256());
  return cert;
}

std::string cert_pem(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it is released with OPENSSL_free
  // once the PEM text has been made from it.
  const int n = i2d_X509(cert, &der);
  std::string out = der_certificate_to_pem(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

// Gives null for anything but a P-256 key with two full 32-byte coordinates, and verify_jws
// reports that as a bad signature.
PkeyPtr key_from_jwk(const Json& jwk) {
  if (!jwk.is_object() || jwk.value("kty", "") != "EC" || jwk.value("crv", "") != "P-256") return nullptr;
  const std::string x = b64url_decode(jwk.value("x", "")), y = b64url_decode(jwk.value("y", ""));
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // The byte 04 marks an uncompressed point, so the whole is 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + x + y;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (pctx && EVP_PKEY_fromdata_init(pctx) == 1) EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(pctx);
  return PkeyPtr(key);
}

// A JWS carries an ES256 signature as r and s side by side, 32 bytes each, while OpenSSL verifies
// the DER form, so the two halves are re-encoded first.
bool verify_es256(EVP_PKEY* key, const std::string& data, const std::string& sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(n),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  // A failed check leaves entries in this thread's OpenSSL error queue, where later TLS calls on
  // the same thread could mistake them for their own.
  ERR_clear_error();
  return ok;
}

// Holds only a reference, so the ScriptedCa must outlive each transport it hands out. All state
// stays in the CA, and a client may make new transports freely.
class CaTransport final : public AcmeTransport {
 public:
  explicit CaTransport(ScriptedCa& ca) : ca_(ca) {}
  Result<AcmeResponse> request(std::string_view method, std::string_view url, const std::optional<std::string>& body,
                               std::string_view accept) override {
    return ca_.handle(method, url, body, accept);
  }

 private:
  ScriptedCa& ca_;
};

}  // namespace

// Built on the first call and shared from then on, so chains from different helpers and CAs in one
// process lead to the same root.
const TestRoot& test_root() {
  static const TestRoot root = [] {
    TestRoot r;
    r.key.reset(EVP_EC_gen("P-256"));
    r.cert = make_cert(r.key.get(), "QvServer test root", {}, r.key.get(), nullptr, 1'700'000'000, 2'200'000'000, true);
    r.pem = cert_pem(r.cert.get());
    return r;
  }();
  return root;
}

// The leaf's private key is dropped on return, so the chain is well formed but matches no key the
// caller could hold. names must not be empty, as the first one becomes the CN.
std::string foreign_chain(const std::vector<std::string>& names) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  const TestRoot& root = test_root();
  X509Ptr leaf = make_cert(key.get(), names.front(), names, root.key.get(), root.cert.get(), 1'799'000'000,
                           1'900'000'000, false);
  return cert_pem(leaf.get()) + root.pem;
}

// Unlike foreign_chain this hands out the key as well: the chain comes first in the pair, the key
// second.
std::pair<std::string, std::string> test_leaf(const std::vector<std::string>& names) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  const TestRoot& root = test_root();
  X509Ptr leaf = make_cert(key.get(), names.front(), names, root.key.get(), root.cert.get(), 1'700'000'000,
                           2'100'000'000, false);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &p);
  std::string key_pem(p, static_cast<std::size_t>(n));
  BIO_free(bio);
  return {cert_pem(leaf.get()) + root.pem, key_pem};
}

TempFolder::TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-acme-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, which is why it needs a string that can
  // be changed.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

// A file that can't be opened reads as an empty string.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at a link itself, not its target. The mask drops the file type and keeps the
// permission bits; -1 for a missing file equals no real mode.
int file_mode(const std::filesystem::path& file) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The exit status is dropped, so callers judge by the output, and those that need the error text
// add 2>&1 to the command.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

ScriptedCa::ScriptedCa(std::shared_ptr<AcmeChallenges> challenges, std::string base)
    : challenges_(std::move(challenges)), base_(std::move(base)) {}

AcmeSeams ScriptedCa::seams(FakeClock* clock) {
  AcmeSeams s;
  // The lambda keeps this pointer, so the seams can't be used after the CA is gone.
  s.make_transport = [this](const AcmeConfig&) -> Result<std::unique_ptr<AcmeTransport>> {
    return std::make_unique<CaTransport>(*this);
  };
  s.clock = clock;
  return s;
}

std::vector<CaRequest> ScriptedCa::requests() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int ScriptedCa::count(std::string_view url_suffix) const {
  const std::lock_guard<std::mutex> lock(mu_);
  return count_locked(url_suffix);
}

// handle records and notifies under the same mutex, so no request slips by between the check and
// the wait. The answer is false if the limit passes first.
bool ScriptedCa::wait_count(std::string_view url_suffix, int wanted, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return seen_cv_.wait_for(lock, limit, [&] { return count_locked(url_suffix) >= wanted; });
}

// The caller must already hold mu_; count and wait_count both do.
int ScriptedCa::count_locked(std::string_view url_suffix) const {
  int n = 0;
  for (const auto& r : requests_) {
    if (r.url.ends_with(url_suffix)) ++n;
  }
  return n;
}

std::vector<std::string> ScriptedCa::faults() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

std::string ScriptedCa::new_nonce() { return "nonce-" + std::to_string(next_nonce_++); }

// The order of the headers matters: answer removes the first one, the nonce, from the directory
// and rewrites the last one, the content type, for the certificate.
AcmeResponse ScriptedCa::json_answer(int status, const Json& body, std::optional<std::string> location) {
  AcmeResponse r;
  r.status = static_cast<std::uint16_t>(status);
  const std::string nonce = new_nonce();
  nonces_.insert(nonce);
  r.headers.emplace_back("replay-nonce", nonce);
  if (location) r.headers.emplace_back("location", *location);
  r.headers.emplace_back("content-type", "application/json");
  r.body = json_dump(body);
  return r;
}

std::optional<std::string> ScriptedCa::verify_jws(CaRequest& req) {
  Json jws = Json::parse(req.body.value_or(""), nullptr, false);
  if (!jws.is_object() || jws.size() != 3 || !jws.contains("protected") || !jws.contains("payload") ||
      !jws.contains("signature")) {
    return "not a flattened JWS";
  }
  const std::string prot = jws["protected"].get<std::string>(), pay = jws["payload"].get<std::string>();
  req.protected_header = Json::parse(b64url_decode(prot), nullptr, false);
  if (!pay.empty()) req.payload = Json::parse(b64url_decode(pay), nullptr, false);
  const Json& h = req.protected_header;
  if (h.value("alg", "") != "ES256") return "alg";
  if (h.value("url", "") != req.url) return "url";
  // Equal means both or neither are there; exactly one of the two may name the key.
  if (h.contains("jwk") == h.contains("kid")) return "jwk or kid";
  Json jwk;
  if (h.contains("jwk")) {
    jwk = h["jwk"];
  } else {
    // The kid is the account URL that answer gave out when it stored the key.
    const auto it = accounts_.find(h["kid"].get<std::string>());
    if (it == accounts_.end()) return "unknown kid";
    jwk = it->second;
  }
  PkeyPtr key = key_from_jwk(jwk);
  // The signature covers the two encoded texts as they were sent, joined by a dot, not their
  // decoded contents.
  if (!key || !verify_es256(key.get(), prot + "." + pay, b64url_decode(jws["signature"].get<std::string>()))) {
    return "bad signature";
  }
  const std::string nonce = h.value("nonce", "");
  // Erasing both checks the nonce and uses it up. It comes last, so "nonce" as the answer means
  // that all the checks before it passed.
  if (nonces_.erase(nonce) == 0) return "nonce";
  return std::nullopt;
}

Result<AcmeResponse> ScriptedCa::handle(std::string_view method, std::string_view url,
                                        const std::optional<std::string>& body, std::string_view accept) {
  const bool finalize = url.find("/finalize/") != std::string_view::npos;
  // Runs before the lock is taken, so the hook may call count, requests and other methods that
  // lock.
  if (finalize && on_finalize) on_finalize();
  const std::lock_guard<std::mutex> lock(mu_);
  CaRequest req{std::string(method), std::string(url), body, std::string(accept), Json(), std::nullopt};
  if (!url.starts_with("https://")) return fail("ACME URLs must be https: " + std::string(url));
  // The first request to a URL counts as 1, so a script can answer the first try differently from
  // later ones.
  const int seen = ++seen_[req.url];
  bool stale = false;
  if (method == "POST") {
    auto fault = verify_jws(req);
    // A stale nonce is a normal event that a client answers by retrying, so it isn't listed as a
    // fault. Other faults are noted for the test to look at, and the request still goes on.
    stale = fault == "nonce";
    if (fault && !stale) faults_.push_back(*fault + " at " + req.url);
  }
  // Recorded ahead of the script, so the counts include requests that the script answers itself.
  requests_.push_back(req);
  seen_cv_.notify_all();
  if (script) {
    // The script runs with mu_ held and must not call methods that lock it. Its answer takes
    // precedence even over the one for a stale nonce.
    if (auto r = script(req, seen)) return *r;
  }
  if (stale) {
    return json_answer(400, Json{{"type", "urn:ietf:params:acme:error:badNonce"}, {"detail", "stale nonce"}});
  }
  AcmeResponse r = answer(req, seen);
  for (const auto& suffix : drop_nonce_for) {
    if (!req.url.ends_with(suffix)) continue;
    std::erase_if(r.headers, [](const auto& h) { return h.first == "replay-nonce"; });
  }
  return r;
}

// Runs with mu_ held and takes the path as whatever follows base_, so the URL has to begin with
// base_.
AcmeResponse ScriptedCa::answer(const CaRequest& req, int) {
  const std::string path = req.url.substr(base_.size());
  if (req.method == "GET" && path == "/dir") {
    AcmeResponse r = json_answer(200, Json{{"newNonce", base_ + "/nonce"}, {"newAccount", base_ + "/account"},
                                           {"newOrder", base_ + "/order"}});
    // Removes the nonce, which json_answer put first, so a client has to fetch one from newNonce
    // before its first POST.
    r.headers.erase(r.headers.begin());
    return r;
  }
  // A HEAD to any URL gets a fresh nonce and no body.
  if (req.method == "HEAD") {
    AcmeResponse r = json_answer(200, Json::object());
    r.body.clear();
    return r;
  }
  if (req.method != "POST") return json_answer(405, Json{{"type", "urn:test:method"}});
  const Json& h = req.protected_header;
  if (path == "/account") {
    const std::string url = base_ + "/acct/" + std::to_string(++accounts_made_);
    accounts_[url] = h.value("jwk", Json());
    return json_answer(201, Json{{"status", "valid"}}, url);
  }
  if (path == "/order") {
    // There is one order at a time: a new one wipes the names and states of the last, and its URL
    // is always /order/1.
    names_.clear();
    authz_state_.clear();
    authz_error_.clear();
    order_status_ = "pending";
    Json authzs = Json::array();
    const Json* ids = req.payload ? &(*req.payload)["identifiers"] : nullptr;
    int i = 0;
    for (const auto& id : ids ? *ids : Json::array()) {
      names_.push_back(id.value("value", ""));
      authz_state_[i] = "pending";
      // The number in the URL is the name's position in names_: with a.test and b.test, /authz/1
      // stands for b.test.
      authzs.push_back(base_ + "/authz/" + std::to_string(i++));
    }
    return json_answer(201,
                       Json{{"status", "pending"}, {"authorizations", authzs}, {"finalize", base_ + "/finalize/1"}},
                       base_ + "/order/1");
  }
  // "/authz/1" without its 7-character prefix leaves "1", the index.
  const auto index_of = [&](std::string_view prefix) { return std::stoi(path.substr(prefix.size())); };
  if (path.starts_with("/authz/")) {
    const int i = index_of("/authz/");
    Json challenge{{"type", "http-01"}, {"url", base_ + "/chall/" + std::to_string(i)},
                   {"token", "tok_" + std::to_string(i) + "-x"}};
    if (authz_error_.count(i)) challenge["error"] = Json{{"detail", authz_error_[i]}};
    // dns-01 is listed first, so a client that took the first challenge instead of looking for
    // http-01 would fail.
    return json_answer(200, Json{{"status", authz_state_[i]},
                                 {"identifier", {{"type", "dns"}, {"value", names_.at(static_cast<std::size_t>(i))}}},
                                 {"challenges", Json::array({Json{{"type", "dns-01"}, {"token", "dns"}}, challenge})}});
  }
  if (path.starts_with("/chall/")) {
    const int i = index_of("/chall/");
    const std::string token = "tok_" + std::to_string(i) + "-x";
    const auto kid = h.value("kid", "");
    const Json jwk = accounts_[kid];
    // The expected text is the token, a dot and the thumbprint of the account's stored key. The
    // token must be spelled as the /authz/ branch gives it out.
    const std::string expected = token + "." + jwk_thumbprint(jwk.value("x", ""), jwk.value("y", ""));
    // Reads the shared map directly, without an HTTP fetch, so the client must have put the token
    // there before it posts to the challenge.
    if (challenges_->get(token) == expected) {
      authz_state_[i] = "valid";
    } else {
      authz_state_[i] = "invalid";
      authz_error_[i] = "key authorization mismatch";
    }
    // The outcome is already settled, yet the answer says processing: the client learns it only by
    // asking for the authorization again.
    return json_answer(200, Json{{"type", "http-01"}, {"status", "processing"}});
  }
  if (path == "/finalize/1") {
    // Without a payload or a csr field the text is empty, which fails to parse and ends in badCSR.
    const std::string der = b64url_decode(req.payload ? req.payload->value("csr", "") : "");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* csr = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!csr) return json_answer(400, Json{{"type", "urn:ietf:params:acme:error:badCSR"}, {"detail", "bad csr"}});
    EVP_PKEY* pub = X509_REQ_get_pubkey(csr);
    const bool signed_ok = X509_REQ_verify(csr, pub) == 1;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(csr), NID_commonName, cn, sizeof cn);
    std::vector<std::string> sans;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr);
    for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
      for (int j = 0; names && j < sk_GENERAL_NAME_num(names); ++j) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
        if (g->type == GEN_DNS) {
          sans.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                            static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
        }
      }
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    // The names must match the order's in sequence too, with the first as CN. A mismatch is only
    // noted as a fault; the certificate is issued all the same.
    if (!signed_ok || sans != names_ || cn != names_.front()) {
      faults_.push_back("csr does not match the order");
    }
    const TestRoot& root = test_root();
    // Validity starts a minute before issue_time, so a clock that reads issue_time is already
    // inside it.
    X509Ptr leaf =
        make_cert(pub, cn, sans, root.key.get(), root.cert.get(), issue_time - 60, issue_time + not_after_offset, false);
    EVP_PKEY_free(pub);
    X509_REQ_free(csr);
    issued_chain = cert_pem(leaf.get()) + root.pem;
    // The reply below still says processing; the client finds the valid status, and with it the
    // certificate URL, by polling /order/1.
    order_status_ = "valid";
    return json_answer(200, Json{{"status", "processing"}});
  }
  if (path == "/order/1") {
    Json order{{"status", order_status_}};
    if (order_status_ == "valid") order["certificate"] = base_ + "/cert/1";
    return json_answer(200, order);
  }
  if (path == "/cert/1") {
    AcmeResponse r = json_answer(200, Json::object());
    // Relies on json_answer adding the content type last.
    r.headers.back().second = "application/pem-certificate-chain";
    r.body = issued_chain;
    return r;
  }
  return json_answer(404, Json{{"type", "urn:ietf:params:acme:error:malformed"}, {"detail", "no such resource"}});
}

}  // namespace qv::test
