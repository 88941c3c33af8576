/*
 * Compares the assets built into the program with the asset folder under QV_SOURCE_DIR, taking the
 * folder as the reference. Each regular file on disk must have an entry with the same name and
 * bytes. The other tests pin content types and check that a lookup by text and one by compile-time
 * index agree.
 */
#include "qvserver/src/webassets/web_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv {
namespace {

const std::filesystem::path kAssets = std::filesystem::path(QV_SOURCE_DIR) / "qvserver" / "assets";

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings as stored, which the byte-for-byte comparison needs.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebAssets, EveryFileOfTheTreeIsBuiltInByteForByte) {
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kAssets)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    const std::string name = entry.path().lexically_relative(kAssets).generic_string();
    const WebAsset* asset = find_web_asset(name);
    ASSERT_NE(asset, nullptr) << name;
    EXPECT_EQ(asset->name, name);
    EXPECT_EQ(asset->bytes, read_file(entry.path())) << name;
  }
  // Each file on disk was found above, so an equal count means nothing extra is built in.
  EXPECT_EQ(web_assets().size(), on_disk);
  // Strictly rising names rule out duplicates as well as disorder.
  for (std::size_t i = 1; i < web_assets().size(); ++i) EXPECT_LT(web_assets()[i - 1].name, web_assets()[i].name);
}

TEST(WebAssets, ContentTypesFollowTheExtension) {
  const struct {
    std::string_view name, type;
  } cases[] = {
      {"shared/quarvel.js", "text/javascript; charset=utf-8"},
      {"shared/qv-password.js", "text/javascript; charset=utf-8"},
      {"shared/shell.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const WebAsset* asset = find_web_asset(c.name);
    ASSERT_NE(asset, nullptr) << c.name;
    EXPECT_EQ(asset->content_type, c.type) << c.name;
  }
}

TEST(WebAssets, LookupsByNameAndByCompiledIndexAgree) {
  constexpr std::size_t quarvel = web_asset_index("shared/quarvel.js");
  // Compares addresses: both lookups must reach the same entry, not an equal copy.
  EXPECT_EQ(&web_asset(quarvel), find_web_asset("shared/quarvel.js"));
  for (std::string_view missing : {"", "shared", "shared/", "/shared/quarvel.js", "shared/quarvel.j", "shared/quarvel.jsx",
                                   "shared/../shared/quarvel.js"})
    EXPECT_EQ(find_web_asset(missing), nullptr) << missing;
}

}  // namespace
}  // namespace qv
