// The frame reader and the worker's frame loop on arbitrary input: any byte stream ends the
// loop cleanly or with a frame error, every answer written is a well-formed frame, and the
// messages about broken frames never quote the frame.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/worker.hpp"

namespace {

using namespace qv::worker;

void check(bool ok) {
  if (!ok) std::abort();
}

int memory_fd(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  check(fd >= 0);
  check(write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size)).has_value());
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

const FunctionTable& table() {
  static const FunctionTable t = [] {
    FunctionTable f;
    f.set("echo", [](const FunctionCall& call) -> FunctionResult { return call.data; });
    f.set("fail", [](const FunctionCall&) -> FunctionResult {
      return std::unexpected(worker_error("conflict", "No."));
    });
    return f;
  }();
  return t;
}

// Text that the fixed wording of a frame error could hold by itself ("isn't JSON: a syntax
// error at byte 7"): only printable ASCII without the brackets, quotes and commas of a frame.
// Finding such an input inside a message proves nothing about quoting.
bool could_be_message_text(std::string_view input) {
  for (char c : input) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return input.find_first_of("{}[]\",\\") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole input as one body: an object that reads back the same after writing, or an
  // error that doesn't repeat the input.
  auto parsed = parse_frame_body(input);
  if (parsed) {
    auto body = frame_body(*parsed);
    if (body) {
      auto again = parse_frame_body(*body);
      check(again.has_value());
      check(*frame_body(*again) == *body);
    }
  } else if (size >= 8 && !could_be_message_text(input)) {
    check(parsed.error().message.find(input) == std::string::npos);
  }

  // The input as a stream of frames through the worker's loop.
  const int in = memory_fd(data, size);
  const int out = ::memfd_create("fuzz-out", MFD_CLOEXEC);
  const int log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(out >= 0 && log >= 0);
  (void)serve_frames(table(), FrameChannel{in, out, log});
  ::lseek(out, 0, SEEK_SET);
  FrameReader answers(out);
  for (;;) {
    auto answer = answers.next();
    check(answer.has_value());  // every frame the loop wrote is whole and an object
    if (!*answer) break;
    const MessageType type = message_type(**answer);
    check(type == MessageType::manifest || type == MessageType::result || type == MessageType::error);
  }
  ::close(in);
  ::close(out);
  ::close(log);
  return 0;
}
