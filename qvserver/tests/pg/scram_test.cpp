/*
 * Runs the client side of SCRAM-SHA-256 on fixed inputs, from preparing the password to judging
 * the server's last message. One ScramState carries a login: scram_begin opens it,
 * scram_client_final answers the server's challenge with it, and scram_check_final comes last
 * because it needs what the challenge supplied. Challenge parsing and password preparation are
 * checked through tables of accepted and refused inputs.
 */
#include "qvserver/src/pg/scram.hpp"

#include <gtest/gtest.h>

#include "qv-worker/src/lib/base64.hpp"

namespace qv {
namespace {

TEST(Scram, Rfc7677Vector) {
  // RFC 7677, section 3: user "user", password "pencil".
  ScramState state = scram_begin("pencil", "rOprNGfwEbeRWgbNEkqO");
  // scram_begin leaves the user name empty ("n=,"). The proof is computed over this text as well,
  // so the vector's own name has to be in place before the next step.
  state.client_first_bare = "n=user,r=rOprNGfwEbeRWgbNEkqO";
  const std::string server_first =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  auto client_final = scram_client_final(state, server_first);
  ASSERT_TRUE(client_final) << client_final.error().text();
  EXPECT_EQ(*client_final,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+"
            "Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_TRUE(scram_check_final(state, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  // "G5=" differs from "G4=" only in the two spare bits before the padding. A lenient decoder
  // would give the same 32 bytes, so the refusal depends on strict decoding.
  EXPECT_FALSE(scram_check_final(state, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5="));
  EXPECT_FALSE(
      scram_check_final(state, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4"));  // not strict base64
  // These are the right signature's first 31 bytes, so a comparison over the shorter length alone
  // would accept them.
  EXPECT_FALSE(scram_check_final(state, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95A=="));  // shorter

  // The keys on their own: StoredKey is the hash of ClientKey.
  auto salt = *base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  const ScramKeys k = scram_keys("pencil", salt, 4096);
  EXPECT_NE(k.client_key, k.server_key);
  EXPECT_NE(k.stored_key, k.client_key);
}

TEST(Scram, ServerFirstAttributes) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    std::uint32_t iterations;
  };
  // The nonce must begin with "abc" and go on: "abcX" passes, "abc" adds nothing, and "xabc" holds
  // it in the wrong place. A single plus sign before the count is accepted, and 10000000 is the
  // highest count that passes.
  const Case cases[] = {
      {"r=abcX,s=c2FsdA==,i=4096", nullptr, 4096},
      {"r=abcX,s=c2FsdA==,i=+7", nullptr, 7},
      {"x=1,r=zzz,r=abcX,s=c2FsdA==,i=1,m", nullptr, 1},  // a later attribute replaces
      {"r=abcX,s=c2FsdA==,i=10000000", nullptr, 10000000},
      {"r=abcX,s=c2FsdA==,i=10000001", "malformed SCRAM challenge", 0},
      {"r=abcX,s=c2FsdA==,i=-1", "malformed SCRAM challenge", 0},
      {"r=abcX,s=c2FsdA==,i=++1", "malformed SCRAM challenge", 0},
      {"r=abcX,s=c2FsdA==", "malformed SCRAM challenge", 0},
      {"r=abcX,s=c2FsdA=,i=1", "malformed SCRAM challenge", 0},
      {"s=c2FsdA==,i=1", "malformed SCRAM challenge", 0},
      {"r=abc,s=c2FsdA==,i=1", "the server's SCRAM nonce doesn't extend ours", 0},
      {"r=ab,s=c2FsdA==,i=1", "the server's SCRAM nonce doesn't extend ours", 0},
      {"r=xabc,s=c2FsdA==,i=1", "the server's SCRAM nonce doesn't extend ours", 0},
  };
  for (const Case& c : cases) {
    auto r = parse_server_first(c.text, "abc");
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->iterations, c.iterations) << c.text;
      EXPECT_EQ(std::string(r->salt.begin(), r->salt.end()), "salt") << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().code, "auth") << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(Scram, SaslPrep) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Some literals are split after a hex escape because C++ would otherwise read the following "b"
  // or "1" as further digits of that escape.
  const Case cases[] = {
      {"pencil", "pencil"},
      {"I\xC2\xADX", "IX"},  // U+00AD soft hyphen: mapped to nothing
      {"a\xC2\xA0"
       "b",
       "a b"},                     // U+00A0 no-break space: a space
      {"\xEF\xAC\x81le", "file"},  // U+FB01 ligature: NFKC
      {"\xE2\x85\xA8", "IX"},      // U+2168 roman numeral nine
      {"\xC2\xAA", "a"},           // U+00AA
      {"a\x07"
       "b",
       nullptr},  // a control character
      {"\xD8\xA7"
       "1",
       nullptr},          // right-to-left then a digit
      {"\xFF", nullptr},  // not UTF-8
  };
  for (const Case& c : cases) {
    auto r = saslprep(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r) << c.in;
      // Where saslprep refuses a password, scram_password reports no error and hands back its
      // input.
      EXPECT_EQ(scram_password(c.in), c.in);  // the raw bytes
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
      EXPECT_EQ(scram_password(c.in), c.out);
    }
  }
}

TEST(Scram, InitialResponseBody) {
  const ScramState s = scram_begin("pw", "ABCDEFGHIJKLMNOPQRSTUVWX");
  EXPECT_EQ(s.client_first_bare, "n=,r=ABCDEFGHIJKLMNOPQRSTUVWX");
  // The explicit 50 keeps the NUL bytes in the string: 13 for the mechanism name, 1 NUL, 4 for the
  // length, then 0x20 = 32 bytes, made of "n,," (3), "n=,r=" (5) and the nonce (24).
  EXPECT_EQ(sasl_initial_response_body(s),
            std::string("SCRAM-SHA-256\0\0\0\0\x20n,,n=,r=ABCDEFGHIJKLMNOPQRSTUVWX", 50));
  EXPECT_FALSE(s.server_signature);
}

}  // namespace
}  // namespace qv
