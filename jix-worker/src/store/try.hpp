// JIX_TRY(expr): returns the error of a failed std::expected (any DbResult) from the enclosing
// function, which must return a std::expected of the same error type.
#pragma once

#include <expected>
#include <utility>

#define JIX_TRY(expr)                                            \
  do {                                                           \
    if (auto jix_try_result = (expr); !jix_try_result)           \
      return std::unexpected(std::move(jix_try_result.error())); \
  } while (false)
