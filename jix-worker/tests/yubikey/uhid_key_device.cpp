// The virtual security key of the uhid end-to-end test: creates the device through /dev/uhid
// with the simulated key behind it (slot 2 empty, touched at once), prints "ready <hidraw node>"
// once the kernel has made its hidraw node, and answers until standard input ends. Then it
// destroys the device and prints what the key went through. Without /dev/uhid it prints
// "this kernel has no uhid (...)" and ends with 77, the end-to-end test's skip.
#include <sys/inotify.h>
#include <sys/random.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "jix-worker/tests/yubikey/support/simulated_key.hpp"
#include "jix-worker/tests/yubikey/support/uhid_key.hpp"
#include "qv-worker/src/lib/hex.hpp"

namespace {

// The hidraw node whose HID device carries `uniq`, if the kernel has made it.
std::optional<std::string> hidraw_node(const std::string& uniq) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/sys/class/hidraw", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "device" / "uevent");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("HID_UNIQ=" + uniq + "\n") != std::string::npos &&
        std::filesystem::exists("/dev" / it->path().filename()))
      return ("/dev" / it->path().filename()).string();
  }
  return std::nullopt;
}

// Waits for the node on the creations in /dev, at most `limit`.
std::optional<std::string> wait_for_node(const std::string& uniq, std::chrono::milliseconds limit) {
  const qv::platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch) (void)::inotify_add_watch(watch.get(), "/dev", IN_CREATE | IN_ATTRIB);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto node = hidraw_node(uniq)) return node;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{watch.get(), POLLIN, 0};
    // Without inotify, look again every 50 ms.
    (void)::poll(&fd, watch ? 1 : 0, watch ? static_cast<int>(left.count()) : 50);
    char events[4096];
    while (watch && ::read(watch.get(), events, sizeof(events)) > 0) {
    }
  }
}

}  // namespace

int main() {
  auto uhid = jix::test::open_uhid();
  if (!uhid) {
    std::printf("this kernel has no uhid (%s)\n", uhid.error().one_line().c_str());
    return 77;
  }
  std::array<std::uint8_t, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return 1;
  const std::string uniq = "jix-test-" + qv::to_hex(random);
  auto state = std::make_shared<jix::test::SimulatedKeyState>();
  auto time = std::make_shared<jix::test::FakeKeyTime>();
  auto key = jix::test::UhidKey::start(std::move(*uhid), std::make_unique<jix::test::SimulatedKey>(state, time), uniq);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().one_line().c_str());
    return 1;
  }
  const auto node = wait_for_node(uniq, std::chrono::seconds(10));
  if (!node) {
    std::fprintf(stderr, "no hidraw node appeared for the uhid device; %s\n", (*key)->failure().c_str());
    return 1;
  }
  std::printf("ready %s\n", node->c_str());
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  const std::string failure = (*key)->failure();
  key->reset();
  std::printf("frames %d bad %d programs %d\n", state->frames_run, state->bad_frames, state->programs);
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  return failure.empty() ? 0 : 1;
}
