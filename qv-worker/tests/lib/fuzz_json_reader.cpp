// The fast JSON reader against nlohmann's parser on arbitrary input, the library held to the
// frames' limits (strict, nested at most max_json_depth levels, no raw NUL): whatever the fast
// reader takes, the library takes too and builds the same value (the same kind of number, the
// same bits of a double); what the library takes and the fast reader leaves is only a text with
// a byte-order mark or a double that the library reads as zero or subnormal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/json_reader.hpp"

namespace {

using qv::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto i = a.begin();
      auto j = b.begin();
      for (; i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same(i.value(), j.value())) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (!same(a[k], b[k])) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// nlohmann's own DOM builder, failing past max_json_depth levels of nesting; it notes a double
// read as zero or subnormal anywhere in the text, a member's value that a later one replaces
// included.
class DepthBoundSax {
 public:
  explicit DepthBoundSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    if (v == 0 || std::fpclassify(v) == FP_SUBNORMAL) tiny_double_ = true;
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return ++depth_ <= qv::worker::max_json_depth && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= qv::worker::max_json_depth && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool tiny_double() const { return tiny_double_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool tiny_double_ = false;
};

struct LibraryValue {
  Json value;
  bool tiny_double = false;  // a double read as zero or subnormal somewhere in the text
};

// The library's value of `input` under the frames' limits, or none where it refuses it.
std::optional<LibraryValue> library_value(std::string_view input) {
  // The library stops at a NUL byte, which a frame never holds.
  if (input.find('\0') != std::string_view::npos) return std::nullopt;
  Json value;
  DepthBoundSax sax(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(input.begin(), input.end(), &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return LibraryValue{std::move(value), sax.tiny_double()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fast = qv::read_json_fast(input, qv::worker::max_json_depth);
  const auto library = library_value(input);
  if (fast) {
    check(library.has_value());
    check(same(*fast, library->value));
  } else if (library) {
    check(input.starts_with("\xEF\xBB\xBF") || library->tiny_double);
  }
  return 0;
}
