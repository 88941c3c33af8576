/*
 * Checks password hashing, verification and the per-process decoy against a stored text of four
 * pieces joined by '$': scheme, iteration count, base64 salt and base64 key. Hashes go both ways
 * between this code and Python's hashlib, so agreement doesn't rest on one implementation.
 * Malformed texts are mostly built from a cheap valid hash with one piece changed, and must give
 * false. The decoy test compares the decoys of two forked children with each other before the
 * parent asks for its own, and that order matters.
 */
#include "qvserver/src/store/password_hash.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qvserver/tests/store/support/store_fixture.hpp"
#include "qv-worker/src/lib/hex.hpp"

namespace qv {
namespace {

using store_test::python;

// Keeps empty pieces: the vector starts with one empty string and each '$' opens another, so
// "a$$b" gives "a", "", "b" and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '$') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

TEST(PasswordHash, FormAndRoundTrip) {
  const std::string a = hash_password("correct horse battery");
  const std::string b = hash_password("correct horse battery");
  EXPECT_NE(a, b);  // fresh salts
  for (const auto& h : {a, b}) {
    // 13 characters of scheme, 6 of count, 24 of salt, 44 of key and 3 separators make 90.
    ASSERT_EQ(h.size(), 90u) << h;
    const auto f = split(h);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "pbkdf2-sha256");
    EXPECT_EQ(f[1], "600000");
    // 24 base64 characters ending in "==" hold 16 bytes of salt (18 - 2); 44 ending in a single
    // "=" hold 32 bytes of key (33 - 1).
    EXPECT_EQ(f[2].size(), 24u);
    EXPECT_TRUE(f[2].ends_with("=="));
    EXPECT_EQ(f[3].size(), 44u);
    EXPECT_TRUE(f[3].ends_with("=") && !f[3].ends_with("=="));
    EXPECT_TRUE(verify_password(h, "correct horse battery"));
  }
  // Near misses in case and outer spaces: the password counts exactly as given, without trimming
  // or case folding.
  for (const char* wrong : {"Correct horse battery", " correct horse battery", "correct horse battery ", ""}) {
    EXPECT_FALSE(verify_password(a, wrong)) << "'" << wrong << "'";
  }
  const std::string empty = hash_password("");
  EXPECT_TRUE(verify_password(empty, ""));
  EXPECT_FALSE(verify_password(empty, " "));
}

// Our hash checked by python3's hashlib, and hashes made by python3 with other counts, salt and
// key lengths checked by us.
TEST(PasswordHash, AgreesWithPythonHashlib) {
  const std::string password = "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac";  // UTF-8 bytes as given
  const std::string ours = hash_password(password);
  const std::string check =
      "import sys, hashlib, base64\n"
      "scheme, n, salt, key = sys.argv[1].split('$')\n"
      "pw = bytes.fromhex(sys.argv[2])\n"
      "k = hashlib.pbkdf2_hmac('sha256', pw, base64.b64decode(salt), int(n), len(base64.b64decode(key)))\n"
      "print('match' if k == base64.b64decode(key) else 'differ')\n";
  std::string pw_hex;
  // The password travels as hex, so its non-ASCII bytes don't depend on how Python decodes its
  // arguments.
  hex_encode(password, pw_hex);
  auto r = python(check, {ours, pw_hex});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "match\n");
  // A password of one zero byte has to give "differ"; this shows that the script can tell a wrong
  // key, so the "match" above means something.
  r = python(check, {ours, "00"});
  EXPECT_EQ(r.out, "differ\n");

  const std::string make =
      "import sys, hashlib, base64\n"
      "pw = bytes.fromhex(sys.argv[1]); n = int(sys.argv[2]); salt = bytes.fromhex(sys.argv[3])\n"
      "k = hashlib.pbkdf2_hmac('sha256', pw, salt, n, int(sys.argv[4]))\n"
      "print('pbkdf2-sha256$%d$%s$%s' % (n, base64.b64encode(salt).decode(), base64.b64encode(k).decode()), end='')\n";
  struct Case {
    const char* iterations;
    const char* salt_hex;
    const char* key_len;
  };
  // Salts of 8, 0, 1 and 17 bytes with keys of 32, 20, 64 and 1 byte. A 64-byte key takes two
  // SHA-256 blocks, while 20 and 1 cut the first block short, so the key length has to come from
  // the stored text.
  for (const Case& c : {Case{"1000", "0001020304050607", "32"}, Case{"1", "", "20"},
                        Case{"210000", "ff", "64"}, Case{"3", "00112233445566778899aabbccddeeff00", "1"}}) {
    auto made = python(make, {pw_hex, c.iterations, c.salt_hex, c.key_len});
    ASSERT_EQ(made.status, 0);
    EXPECT_TRUE(verify_password(made.out, password)) << made.out;
    EXPECT_FALSE(verify_password(made.out, password + "x")) << made.out;
  }
}

TEST(PasswordHash, MalformedTextsAreFalse) {
  // A valid hash of "pw" made with a small count, and its parts.
  const auto made = python(
      "import hashlib, base64\n"
      "s = b'0123456789abcdef'; k = hashlib.pbkdf2_hmac('sha256', b'pw', s, 5, 32)\n"
      "print(base64.b64encode(s).decode() + ' ' + base64.b64encode(k).decode(), end='')\n");
  ASSERT_EQ(made.status, 0);
  // Base64 has no space in its alphabet, so the first space is the border between salt and key.
  const std::string salt = made.out.substr(0, made.out.find(' '));
  const std::string key = made.out.substr(made.out.find(' ') + 1);
  const auto text = [&](const std::string& scheme, const std::string& n, const std::string& s,
                        const std::string& k) { return scheme + "$" + n + "$" + s + "$" + k; };
  const std::string good = "pbkdf2-sha256";
  // The unchanged text has to pass first; otherwise the refusals below could come from a bad
  // baseline and not from the changed piece.
  ASSERT_TRUE(verify_password(text(good, "5", salt, key), "pw"));

  struct Case {
    std::string stored;
    bool ok;
  };
  std::string flipped_bits = key;  // last data character with non-zero unused bits
  // Index 42 is the character before the "=". The 43 data characters carry 258 bits for a 256-bit
  // key, so the two low bits of the last one are zero. Adding 1 sets the lowest, as in 'A' (0) to
  // 'B' (1), and a lenient decoder would still give the same 32 bytes.
  flipped_bits[42] = static_cast<char>(flipped_bits[42] + 1);
  // In the count, 4294967296 would wrap to 0 in 32 bits, while 4294967295 still fits and so tests
  // the ceiling itself.
  const Case cases[] = {
      {text(good, "+5", salt, key), true},
      {text(good, "0005", salt, key), true},
      {text(good, "+005", salt, key), true},
      {good + "$5$" + salt, false},                       // three pieces
      {text(good, "5", salt, key) + "$", false},          // five pieces
      {text(good, "5", salt, key) + "$x", false},
      {text(good, "0", salt, key), false},
      {text(good, "-5", salt, key), false},
      {text(good, "", salt, key), false},
      {text(good, "++5", salt, key), false},
      {text(good, " 5", salt, key), false},
      {text(good, "5 ", salt, key), false},
      {text(good, "0x5", salt, key), false},
      {text(good, "4294967296", salt, key), false},       // beyond 32 bits
      {text(good, "99999999999999999999", salt, key), false},
      {text(good, "4294967295", salt, key), false},       // above the ceiling: refused, not derived
      {text(good, "10000001", salt, key), false},
      {text(good, "5", salt.substr(0, 22), key), false},  // salt without its "=="
      {text(good, "5", salt, key.substr(0, 43)), false},  // key without its "="
      {text(good, "5", salt, flipped_bits), false},       // non-canonical trailing bits
      {text(good, "5", salt + "====", key), false},
      {text(good, "5", salt, key + " "), false},
      {text(good, "5", salt, ""), false},                 // empty key never matches
      {text("PBKDF2-SHA256", "5", salt, key), false},
      {text("pbkdf2-sha512", "5", salt, key), false},
      {text("", "5", salt, key), false},
      {"", false},
      {"$$$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(c.stored, "pw"), c.ok) << c.stored;

  // An empty salt is accepted.
  const auto no_salt = python(
      "import hashlib, base64\n"
      "print(base64.b64encode(hashlib.pbkdf2_hmac('sha256', b'pw', b'', 5, 32)).decode(), end='')\n");
  EXPECT_TRUE(verify_password(text(good, "5", "", no_salt.out), "pw"));
}

// The decoy of a process that hasn't made one yet, made in a forked child.
std::string decoy_of_new_process() {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
  // buffered output it inherited from the test process.
  if (child == 0) {
    ::close(out[0]);
    const std::string& mine = decoy_password_hash();
    (void)!::write(out[1], mine.data(), mine.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[128];
  // Reads until end of file, which comes once no write end is open. The parent therefore closes
  // its own copy first; with it open, this loop would block after the child is gone.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(PasswordHash, DecoyIsOnePerProcess) {
  // Before this process makes its own (no other test here asks for it).
  const std::string one = decoy_of_new_process();
  // Each child starts from a parent without a decoy and so makes its own. Had the parent made one
  // before, both children would inherit it and the two texts would be equal.
  const std::string two = decoy_of_new_process();
  ASSERT_EQ(one.size(), 90u);
  EXPECT_NE(one, two);

  const std::string& first = decoy_password_hash();
  // The same address shows that later calls hand back the object of the first call instead of
  // hashing again.
  EXPECT_EQ(&first, &decoy_password_hash());
  EXPECT_EQ(first, decoy_password_hash());
  EXPECT_TRUE(verify_password(first, "nobody signs in with this!"));
  EXPECT_TRUE(verify_password(one, "nobody signs in with this!"));
}

}  // namespace
}  // namespace qv
