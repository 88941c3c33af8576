/*
 * Gives the application tests scratch folders, small file helpers and a drive table whose letters
 * map to subfolders of one temporary directory. FakeDrives swaps its table in on construction and
 * puts the previous one back on destruction, so nested objects must end in reverse order. Its
 * folders go after that, when the TempDir member is destroyed.
 */
#include "jix-worker/tests/app/support/app_fixture.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace jix::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "jix-app-XXXXXX").string();
  // mkdtemp fills in the X characters inside `tmpl` itself, so the path is taken only after the
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

FakeDrives::FakeDrives() : table_(std::make_shared<qv::platform::DriveTable>()) {
  previous_ = qv::platform::install_drives(table_);
}

FakeDrives::~FakeDrives() { qv::platform::install_drives(previous_); }

void FakeDrives::publish() {
  // The table is installed once and changed in place: the tests ask it from one thread.
}

std::string FakeDrives::add(char letter, qv::platform::DriveBus bus, std::string label,
                            std::uint64_t free, qv::platform::DriveKind kind) {
  auto root = dir_.file(std::string(1, letter));
  // Adding a letter again reuses its folder with the files in it, since remove() drops only the
  // table entry. DriveApp::plug() depends on this.
  std::filesystem::create_directories(root);
  qv::platform::DriveMount m;
  m.root = root;
  m.bus = bus;
  m.kind = kind;
  m.label = std::move(label);
  table_->set(letter, m);
  table_->set_free(letter, free);
  publish();
  return root;
}

void FakeDrives::hide_volume(char letter) {
  auto m = table_->mount(letter);
  if (!m) return;
  // The free size is read before the entry is replaced and set again afterwards, so that only the
  // label is lost.
  auto free = table_->free_bytes(letter);
  m->label.reset();
  table_->set(letter, *m);
  if (free) table_->set_free(letter, *free);
  publish();
}

void FakeDrives::remove(char letter) {
  table_->remove(letter);
  publish();
}

std::string FakeDrives::root(char letter) const {
  auto m = table_->mount(letter);
  return m ? m->root : std::string();
}

}  // namespace jix::test
