// A worker killed in the middle of jix.move, before or after any one of its file operations:
// afterwards jix.json names the old or the new place, a complete database is there (or, when
// the kill came between setting the old file aside and the switch, beside it under its
// set-aside name), and no torn file sits under a final name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/relocate/relocate.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/tests/app/support/wrapper_support.hpp"

namespace jix {
namespace {

namespace fs = std::filesystem;
using qv::Json;

// The real file system, with the process killed by SIGKILL at its `at`-th operation: before
// the operation, or right after it.
class KillingFiles : public FileLayer {
 public:
  KillingFiles(int at, bool after) : at_(at), after_(after) {}

  std::optional<DriveStamp> stamp(const std::string& p) override { return run([&] { return FileLayer::stamp(p); }); }
  bool exists(const std::string& p) override { return run([&] { return FileLayer::exists(p); }); }
  qv::Result<void> rename(const std::string& a, const std::string& b) override {
    return run([&] { return FileLayer::rename(a, b); });
  }
  void remove(const std::string& p) override {
    run([&] {
      FileLayer::remove(p);
      return 0;
    });
  }
  qv::Result<void> make_folders(const std::string& p) override { return run([&] { return FileLayer::make_folders(p); }); }
  std::optional<std::vector<FolderEntry>> list(const std::string& p) override {
    return run([&] { return FileLayer::list(p); });
  }
  std::optional<std::string> read(const std::string& p) override { return run([&] { return FileLayer::read(p); }); }
  qv::Result<void> write(const std::string& p, std::string_view b) override {
    return run([&] { return FileLayer::write(p, b); });
  }
  qv::Result<void> copy(const std::string& a, const std::string& b) override {
    return run([&] { return FileLayer::copy(a, b); });
  }
  qv::Result<void> sync(const std::string& p) override { return run([&] { return FileLayer::sync(p); }); }

 private:
  template <class F>
  auto run(F&& op) -> decltype(op()) {
    const bool here = ++count_ == at_;
    if (here && !after_) ::kill(::getpid(), SIGKILL);
    auto result = op();
    if (here) ::kill(::getpid(), SIGKILL);
    return result;
  }
  int count_ = 0;
  int at_;
  bool after_;
};

// The test drives E (the database at \JIX) and F (where it moves to), with two backup copies.
struct Place {
  Place() {
    {
      auto db = open_drive_database(d.path());
      if (!db || !meta_set(*db, "key", R"({"kdf":"test"})")) std::abort();
    }
    d.load();
    d.app.last_backup_check = Clock::now();
    token = test::sign_in(d.app);
    d.app.data_key = DataKey{};
    f_root = d.drives.add('F', qv::platform::DriveBus::usb, "OTHER", 4ull << 30);
    d.app.settings.settings_path = dir.file("jix.json");
    if (!write_settings(d.app.settings) || !make_folders(backups_folder(d.path()))) std::abort();
    for (const char* name : {"jix-20200101-000000.db", "jix-20200102-000000.db"}) {
      if (!write_database_copy(child_path(backups_folder(d.path()), name), *d.app.memory)) std::abort();
    }
  }
  test::TempDir dir;
  test::DriveApp d;
  std::string token;
  std::string f_root;
};

bool complete(const std::string& native) {
  return fs::exists(native) && check_database_file(native) == FileVerdict::good &&
         read_db_id(native) == test::kTestDbId;
}

void expect_place_sound(Place& p) {
  auto settings = read_settings(p.dir.file("jix.json"));
  ASSERT_TRUE(settings) << settings.error();
  const std::string old_file = p.d.native();
  const std::string new_file = p.f_root + "/New/jix.db";
  std::vector<std::string> set_aside;
  for (const auto& name : test::files_in(p.d.folder())) {
    if (name.starts_with("jix.db.moved-")) set_aside.push_back(p.d.folder() + "/" + name);
  }
  if (settings->database == "\\New\\jix.db") {
    EXPECT_TRUE(complete(new_file));
  } else {
    ASSERT_EQ(settings->database, "\\JIX\\jix.db");
    if (set_aside.empty()) {
      EXPECT_TRUE(complete(old_file));
    } else {  // killed between the set-aside and the switch: both complete files are kept
      EXPECT_TRUE(complete(set_aside.front()));
      EXPECT_TRUE(complete(new_file));
    }
  }
  // Nothing torn under a final name.
  if (fs::exists(new_file)) {
    EXPECT_TRUE(complete(new_file));
  }
  if (fs::exists(new_file + ".key.json")) {
    EXPECT_EQ(Json::parse(test::read_file(new_file + ".key.json"), nullptr, false), Json::parse(R"({"kdf":"test"})"));
  }
  for (const std::string& folder : {p.d.folder() + "/backups", p.f_root + "/New/backups"}) {
    for (const auto& name : test::files_in(folder)) {
      if (is_backup_file_name(name)) {
        EXPECT_EQ(check_database_file(folder + "/" + name), FileVerdict::good) << name;
      }
    }
  }
}

TEST(MoveCrash, KilledAtEachFileOperation) {
  for (const bool after : {false, true}) {
    bool finished = false;
    for (int at = 1; at < 200 && !finished; ++at) {
      SCOPED_TRACE(testing::Message() << "operation " << at << (after ? " done" : " not done"));
      auto p = std::make_unique<Place>();
      ::fflush(nullptr);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        install_file_layer(std::make_shared<KillingFiles>(at, after));
        auto r = move_function(p->d.app, Json{{"folder", "\\New"}, {"drive", "F"}, {"token", p->token}}, {});
        ::_exit(r ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        finished = true;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      }
      expect_place_sound(*p);
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace jix
