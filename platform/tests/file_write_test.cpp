// Replacing a file whole: the mode it gets, a link at the final name replaced rather than
// followed, a failure that leaves no temporary file, and private folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file_write.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

struct Tmp {
  Tmp() {
    std::string t = (fs::temp_directory_path() / "qv-fw-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~Tmp() { fs::remove_all(path); }
  fs::path path;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(FileWrite, ReplacesWholeWithItsMode) {
  Tmp tmp;
  const fs::path f = tmp.path / "key.pem";
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(write_file_replacing(f, "one", 0644));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(f), 0644);
  ASSERT_TRUE(write_file_replacing(f, "two", 0600));
  EXPECT_EQ(read(f), "two");
  EXPECT_EQ(mode_of(f), 0600);
  EXPECT_EQ(entries(tmp.path), 1u);

  // A link at the final name is replaced; what it pointed to is left alone.
  const fs::path target = tmp.path / "target";
  std::ofstream(target) << "target";
  fs::create_symlink(target, tmp.path / "link");
  ASSERT_TRUE(write_file_replacing(tmp.path / "link", "new", 0600));
  EXPECT_FALSE(fs::is_symlink(tmp.path / "link"));
  EXPECT_EQ(read(target), "target");
}

TEST(FileWrite, FailuresLeaveNoTemporaryFile) {
  Tmp tmp;
  fs::create_directories(tmp.path / "busy" / "x");
  auto r = write_file_replacing(tmp.path / "busy", "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(entries(tmp.path), 1u);

  // Two files written before either is renamed; dropping one uncommitted removes it.
  {
    auto a = PendingFile::write(tmp.path / "a", "a", 0644);
    auto b = PendingFile::write(tmp.path / "b", "b", 0644);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(entries(tmp.path), 3u);
    // What a process killed before its rename leaves is known by its name.
    const std::string temp = b->temp_path().filename().string();
    EXPECT_TRUE(is_pending_name(temp, "b")) << temp;
    for (const std::string& other :
         {std::string("b"), ".a" + temp.substr(2), temp + "0", temp.substr(0, temp.size() - 1) + "g",
          std::string(".b.tmp-0123456789ABCDEF")})
      EXPECT_FALSE(is_pending_name(other, "b")) << other;
    ASSERT_TRUE(a->commit());
  }
  EXPECT_EQ(read(tmp.path / "a"), "a");
  EXPECT_FALSE(fs::exists(tmp.path / "b"));
  EXPECT_EQ(entries(tmp.path), 2u);
  EXPECT_FALSE(write_file_replacing(tmp.path / "missing" / "f", "x", 0644));
}

TEST(FileWrite, PrivateFolders) {
  Tmp tmp;
  ASSERT_TRUE(create_private_folders(tmp.path / "a" / "b" / "c/"));
  EXPECT_EQ(mode_of(tmp.path / "a"), 0700);
  EXPECT_EQ(mode_of(tmp.path / "a" / "b" / "c"), 0700);
  ASSERT_TRUE(create_private_folders(tmp.path / "a"));
  std::ofstream(tmp.path / "file") << "x";
  EXPECT_FALSE(create_private_folders(tmp.path / "file" / "sub"));
}

}  // namespace
}  // namespace qv::platform
