/*
 * Puts failures under an App's storage at two levels and builds the App and drive that the tests
 * run them on. SQLite calls pass through a wrapping VFS, which checks one shared set of faults and
 * then either returns an error code or forwards to the VFS that was the default before. File
 * operations pass through FailingFiles, where a test's own predicate decides between an error and
 * the real layer. DriveApp creates a database on a fake USB drive, and load() must run before the
 * memory copy is used.
 */
#include "jix-worker/tests/app/support/wrapper_support.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/crypto/crypto.hpp"

namespace jix::test {
namespace {

// --- the wrapping VFS -----------------------------------------------------------------------

std::mutex faults_mutex;
// Shared by every file opened through the wrapper and guarded by `faults_mutex`, as SQLite may
// call in from several threads.
VfsFaults faults;
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs fault_vfs{};

// SQLite hands out this memory as a raw block and sees only `base`, which must therefore stay the
// first member. No constructor or destructor runs on it, so `name` is a plain owned pointer that
// x_open sets and x_close or a failed x_open frees.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* name;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

// An empty prefix switches the file faults off, and a file without a name (SQLite's temporary
// files) is not matched. Takes the mutex itself, so a caller must not hold it.
bool hit(sqlite3_file* f, bool VfsFaults::*which) {
  std::lock_guard lock(faults_mutex);
  auto* ff = reinterpret_cast<FaultFile*>(f);
  return faults.*which && !faults.prefix.empty() && ff->name != nullptr &&
         ff->name->starts_with(faults.prefix) && (faults.spare.empty() || !ff->name->ends_with(faults.spare));
}

// A write fault counts the calls down first; truncating fails once the count is used up.
bool write_hit(sqlite3_file* f, bool counts) {
  // hit() has released the mutex before it is taken again here; holding it across the call would
  // deadlock. With a count of 2, two writes pass, and the third and later ones fail because the
  // count stays at 0. A truncate before that passes without using up the count.
  if (!hit(f, &VfsFaults::write)) return false;
  std::lock_guard lock(faults_mutex);
  if (faults.writes_before_fault == 0) return true;
  if (counts) --faults.writes_before_fault;
  return false;
}

int x_close(sqlite3_file* f) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  // The real file has no methods if its open failed, and then there is nothing to close.
  int rc = ff->real->pMethods ? ff->real->pMethods->xClose(ff->real) : SQLITE_OK;
  delete ff->name;
  ff->name = nullptr;
  return rc;
}
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  if (hit(f, &VfsFaults::read)) return SQLITE_IOERR_READ;
  return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
}
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (write_hit(f, true)) return SQLITE_IOERR_WRITE;
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (write_hit(f, false)) return SQLITE_IOERR_TRUNCATE;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (hit(f, &VfsFaults::sync)) return SQLITE_IOERR_FSYNC;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int x_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** pp) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, sz, ext, pp);
}
int x_shm_lock(sqlite3_file* f, int off, int n, int flags) { return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags); }
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) { return real_of(f)->pMethods->xFetch(real_of(f), off, n, pp); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), off, p); }

// For a real file below version 3. SQLite goes by the version number and doesn't call the shared
// memory and fetch entries, which are null here.
const sqlite3_io_methods methods_v1 = {1, x_close, x_read, x_write, x_truncate, x_sync, x_file_size, x_lock,
                                       x_unlock, x_check_reserved, x_file_control, x_sector_size, x_device,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const sqlite3_io_methods methods_v3 = {3, x_close, x_read, x_write, x_truncate, x_sync, x_file_size, x_lock,
                                       x_unlock, x_check_reserved, x_file_control, x_sector_size, x_device,
                                       x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  // SQLite calls xClose after a failed open if the methods are set. Null here means no close will
  // follow a refusal, so the paths that leave it null free the name themselves.
  ff->base.pMethods = nullptr;
  // The real VFS's own file object lies directly behind the FaultFile, in the extra room that
  // `szOsFile` asks for.
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->name = name != nullptr ? new std::string(name) : nullptr;
  if (hit(f, &VfsFaults::open)) {
    delete ff->name;
    ff->name = nullptr;
    return SQLITE_CANTOPEN;
  }
  int rc = real_vfs->xOpen(real_vfs, name, ff->real, flags, out_flags);
  if (ff->real->pMethods != nullptr) {
    // Set even when the real open returned an error but left its methods in place: SQLite then
    // closes the file, and x_close frees the name.
    ff->base.pMethods = ff->real->pMethods->iVersion >= 3 ? &methods_v3 : &methods_v1;
  } else {
    delete ff->name;
    ff->name = nullptr;
  }
  return rc;
}

// The faults are copied under the lock and the hook runs after it is released, so the hook may
// itself set faults or use SQLite without deadlock. The hook also runs when the delete is then
// refused. `spare` plays no part here.
int x_delete(sqlite3_vfs*, const char* name, int sync) {
  bool refuse = false;
  bool remove_first = false;
  std::function<void(const std::string&)> before;
  {
    std::lock_guard lock(faults_mutex);
    const bool under = !faults.prefix.empty() && name != nullptr && std::string_view(name).starts_with(faults.prefix);
    refuse = faults.remove && under;
    remove_first = faults.removed_anyway;
    if (under) before = faults.before_delete;
  }
  if (before) before(name);
  if (!refuse) return real_vfs->xDelete(real_vfs, name, sync);
  // The result is dropped on purpose: the caller gets the delete error whether or not the file
  // went.
  if (remove_first) (void)real_vfs->xDelete(real_vfs, name, sync);
  return SQLITE_IOERR_DELETE;
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return real_vfs->xAccess(real_vfs, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return real_vfs->xDlSym(real_vfs, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { real_vfs->xDlClose(real_vfs, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return real_vfs->xSleep(real_vfs, us); }
int x_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) {
  return real_vfs->xGetLastError ? real_vfs->xGetLastError(real_vfs, n, out) : 0;
}
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

void install_vfs_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before the registration below. Afterwards the default would be the wrapper itself,
    // and each call would forward to itself without end.
    real_vfs = sqlite3_vfs_find(nullptr);
    // Version 2 makes SQLite use xCurrentTimeInt64; the system call hooks of version 3 are not
    // offered.
    fault_vfs.iVersion = 2;
    // Room for both objects in one block: a FaultFile of 24 bytes and a real file of 120 would ask
    // for 144.
    fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_vfs->szOsFile;
    fault_vfs.mxPathname = real_vfs->mxPathname;
    fault_vfs.zName = "jix-test-faults";
    fault_vfs.xOpen = x_open;
    fault_vfs.xDelete = x_delete;
    fault_vfs.xAccess = x_access;
    fault_vfs.xFullPathname = x_full_pathname;
    fault_vfs.xDlOpen = x_dl_open;
    fault_vfs.xDlError = x_dl_error;
    fault_vfs.xDlSym = x_dl_sym;
    fault_vfs.xDlClose = x_dl_close;
    fault_vfs.xRandomness = x_randomness;
    fault_vfs.xSleep = x_sleep;
    fault_vfs.xCurrentTime = x_current_time;
    fault_vfs.xGetLastError = x_last_error;
    fault_vfs.xCurrentTimeInt64 = x_current_time64;
    if (sqlite3_vfs_register(&fault_vfs, 1) != SQLITE_OK) std::abort();
  });
}

}  // namespace

FaultVfs::FaultVfs() { install_vfs_once(); }
// Only the faults go. The VFS stays registered and from then on just forwards.
FaultVfs::~FaultVfs() { clear(); }
void FaultVfs::set(VfsFaults f) {
  std::lock_guard lock(faults_mutex);
  // Replaces the whole set, including the write count, so faults from an earlier call don't add up
  // with the new ones.
  faults = std::move(f);
}
void FaultVfs::clear() { set({}); }

// --- the failing file layer ------------------------------------------------------------------

std::optional<DriveStamp> FailingFiles::stamp(const std::string& path) {
  // In each override an unset predicate means the real operation, and a refusal returns before the
  // real layer is touched. A refused stamp is an empty optional, since this call carries no error.
  if (fail_stamp && fail_stamp(path)) return std::nullopt;
  return FileLayer::stamp(path);
}

qv::Result<void> FailingFiles::rename(const std::string& from, const std::string& to) {
  if (fail_rename && fail_rename(from, to)) return std::unexpected(qv::Error("rename refused (test)"));
  return FileLayer::rename(from, to);
}

qv::Result<void> FailingFiles::write(const std::string& path, std::string_view bytes) {
  if (fail_write && fail_write(path)) return std::unexpected(qv::Error("write refused (test)"));
  return FileLayer::write(path, bytes);
}

qv::Result<void> FailingFiles::copy(const std::string& from, const std::string& to) {
  if (fail_copy && fail_copy(from, to)) return std::unexpected(qv::Error("copy refused (test)"));
  return FileLayer::copy(from, to);
}

qv::Result<void> FailingFiles::make_folders(const std::string& path) {
  if (fail_make_folders && fail_make_folders(path)) return std::unexpected(qv::Error("folder refused (test)"));
  return FileLayer::make_folders(path);
}

qv::Result<void> FailingFiles::sync(const std::string& path) {
  if (fail_sync && fail_sync(path)) return std::unexpected(qv::Error("flush refused (test)"));
  return FileLayer::sync(path);
}

FileFaults::FileFaults() : layer_(std::make_shared<FailingFiles>()) { previous_ = install_file_layer(layer_); }
FileFaults::~FileFaults() { install_file_layer(previous_); }

std::string sign_in(App& app) {
  std::vector<std::uint8_t> token(32, 0x11);
  // The App holds only the digest; the caller gets the token itself as hex digits.
  app.session_digest = sha256(token);
  return to_hex(token);
}

// --- the App on a test drive ------------------------------------------------------------------

MachineSettings drive_settings() {
  MachineSettings s;
  // Has no drive letter, unlike DriveApp::path().
  s.database = "\\JIX\\jix.db";
  s.database_id = kTestDbId;
  return s;
}

std::string text_of(const Database& db, const std::string& sql) {
  auto st = Statement::prepare(db, sql);
  // A statement that fails to prepare or to step also gives "(no row)", so a mistake in `sql`
  // looks like an empty result.
  if (!st || !st->step().value_or(false)) return "(no row)";
  return st->column_text(0);
}

// `drives` is declared before `app`, so the fake table is installed before the App is built and
// outlives it. The drive has 8 GiB free (8 shifted left by 30 bits). The database gets its table
// here but is not loaded.
DriveApp::DriveApp() : app(drive_settings()) {
  root = drives.add('E', qv::platform::DriveBus::usb, "STICK", 8ull << 30);
  auto db = create_database(path(), kTestDbId);
  if (!db) std::abort();
  if (!db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")) std::abort();
}

void DriveApp::load() {
  auto r = load_from_drive(app, path(), std::chrono::milliseconds(0));
  // A failed ASSERT leaves only this function; the test that called load() runs on with the
  // failure recorded.
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// Built from the folder and not from the letter table, so it still names the file after pull().
std::string DriveApp::native() const { return root + "/JIX/jix.db"; }
std::string DriveApp::folder() const { return root + "/JIX"; }
void DriveApp::pull() { drives.remove('E'); }
void DriveApp::plug() { drives.add('E', qv::platform::DriveBus::usb, "STICK", 8ull << 30); }

namespace {
std::int64_t count_rows(const Database& db) {
  auto st = Statement::prepare(db, "SELECT count(*) FROM t");
  // -1 marks a failed query, which keeps it apart from an empty table's 0.
  if (!st || !st->step().value_or(false)) return -1;
  return st->column_int(0);
}
}  // namespace

std::int64_t DriveApp::memory_rows() { return app.memory ? count_rows(*app.memory) : -1; }

std::int64_t DriveApp::drive_rows() {
  auto db = open_database_file(native(), SQLITE_OPEN_READWRITE);
  return db ? count_rows(*db) : -1;
}

void DriveApp::change_elsewhere() {
  {
    // The inner block ends this connection before the time is moved, so that closing it can't
    // touch the file afterwards.
    auto db = open_drive_database(native());
    if (!db || !insert_row(*db)) std::abort();
  }
  // Five seconds ahead, so the time differs even if the file system's clock is too coarse to show
  // the write.
  shift_mtime(native(), 5);
}

DbResult<std::int64_t> insert_row(const Database& db) {
  if (auto r = db.execute("INSERT INTO t (v) VALUES ('row')"); !r) return std::unexpected(r.error());
  // SQLite keeps the last row id per connection, so it must be asked on the handle that did the
  // insert.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.handle()));
}

void shift_mtime(const std::string& native_path, int seconds) {
  struct stat st {};
  // A file that can't be read is left alone without an error.
  if (::stat(native_path.c_str(), &st) != 0) return;
  struct timespec times[2];
  // Both times must be passed, so the access time goes back as it was. Only whole seconds move: a
  // modification time of 1000.25 with -5 becomes 995.25.
  times[0] = st.st_atim;
  times[1] = st.st_mtim;
  times[1].tv_sec += seconds;
  ::utimensat(AT_FDCWD, native_path.c_str(), times, 0);
}

}  // namespace jix::test
