#include "qvserver/src/pg/pg_error.hpp"

#include <utility>

namespace qv {

namespace {

// Bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string PgError::text() const {
  std::string out = message + " (" + code + ")";
  if (detail) {
    out += ": ";
    out += *detail;
  }
  return out;
}

PgError pg_error(std::string code, std::string message) {
  return PgError{std::move(code), std::move(message), std::nullopt};
}

PgError io_error(std::string message) { return pg_error("io", std::move(message)); }

PgError parse_error_response(std::string_view body) {
  PgError e = pg_error("XX000", "server error");
  std::size_t i = 0;
  while (i < body.size()) {
    const char type = body[i++];
    if (type == '\0') break;
    const auto nul = body.find('\0', i);
    if (nul == std::string_view::npos) break;
    std::string value = utf8_lossy(body.substr(i, nul - i));
    i = nul + 1;
    if (type == 'C') {
      e.code = std::move(value);
    } else if (type == 'M') {
      e.message = std::move(value);
    } else if (type == 'D') {
      e.detail = std::move(value);
    }
  }
  return e;
}

bool breaks_connection(const PgError& error) {
  const std::string_view code = error.code;
  return code == "io" || code == "auth" || code == "protocol" || code.starts_with("08") ||
         code.starts_with("57P");
}

}  // namespace qv
