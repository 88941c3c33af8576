// The virtual key's uhid side without the kernel: a socket pair stands in for /dev/uhid (one
// event a message, as the device gives them), and the test plays the kernel, asking for and
// sending feature reports as hidraw does, so the real transport runs over uhid events.
#include "jix-worker/tests/yubikey/support/uhid_key.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "jix-worker/src/yubikey/hidraw_key.hpp"
#include "jix-worker/src/yubikey/key_protocol.hpp"
#include "jix-worker/tests/yubikey/support/simulated_key.hpp"

namespace jix::test {
namespace {

using qv::platform::UniqueFd;

// The kernel's side of the socket: every feature report goes out as a uhid request and waits for
// the reply with its id.
class KernelSide final : public KeyDevice {
 public:
  // The descriptor is borrowed, so its owner, here the Bridge, must outlive this object.
  explicit KernelSide(int fd) : fd_(fd) {}

  KeyResult<KeyReport> read_report() override {
    uhid_event ev{};
    ev.type = UHID_GET_REPORT;
    ev.u.get_report = {++id_, 0, UHID_FEATURE_REPORT};
    auto reply = exchange(ev, UHID_GET_REPORT_REPLY);
    if (!reply) return std::unexpected(reply.error());
    const auto& r = reply->u.get_report_reply;
    // One request is out at a time, so any other id means that the replies have got out of step.
    if (r.id != id_) return key_failure("reply to another request");
    if (r.err != 0) return key_failure("reading from the key failed (EIO)");
    if (r.size != 9 || r.data[0] != 0) return key_failure("a report of the wrong size");
    KeyReport out{};
    std::copy(r.data + 1, r.data + 9, out.begin());
    return out;
  }

  KeyResult<void> write_report(const KeyReport& report) override {
    uhid_event ev{};
    ev.type = UHID_SET_REPORT;
    ev.u.set_report.id = ++id_;
    ev.u.set_report.rnum = 0;
    ev.u.set_report.rtype = UHID_FEATURE_REPORT;
    // The report number and 8 data bytes. The number at data[0] is still 0 from the
    // initialisation, and the copy starts behind it.
    ev.u.set_report.size = 9;
    std::copy(report.begin(), report.end(), ev.u.set_report.data + 1);
    auto reply = exchange(ev, UHID_SET_REPORT_REPLY);
    if (!reply) return std::unexpected(reply.error());
    if (reply->u.set_report_reply.id != id_) return key_failure("reply to another request");
    if (reply->u.set_report_reply.err != 0) return key_failure("writing to the key failed (EIO)");
    return {};
  }

  // Sends one event and blocks for one reply, with no time limit, so the device's loop must be
  // running. The socket keeps message bounds, so a single read takes exactly one event, and
  // anything but a whole one is an error.
  KeyResult<uhid_event> exchange(const uhid_event& ev, std::uint32_t want) {
    if (::write(fd_, &ev, sizeof(ev)) != static_cast<ssize_t>(sizeof(ev))) return key_failure("write");
    uhid_event reply{};
    if (::read(fd_, &reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply))) return key_failure("read");
    if (reply.type != want) return key_failure("reply of type " + std::to_string(reply.type));
    return reply;
  }

  std::uint32_t id_ = 100;

 private:
  int fd_;
};

// Joins a running UhidKey to the test through the socket pair. The constructor takes the create
// event off the socket, so that the next message a KernelSide reads is the reply to its own
// request. Members are destroyed in reverse order, so the key goes while the kernel's end is still
// open and its destroy event has somewhere to go.
struct Bridge {
  Bridge() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    kernel = UniqueFd(fds[0]);
    auto started = UhidKey::start(UniqueFd(fds[1]), std::make_unique<SimulatedKey>(state, time), "uniq-1");
    // Fatal assertions can't be used in a constructor, so a failed start is recorded and key stays
    // null. The device's end is closed by then, which lets the read below return instead of
    // hanging.
    EXPECT_TRUE(started) << (started ? "" : started.error().one_line());
    if (started) key = std::move(*started);
    EXPECT_EQ(::read(kernel.get(), &created, sizeof(created)), static_cast<ssize_t>(sizeof(created)));
  }

  // Shared with the device, which changes it on the loop thread without a lock. Tests should touch
  // it between requests, when the last reply has arrived and the loop is waiting.
  std::shared_ptr<SimulatedKeyState> state = std::make_shared<SimulatedKeyState>();
  std::shared_ptr<FakeKeyTime> time = std::make_shared<FakeKeyTime>();
  UniqueFd kernel;
  std::unique_ptr<UhidKey> key;
  uhid_event created{};
};

TEST(UhidKey, CreatesAVendorDeviceWithOneEightByteFeatureReport) {
  // Spelled out again rather than taken from the function, so that a changed descriptor fails
  // here.
  const std::vector<std::uint8_t> want{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00,
                                       0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x08, 0xB1, 0x02, 0xC0};
  EXPECT_EQ(std::vector<std::uint8_t>(uhid_key_descriptor().begin(), uhid_key_descriptor().end()), want);
  Bridge b;
  ASSERT_EQ(b.created.type, UHID_CREATE2);
  const auto& c = b.created.u.create2;
  EXPECT_EQ(c.vendor, kKeyVendor);
  EXPECT_EQ(c.product, kUhidKeyProduct);
  EXPECT_EQ(c.bus, 0x03);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.uniq), "uniq-1");
  EXPECT_STREQ(reinterpret_cast<const char*>(c.name), "Jix test security key");
  ASSERT_EQ(c.rd_size, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), c.rd_data));

  // The kernel's start and open need no answer; dropping the device destroys it.
  for (std::uint32_t type : {UHID_START, UHID_OPEN}) {
    uhid_event ev{};
    ev.type = type;
    ASSERT_EQ(::write(b.kernel.get(), &ev, sizeof(ev)), static_cast<ssize_t>(sizeof(ev)));
  }
  KernelSide kernel(b.kernel.get());
  // Events are taken in order, so this reply shows that the start event was handled, and started()
  // needs no waiting.
  ASSERT_TRUE(kernel.read_report());  // answered only after the start and the open were taken
  EXPECT_TRUE(b.key->started());
  // The loop runs on its own named thread.
  bool named = false;
  // Linux lists each thread of the process here, with its name in comm.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "uhid-key";
  }
  EXPECT_TRUE(named);
  // Dropping the key joins its loop first, and the earlier reply has been read, so the destroy
  // event is the next message.
  b.key.reset();
  uhid_event last{};
  ASSERT_EQ(::read(b.kernel.get(), &last, sizeof(last)), static_cast<ssize_t>(sizeof(last)));
  EXPECT_EQ(last.type, UHID_DESTROY);
}

// The key's serial, challenge-response and programming run through uhid events to the same
// simulated key the transport's own tests use.
TEST(UhidKey, TheTransportRunsOverUhidEvents) {
  Bridge b;
  KernelSide kernel(b.kernel.get());
  // This clock moves only when the transport sleeps, so the 20-second limit below costs no real
  // time.
  const KeyTimer timer = b.time->timer();
  EXPECT_EQ(read_key_serial(kernel, timer).value(), 12345678u);
  // The first 16 bytes and the last 4 differ, so putting the two parts of the secret in the wrong
  // places would change the answer.
  const KeySecret secret{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto programmed = program_key_slot2(kernel, secret, timer);
  ASSERT_TRUE(programmed) << programmed.error().text;
  EXPECT_EQ(b.state->programs, 1);
  KeyChallenge challenge{};
  challenge.fill(0x5a);
  auto answer = key_challenge_response(kernel, challenge, std::chrono::seconds(20), timer);
  ASSERT_TRUE(answer) << answer.error().text;
  // The expected value comes from the secret given to the programming call, so a match also shows
  // that the key stored it whole.
  EXPECT_EQ(*answer, expected_key_response(secret, challenge));
  EXPECT_EQ(b.state->bad_frames, 0);
  EXPECT_EQ(b.key->failure(), "");
}

TEST(UhidKey, RequestsItCantAnswerGetEio) {
  Bridge b;
  // A second device on the same state, called without the loop; whatever either one accepts ends
  // up in the same written list.
  SimulatedKey direct(b.state, b.time);
  struct Case {
    const char* what;
    uhid_event event;
  };
  std::vector<Case> cases;
  uhid_event ev{};
  ev.type = UHID_GET_REPORT;
  ev.u.get_report = {1, 0, UHID_INPUT_REPORT};
  cases.push_back({"an input report", ev});
  ev.u.get_report = {2, 3, UHID_FEATURE_REPORT};
  cases.push_back({"report number 3", ev});
  // Clears the fields of the get request, which share the union's memory with the set request.
  ev = {};
  ev.type = UHID_SET_REPORT;
  ev.u.set_report.id = 3;
  ev.u.set_report.rtype = UHID_FEATURE_REPORT;
  ev.u.set_report.size = 8;
  cases.push_back({"a set report of 8 bytes", ev});
  // The size is now right, so the report type is the one thing left to refuse. Each case breaks a
  // single rule in this way.
  ev.u.set_report.size = 9;
  ev.u.set_report.rtype = UHID_OUTPUT_REPORT;
  cases.push_back({"an output report", ev});
  for (const auto& c : cases) {
    const auto reply = answer_uhid_event(direct, c.event);
    ASSERT_TRUE(reply) << c.what;
    const bool get = c.event.type == UHID_GET_REPORT;
    EXPECT_EQ(reply->type, get ? UHID_GET_REPORT_REPLY : UHID_SET_REPORT_REPLY) << c.what;
    EXPECT_EQ(get ? reply->u.get_report_reply.id : reply->u.set_report_reply.id,
              get ? c.event.u.get_report.id : c.event.u.set_report.id)
        << c.what;
    EXPECT_EQ(get ? reply->u.get_report_reply.err : reply->u.set_report_reply.err, EIO) << c.what;
  }
  // The requests were refused before they got to the key, which records each report it accepts.
  EXPECT_EQ(b.state->written.size(), 0u);

  // A key that fails its reads and writes answers EIO, which the transport reports.
  b.state->fail_read_after = 0;
  b.state->fail_write_after = 0;
  KernelSide kernel(b.kernel.get());
  EXPECT_EQ(kernel.read_report().error().text, "reading from the key failed (EIO)");
  EXPECT_EQ(kernel.write_report(KeyReport{}).error().text, "writing to the key failed (EIO)");
  // An EIO reply is a normal answer, so the loop goes on and records no failure.
  EXPECT_EQ(b.key->failure(), "");
}

TEST(UhidKey, AnEventItDoesntKnowEndsTheLoopWithItsText) {
  Bridge b;
  uhid_event ev{};
  ev.type = 99;
  ASSERT_EQ(::write(b.kernel.get(), &ev, sizeof(ev)), static_cast<ssize_t>(sizeof(ev)));
  // This event gets no reply to read, so the test waits for the text itself. The 10 seconds are an
  // upper bound; the wait ends as soon as the loop fails.
  EXPECT_EQ(b.key->wait_for_failure(std::chrono::seconds(10)), "an unexpected uhid event 99");
}

}  // namespace
}  // namespace jix::test
