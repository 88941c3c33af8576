// A migrated in-memory database for the tests of the handler folders.
#pragma once

#include <gtest/gtest.h>

#include "jix-worker/src/store/database.hpp"

namespace jix::test {

inline Database migrated_memory_database() {
  auto db = open_memory_database();
  EXPECT_TRUE(db) << db.error().display();
  if (!db) return {};
  EXPECT_TRUE(migrate(*db));
  return std::move(*db);
}

}  // namespace jix::test
