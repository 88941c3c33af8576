// The account key and URL files, the JWK, its thumbprint and the ES256 signatures, checked
// against keys made with the openssl tool and against python3-cryptography.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/acme/acme_client.hpp"
#include "qvserver/tests/acme/support/scripted_ca.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(AcmeAccount, NewKeyFileAndItsReuse) {
  test::TempFolder tmp;
  auto first = load_or_create_account_key(tmp.path);
  ASSERT_TRUE(first) << first.error().one_line();
  const fs::path file = tmp.path / "account-key.pem";
  EXPECT_EQ(test::file_mode(file), 0600);
  const std::string text = test::slurp(file);
  // RFC 7468 with LF: begin line, 64-character lines, end line, final LF.
  ASSERT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  ASSERT_TRUE(text.ends_with("\n-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::size_t pos = text.find('\n') + 1;
  std::string b64;
  while (!text.substr(pos).starts_with("-----END")) {
    const std::size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    b64 += line;
    EXPECT_LE(line.size(), 64u);
    pos = eol + 1;
    if (!text.substr(pos).starts_with("-----END")) {
      EXPECT_EQ(line.size(), 64u);
    }
  }
  EXPECT_TRUE(base64_decode(b64).has_value());
  EXPECT_NE(test::run("openssl pkey -in " + file.string() + " -noout -text 2>&1").find("NIST CURVE: P-256"),
            std::string::npos);
  EXPECT_FALSE(first->url.has_value());
  EXPECT_EQ(first->jwk.size(), 4u);
  EXPECT_EQ(first->jwk["crv"], "P-256");
  EXPECT_EQ(first->jwk["kty"], "EC");

  std::ofstream(tmp.path / "account-url.txt") << "  https://ca.test/acct/7\r\n";
  auto second = load_or_create_account_key(tmp.path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->thumbprint, first->thumbprint);
  EXPECT_EQ(second->jwk, first->jwk);
  EXPECT_EQ(second->url, "https://ca.test/acct/7");
  EXPECT_EQ(test::slurp(file), text);
}

TEST(AcmeAccount, KeyFilesOfOtherForms) {
  struct Case {
    const char* name;
    std::string command;  // writes the key file to $F
    std::string expected;  // "" for success; "{}" stands for the path
  };
  const std::vector<Case> cases = {
      {"PKCS#8 P-256 from openssl", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $F", ""},
      {"SEC1 P-256", "openssl ecparam -name prime256v1 -genkey -noout -out $F", "{} is not a PKCS#8 key"},
      {"PKCS#1 RSA", "openssl genrsa -traditional -out $F 2048 2>/dev/null", "{} is not a PKCS#8 key"},
      {"PKCS#8 RSA", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $F", "bad account key"},
      {"PKCS#8 P-384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out $F", "bad account key"},
      {"certificate only", "printf '%s' \"$CERT\" > $F", "{} is not a PKCS#8 key"},
      {"empty file", ": > $F", "{} is not a PKCS#8 key"},
      {"damaged PKCS#8", "printf -- '-----BEGIN PRIVATE KEY-----\\nAAAA\\n-----END PRIVATE KEY-----\\n' > $F",
       "bad account key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder tmp;
    const fs::path file = tmp.path / "account-key.pem";
    ::setenv("CERT", test::test_root().pem.c_str(), 1);
    test::run("F=" + file.string() + "; " + c.command);
    ASSERT_TRUE(fs::exists(file));
    const std::string before = test::slurp(file);
    auto r = load_or_create_account_key(tmp.path);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error().one_line();
      EXPECT_EQ(r->thumbprint.size(), 43u);
    } else {
      ASSERT_FALSE(r);
      std::string expected = c.expected;
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, file.string());
      EXPECT_EQ(r.error().one_line(), expected);
    }
    EXPECT_EQ(test::slurp(file), before);  // never replaced
  }
  // A key file that can't be read is the system's error; the folder gets no new key.
  test::TempFolder tmp;
  fs::create_directory(tmp.path / "account-key.pem");
  auto r = load_or_create_account_key(tmp.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "Is a directory");
}

TEST(AcmeAccount, SignaturesKeepBothHalvesWide) {
  // r = 1 and s with its top bit set (DER adds a zero byte): each comes out 32 bytes wide.
  std::string der = "\x30\x26\x02\x01\x01\x02\x21";
  der += '\0';
  der += std::string(32, '\x80');
  auto jws = ecdsa_der_to_jws(der);
  ASSERT_TRUE(jws);
  for (int i = 0; i < 31; ++i) EXPECT_EQ((*jws)[static_cast<std::size_t>(i)], 0);
  EXPECT_EQ((*jws)[31], 1);
  for (int i = 32; i < 64; ++i) EXPECT_EQ((*jws)[static_cast<std::size_t>(i)], 0x80);
}

TEST(AcmeAccount, PythonVerifiesSignaturesAndThumbprint) {
  test::TempFolder tmp;
  auto account = load_or_create_account_key(tmp.path);
  ASSERT_TRUE(account);
  Json signed_texts = Json::array();
  // Enough signatures that some r or s is shorter than 32 bytes (about 1 in 128 each).
  for (int i = 0; i < 3000; ++i) {
    const std::string text = "protected." + std::to_string(i);
    auto sig = account->key.sign_es256(text);
    ASSERT_TRUE(sig);
    signed_texts.push_back(Json::array({text, base64_encode(*sig, Base64Alphabet::url)}));
  }
  const fs::path input = tmp.path / "signed.json";
  std::ofstream(input) << json_dump(Json{{"jwk", account->jwk}, {"thumbprint", account->thumbprint}, {"signed", signed_texts}});
  const std::string out = test::run("python3 " + std::string(QV_TESTS_DIR) + "/verify_signatures.py " + input.string() + " 2>&1");
  ASSERT_TRUE(out.starts_with("ok 3000 short ")) << out;
  EXPECT_NE(out, "ok 3000 short 0\n") << "no short component met; the padding went untested";
  EXPECT_EQ(jwk_thumbprint("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"),
            "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
}

}  // namespace
}  // namespace qv
