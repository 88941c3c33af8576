/*
 * Checks names byte by byte and reads definition text into JSON, handing faults back as text or
 * problem records. read_definition_object calls read_definition_json, which runs the nlohmann SAX
 * parser over a DomReader; the reader builds the value and remembers why it stopped. reader_detail
 * and position_text then turn that into one message, which lands in the caller's problem list. A
 * DomReader holds the state of a single parse, so each call makes its own.
 */
#include "qvserver/src/data/definition.hpp"

#include <algorithm>
#include <cstddef>

namespace qv {

namespace {

// Plain comparisons, since std::isalpha depends on the locale and is undefined for a negative
// char.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Line and column (both from 1) of the byte at `offset`.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// The reader's own words, without its prefix and without the bytes it quotes from the text.
std::string reader_detail(std::string_view what) {
  std::string_view detail = what;
  if (detail.starts_with("[json.exception.")) {
    if (auto close = detail.find("] "); close != std::string_view::npos) {
      detail.remove_prefix(close + 2);
    }
  }
  if (detail.starts_with("parse error")) {
    if (auto colon = detail.find(": "); colon != std::string_view::npos) {
      detail.remove_prefix(colon + 2);
    }
  }
  std::string out;
  const std::string_view last_read = "; last read: '";
  if (auto at = detail.find(last_read); at != std::string_view::npos) {
    out.assign(detail.substr(0, at));
    const std::string_view expected = "'; expected ";
    // Searched from the end, because the quoted bytes may themselves contain this phrase.
    if (auto exp = detail.rfind(expected); exp != std::string_view::npos && exp >= at) {
      out += "; expected ";
      out += detail.substr(exp + expected.size());
    }
  } else {
    out.assign(detail);
  }
  return out;
}

// The reader's value builder, keeping where and why reading stopped instead of throwing.
struct DomReader : nlohmann::detail::json_sax_dom_parser<Json> {
  // False turns off the base class's throwing on a parse error. The value is held by reference and
  // must outlive the reader.
  explicit DomReader(Json& value) : json_sax_dom_parser(value, false) {}

  // The parser is a template over this type, so hiding the base members is enough without virtual
  // calls; returning false ends the parse.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*token*/, const Exception& error) {
    failed = true;
    // `position` counts the bytes read, the faulty one included.
    error_at = position == 0 ? 0 : position - 1;
    error_text = error.what();
    return false;
  }

  // Reading stops at the first array or object opened deeper than the limit, so a file of
  // nothing but brackets costs no more than a file of 128 levels.
  bool start_object(std::size_t elements) { return deeper() && json_sax_dom_parser::start_object(elements); }
  bool start_array(std::size_t elements) { return deeper() && json_sax_dom_parser::start_array(elements); }
  bool end_object() {
    --depth;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth;
    return json_sax_dom_parser::end_array();
  }

  bool deeper() {
    // The 128th open level passes and the 129th stops before the base builder sees it. `failed`
    // stays false then, so too_deep tells this case apart.
    if (++depth <= max_definition_depth) return true;
    too_deep = true;
    return false;
  }

  bool failed = false;
  bool too_deep = false;
  int depth = 0;
  std::size_t error_at = 0;
  std::string error_text;
};

}  // namespace

void add_definition_problem(DefinitionProblems& problems, std::string_view path,
                            std::string_view message) {
  problems.push_back(DefinitionProblem{std::string(path), std::string(message)});
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_role_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '-';
  });
}

// The leading dot rule keeps out `.` and `..`, while `a.b` passes.
bool is_definition_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

// An empty array passes; a caller that needs at least one element must check that itself.
bool is_list_of(const Json& value, bool (*rule)(std::string_view)) {
  if (!value.is_array()) return false;
  return std::all_of(value.begin(), value.end(), [rule](const Json& element) {
    return element.is_string() && rule(element.get_ref<const std::string&>());
  });
}

std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::expected<Json, std::string> read_definition_json(std::string_view text) {
  // Removed before parsing, so reported columns count from the byte after the marks.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  Json value;
  DomReader reader(value);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &reader) || reader.failed) {
      if (reader.too_deep) {
        // What was read so far is valid JSON, so the first bracket past the limit is found
        // by counting.
        return std::unexpected("arrays and objects nested deeper than " +
                               std::to_string(max_definition_depth) + " levels" +
                               position_text(text, json_depth_offset(text, max_definition_depth)));
      }
      return std::unexpected(reader_detail(reader.error_text) +
                             position_text(text, reader.error_at));
    }
  } catch (const Json::exception& e) {
    // A thrown exception gives the reader no byte offset, so this text carries no position.
    return std::unexpected(reader_detail(e.what()));
  }
  return value;
}

// Unknown keys don't stop the read: the object is still returned with the problems added, so a
// caller must look at `problems` too, not just at the result.
std::optional<Json> read_definition_object(std::string_view text, std::string_view not_object_message,
                                           std::span<const std::string_view> keys,
                                           DefinitionProblems& problems) {
  auto document = read_definition_json(text);
  if (!document) {
    add_definition_problem(problems, "", document.error());
    return std::nullopt;
  }
  if (!document->is_object()) {
    add_definition_problem(problems, "", not_object_message);
    return std::nullopt;
  }
  for (const auto& [key, ignored] : document->items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      add_definition_problem(problems, key, "unknown key");
    }
  }
  return std::move(*document);
}

std::string join_key(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '.';
  out += b;
  return out;
}

}  // namespace qv
