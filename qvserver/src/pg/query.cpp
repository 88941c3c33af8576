/*
 * Runs SQL over the PostgreSQL wire protocol and turns the answer into rows, then cells into JSON.
 * A query is framed completely in memory, sent in one write by run_read, and answered through
 * read_results, which reads up to ReadyForQuery so that the next query starts at a clean boundary.
 * Parameters and results both travel as text, which is why param_text and text_value_to_json deal
 * with spelling rather than binary layouts. A failure that leaves the position in the stream
 * unknown marks the connection broken.
 */
#include "qvserver/src/pg/query.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/hex.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {
namespace {

// Whole messages that never vary. The length field counts itself and the body but not the type
// byte: 4 + 1 + 1 = 6 for Describe, and 4 + 1 + 4 = 9 for Execute, whose row limit of zero means
// no limit. The sizes are given because the literals contain NUL bytes.
constexpr std::string_view kDescribePortal("D\x00\x00\x00\x06P\x00", 7);
constexpr std::string_view kExecuteAll("E\x00\x00\x00\x09\x00\x00\x00\x00\x00", 10);
constexpr std::string_view kSync("S\x00\x00\x00\x04", 5);

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Big-endian reads from a message body; running past its end is "message too short".
struct Reader {
  // A view into the message body, valid only while that body is.
  std::string_view rest;
  // Stays set once a read falls short, so a caller can make several reads and test it once before
  // using the values.
  bool short_read = false;

  std::uint32_t u32() {
    if (rest.size() < 4) {
      short_read = true;
      return 0;
    }
    std::uint32_t v = 0;
    // Through unsigned char, since a negative char would widen to ones in the upper bits and spoil
    // the bytes already read.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return v;
  }
  std::int16_t i16() {
    if (rest.size() < 2) {
      short_read = true;
      return 0;
    }
    const auto v = static_cast<std::uint16_t>((static_cast<unsigned char>(rest[0]) << 8) |
                                              static_cast<unsigned char>(rest[1]));
    rest.remove_prefix(2);
    return static_cast<std::int16_t>(v);
  }
  void skip(std::size_t n) {
    if (rest.size() < n) {
      short_read = true;
      rest = {};
      return;
    }
    rest.remove_prefix(n);
  }
  std::string_view take(std::size_t n) {
    if (rest.size() < n) {
      short_read = true;
      rest = {};
      return {};
    }
    std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
};

PgError too_short() { return pg_error("protocol", "message too short"); }

// An unsigned decimal, one leading "+" allowed, the whole text.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number past 64 bits sets ec, and trailing text leaves end short, so "12x" is refused rather
  // than read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

PgResult<PgRows> run_read(PgConnection& c, std::string_view framed) {
  if (auto sent = c.send(framed); !sent) return std::unexpected(sent.error());
  return read_results(c);
}

}  // namespace

// A signed decimal, one leading "+" or "-" allowed, the whole text.
std::optional<std::int64_t> read_signed(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // std::from_chars takes a minus sign but no plus, so the plus was cut off and the minus stays.
  // After a plus no minus is accepted: "-5" gives -5, "+5" gives 5 and "+-5" gives nothing.
  const std::size_t first = !plus && !s.empty() && s.front() == '-' ? 1 : 0;
  if (s.size() <= first || s[first] < '0' || s[first] > '9') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> param_text(const PgParam& param) {
  struct Visit {
    std::optional<std::string> operator()(PgParam::Null) const { return std::nullopt; }
    std::optional<std::string> operator()(bool b) const { return std::string(b ? "t" : "f"); }
    std::optional<std::string> operator()(std::int64_t i) const { return std::to_string(i); }
    std::optional<std::string> operator()(double d) const {
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
      // The shortest text that reads back as `d`, never with an exponent (at most ~330 chars).
      char buf[512];
      const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      // std::to_chars writes no terminator, so r.ptr marks the end; 1e21 goes out as a 1 and 21
      // zeros.
      return std::string(buf, r.ptr);
    }
    std::optional<std::string> operator()(const std::string& s) const { return s; }
    std::optional<std::string> operator()(const PgParam::Bytes& b) const {
      // The hex input form of bytea: the bytes 01 23 become \x0123.
      std::string out = "\\x";
      hex_encode(b.bytes, out);
      return out;
    }
  };
  return std::visit(Visit{}, param.value);
}

PgResult<PgRows> simple_query(PgConnection& c, std::string_view sql) {
  if (c.broken) return std::unexpected(io_error("the connection is broken"));
  std::string body(sql);
  body += '\0';
  return run_read(c, build_message('Q', body));
}

PgResult<PgRows> query_with_params(PgConnection& c, std::string_view sql, const std::vector<PgParam>& params) {
  if (c.broken) return std::unexpected(io_error("the connection is broken"));
  // Checked before anything is sent, so the connection stays usable, and the count fits the 16-bit
  // field below.
  if (params.size() > kMaxQueryParams) return std::unexpected(pg_error("config", "too many parameters"));

  std::string parse;
  // An empty statement name selects the unnamed statement, which the next Parse replaces, so
  // nothing has to be closed. The zero after the SQL declares no parameter types and leaves the
  // server to infer them.
  parse += '\0';
  parse.append(sql);
  parse += '\0';
  put_u16(parse, 0);

  std::string bind;
  // Empty portal and statement names, then zero format codes, which means that all parameters are
  // text.
  bind += '\0';
  bind += '\0';
  put_u16(bind, 0);
  put_u16(bind, static_cast<std::uint16_t>(params.size()));
  for (const PgParam& p : params) {
    auto text = param_text(p);
    if (!text) {
      // All ones is length -1, the mark for NULL, with no bytes after it; an empty string has
      // length 0 instead.
      put_u32(bind, 0xFFFFFFFFu);
      continue;
    }
    put_u32(bind, static_cast<std::uint32_t>(text->size()));
    bind.append(*text);
  }
  // No result format codes either, so cells come back as the text that the JSON conversion
  // expects.
  put_u16(bind, 0);

  std::string out = build_message('P', parse);
  out += build_message('B', bind);
  out.append(kDescribePortal);
  out.append(kExecuteAll);
  // After an error the server skips messages up to Sync and then sends ReadyForQuery, so
  // read_results gets its end mark on failure too.
  out.append(kSync);
  return run_read(c, out);
}

PgResult<std::uint64_t> execute_statement(PgConnection& c, std::string_view sql, const std::vector<PgParam>& params) {
  auto rows = query_with_params(c, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->affected;
}

PgResult<PgRows> read_results(PgConnection& c) {
  PgRows out;
  // The first server error, held back until ReadyForQuery. Returning it earlier would leave the
  // rest of this answer to be taken for the next query's.
  std::optional<PgError> pending;
  // For answers that can't be followed any further: the rest of the stream has no known meaning,
  // so the connection is given up.
  auto fail_broken = [&c](PgError e) {
    c.broken = true;
    return std::unexpected(std::move(e));
  };
  BackendMessage message;
  for (;;) {
    if (auto read = c.read_message_into(message); !read) return std::unexpected(std::move(read.error()));
    switch (message.type) {
      case 'T': {
        // A new description starts a new result. After "select 1; select 2" only the second result
        // remains, while a later statement without rows replaces just the affected count.
        out.columns.clear();
        out.rows.clear();
        out.affected = 0;
        Reader r{message.body};
        const std::int16_t count = r.i16();
        if (r.short_read) return fail_broken(too_short());
        for (std::int16_t i = 0; i < count; ++i) {
          BodyCursor cursor{r.rest};
          auto name = read_cstring(cursor);
          if (!name) return fail_broken(name.error());
          r.rest = cursor.rest;
          // After the name come the table OID (4 bytes) and column number (2), then the type OID,
          // then type size (2), modifier (4) and format (2).
          r.skip(6);
          const std::uint32_t oid = r.u32();
          r.skip(8);
          if (r.short_read) return fail_broken(too_short());
          out.columns.push_back({std::move(*name), oid});
        }
        break;
      }
      case 'D': {
        Reader r{message.body};
        const std::int16_t count = r.i16();
        if (r.short_read) return fail_broken(too_short());
        PgRow row;
        if (count > 0) row.reserve(static_cast<std::size_t>(count));
        for (std::int16_t i = 0; i < count; ++i) {
          const auto length = static_cast<std::int32_t>(r.u32());
          if (r.short_read) return fail_broken(too_short());
          // A negative length is NULL and becomes an empty optional; length 0 becomes an empty
          // string.
          if (length < 0) {
            row.emplace_back();
            continue;
          }
          const std::string_view cell = r.take(static_cast<std::size_t>(length));
          if (r.short_read) return fail_broken(too_short());
          row.emplace_back(utf8_replacing(cell));
        }
        out.rows.push_back(std::move(row));
        break;
      }
      case 'C': {
        BodyCursor cursor{message.body};
        auto tag = read_cstring(cursor);
        if (!tag) return fail_broken(tag.error());
        const std::string_view t = *tag;
        // The count is the last word of the tag: "INSERT 0 5" gives 5 and "UPDATE 3" gives 3,
        // while "CREATE TABLE" has no number there and gives 0.
        const auto space = t.rfind(' ');
        const std::string_view word = space == std::string_view::npos ? t : t.substr(space + 1);
        out.affected = read_unsigned(word).value_or(0);
        break;
      }
      case 'E':
        if (!pending) pending = parse_error_response(message.body);
        break;
      case 'Z':
        if (!pending) return out;
        // A syntax error (42601) leaves the connection usable, but 57P01 means that the session is
        // ending.
        if (breaks_connection(*pending)) c.broken = true;
        return std::unexpected(std::move(*pending));
      // Acknowledgements, notices and parameter reports carry nothing for the result; some can
      // arrive between any two messages, so they mustn't count as unexpected.
      case '1': case '2': case '3': case 'n': case 's': case 't':
      case 'I': case 'N': case 'A': case 'S':
        break;
      default:
        return fail_broken(pg_error("protocol", std::string("unexpected message '") + message.type + "'"));
    }
  }
}

Json row_cell_json(const PgRows& rows, std::size_t row, std::size_t column) {
  if (row >= rows.rows.size()) return nullptr;
  const PgRow& r = rows.rows[row];
  if (column >= r.size() || !r[column]) return nullptr;
  // A cell beyond the described columns is treated as text, OID 25.
  const std::uint32_t oid = column < rows.columns.size() ? rows.columns[column].type_oid : 25;
  return text_value_to_json(oid, *r[column]);
}

Json text_value_to_json(std::uint32_t type_oid, std::string_view text) {
  switch (type_oid) {
    case 16:
      return text == "t";
    case 20: case 21: case 23: case 26:
      // Text that doesn't fit a signed 64-bit integer is kept as a string instead of being lost.
      if (auto v = read_signed(text)) return *v;
      return std::string(text);
    case 700: case 701: {
      double d = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      // JSON has no number for NaN or the infinities, so they stay strings, as does text that
      // wasn't read to its end.
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) return d;
      return std::string(text);
    }
    case 1114: case 1184: {
      std::string out(text);
      for (char& ch : out) {
        if (ch == ' ') ch = 'T';
      }
      const std::size_t n = out.size();
      // A bare hour offset gains its minutes: "+02" becomes "+02:00". In "+05:30" the third
      // character from the end is a colon, so it is left alone.
      if (n > 3 && (out[n - 3] == '+' || out[n - 3] == '-') && out[n - 2] >= '0' && out[n - 2] <= '9' &&
          out[n - 1] >= '0' && out[n - 1] <= '9') {
        out += ":00";
      }
      return out;
    }
    case 114: case 3802: {
      // Nested past what the answer writer can recurse through: kept as its text.
      if (json_depth_offset(text, worker::max_json_depth) < text.size()) return std::string(text);
      // With exceptions turned off, bad text gives a discarded value, which is answered with the
      // text itself.
      Json parsed = Json::parse(text, nullptr, false);
      if (parsed.is_discarded()) return std::string(text);
      return parsed;
    }
    default:
      return std::string(text);
  }
}

}  // namespace qv
