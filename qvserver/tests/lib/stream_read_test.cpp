/*
 * Checks that read_rest() returns everything from a stream's current position to its end, and none
 * when reading fails. Each test writes its files into a folder of its own, removed afterwards.
 */
#include "qvserver/src/lib/stream_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qv {
namespace {

namespace fs = std::filesystem;

class StreamRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart.
    dir_ = fs::temp_directory_path() / ("qv-stream-read-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream closes here, so the bytes are on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(StreamRead, TheWholeFileAcrossPiecesAndTheRestAfterASeek) {
  std::string big(40000, 'x');  // more than two of the pieces it reads
  // Scatters the byte values 0 to 250, zero bytes and line feeds among them.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i % 251);
  for (const std::string& bytes : {std::string(), std::string("one line\n"), std::string(16384, 'a'), big}) {
    std::ifstream in(write("f", bytes), std::ios::binary);
    EXPECT_EQ(read_rest(in), bytes) << bytes.size() << " bytes";
  }
  std::ifstream in(write("f", big), std::ios::binary);
  in.seekg(39990);
  EXPECT_EQ(read_rest(in), big.substr(39990));
}

TEST_F(StreamRead, AFailedReadIsNone) {
  std::ifstream folder(dir_, std::ios::binary);  // opens, but every read fails
  ASSERT_TRUE(folder.is_open());
  // An empty file gives an empty string instead.
  EXPECT_EQ(read_rest(folder), std::nullopt);
}

}  // namespace
}  // namespace qv
