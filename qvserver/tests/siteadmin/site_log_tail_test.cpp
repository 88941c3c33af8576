// The tail of a site's back-end output file: which file is chosen and which lines come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvserver/src/siteadmin/site_log_tail.hpp"
#include "qvserver/tests/worker/support/link_fixture.hpp"

namespace qv {
namespace {

using Lines = std::vector<std::string>;

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A file of exactly `size` bytes: "first\n", filler lines of 'x', and "last" with or without
// a final line feed.
std::string sized_text(std::size_t size, bool final_feed) {
  const std::string head = "first\n";
  const std::string tail = final_feed ? "last\n" : "last";
  std::string body(size - head.size() - tail.size(), 'x');
  for (std::size_t i = 99; i < body.size(); i += 100) body[i] = '\n';
  body.back() = '\n';
  return head + body + tail;
}

TEST(SiteLogTail, ChoosesTheNewestFileOfItsOwnSiteOnly) {
  test_support::TempDir dir;
  write_file(dir.path / "process-blog-2024-05-01.log", "old\n");
  write_file(dir.path / "process-blog-2024-05-02.log", "new\n");
  // Never chosen, though each sorts after the right one.
  for (const char* name : {"process-blog-2024-05-3.log", "process-blog-2024-05-031.log", "process-blog-2024-05-0x.log",
                           "process-blog-shop-05-03.log", "process-blogx-2024-05-09.log", "worker-blog-2024-05-09.log",
                           "process-blog-2024-05-09.txt", "process-blog-2024-05-09.log.1"}) {
    write_file(dir.path / name, "wrong\n");
  }
  EXPECT_EQ(site_log_tail(dir.path, "blog", 60), Lines{"new"});
  // Another host's name that begins with this one's.
  write_file(dir.path / "process-blog-x-2024-05-09.log", "other host\n");
  EXPECT_EQ(site_log_tail(dir.path, "blog", 60), Lines{"new"});
  EXPECT_EQ(site_log_tail(dir.path, "blog-x", 60), Lines{"other host"});
  EXPECT_EQ(site_log_tail(dir.path, "shop", 60), Lines{});
  EXPECT_EQ(site_log_tail(dir.path / "missing", "blog", 60), Lines{});
}

TEST(SiteLogTail, ReadsTheLast64KiBAndDropsACutFirstLine) {
  test_support::TempDir dir;
  const auto file = dir.path / "process-blog-2024-05-01.log";
  struct Case {
    std::size_t size;
    bool final_feed;
    bool first_kept;
  };
  for (const Case& k : {Case{65'536, true, true}, Case{65'536, false, true}, Case{65'537, true, false},
                        Case{65'537, false, false}}) {
    const std::string text = sized_text(k.size, k.final_feed);
    ASSERT_EQ(text.size(), k.size);
    write_file(file, text);
    const Lines all = site_log_tail(dir.path, "blog", 100'000);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front() == "first", k.first_kept) << k.size << " " << k.final_feed << ": " << all.front();
    EXPECT_EQ(all.back(), "last") << k.size << " " << k.final_feed;
    // 65,537 bytes: the read starts at byte 1, "irst" is the dropped cut line.
    if (!k.first_kept) {
      EXPECT_EQ(all.front(), std::string(99, 'x'));
    }
    const Lines tail = site_log_tail(dir.path, "blog", 2);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[1], "last");
    EXPECT_EQ(all[all.size() - 2], tail[0]);
  }
}

TEST(SiteLogTail, SplitsLinesAndReplacesInvalidBytes) {
  test_support::TempDir dir;
  write_file(dir.path / "process-blog-2024-05-01.log", "a\r\nb\n\nc\xff\r\n\rd");
  EXPECT_EQ(site_log_tail(dir.path, "blog", 60), (Lines{"a", "b", "", "c\xEF\xBF\xBD", "\rd"}));
  EXPECT_EQ(site_log_tail(dir.path, "blog", 0), Lines{});
  write_file(dir.path / "process-blog-2024-05-01.log", "");
  EXPECT_EQ(site_log_tail(dir.path, "blog", 60), Lines{});
}

}  // namespace
}  // namespace qv
