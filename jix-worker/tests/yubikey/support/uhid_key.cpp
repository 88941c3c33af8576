/*
 * Puts a KeyDevice behind a HID device made through uhid. UhidKey::start writes the create event
 * and then starts the thread, whose loop reads one event at a time, passes feature report requests
 * through answer_uhid_event to the key, and writes the reply back. A pipe wakes the loop when the
 * object is dropped. The loop thread and the caller share failure_ and started_ under the mutex,
 * while the key is called from the loop without that lock.
 */
#include "jix-worker/tests/yubikey/support/uhid_key.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "jix-worker/src/yubikey/hidraw_key.hpp"
#include "platform/thread.hpp"

namespace jix::test {
namespace {

constexpr std::array<std::uint8_t, 21> kDescriptor{
    0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (application)
    0x09, 0x02,        //   Usage (2)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8 bits)
    0x95, 0x08,        //   Report Count (8)
    0xB1, 0x02,        //   Feature (data, variable, absolute)
    0xC0,              // End Collection
};

// Cuts the text to leave space for the closing zero: with 64 bytes of room, at most 63 are copied.
// A room of 0 would wrap the subtraction, so callers pass the size of a real array.
void copy_text(std::uint8_t* out, std::size_t room, std::string_view text) {
  const std::size_t n = std::min(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

uhid_event reply_event(std::uint32_t type) {
  uhid_event out{};
  out.type = type;
  return out;
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::span<const std::uint8_t> uhid_key_descriptor() { return kDescriptor; }

uhid_event uhid_key_create_event(std::string_view name, std::string_view uniq) {
  uhid_event ev{};
  ev.type = UHID_CREATE2;
  auto& c = ev.u.create2;
  copy_text(c.name, sizeof(c.name), name);
  copy_text(c.phys, sizeof(c.phys), "jix-test/uhid-key");
  copy_text(c.uniq, sizeof(c.uniq), uniq);
  c.rd_size = static_cast<std::uint16_t>(uhid_key_descriptor().size());
  c.bus = 0x03;  // BUS_USB
  c.vendor = kKeyVendor;
  c.product = kUhidKeyProduct;
  c.version = 1;
  c.country = 0;
  std::copy(uhid_key_descriptor().begin(), uhid_key_descriptor().end(), c.rd_data);
  return ev;
}

std::optional<uhid_event> answer_uhid_event(KeyDevice& key, const uhid_event& event) {
  if (event.type == UHID_GET_REPORT) {
    const auto& req = event.u.get_report;
    uhid_event out = reply_event(UHID_GET_REPORT_REPLY);
    out.u.get_report_reply.id = req.id;
    // The reply starts out as an error, so each early return below is already a complete refusal
    // with the request's id; success alone clears it.
    out.u.get_report_reply.err = EIO;
    if (req.rtype != UHID_FEATURE_REPORT || req.rnum != 0) return out;
    auto report = key.read_report();
    if (!report) return out;
    // Without report ids the kernel hands the reply to hidraw as it is: the report number
    // first, then the report.
    out.u.get_report_reply.err = 0;
    // Nine bytes for an 8-byte report, since the leading report number counts.
    out.u.get_report_reply.size = static_cast<std::uint16_t>(1 + report->size());
    out.u.get_report_reply.data[0] = 0;
    std::copy(report->begin(), report->end(), out.u.get_report_reply.data + 1);
    return out;
  }
  if (event.type == UHID_SET_REPORT) {
    const auto& req = event.u.set_report;
    uhid_event out = reply_event(UHID_SET_REPORT_REPLY);
    out.u.set_report_reply.id = req.id;
    out.u.set_report_reply.err = EIO;
    // hidraw's buffer as it came: the report number 0, then the 8 data bytes.
    KeyReport report{};
    // The size is checked before the copy, so a request of 8 bytes, which lacks either the number
    // or a data byte, never reaches the key.
    if (req.rtype != UHID_FEATURE_REPORT || req.rnum != 0 || req.size != 1 + report.size() || req.data[0] != 0)
      return out;
    std::copy(req.data + 1, req.data + 1 + report.size(), report.begin());
    if (key.write_report(report)) out.u.set_report_reply.err = 0;
    return out;
  }
  // No reply is known for this type. The loop sorts out the events that need none beforehand, so
  // it takes this as a failure.
  return std::nullopt;
}

qv::Result<qv::platform::UniqueFd> open_uhid() {
  const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) return qv::fail("/dev/uhid: " + system_text(errno));
  return qv::platform::UniqueFd(fd);
}

qv::Result<std::unique_ptr<UhidKey>> UhidKey::start(qv::platform::UniqueFd uhid, std::unique_ptr<KeyDevice> key,
                                                    std::string_view uniq) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return qv::fail("pipe: " + system_text(errno));
  // From here the object owns all the descriptors, and an early return closes them.
  std::unique_ptr<UhidKey> out(new UhidKey(std::move(uhid), std::move(key), qv::platform::UniqueFd(stop[0]),
                                           qv::platform::UniqueFd(stop[1])));
  const uhid_event create = uhid_key_create_event("Jix test security key", uniq);
  if (::write(out->uhid_.get(), &create, sizeof(create)) != static_cast<ssize_t>(sizeof(create)))
    return qv::fail("creating the uhid device: " + system_text(errno));
  // The thread keeps a bare pointer to the object. That holds because the object stays at its heap
  // address and its destructor joins the thread.
  auto thread = qv::platform::spawn_thread("uhid-key", [self = out.get()] { self->run(); });
  if (!thread) {
    const uhid_event destroy = reply_event(UHID_DESTROY);
    (void)!::write(out->uhid_.get(), &destroy, sizeof(destroy));
    return qv::fail(std::move(thread.error()));
  }
  out->thread_ = std::move(*thread);
  return out;
}

// The order matters: the byte in the pipe ends the loop's endless poll, the join waits out a reply
// in progress, and then the destroy event goes out as the last message. The descriptors close
// after that, with the members.
UhidKey::~UhidKey() {
  (void)!::write(stop_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
  const uhid_event destroy = reply_event(UHID_DESTROY);
  (void)!::write(uhid_.get(), &destroy, sizeof(destroy));
}

std::string UhidKey::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::string UhidKey::wait_for_failure(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a failure that came before the call returns at
  // once. When the limit passes, the text is still empty.
  failed_.wait_for(lock, limit, [&] { return !failure_.empty(); });
  return failure_;
}

bool UhidKey::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void UhidKey::fail(std::string text) {
  std::lock_guard lock(mutex_);
  // The first failure is kept, and a later one doesn't replace it.
  if (failure_.empty()) failure_ = std::move(text);
  failed_.notify_all();
}

void UhidKey::run() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{uhid_.get(), POLLIN, 0}, pollfd{stop_read_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + system_text(errno));
    }
    // Stopping goes before pending events, so a request that arrives together with the stop byte
    // is left unanswered.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    uhid_event event{};
    const ssize_t n = ::read(uhid_.get(), &event, sizeof(event));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("reading /dev/uhid: " + system_text(errno));
    if (n == 0) return fail("/dev/uhid was closed");
    // An event may be shorter than the whole struct as long as its type is there; the rest stays
    // zero from the initialisation above.
    if (static_cast<std::size_t>(n) < sizeof(event.type)) return fail("a uhid event too short to have a type");
    switch (event.type) {
      case UHID_START: {
        std::lock_guard lock(mutex_);
        started_ = true;
        continue;
      }
      case UHID_STOP:
      case UHID_OPEN:
      case UHID_CLOSE:
      case UHID_OUTPUT:
        continue;
      default:
        break;
    }
    const auto reply = answer_uhid_event(*key_, event);
    if (!reply) return fail("an unexpected uhid event " + std::to_string(event.type));
    if (::write(uhid_.get(), &*reply, sizeof(*reply)) != static_cast<ssize_t>(sizeof(*reply)))
      return fail("answering a uhid event: " + system_text(errno));
  }
}

}  // namespace jix::test
