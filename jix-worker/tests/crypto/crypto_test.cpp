/*
 * Checks the forms that key records, sealed rows, labels, recovery keys, random characters and hex
 * text must keep, and that altered input is refused. The key record and sealing tests share one
 * fixed data key: it is wrapped under a secret into a JSON record, or used to seal a payload for
 * one row, and the result is then opened as made and again with one part changed. The cross-check
 * hands both kinds of output to a Python script and opens what the script made, so the format
 * doesn't rest on this code agreeing with itself. Some random-character tests feed in chosen
 * bytes, which makes their results exact.
 */
#include "jix-worker/src/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace jix {
namespace {

using qv::Json;

// The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none wraps and no two are equal; a key with
// bytes swapped or shifted would compare as different.
const DataKey test_key = [] {
  DataKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Runs the python3-cryptography reference over a list of tasks.
Json reference(const Json& tasks) {
  char path[] = "/tmp/jix-crosscheck-XXXXXX";
  const int fd = ::mkstemp(path);
  // EXPECT is used here because googletest's ASSERT macros return without a value, which a
  // function returning Json can't do.
  EXPECT_GE(fd, 0);
  const std::string text = qv::json_dump(tasks);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  const std::string command = std::string("python3 ") + QV_TESTS_DIR + "/crosscheck.py < " + path;
  FILE* out = ::popen(command.c_str(), "r");
  EXPECT_NE(out, nullptr);
  std::string answer;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) answer.append(buf, n);
  // The exit status is 0 when the script ran to its end without an error, so a missing interpreter
  // or Python module shows up here.
  EXPECT_EQ(::pclose(out), 0);
  ::unlink(path);
  return Json::parse(answer);
}

TEST(KeyRecord, OpensOnlyWithTheVerySecretAndIsWrittenInItsForm) {
  const std::string secret = "correct horse \xc3\xa9t\xc3\xa9";
  const Json record = make_key_record(test_key, secret, 1000);
  const std::string text = qv::json_dump(record);
  // Finding the text at position 0 makes this a prefix check: it pins the order of the members and
  // the absence of spaces.
  EXPECT_EQ(text.find("{\"cipher\":\"aes-256-gcm\",\"iterations\":1000,\"kdf\":\"pbkdf2-sha256\",\"nonce\":\""), 0u);
  // Lengths are in hex digits, two to a byte: a 16-byte salt, a 12-byte nonce, and 48 wrapped
  // bytes, which are the 32-byte key and the 16-byte GCM tag.
  EXPECT_EQ(record["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(record["nonce"].get<std::string>().size(), 24u);
  EXPECT_EQ(record["wrapped"].get<std::string>().size(), 96u);
  // The wrong secrets below are near misses: a trailing space, a capital accented letter, a
  // capital C, one letter changed, and no secret at all. None may be trimmed or case-folded into
  // the right one.
  EXPECT_EQ(open_key_record(record, secret), test_key);
  for (const std::string& wrong : {secret + " ", std::string("correct horse \xc3\x89t\xc3\xa9"), std::string("Correct horse \xc3\xa9t\xc3\xa9"),
                                  std::string("correct horsf \xc3\xa9t\xc3\xa9"), std::string()}) {
    EXPECT_FALSE(open_key_record(record, wrong)) << wrong;
  }
  // Two records of the same key and secret share nothing.
  const Json again = make_key_record(test_key, secret, 1000);
  EXPECT_NE(again["salt"], record["salt"]);
  EXPECT_NE(again["wrapped"], record["wrapped"]);
  // Unknown members are ignored.
  Json extra = record;
  extra["note"] = "kept by an older version";
  EXPECT_EQ(open_key_record(extra, secret), test_key);
  EXPECT_TRUE(parse_key_record_text(qv::json_dump_pretty(record)));
}

TEST(KeyRecord, TheWorkersOwnIterationCountRoundTrips) {
  // The other tests use 1000 or 2000 rounds, which keeps the key derivation quick; this one pays
  // for 600,000 once.
  const Json record = make_key_record(test_key, "master", 600'000);
  EXPECT_EQ(record["iterations"], 600'000);
  EXPECT_EQ(open_key_record(record, "master"), test_key);
}

TEST(KeyRecord, RecordsOutOfFormNeverOpen) {
  const Json good = make_key_record(test_key, "pw", 1000);
  // Both helpers work on a copy of the good record, so each case differs from it in one member and
  // the cases don't affect each other.
  auto changed = [&](const char* name, Json value) {
    Json r = good;
    r[name] = std::move(value);
    return r;
  };
  auto without = [&](const char* name) {
    Json r = good;
    r.erase(name);
    return r;
  };
  const std::string nonce = good["nonce"];
  const std::string wrapped = good["wrapped"];
  // One hex digit changed, or replaced by a character that isn't hex.
  auto with_first = [](std::string text, char c) {
    // A digit that already equals c becomes '1' instead. Without this, a random salt or wrapped
    // key starting with '0' would come back unchanged, about one time in 16, and the record would
    // open.
    text[0] = text[0] == c ? '1' : c;
    return text;
  };
  // Some cases break the form and some keep it. 1000.0 is refused though it equals the count the
  // record was made with, because the count must be a JSON integer. A changed salt or wrapped key
  // is still good hex, and fails later, when the derived key or the tag doesn't match.
  const std::pair<const char*, Json> cases[] = {
      {"iterations 20,000,001", changed("iterations", 20'000'001)},
      {"iterations -1", changed("iterations", -1)},
      {"iterations 600000.5", changed("iterations", 600000.5)},
      {"iterations 1000.0", changed("iterations", 1000.0)},
      {"iterations as text", changed("iterations", "1000")},
      {"iterations 0", changed("iterations", 0)},
      {"nonce of 11 bytes", changed("nonce", nonce.substr(0, 22))},
      {"nonce of 13 bytes", changed("nonce", nonce + "00")},
      {"wrapped of odd length", changed("wrapped", wrapped.substr(1))},
      {"wrapped of 15 bytes", changed("wrapped", wrapped.substr(0, 30))},
      {"wrapped changed", changed("wrapped", with_first(wrapped, '0'))},
      {"wrapped not hex", changed("wrapped", with_first(wrapped, 'z'))},
      {"salt changed", changed("salt", with_first(good["salt"], '0'))},
      {"salt not hex", changed("salt", "salt")},
      {"kdf in capitals", changed("kdf", "PBKDF2-SHA256")},
      {"cipher other", changed("cipher", "aes-128-gcm")},
      {"kdf missing", without("kdf")},
      {"cipher missing", without("cipher")},
      {"nonce missing", without("nonce")},
      {"not an object", Json::array({good})},
  };
  for (const auto& [name, record] : cases) EXPECT_FALSE(open_key_record(record, "pw")) << name;
  // The form check alone, without deriving: the limits of the iteration count.
  EXPECT_TRUE(is_key_record_form(changed("iterations", 20'000'000)));
  EXPECT_FALSE(is_key_record_form(changed("iterations", 20'000'001)));
  EXPECT_FALSE(is_key_record_form(changed("iterations", 0)));
  EXPECT_FALSE(is_key_record_form(changed("nonce", nonce.substr(0, 22))));
  EXPECT_TRUE(is_key_record_form(changed("wrapped", wrapped.substr(0, 32))));  // 16 bytes: form ok, won't open
  // Zero rounds are refused by the derivation itself too, not just by the form check.
  EXPECT_FALSE(derive_wrapping_key("pw", bytes("salt"), 0));
}

TEST(KeyRecord, TheCopyBesideTheDatabaseIsTakenOnlyInTheRecordsForm) {
  const std::string good = qv::json_dump_pretty(make_key_record(test_key, "pw", 1000));
  EXPECT_TRUE(parse_key_record_text(good));
  for (const std::string& text : {std::string(""), std::string("{}"), std::string("[]"), std::string("\"x\""),
                                 good.substr(0, good.size() / 2), std::string("{\"kdf\":\"pbkdf2-sha256\"}")}) {
    EXPECT_FALSE(parse_key_record_text(text)) << text;
  }
}

TEST(Sealing, PayloadsOpenOnlyInTheRowTheyWereSealedFor) {
  const std::string aad = record_associated_data(RecordKind::vault_entry, 42);
  const Sealed s = seal(test_key, aad, "card number 4111");
  // GCM keeps the length of the text, so 16 characters give 16 bytes, and the tag adds 16 more.
  EXPECT_EQ(s.sealed.size(), 16u + 16u);
  EXPECT_EQ(open_sealed(test_key, aad, s.nonce, s.sealed), bytes("card number 4111"));
  // The row's kind and id are authenticated with the payload, so a sealed value moved to row 43,
  // or to the card with the same id, doesn't open.
  EXPECT_FALSE(open_sealed(test_key, record_associated_data(RecordKind::vault_entry, 43), s.nonce, s.sealed));
  EXPECT_FALSE(open_sealed(test_key, record_associated_data(RecordKind::card, 42), s.nonce, s.sealed));
  DataKey other = test_key;
  other[0] ^= 1;
  EXPECT_FALSE(open_sealed(other, aad, s.nonce, s.sealed));
  Bytes flipped = s.sealed;
  // One flipped bit inside the encrypted text is enough for the tag to fail.
  flipped[3] ^= 0x80;
  EXPECT_FALSE(open_sealed(test_key, aad, s.nonce, flipped));
  // These two are refused for their length: a nonce one byte short, and sealed bytes too few to
  // hold even a tag.
  EXPECT_FALSE(open_sealed(test_key, aad, std::span(s.nonce).first(11), s.sealed));
  EXPECT_FALSE(open_sealed(test_key, aad, s.nonce, std::span(s.sealed).first(15)));

  // An empty payload seals to the bare tag. Opening it must give empty bytes, which is a success
  // and differs from the empty optional of a refusal.
  const Sealed empty = seal(test_key, aad, "");
  EXPECT_EQ(empty.sealed.size(), 16u);
  EXPECT_EQ(open_sealed(test_key, aad, empty.nonce, empty.sealed), Bytes{});
  // Sealing the same text twice must draw a new nonce, since GCM loses its protection when a nonce
  // is repeated under one key.
  EXPECT_NE(seal(test_key, aad, "x").nonce, seal(test_key, aad, "x").nonce);
}

TEST(Labels, HaveTheirFixedWidths) {
  // Labels are part of the authenticated data, so changing one would keep rows sealed under the
  // old label from opening. The closing colon parts the label from the decimal id.
  EXPECT_EQ(key_record_label.size(), 15u);
  EXPECT_EQ(record_label(RecordKind::vault_entry).size(), 19u);
  EXPECT_EQ(record_label(RecordKind::card).size(), 12u);
  EXPECT_EQ(record_label(RecordKind::bank_account).size(), 12u);
  for (auto kind : {RecordKind::vault_entry, RecordKind::card, RecordKind::bank_account}) {
    EXPECT_EQ(record_label(kind).back(), ':');
  }
  EXPECT_EQ(record_associated_data(RecordKind::card, 1234), std::string(record_label(RecordKind::card)) + "1234");
}

TEST(CrossCheck, AgreesWithPythonCryptography) {
  // The secret has letters outside ASCII, so both sides must derive from the same UTF-8 bytes to
  // agree.
  const std::string secret = "p\xc3\xa4ss w\xc3\xb6rd \xe2\x9c\x93";
  const std::string key_hex = to_hex(test_key);
  const Json ours = make_key_record(test_key, secret, 2000);
  const std::string aad = record_associated_data(RecordKind::bank_account, 7);
  const Sealed sealed = seal(test_key, aad, "IBAN DE00 1234");
  const Bytes digest_input = bytes("a session token");
  // The answers are read by position below, so a new task belongs at the end or the indexes must
  // move with it.
  const Json tasks = Json::array({
      {{"op", "open_record"}, {"record", ours}, {"secret", secret}, {"label", key_record_label}},
      {{"op", "open_record"}, {"record", ours}, {"secret", "wrong"}, {"label", key_record_label}},
      {{"op", "make_record"}, {"key", key_hex}, {"secret", secret}, {"iterations", 2000}, {"label", key_record_label}},
      {{"op", "open"}, {"key", key_hex}, {"aad", aad}, {"nonce", to_hex(sealed.nonce)}, {"sealed", to_hex(sealed.sealed)}},
      {{"op", "seal"}, {"key", key_hex}, {"aad", aad}, {"plaintext", to_hex(bytes("from python"))}},
      {{"op", "sha256"}, {"data", to_hex(digest_input)}},
  });
  const Json answers = reference(tasks);
  ASSERT_EQ(answers.size(), tasks.size());
  // Answers 0 and 1 are our record opened in Python, with the right and the wrong secret; answer 2
  // is a record made there and opened here.
  EXPECT_EQ(answers[0], key_hex);
  EXPECT_TRUE(answers[1].is_null());
  EXPECT_EQ(open_key_record(answers[2], secret), test_key);
  EXPECT_FALSE(open_key_record(answers[2], "wrong"));
  EXPECT_EQ(answers[3], to_hex(bytes("IBAN DE00 1234")));
  const auto nonce = hex_decode(answers[4]["nonce"].get<std::string>());
  const auto theirs = hex_decode(answers[4]["sealed"].get<std::string>());
  ASSERT_TRUE(nonce && theirs);
  EXPECT_EQ(open_sealed(test_key, aad, *nonce, *theirs), bytes("from python"));
  EXPECT_EQ(answers[5], to_hex(sha256(digest_input)));
}

TEST(RecoveryKey, IsShownInSixGroupsAndReadBackFromTypedText) {
  const std::string key = make_recovery_key();
  ASSERT_EQ(key.size(), 29u);
  std::string plain;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Groups of four with a hyphen after each but the last give 24 + 5 = 29 characters, with
    // hyphens at positions 4, 9, 14, 19 and 24.
    if (i % 5 == 4) {
      EXPECT_EQ(key[i], '-');
    } else {
      EXPECT_NE(recovery_alphabet.find(key[i]), std::string_view::npos);
      plain.push_back(key[i]);
    }
  }
  EXPECT_EQ(parse_recovery_key(key), plain);

  const std::string shown = "0123-4567-89AB-CDEF-GHJK-MNPQ";
  const std::string form = "0123456789ABCDEFGHJKMNPQ";
  // Case, hyphens, ASCII white space, the no-break space and the ideographic space make no
  // difference, and the letter O is read as zero. One literal is split before CDEF because the C
  // would otherwise be taken as a further digit of the hex escape.
  for (const std::string& typed : {shown, std::string("0123-4567-89ab-cdef-ghjk-mnpq"),
                                  std::string("0123 4567 89AB CDEF GHJK MNPQ"), form,
                                  std::string("\t0123\n4567\r\n89AB\xc2\xa0""CDEF\xe3\x80\x80GHJK MNPQ "),
                                  std::string("o123-4567-89AB-CDEF-GHJK-MNPQ"), std::string("O123456789ABCDEFGHJKMNPQ")}) {
    EXPECT_EQ(parse_recovery_key(typed), form) << typed;
  }
  EXPECT_EQ(parse_recovery_key("i1l1-0000-0000-0000-0000-0000"), std::string("1111") + std::string(20, '0'));
  std::string with_u = form;
  with_u[0] = 'U';
  // Refused are 23 and 25 characters, and 24 with a U, an accented letter or an underscore: a
  // stray character isn't skipped as a hyphen is.
  for (const std::string& typed : {form.substr(1), form + "0", with_u, form.substr(1) + "\xc3\xa9",
                                  form.substr(1) + "_", std::string()}) {
    EXPECT_FALSE(parse_recovery_key(typed)) << typed;
  }
  // Every character of the alphabet turns up.
  std::set<char> seen;
  // 50 draws of 24 give 1200 characters; the chance that one of the 32 is absent from a uniform
  // draw is far too small to matter.
  for (int i = 0; i < 50; ++i) {
    for (char c : random_recovery_chars(24)) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(RandomChars, DrawUniformlyByRejectingTheUnevenTail) {
  std::string out = "x";
  push_random_chars(out, U"a", 5);
  EXPECT_EQ(out, "xaaaaa");

  // Three characters: 255 is drawn again; every other byte maps to one of the three, 85 each.
  std::string three;
  unsigned next = 0;
  // The source counts up from 0, so 255 accepted bytes are 0 to 254, and 255 / 3 = 85 for each
  // character.
  push_random_chars_from(three, U"abc", 255, [&] { return static_cast<std::uint8_t>(next++); });
  std::map<char, int> counts;
  for (char c : three) ++counts[c];
  EXPECT_EQ(counts, (std::map<char, int>{{'a', 85}, {'b', 85}, {'c', 85}}));
  std::string after;
  // Both 255s are refused, then 4 % 3 = 1 picks "b"; the source has been read three times for one
  // character.
  std::vector<std::uint8_t> source = {255, 255, 4};
  std::size_t at = 0;
  push_random_chars_from(after, U"abc", 1, [&] { return source[at++]; });
  EXPECT_EQ(after, "b");
  EXPECT_EQ(at, 3u);

  // Characters are appended in UTF-8; a 256-character alphabet refuses no byte.
  std::u32string all;
  // The alphabet is U+0100 to U+01FF, so byte 255 picks U+01FF, which is C7 BF in UTF-8.
  for (char32_t c = 0x100; c < 0x200; ++c) all.push_back(c);
  std::string wide;
  push_random_chars_from(wide, all, 2, [] { return static_cast<std::uint8_t>(255); });
  EXPECT_EQ(wide, "\xc7\xbf\xc7\xbf");
  std::string euro;
  push_random_chars(euro, U"\u20ac", 2);
  EXPECT_EQ(euro, "\xe2\x82\xac\xe2\x82\xac");
}

TEST(RandomCharsDeathTest, AnAlphabetOutOfRangeStopsTheWorker) {
  std::string out;
  // One random byte picks one character, so an alphabet needs 1 to 256 of them; with none there is
  // nothing to pick, and a 257th could not be reached.
  EXPECT_DEATH(push_random_chars(out, U"", 1), "assertion failed: below > 0 && below <= 256");
  const std::u32string too_many(257, U'a');
  EXPECT_DEATH(push_random_chars(out, too_many, 1), "assertion failed: below > 0 && below <= 256");
}

TEST(CryptoHex, TextFormOfBytes) {
  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_EQ(hex_decode("0A"), Bytes{10});
  EXPECT_EQ(hex_decode("0a"), Bytes{10});
  EXPECT_FALSE(hex_decode("0a0"));
  // The accented letter is two bytes, an even length, so it is refused for not being hex rather
  // than for its length.
  EXPECT_FALSE(hex_decode("\xc3\xa9"));
  std::string out = "k:";
  // Appending keeps what is already there, writes lowercase digits and keeps leading zeros.
  hex_append(out, Bytes{0x00, 0xab, 0x0f});
  EXPECT_EQ(out, "k:00ab0f");
  EXPECT_EQ(to_hex(Bytes{}), "");
  EXPECT_EQ(random_bytes<16>().size(), 16u);
  EXPECT_NE(random_bytes<32>(), random_bytes<32>());
}

}  // namespace
}  // namespace jix
