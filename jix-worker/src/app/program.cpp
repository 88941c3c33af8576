#include "jix-worker/src/app/program.hpp"

#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/sample/sample_switch.hpp"
#include "jix-worker/src/app/status.hpp"
#include "jix-worker/src/store/log.hpp"
#include "jix-worker/src/yubikey/hidraw_key.hpp"
#include "platform/thread.hpp"
#include "qv-worker/src/lib/frame.hpp"

namespace jix {
namespace {

constexpr auto kTickInterval = std::chrono::seconds(2);

// Whether the process holds the right to lock memory beyond its limit.
bool may_lock_memory() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32))) != 0;
}

void write_error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)qv::worker::write_all(2, line);
}

}  // namespace

std::optional<std::string> settings_path_from_arguments(std::span<const std::string_view> args) {
  if (args.empty()) return std::string("jix.json");
  if (args.size() == 2 && args[0] == "--config") return std::string(args[1]);
  return std::nullopt;
}

bool keep_memory_resident() {
  // Locking every page needs either no limit on locked memory or the right to exceed it; with
  // a finite limit, later allocations would fail once it is reached.
  rlimit limit{};
  const bool unlimited = ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  if (!unlimited && !may_lock_memory()) return false;
  // Pages are locked as they are first touched, so reserved but unused address space (thread
  // stacks, allocator arenas) costs nothing.
  return ::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0;
}

void tick_loop(const SharedApp& app) {
  for (;;) {
    std::this_thread::sleep_for(kTickInterval);
    auto guard = app->lock();
    try {
      tick(*guard);
    } catch (const std::exception& e) {
      log_line(std::string("the tick failed: ") + e.what());
    } catch (...) {
      log_line("the tick failed");
    }
  }
}

int worker_main(int argc, char** argv) {
  // A server that went away shows up as a failed write, never as the end of the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // The database, its key record, its journal, the backup copies and exports hold the user's
  // data: what the worker makes is its account's alone (files 0600, folders 0700). A file system
  // without modes (a vfat stick) ignores it.
  ::umask(077);

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::optional<std::string> path = settings_path_from_arguments(args);
  if (!path) {
    write_error_line(kUsageLine);
    return kExitUsage;
  }

  auto settings = read_settings(*path);
  if (!settings) {
    log_line(settings.error());
    return kExitUsage;
  }
  log_line(std::string("worker ") + kWorkerVersion + " started; database " + settings->database);

  if (!keep_memory_resident()) {
    log_line("the system declined to keep this process's memory resident; it may be paged to disk");
  }

  SharedApp app = qv::worker::make_shared_app<App>(std::move(*settings));
  remove_sample_work(*app->lock());
  app->lock()->key_lister = [] { return open_security_key(); };

  auto ticker = qv::platform::spawn_thread("jix-tick", [app] { tick_loop(app); });
  if (!ticker) {
    // The worker can't run without its tick (the auto-lock, the drive watch).
    log_line("the tick thread couldn't be started: " + ticker.error().one_line());
    return kExitChannelFailed;
  }
  ticker->detach();

  JixWorker worker(app);
  register_functions(worker);
  auto served = qv::worker::serve(std::move(worker));
  if (!served) {
    log_line("the channel failed: " + served.error().one_line());
    return kExitChannelFailed;
  }
  return kExitServed;
}

}  // namespace jix
