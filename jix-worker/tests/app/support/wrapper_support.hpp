// Test support for the request wrapper, the drive watch and the backup copies: a wrapping
// SQLite VFS that fails chosen calls on files under a folder, a file layer that fails chosen
// operations, and an App whose database lives on a test drive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/tests/app/support/app_fixture.hpp"

namespace jix::test {

// Which calls of the wrapping VFS fail, for files whose name begins with `prefix`.
struct VfsFaults {
  bool open = false;   // xOpen: SQLITE_CANTOPEN
  bool read = false;   // xRead: SQLITE_IOERR_READ
  bool write = false;  // xWrite: SQLITE_IOERR_WRITE
  int writes_before_fault = 0;  // with `write`: this many xWrite calls pass before the first fails
  bool sync = false;   // xSync: SQLITE_IOERR_FSYNC
  // xDelete: SQLITE_IOERR_DELETE, the file left in place (its folder went: a commit's journal
  // stays behind and the next open rolls the change back), or with `removed_anyway` after the
  // file went (the change committed all the same).
  bool remove = false;
  bool removed_anyway = false;
  // xDelete, before the file goes (a commit's journal: the commit is through): runs this first.
  std::function<void(const std::string&)> before_delete;
  std::string prefix;  // a folder of this machine
  std::string spare;   // files whose name ends so are left alone ("-journal": a commit's own reads pass)
};

// Installs the wrapping VFS as SQLite's default (once per process) and sets its faults; the
// object clears them when it ends.
class FaultVfs {
 public:
  FaultVfs();
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;
  void set(VfsFaults faults);
  void clear();
};

// A file layer that fails the operations a test asks for; everything else is the real one.
class FailingFiles : public FileLayer {
 public:
  std::function<bool(const std::string&)> fail_stamp;
  std::function<bool(const std::string&, const std::string&)> fail_rename;
  std::function<bool(const std::string&)> fail_write;
  std::function<bool(const std::string&, const std::string&)> fail_copy;
  std::function<bool(const std::string&)> fail_make_folders;
  std::function<bool(const std::string&)> fail_sync;

  std::optional<DriveStamp> stamp(const std::string& path) override;
  qv::Result<void> rename(const std::string& from, const std::string& to) override;
  qv::Result<void> write(const std::string& path, std::string_view bytes) override;
  qv::Result<void> copy(const std::string& from, const std::string& to) override;
  qv::Result<void> make_folders(const std::string& path) override;
  qv::Result<void> sync(const std::string& path) override;
};

// Installs a FailingFiles for the life of the object.
class FileFaults {
 public:
  FileFaults();
  ~FileFaults();
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;
  FailingFiles& operator*() { return *layer_; }
  FailingFiles* operator->() { return layer_.get(); }

 private:
  std::shared_ptr<FailingFiles> layer_;
  std::shared_ptr<FileLayer> previous_;
};

inline constexpr const char* kTestDbId = "0123456789abcdef0123456789abcdef";

// The machine settings of DriveApp's App: \JIX\jix.db with kTestDbId.
MachineSettings drive_settings();

// A drive E (USB) holding \JIX\jix.db with a known id, and an App set up for it. `load()`
// brings the file into memory.
class DriveApp {
 public:
  DriveApp();
  DriveApp(const DriveApp&) = delete;
  DriveApp& operator=(const DriveApp&) = delete;

  void load();                                         // load_from_drive, asserting success
  [[nodiscard]] std::string path() const { return "E:\\JIX\\jix.db"; }  // lettered
  [[nodiscard]] std::string native() const;            // the file on this machine
  [[nodiscard]] std::string folder() const;            // its folder on this machine
  void pull();                                         // the stick is pulled
  void plug();                                         // and put back
  // Rows of table `t` in the memory copy, and in the drive file (read by a fresh connection).
  std::int64_t memory_rows();
  std::int64_t drive_rows();
  // Changes the drive file from outside (another machine): adds a row and moves its time.
  void change_elsewhere();

  FakeDrives drives;
  App app;
  std::string root;
};

// Opens a session whose token is 32 bytes of 0x11; gives the token's text.
std::string sign_in(App& app);

// The change the tests make: one row into table `t`.
DbResult<std::int64_t> insert_row(const Database& db);

// The first column of the first row `sql` gives, as text; "(no row)" when it gives none.
std::string text_of(const Database& db, const std::string& sql);

// Sets a file's modification time `seconds` into the past or future.
void shift_mtime(const std::string& native_path, int seconds);

}  // namespace jix::test
