// Every registered jix function, called with any data on an App whose drive is there, whose
// session and secure area are open, and whose token is put into each data object so that the
// calls get past the session check: each answers a value or a function error, never a crash.
// The first byte chooses the function, the rest is the data's JSON text.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/function_table.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "platform/drives.hpp"

namespace {

constexpr const char* kDbId = "00112233445566778899aabbccddeeff";

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jix-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    folder = tmpl;
    auto table = std::make_shared<qv::platform::DriveTable>();
    qv::platform::DriveMount m;
    m.root = folder + "/E";
    m.bus = qv::platform::DriveBus::usb;
    m.kind = qv::platform::DriveKind::fixed;
    m.label = "STICK";
    std::filesystem::create_directories(m.root);
    table->set('E', m);
    table->set_free('E', 8ull << 30);
    (void)qv::platform::install_drives(table);
    if (!jix::create_database("E:\\JIX\\jix.db", kDbId)) std::abort();

    jix::MachineSettings s;
    s.database = "\\JIX\\jix.db";
    s.database_id = kDbId;
    s.settings_path = folder + "/jix.json";
    app = std::make_unique<jix::App>(std::move(s));
    app->last_backup_check = jix::Clock::now();
    app->kdf_iterations = 1;  // key records made by the calls open at once
    const std::vector<std::uint8_t> token_bytes(32, 0x5a);
    digest = jix::sha256(token_bytes);
    token = jix::to_hex(token_bytes);
    for (const auto& entry : jix::function_table()) {
      if (entry.handler != nullptr) handlers.push_back(entry.handler);
    }
  }
  ~Fixture() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  // Loaded, signed in, secure area open.
  void open() {
    if (!app->memory) (void)jix::load_from_drive(*app, "E:\\JIX\\jix.db", std::chrono::milliseconds(0));
    app->session_digest = digest;
    app->data_key = jix::DataKey{};
    app->secure_activity = jix::Clock::now();
  }

  std::string folder;
  std::unique_ptr<jix::App> app;
  std::array<std::uint8_t, 32> digest{};
  std::string token;
  std::vector<jix::LockedHandler> handlers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static Fixture fixture;
  if (size == 0 || fixture.handlers.empty()) return 0;
  const jix::LockedHandler handler = fixture.handlers[bytes[0] % fixture.handlers.size()];
  std::string_view text(reinterpret_cast<const char*>(bytes + 1), size - 1);
  qv::Json data = qv::Json::parse(text, nullptr, false);
  if (data.is_discarded()) data = qv::Json::object({{"name", std::string(text)}});
  if (data.is_object()) data["token"] = fixture.token;
  fixture.open();
  qv::worker::FunctionCall call;
  call.data = data;
  auto answer = handler(*fixture.app, data, call);
  if (!answer) {
    const auto& e = answer.error();
    if (e.code.empty() || e.message.empty() || e.retry != (e.code == "storage_offline")) __builtin_trap();
  }
  return 0;
}
