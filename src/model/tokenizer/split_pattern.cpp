/*
 * Cuts text into pieces with an Oniguruma pattern, keeping the text between matches as pieces too.
 * Each split borrows a compiled pattern with its match region from a pool and returns it at the
 * end, so concurrent splits do not share a region. The pool compiles another copy when none is
 * idle, and so grows to the largest number of splits that ran at once.
 */
#include "src/model/tokenizer/split_pattern.hpp"

#include <mutex>

#include <oniguruma.h>

namespace qv {

namespace {

void initialize_oniguruma() {
  // The library is set up once per process, even if several threads compile their first pattern
  // together.
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[1] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
  // `info` carries details of a compile error; search errors have none and pass null.
  const int n = info ? onig_error_code_to_str(text, code, info) : onig_error_code_to_str(text, code);
  return std::string(reinterpret_cast<const char*>(text), n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

struct SplitPattern::Compiled {
  regex_t* regex = nullptr;
  OnigRegion* region = nullptr;
  ~Compiled() {
    if (region) onig_region_free(region, 1);
    if (regex) onig_free(regex);
  }
};

// `mutex` guards `idle`. `source` is set before the pool is shared and then left alone, so make
// can read it without the lock.
struct SplitPattern::Pool {
  std::string source;
  std::mutex mutex;
  std::vector<std::unique_ptr<Compiled>> idle;

  Result<std::unique_ptr<Compiled>> make() const {
    auto c = std::make_unique<Compiled>();
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(source.data());
    const int rc = onig_new(&c->regex, p, p + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
      // Keeps the destructor from freeing a pattern that was not built.
      c->regex = nullptr;
      return fail(onig_message(rc, &info));
    }
    c->region = onig_region_new();
    return c;
  }
};

SplitPattern::SplitPattern(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Pool to
// delete it.
SplitPattern::SplitPattern(SplitPattern&&) noexcept = default;
SplitPattern& SplitPattern::operator=(SplitPattern&&) noexcept = default;
SplitPattern::~SplitPattern() = default;

Result<SplitPattern> SplitPattern::compile(std::string source) {
  initialize_oniguruma();
  auto pool = std::make_unique<Pool>();
  pool->source = std::move(source);
  // Compiling one copy now reports a bad pattern at once, and the first split finds it ready.
  auto first = pool->make();
  if (!first) return std::unexpected(std::move(first.error()));
  pool->idle.push_back(std::move(*first));
  return SplitPattern(std::move(pool));
}

namespace {

// One compiled pattern taken from the pool for one split, handed back at the end.
class Lease {
 public:
  Lease(std::mutex& mutex, std::vector<std::unique_ptr<SplitPattern::Compiled>>& idle)
      : mutex_(mutex), idle_(idle) {}
  ~Lease() {
    // Nothing was borrowed if compiling failed, so there is nothing to hand back.
    if (!compiled) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(compiled));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  std::unique_ptr<SplitPattern::Compiled> compiled;

 private:
  std::mutex& mutex_;
  std::vector<std::unique_ptr<SplitPattern::Compiled>>& idle_;
};

}  // namespace

Result<void> SplitPattern::split(std::string_view text, std::vector<std::string_view>& pieces) const {
  // Declared outside the locked block below: its destructor takes the same mutex, which must be
  // free by then.
  Lease lease(pool_->mutex, pool_->idle);
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->idle.empty()) {
      lease.compiled = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!lease.compiled) {
    auto made = pool_->make();
    if (!made) return std::unexpected(std::move(made.error()));
    lease.compiled = std::move(*made);
  }
  Compiled& c = *lease.compiled;
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t pos = 0;   // end of what has been emitted
  std::size_t from = 0;  // where the next search starts
  while (from < text.size()) {
    onig_region_clear(c.region);
    // The whole text is passed with a separate start, so look-behind and anchors still see what
    // comes before `from`.
    const int rc = onig_search(c.regex, begin, end, begin + from, end, c.region, ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) return fail("the pre-tokenizer's pattern failed: " + onig_message(rc, nullptr));
    const auto s = static_cast<std::size_t>(c.region->beg[0]);
    const auto e = static_cast<std::size_t>(c.region->end[0]);
    // `pos` stays where it is, so characters stepped over here end up in the next gap or the tail.
    if (e == s) {
      // An empty match cuts nothing; search again one code point further on.
      from = s + 1;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
      continue;
    }
    // The gap before a match is a piece of its own: the pattern [0-9]+ cuts "ab12c" into "ab",
    // "12" and "c". The pieces are views into `text`, which must outlive them.
    if (s > pos) pieces.push_back(text.substr(pos, s - pos));
    pieces.push_back(text.substr(s, e - s));
    pos = from = e;
  }
  if (pos < text.size()) pieces.push_back(text.substr(pos));
  return {};
}

}  // namespace qv
