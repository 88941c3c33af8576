/*
 * Reads the validity dates and DNS names of a DER certificate by stepping over its elements,
 * without building an OpenSSL object. A reader cuts off one tag, length and content at a time, and
 * a nested element is opened by starting another reader on its content. Both certificate functions
 * begin at the same place, just past the version, and reach their field by skipping a fixed number
 * of elements. Nothing is copied on the way: readers and elements are views into the caller's
 * bytes, which must outlive them. The PEM functions at the end look at the first certificate only.
 */
#include "qvserver/src/tls/der_walk.hpp"

#include "qvserver/src/tls/pem.hpp"

namespace qv {
namespace {

struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
};

// A cursor over the content of one element.
class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool at_end() const { return pos_ >= data_.size(); }

  // Keeps pos_ at or below the data's size, so the subtractions here can't wrap. After a failure
  // pos_ may stand inside a broken element, so callers give up and don't read on.
  std::optional<Element> next() {
    if (data_.size() - pos_ < 2) return std::nullopt;
    Element e;
    e.tag = data_[pos_++];
    const std::uint8_t first = data_[pos_++];
    std::uint64_t len = 0;
    if (first < 0x80) {
      len = first;
    } else {
      const unsigned n = first - 0x80u;
      // The low seven bits give the number of length bytes: 82 01 0A means two bytes and a length
      // of 266. A count of zero is the indefinite form, which DER forbids, and more than four
      // bytes are refused.
      if (n == 0 || n > 4 || data_.size() - pos_ < n) return std::nullopt;
      for (unsigned i = 0; i < n; ++i) len = (len << 8) | data_[pos_++];
    }
    // Compared with what is left, not added to pos_, so a huge length can't overflow the check.
    if (len > data_.size() - pos_) return std::nullopt;
    e.content = data_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return e;
  }

  bool skip(int count) {
    for (int i = 0; i < count; ++i) {
      if (!next()) return false;
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The reader positioned inside the TBSCertificate, past the optional version.
std::optional<DerReader> tbs_fields(std::span<const std::uint8_t> der) {
  DerReader outer(der);
  auto cert = outer.next();
  if (!cert) return std::nullopt;
  DerReader in_cert(cert->content);
  auto tbs = in_cert.next();
  if (!tbs) return std::nullopt;
  DerReader fields(tbs->content);
  // Looks ahead on a copy. A version 1 certificate leaves the version out, and then fields must
  // still stand before the serial number.
  DerReader peek = fields;
  auto first = peek.next();
  if (!first) return std::nullopt;
  if (first->tag == 0xA0) fields = peek;
  return fields;
}

// The caller must have made sure that at + n lies within s; read_der_time does so by checking the
// exact length first.
std::optional<std::int64_t> number(std::span<const std::uint8_t> s, std::size_t at, std::size_t n) {
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to begin in March, which
// puts the leap day last, and are grouped into eras of 400 years with 146097 days. For 1970-01-01,
// y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void append_lower_replacing(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace

std::optional<std::int64_t> read_der_time(std::uint8_t tag, std::span<const std::uint8_t> c) {
  if (c.empty() || c.back() != 'Z') return std::nullopt;
  for (const auto b : c) {
    if (b >= 0x80) return std::nullopt;  // not ASCII: never a digit (and not needed as UTF-8)
  }
  std::size_t at = 0;
  std::int64_t year = 0;
  // Tag 23 is UTCTime, YYMMDDHHMMSSZ with 13 characters; tag 24 is GeneralizedTime, whose
  // four-digit year makes it 15. Fractions of a second or a missing seconds field fail the length
  // check.
  if (tag == 23) {
    if (c.size() != 13) return std::nullopt;
    auto yy = number(c, 0, 2);
    if (!yy) return std::nullopt;
    // Two-digit years cover 1950 to 2049: 50 becomes 1950 and 49 becomes 2049.
    year = *yy >= 50 ? *yy + 1900 : *yy + 2000;
    at = 2;
  } else if (tag == 24) {
    if (c.size() != 15) return std::nullopt;
    auto yyyy = number(c, 0, 4);
    if (!yyyy) return std::nullopt;
    year = *yyyy;
    at = 4;
  } else {
    return std::nullopt;
  }
  auto mon = number(c, at, 2), day = number(c, at + 2, 2), h = number(c, at + 4, 2),
       mi = number(c, at + 6, 2), s = number(c, at + 8, 2);
  if (!mon || !day || !h || !mi || !s) return std::nullopt;
  // "700102000000Z" is one day after the epoch and gives 86400.
  return days_from_civil(year, *mon, *day) * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::optional<CertificateValidity> certificate_validity(std::span<const std::uint8_t> der) {
  auto fields = tbs_fields(der);
  // Steps over the serial number, the signature algorithm and the issuer; the validity comes next.
  if (!fields || !fields->skip(3)) return std::nullopt;
  auto validity = fields->next();
  if (!validity) return std::nullopt;
  DerReader times(validity->content);
  auto a = times.next();
  if (!a) return std::nullopt;
  auto b = times.next();
  if (!b) return std::nullopt;
  auto nb = read_der_time(a->tag, a->content);
  auto na = read_der_time(b->tag, b->content);
  if (!nb || !na) return std::nullopt;
  return CertificateValidity{*nb, *na};
}

std::optional<std::vector<std::string>> certificate_dns_names(std::span<const std::uint8_t> der) {
  auto fields = tbs_fields(der);
  // Steps over the three fields before the validity, then the validity, the subject and the public
  // key. Only optional fields remain, and the extensions among them carry tag 0xA3.
  if (!fields || !fields->skip(6)) return std::nullopt;
  std::vector<std::string> names;
  while (!fields->at_end()) {
    auto el = fields->next();
    if (!el) return std::nullopt;
    if (el->tag != 0xA3) continue;
    DerReader wrapper(el->content);
    auto list = wrapper.next();
    if (!list) return std::nullopt;
    DerReader exts(list->content);
    while (!exts.at_end()) {
      auto ext = exts.next();
      if (!ext) return std::nullopt;
      DerReader parts(ext->content);
      auto oid = parts.next();
      if (!oid) return std::nullopt;
      const bool san = oid->tag == 6 && oid->content.size() == 3 && oid->content[0] == 0x55 &&
                       oid->content[1] == 0x1D && oid->content[2] == 0x11;
      if (!san) continue;
      auto value = parts.next();
      if (!value) return std::nullopt;
      // The critical flag, a BOOLEAN, is there only when it differs from its default of false, so
      // the value is the second or the third part.
      if (value->tag == 1) {
        value = parts.next();
        if (!value) return std::nullopt;
      }
      // The value is an OCTET STRING whose bytes are themselves DER, so it is opened once more to
      // reach the list of names.
      DerReader octets(value->content);
      auto general_names = octets.next();
      if (!general_names) return std::nullopt;
      DerReader gn(general_names->content);
      while (!gn.at_end()) {
        auto name = gn.next();
        if (!name) return std::nullopt;
        // 0x82 marks a DNS name; other kinds, such as IP addresses, are passed over.
        if (name->tag != 0x82) continue;
        std::string text;
        append_lower_replacing(text, name->content);
        names.push_back(std::move(text));
      }
    }
  }
  // Empty when the certificate has no such names, which callers can tell from the absent result of
  // a malformed one.
  return names;
}

namespace {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD, ASCII letters lower-cased.
void append_lower_replacing(std::string& out, std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const unsigned c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    // Stays 0 for a byte that can't begin a sequence: a stray continuation byte, C0, C1, or F5 and
    // above.
    std::size_t len = 0;
    std::uint32_t lo = 0x80;
    std::uint32_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrower limits apply to the second byte only. They shut out overlong forms (after E0
      // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The maximal valid prefix is replaced by one U+FFFD (the usual substitution rule).
    std::size_t ok = 1;
    if (len != 0) {
      while (ok < len && i + ok < b.size()) {
        const unsigned n = b[i + ok];
        const std::uint32_t l = ok == 1 ? lo : 0x80;
        const std::uint32_t h = ok == 1 ? hi : 0xBF;
        if (n < l || n > h) break;
        ++ok;
      }
    }
    if (len != 0 && ok == len) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // ok is at least 1, so the loop moves on for any input. E2 82 41 gives one U+FFFD for the
      // first two bytes, and 41 is then read by itself and becomes "a".
      i += ok;
    }
  }
}

}  // namespace

std::optional<CertificateValidity> pem_certificate_validity(std::string_view pem) {
  auto der = first_pem_item_certificate(pem);
  if (!der) return std::nullopt;
  return certificate_validity(std::span(reinterpret_cast<const std::uint8_t*>(der->data()), der->size()));
}

bool certificate_covers_names(std::string_view pem, const std::vector<std::string>& names) {
  auto first = read_first_pem_certificate(pem);
  // Two checks in one: the text could not be read, or it holds no certificate.
  if (!first || !*first) return false;
  const std::string& der = **first;
  auto dns = certificate_dns_names(
      std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  if (!dns) return false;
  auto lower = [](std::string s) {
    for (auto& ch : s) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return s;
  };
  // Every wanted name must be listed literally: "*.example.com" in the certificate doesn't cover
  // "a.example.com". With no names wanted, a readable certificate gives true.
  for (const auto& want : names) {
    // The certificate's names are already lower-cased, so only the wanted one needs it before the
    // plain comparison.
    const std::string w = lower(want);
    bool found = false;
    for (const auto& have : *dns) {
      if (have == w) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace qv
