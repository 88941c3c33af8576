/*
 * Reads a request body into a PromptReq, or gives nothing when the body doesn't fit. The object
 * and the array form share one reader, which takes a member's index and pulls a value of that
 * member's type straight off the parser. A wrong type leaves the reader as a JsonPull::Failure,
 * which the one catch turns into the empty result.
 */
#include "src/bin/site/prompt_body.hpp"

#include <array>

#include "qvserver/src/config/json_pull.hpp"

namespace qv {

namespace {

// The index of a name is also its case in read_member and its place in the array form, so
// reordering the names changes what an array body means.
constexpr std::array<std::string_view, 6> kMembers = {"prompt", "attention", "adapter", "strength", "generate",
                                                      "every"};

void read_member(JsonPull& p, std::size_t i, PromptReq& out) {
  switch (i) {
    case 0: out.prompt = p.read_string(); break;
    case 1: out.attention = p.read_bool(); break;
    case 2:
      if (p.take_null()) {
        out.adapter.reset();
      } else {
        out.adapter = p.read_string();
      }
      break;
    case 3: {
      const auto at = p.skip_ws();
      // A number written as text, or anything else, is the wrong type; 1e400 fails as out of range.
      if (!at || !(*at == '-' || (*at >= '0' && *at <= '9'))) p.fail_invalid_type("a number");
      const Json v = p.read_value();
      if (!v.is_number()) p.fail_invalid_type("a number");
      out.strength = v.get<double>();
      break;
    }
    case 4: out.generate = p.read_unsigned(UINT64_MAX, "u64"); break;
    default: out.every = p.read_bool(); break;
  }
}

}  // namespace

std::optional<PromptReq> parse_prompt_body(std::string_view body) {
  JsonPull p(body);
  PromptReq out;
  try {
    const auto c = p.skip_ws();
    if (!c) return std::nullopt;
    if (*c == '{') {
      p.enter();
      std::array<bool, kMembers.size()> seen{};
      for (bool first = true;; first = false) {
        auto key = p.next_key(first);
        if (!key) break;
        p.take_colon();
        std::size_t i = 0;
        while (i < kMembers.size() && kMembers[i] != *key) ++i;
        if (i == kMembers.size()) {
          p.skip_value();
          continue;
        }
        // Only known names count as duplicates: an unknown one was skipped above, however often it
        // comes.
        if (seen[i]) return std::nullopt;
        seen[i] = true;
        read_member(p, i, out);
      }
      p.take_byte();
      p.leave();
      if (!seen[0]) return std::nullopt;
    } else if (*c == '[') {
      p.begin_list();
      std::size_t count = 0;
      for (bool first = true; p.next_element(first); first = false) {
        // Tested before the read: a seventh value comes with count at 6 and must not reach
        // read_member, whose default case would take it as `every`.
        if (count == kMembers.size()) return std::nullopt;
        read_member(p, count++, out);
      }
      p.end_list();
      if (count == 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
    p.expect_end();
  } catch (const JsonPull::Failure&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace qv
