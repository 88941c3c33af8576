#include "qv-worker/src/lib/worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "qv-worker/src/lib/frame.hpp"

namespace qv::worker {
namespace {

void log_line(int fd, std::string line) {
  line += '\n';
  (void)write_all(fd, line);
}

// What a call is answered with when its answer doesn't fit in one frame.
FunctionError too_large_error() {
  return worker_error("internal", "The answer was too large to send.");
}

Result<void> answer(const FrameChannel& channel, const Json& reply) {
  auto written = write_frame(channel.output, reply);
  if (!written) return fail(written.error().to_error());
  return {};
}

Result<void> answer_call(const FunctionTable& table, const FrameChannel& channel, Json&& frame) {
  FunctionCall call = parse_call(std::move(frame));
  FunctionResult result = dispatch_call(table, call, channel.log);
  Json reply = result ? result_message(call.id, std::move(*result)) : error_message(call.id, result.error());
  auto body = frame_body(reply);
  if (!body && body.error().kind == FrameErrorKind::over_limit) {
    // The state behind the worker may hold changes that live only in memory: the loop goes
    // on, and the call gets an answer it can show.
    log_line(channel.log, "qv-worker: the answer of '" + call.function + "' was too large for one frame (" +
                              body.error().message + "); answered with an error");
    reply = error_message(std::move(call.id), too_large_error());
    body = frame_body(reply);
  }
  if (!body) return fail(body.error().to_error());
  auto written = write_frame_parts(channel.output, frame_header(body->size()), *body);
  if (!written) return fail(written.error().to_error());
  return {};
}

// Holds the process's standard streams for the loop and gives them back afterwards.
class StandardStreamClaim {
 public:
  Result<FrameChannel> claim() {
    in_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (in_ < 0) return fail(std::string("taking standard input: ") + std::strerror(errno));
    out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (out_ < 0) return fail(std::string("taking standard output: ") + std::strerror(errno));
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return fail(std::string("opening /dev/null: ") + std::strerror(errno));
    const bool ok = ::dup2(null_fd, 0) >= 0 && ::dup2(2, 1) >= 0;
    const int err = errno;
    ::close(null_fd);
    if (!ok) return fail(std::string("pointing the standard streams away: ") + std::strerror(err));
    claimed_ = true;
    // Whatever the program printed before and still holds in a buffer goes to standard error.
    std::fflush(stdout);
    std::cout.flush();
    return FrameChannel{in_, out_, 2};
  }

  ~StandardStreamClaim() {
    std::fflush(stdout);
    std::cout.flush();
    if (claimed_) {
      (void)::dup2(in_, 0);
      (void)::dup2(out_, 1);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

 private:
  int in_ = -1;
  int out_ = -1;
  bool claimed_ = false;
};

}  // namespace

std::vector<std::string> FunctionTable::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

FunctionResult dispatch_call(const FunctionTable& table, const FunctionCall& call, int log_fd) {
  const Handler* handler = table.find(call.function);
  if (handler == nullptr) return std::unexpected(no_function_error(call.function));
  try {
    return (*handler)(call);
  } catch (const std::exception&) {
    // The exception's text may quote the call's data; the name is enough to find the fault.
    log_line(log_fd, "qv-worker: the function '" + call.function + "' threw an exception");
  } catch (...) {
    log_line(log_fd, "qv-worker: the function '" + call.function + "' threw an exception");
  }
  return std::unexpected(worker_error("internal", "the function failed"));
}

Result<void> serve_frames(const FunctionTable& table, const FrameChannel& channel) {
  FrameReader reader(channel.input, 64 * 1024);
  for (;;) {
    auto frame = reader.next();
    if (!frame) return fail(frame.error().to_error());
    if (!*frame) return {};
    Json& message = **frame;
    switch (message_type(message)) {
      case MessageType::hello: {
        if (!hello_speaks_our_contract(message)) log_line(channel.log, contract_warning(message));
        if (auto sent = answer(channel, manifest_message(table.names())); !sent) return sent;
        break;
      }
      case MessageType::call: {
        if (auto sent = answer_call(table, channel, std::move(message)); !sent) return sent;
        break;
      }
      default:
        break;  // not for the worker: skipped without an answer
    }
  }
}

Result<void> serve_standard_streams(const FunctionTable& table) {
  // A server that went away must show up as a write error, not end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  StandardStreamClaim streams;
  auto channel = streams.claim();
  if (!channel) return fail(std::move(channel.error()));
  return serve_frames(table, *channel);
}

}  // namespace qv::worker
