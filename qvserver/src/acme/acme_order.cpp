/*
 * Runs one ACME order, each step resting on the one before it. After the folder, transport,
 * directory, account key and account are ready, the order is placed, its authorizations are
 * settled one by one, the certificate request is sent, and the order is polled until it names a
 * certificate to download. Authorizations and the order wait through the same polling loop, which
 * paces itself by the server's retry-after value. The first error ends the run and is passed up to
 * the caller.
 */
#include "qvserver/src/acme/acme_order.hpp"

#include "platform/file_write.hpp"
#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/acme/acme_transport.hpp"
#include "qvserver/src/tls/pem.hpp"

namespace qv {

namespace {

// A text member of an object, or none.
std::optional<std::string> text_of(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  // A member of another type counts as missing, so a number or null where text is due takes the
  // same path as an absent field and get never meets the wrong type.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result points into `object`, so it is valid only while that object lives and stays
// unchanged.
const Json* member_of(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void log_info(EventLog& log, const char* event, std::string msg, LogLevel level = LogLevel::info) {
  log.event(LogEvent{{}, event, {}, {}, std::move(msg), level});
}

// The URL-safe base64 alphabet without padding, compared by hand so that the locale plays no part.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Withdraws a published token when the challenge step ends, whatever its outcome.
class PublishedToken {
 public:
  // Doesn't publish anything itself: the caller has already put the token into the map, and this
  // object only takes it out again. Copying is ruled out because a second destructor would remove
  // the token too early.
  PublishedToken(AcmeChallenges& challenges, std::string token) : challenges_(challenges), token_(std::move(token)) {}
  PublishedToken(const PublishedToken&) = delete;
  PublishedToken& operator=(const PublishedToken&) = delete;
  ~PublishedToken() { challenges_.remove(token_); }

 private:
  AcmeChallenges& challenges_;
  std::string token_;
};

// Uses a plain GET because a signed request needs a nonce, and the address for fetching nonces is
// one of the values read here.
Result<AcmeDirectory> read_directory(AcmeTransport& transport, const std::string& url) {
  auto response = transport.request("GET", url, std::nullopt, "application/json");
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) return fail("ACME directory: " + describe_problem(*response));
  auto json = parse_acme_json(response->body);
  if (!json) return std::unexpected(std::move(json.error()));
  AcmeDirectory dir;
  // Each name is paired with the address of its field, so one loop checks and fills all three. An
  // entry that is absent or not text ends the run with its name in the error.
  for (auto [name, field] : {std::pair{"newNonce", &dir.new_nonce}, std::pair{"newAccount", &dir.new_account},
                             std::pair{"newOrder", &dir.new_order}}) {
    auto value = text_of(*json, name);
    if (!value) return fail(std::string("directory lacks ") + name);
    *field = std::move(*value);
  }
  return dir;
}

// One authorization of the order: nothing to do when already valid, else its HTTP-01 challenge.
Result<void> authorize(AcmeClient& client, AcmeChallenges& challenges, const std::string& authz_url) {
  // A signed POST without a payload is how ACME reads a resource; the empty object sent to the
  // challenge further down is a different request.
  auto authz_response = post_jws(client, authz_url, std::nullopt, "application/json");
  if (!authz_response) return std::unexpected(std::move(authz_response.error()));
  auto authz = parse_acme_json(authz_response->body);
  if (!authz) return std::unexpected(std::move(authz.error()));
  // Used in messages only, so a missing identifier gets a placeholder instead of ending the run.
  std::string ident = "?";
  if (const Json* id = member_of(*authz, "identifier")) {
    if (auto v = text_of(*id, "value")) ident = *v;
  }
  // An authority may carry over an earlier authorization; then no token is published and no
  // challenge is answered.
  if (text_of(*authz, "status") == "valid") {
    log_info(client.log, "acme.authorized", "acme: " + ident + " already authorized");
    return {};
  }
  // Points into `authz`, which has to stay unchanged until the token and the URL have been copied
  // out.
  const Json* challenge = nullptr;
  if (const Json* list = member_of(*authz, "challenges"); list && list->is_array()) {
    for (const Json& c : *list) {
      if (text_of(c, "type") == "http-01") {
        challenge = &c;
        break;
      }
    }
  }
  if (!challenge) return fail(ident + ": no http-01 challenge offered");
  const std::string token = text_of(*challenge, "token").value_or("");
  // The token becomes the challenge map's key and the start of the published answer, so only its
  // expected alphabet passes: `ab-9_` is accepted, `a/b` is not. An absent token reads as empty
  // and is refused too.
  if (token.empty() || !std::all_of(token.begin(), token.end(), is_token_char)) {
    return fail(ident + ": unexpected challenge token");
  }
  const std::string challenge_url = text_of(*challenge, "url").value_or("");

  // Declared outside the block so that the polling result outlives the token, which is withdrawn
  // at the closing brace. The empty error is only a placeholder: the block either returns early or
  // overwrites it.
  Result<Json> polled = fail("");
  {
    // Published before the authority is asked to check, as it may fetch the answer at once. Token
    // `abc` and thumbprint `xyz` give the answer `abc.xyz`.
    challenges.put(token, token + "." + client.account.thumbprint);
    const PublishedToken published(challenges, token);
    log_info(client.log, "acme.challenge", "acme: " + ident + ": serving http-01 challenge, asking the CA to check it");
    auto answer = post_jws(client, challenge_url, Json::object(), "application/json");
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status != 200) return fail(ident + ": challenge: " + describe_problem(*answer));
    // Polls the authorization rather than the challenge, and does so inside the block, so the
    // token stays available while the authority is still checking.
    polled = poll_until_done(client, authz_url, "authorization");
  }
  if (!polled) return std::unexpected(std::move(polled.error()));
  const auto status = text_of(*polled, "status");
  if (status == "valid") {
    log_info(client.log, "acme.verified", "acme: " + ident + " verified");
    return {};
  }
  // The reason for a refusal is recorded in the failed challenge, not in the authorization, so it
  // is looked up there.
  std::string detail;
  if (const Json* list = member_of(*polled, "challenges")) detail = first_challenge_error(*list).value_or("");
  return fail(ident + ": authorization " + status.value_or("?") + " - " + detail);
}

}  // namespace

// For example, `7` waits 7 seconds, `120` is cut to 60, and `0` becomes 1 so that polling doesn't
// spin. A value in the header's date form contains non-digits and gets the 2 seconds of a missing
// one.
std::chrono::seconds retry_after_wait(std::optional<std::string_view> value) {
  if (!value || value->empty() ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::chrono::seconds(2);
  }
  // Many digits saturate at the cap rather than overflow.
  const auto n = parse_unsigned(*value, 10, UINT64_MAX).value_or(UINT64_MAX);
  return std::chrono::seconds(n == 0 ? 1 : std::min<std::uint64_t>(n, 60));
}

// An `error` without a text `detail` doesn't end the search; the next challenge is tried.
std::optional<std::string> first_challenge_error(const Json& challenges) {
  if (!challenges.is_array()) return std::nullopt;
  for (const Json& c : challenges) {
    if (const Json* error = member_of(c, "error")) {
      if (auto detail = text_of(*error, "detail")) return detail;
    }
  }
  return std::nullopt;
}

// Hands back the document for a failed outcome such as `invalid` as well, so a result here doesn't
// mean success: callers must look at the status or the member they need.
Result<Json> poll_until_done(AcmeClient& client, std::string_view url, std::string_view label) {
  const auto start = client.clock.now();
  for (;;) {
    // Tested only at the start of a round, so a request or sleep already begun runs to its end. A
    // round that starts at 299 seconds and then waits 60 gives up at about 359.
    if (client.clock.now() - start >= std::chrono::seconds(300)) {
      return fail(std::string(label) + " still not done after five minutes");
    }
    auto response = post_jws(client, url, std::nullopt, "application/json");
    if (!response) return std::unexpected(std::move(response.error()));
    const auto wait = retry_after_wait(response->header("retry-after"));
    // A parse failure isn't reported yet: a busy answer with 429 or 503 need not be JSON and
    // should still lead to a retry. It becomes an error only with status 200.
    auto json = parse_acme_json(response->body);
    // The problem type is a URN that ends in the error's name, so the suffix is enough, and a rate
    // limit sent with another status code is caught as well.
    const bool rate_limited = json && text_of(*json, "type").value_or("").ends_with(":rateLimited");
    if (response->status == 429 || response->status == 503 || rate_limited) {
      log_info(client.log, "acme.busy",
               "acme: server busy, retrying " + std::string(label) + " in " + std::to_string(wait.count()) + "s",
               LogLevel::warn);
      client.clock.sleep(wait);
      continue;
    }
    if (response->status == 200) {
      if (!json) return std::unexpected(std::move(json.error()));
      const auto status = text_of(*json, "status");
      // Only these two statuses mean waiting. An order that is merely `ready` would be returned as
      // done, so the order is polled only after finalize.
      if (status == "pending" || status == "processing") {
        client.clock.sleep(wait);
        continue;
      }
      return std::move(*json);
    }
    return fail("polling " + std::string(label) + ": " + describe_problem(*response));
  }
}

std::int64_t acme_unix_now(const AcmeSeams& seams) {
  return (seams.clock ? *seams.clock : system_acme_clock()).unix_now();
}

Result<AcmeOrderResult> run_acme_order(const AcmeConfig& config, AcmeChallenges& challenges, EventLog& log,
                                       const AcmeSeams& seams) {
  // Comes first because the account key is loaded from or created in this folder.
  if (auto r = platform::create_private_folders(config.state_folder); !r) return fail(file_error(r.error()));
  auto transport = seams.make_transport ? seams.make_transport(config) : make_https_transport(config);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto directory = read_directory(**transport, config.directory);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto account = load_or_create_account_key(config.state_folder);
  if (!account) return std::unexpected(std::move(account.error()));
  AcmeClient client{std::move(*directory), std::move(*account), std::nullopt, **transport, log,
                    seams.clock ? *seams.clock : system_acme_clock()};
  // ACME takes orders only from a registered account, so this has to precede the new order.
  if (auto r = ensure_account(client, config); !r) return std::unexpected(std::move(r.error()));

  Json identifiers = Json::array();
  for (const auto& name : config.domains) identifiers.push_back(Json{{"type", "dns"}, {"value", name}});
  auto order_response =
      post_jws(client, client.directory.new_order, Json{{"identifiers", identifiers}}, "application/json");
  if (!order_response) return std::unexpected(std::move(order_response.error()));
  if (order_response->status != 201) return fail("new order: " + describe_problem(*order_response));
  // The order's own address comes in this header rather than in the body, and the polling after
  // finalize depends on it.
  const auto location = order_response->header("location");
  if (!location) return fail("order has no Location");
  const std::string order_url(*location);
  auto order = parse_acme_json(order_response->body);
  if (!order) return std::unexpected(std::move(order.error()));

  // Every authorization has to be valid before the authority lets the order be finalized. They are
  // handled in turn, so this run has at most one token published at a time.
  if (const Json* list = member_of(*order, "authorizations"); list && list->is_array()) {
    for (const Json& entry : *list) {
      const std::string url = entry.is_string() ? entry.get<std::string>() : std::string();
      if (auto r = authorize(client, challenges, url); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // A new key for each order, since ACME forbids using the account key in the certificate request.
  // Made after the authorizations, so a refused name costs no key generation.
  auto cert_key = EcKey::generate();
  if (!cert_key) return std::unexpected(std::move(cert_key.error()));
  auto csr = make_certificate_request(config.domains, *cert_key);
  if (!csr) return std::unexpected(std::move(csr.error()));
  const std::string finalize_url = text_of(*order, "finalize").value_or("");
  auto finalized = post_jws(client, finalize_url, Json{{"csr", base64_encode(*csr, Base64Alphabet::url)}},
                            "application/json");
  if (!finalized) return std::unexpected(std::move(finalized.error()));
  if (finalized->status != 200) return fail("finalize: " + describe_problem(*finalized));

  // The answer to finalize may still say `processing`, so the certificate's address is taken from
  // the polled order instead.
  auto done = poll_until_done(client, order_url, "order");
  if (!done) return std::unexpected(std::move(done.error()));
  const auto certificate_url = text_of(*done, "certificate");
  // An order that ended as `invalid` arrives here. Its status is printed as JSON, so text appears
  // in quotes and a missing status as null.
  if (!certificate_url) {
    const Json* status = member_of(*done, "status");
    return fail("order " + (status ? json_dump(*status) : std::string("null")) + " without a certificate");
  }
  auto chain = post_jws(client, *certificate_url, std::nullopt, "application/pem-certificate-chain");
  if (!chain) return std::unexpected(std::move(chain.error()));
  if (chain->status != 200) return fail("downloading the certificate: " + describe_problem(*chain));
  if (auto e = utf8_error_text(chain->body)) return fail(*e);

  // The key is encoded only once the chain has arrived; after an earlier failure it is dropped
  // together with `cert_key`.
  auto key_der = cert_key->pkcs8_der();
  if (!key_der) return std::unexpected(std::move(key_der.error()));
  return AcmeOrderResult{std::move(chain->body), pem_encode("PRIVATE KEY", *key_der, "\r\n")};
}

}  // namespace qv
