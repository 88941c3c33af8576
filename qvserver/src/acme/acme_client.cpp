/*
 * Loads or makes the account key, signs requests to the certificate authority with it, and
 * registers the account. An account read from the state folder has a URL only if one was recorded
 * there, and post_jws chooses between embedding the public key and naming the account by that URL
 * alone, so ensure_account has to run before requests that must name the account. The AcmeClient
 * carries the shared state: post_jws stores the nonce of an answer there and the next call takes
 * it out.
 */
#include "qvserver/src/acme/acme_client.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <thread>

#include "platform/file_write.hpp"
#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/tls/pem.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

class SystemAcmeClock final : public AcmeClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::seconds wait) override { std::this_thread::sleep_for(wait); }
  std::int64_t unix_now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

std::string b64url(std::string_view bytes) { return base64_encode(bytes, Base64Alphabet::url); }

// Takes the key by value and moves it into the account, so the public coordinates are read first.
// The JWK and the thumbprint are built from the same x and y texts and so always describe the same
// key.
Result<AcmeAccount> account_from_key(EcKey key, const fs::path& state_folder) {
  auto xy = key.public_xy();
  if (!xy) return std::unexpected(std::move(xy.error()));
  AcmeAccount account{std::move(key), Json::object(), {}, std::nullopt};
  const std::string x = b64url(xy->first);
  const std::string y = b64url(xy->second);
  account.jwk = Json{{"crv", "P-256"}, {"kty", "EC"}, {"x", x}, {"y", y}};
  account.thumbprint = jwk_thumbprint(x, y);
  // A missing URL file is no error: the URL stays unset, which is how ensure_account knows it has
  // to register. Trimming lets the file end in a newline without that reaching the kid.
  if (auto url = read_file_bytes(state_folder / account_url_file)) {
    account.url = std::string(trim_unicode_space(*url));
  }
  return account;
}

// Matches the end of the problem type, so the URN prefix before ":badNonce" doesn't matter. A body
// that isn't a JSON object simply counts as some other error.
bool is_bad_nonce(const AcmeResponse& response) {
  if (response.status != 400) return false;
  auto json = parse_acme_json(response.body);
  if (!json || !json->is_object()) return false;
  const auto it = json->find("type");
  return it != json->end() && it->is_string() && it->get<std::string>().ends_with(":badNonce");
}

}  // namespace

// The static lives until the program ends, so an AcmeClient may keep the reference it gets here.
AcmeClock& system_acme_clock() {
  static SystemAcmeClock clock;
  return clock;
}

Error file_error(const std::error_code& ec) { return Error(ec.message()); }

// The hash covers the exact bytes, so the members stay in alphabetical order with no spaces. The
// text is put together by hand because x and y are base64url and need no escaping.
std::string jwk_thumbprint(std::string_view x, std::string_view y) {
  std::string text = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"";
  text.append(x).append("\",\"y\":\"").append(y).append("\"}");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return b64url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

Result<AcmeAccount> load_or_create_account_key(const fs::path& state_folder) {
  const fs::path file = state_folder / account_key_file;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    auto key = EcKey::generate();
    if (!key) return std::unexpected(std::move(key.error()));
    auto der = key->pkcs8_der();
    if (!der) return fail("key generation failed");
    // The key is on disk before it is used: an account registered with a key that failed to save
    // could not be used by the next run. Mode 0600 keeps the key readable by its owner only.
    if (auto w = platform::write_file_replacing(file, pem_encode("PRIVATE KEY", *der, "\n"), 0600); !w) {
      return fail(file_error(w.error()));
    }
    return account_from_key(std::move(*key), state_folder);
  }
  auto text = read_file_bytes(file);
  if (!text) return fail(text.error());
  auto block = find_pem_private_key(*text);
  if (!block) return std::unexpected(std::move(block.error()));
  // Two separate failures end here: the file holds no private key block, or it holds one in
  // another form than PKCS#8, which from_pkcs8 is not meant for.
  if (!*block || (*block)->form != PemPrivateKey::Form::pkcs8) {
    return fail(file.string() + " is not a PKCS#8 key");
  }
  auto key = EcKey::from_pkcs8((*block)->der);
  if (!key) return fail("bad account key");
  return account_from_key(std::move(*key), state_folder);
}

Result<AcmeResponse> post_jws(AcmeClient& client, std::string_view url, const std::optional<Json>& payload,
                              std::string_view accept) {
  // Sends at most two POSTs: only attempt 0 can continue, so a second badNonce answer goes back to
  // the caller like any other answer.
  for (int attempt = 0;; ++attempt) {
    // Taking the nonce out of the client while reading it means it is never sent twice, even when
    // the request fails. Without a stored one, a HEAD to newNonce fetches a fresh one.
    std::optional<std::string> nonce = std::exchange(client.nonce, std::nullopt);
    if (!nonce) {
      auto head = client.transport.request("HEAD", client.directory.new_nonce, std::nullopt, "*/*");
      if (!head) return std::unexpected(std::move(head.error()));
      const auto value = head->header("replay-nonce");
      if (!value) return fail("no Replay-Nonce from newNonce");
      nonce = std::string(*value);
    }
    Json header{{"alg", "ES256"}, {"nonce", *nonce}, {"url", std::string(url)}};
    // A newAccount request goes out before any URL is known, so it carries the whole public key;
    // later ones name the account by its URL.
    if (client.account.url) {
      header["kid"] = *client.account.url;
    } else {
      header["jwk"] = client.account.jwk;
    }
    const std::string protected_b64 = b64url(json_dump(header));
    // No payload gives the empty string, which makes a POST-as-GET; a payload of an empty JSON
    // object is different and is encoded as "{}".
    const std::string payload_b64 = payload ? b64url(json_dump(*payload)) : std::string();
    // The signature covers the two encoded texts joined by a dot, so the body below must send
    // these same strings and not encode the JSON again.
    auto signature = client.account.key.sign_es256(protected_b64 + "." + payload_b64);
    if (!signature) return fail("signing failed");
    std::string body = "{\"payload\":\"" + payload_b64 + "\",\"protected\":\"" + protected_b64 +
                       "\",\"signature\":\"" + base64_encode(*signature, Base64Alphabet::url) + "\"}";
    auto response = client.transport.request("POST", url, body, accept);
    if (!response) return std::unexpected(std::move(response.error()));
    // Stored before the badNonce check, because the retry uses this very nonce. If the answer had
    // none, the retry asks newNonce.
    if (const auto next = response->header("replay-nonce")) client.nonce = std::string(*next);
    if (attempt == 0 && is_bad_nonce(*response)) continue;
    return response;
  }
}

Result<void> ensure_account(AcmeClient& client, const AcmeConfig& config) {
  if (client.account.url) return {};
  Json payload{{"termsOfServiceAgreed", true}};
  if (config.email) payload["contact"] = Json::array({"mailto:" + *config.email});
  auto response = post_jws(client, client.directory.new_account, payload, "application/json");
  if (!response) return std::unexpected(std::move(response.error()));
  // ACME answers 201 for a new account and 200 when the key already has one, so repeating the
  // registration with the same key is fine.
  if (response->status != 200 && response->status != 201) {
    return fail("creating the ACME account: " + describe_problem(*response));
  }
  const auto location = response->header("location");
  if (!location) return fail("account has no Location");
  const std::string url(*location);
  // The file is written before the client's URL is set. If writing fails, both stay without the
  // new URL, and a later run registers again with the saved key and gets the same account.
  if (auto w = platform::write_file_replacing(config.state_folder / account_url_file, url, 0644); !w) {
    return fail(file_error(w.error()));
  }
  client.account.url = url;
  client.log.event(LogEvent{{}, "acme.account", {}, {}, "acme: account " + url, LogLevel::info});
  return {};
}

}  // namespace qv
