#include "qvserver/src/conn/serve.hpp"

#include <algorithm>

#include "qvserver/src/http/response_writer.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

AccessEntry access_entry(const ConnectionInfo& info, const ServeContext& context, Clock::time_point start,
                         std::uint16_t status, std::uint64_t bytes) {
  AccessEntry e;
  e.elapsed = Clock::now() - start;
  e.host = context.host;
  e.status = status;
  e.bytes = bytes;
  e.client_ip = info.client_ip.to_string();
  e.secure = info.secure;
  return e;
}

bool stopping(const ServeContext& context) {
  return context.stop && is_stopping(*context.stop);
}

}  // namespace

platform::IoResult<bool> PlainConnectionIo::wait_readable(std::chrono::nanoseconds timeout) {
  return read_with_timeout(socket_, timeout);
}

ReadResult<Request> PlainConnectionIo::read_request(std::string& buffer, const RequestLimits& limits) {
  return read_request_plain(socket_, buffer, limits);
}

platform::IoResult<std::uint64_t> PlainConnectionIo::write_response(Response response, bool is_head,
                                                                    bool keep_alive) {
  return write_response_plain(socket_, std::move(response), is_head, keep_alive);
}

void PlainConnectionIo::close_after_answer() {
  linger_close(socket_);
}

void PlainConnectionIo::hand_over_upgraded(UpgradedBody body, std::string leftover,
                                           const ServeContext& context) {
  if (context.upgrade_pump && context.stop) {
    context.upgrade_pump(socket_, std::move(body), std::move(leftover), *context.stop);
  }
  body.backend.close();
  (void)socket_.shutdown_write();
}

namespace {

// A client that has just had an answer on a kept-alive connection may already be sending its
// next request; closing under it would lose that request.
constexpr std::chrono::milliseconds kNextRequestGrace{100};

template <class Wait>
bool wait_in_slices(Wait&& wait_readable, std::chrono::nanoseconds wait, const StopFlag& stop) {
  const auto began = Clock::now();
  const auto deadline = began + wait;
  for (;;) {
    if (is_stopping(stop)) {
      // A request that has already arrived, or arrives within the grace after the last answer,
      // is still answered (with Connection: close); its client couldn't tell it from one that
      // was lost.
      const auto grace_end = std::min<Clock::time_point>(began + kNextRequestGrace, deadline);
      auto arrived = wait_readable(std::max<std::chrono::nanoseconds>(grace_end - Clock::now(), 0ns));
      return arrived && *arrived;
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    auto ready = wait_readable(std::min<std::chrono::nanoseconds>(deadline - now, 200ms));
    if (!ready) return false;
    if (*ready) return true;
  }
}

}  // namespace

bool keep_alive_wait(ConnectionIo& io, std::chrono::nanoseconds wait, const StopFlag& stop) {
  return wait_in_slices([&](std::chrono::nanoseconds t) { return io.wait_readable(t); }, wait, stop);
}

bool keep_alive_wait(const platform::Socket& socket, std::chrono::nanoseconds wait, const StopFlag& stop) {
  return wait_in_slices([&](std::chrono::nanoseconds t) { return read_with_timeout(socket, t); }, wait, stop);
}

void conn_error_answer(ConnectionIo& io, std::optional<std::uint16_t> status, const ConnectionInfo& info,
                       const ServeContext& context, Clock::time_point start) {
  if (!status) return;
  (void)io.write_response(plain_status_response(*status), false, false);
  if (context.log) context.log->request_completed(access_entry(info, context, start, *status, 0));
  io.close_after_answer();
}

void serve_connection(ConnectionIo& io, const ConnectionInfo& info, const Pipeline& pipeline,
                      const ServeContext& context, std::string buffer, std::optional<Request> first,
                      const HostCheck& host_check) {
  const ConnectionLimits& limits = context.limits;
  for (std::uint64_t n = 1; n <= limits.max_requests; ++n) {
    const auto start = Clock::now();
    Request request;
    if (first) {
      request = std::move(*first);
      first.reset();
    } else {
      if (buffer.empty()) {
        static const StopFlag never;
        if (!keep_alive_wait(io, limits.request.idle_timeout, context.stop ? *context.stop : never)) return;
      }
      auto read = io.read_request(buffer, limits.request);
      if (!read) {
        conn_error_answer(io, read.error().status(), info, context, start);
        return;
      }
      request = std::move(*read);
    }

    const bool for_host = !host_check || host_check(request);
    const RequestContext rc = make_request_context(info, io.tls_info(), context.host);
    Response response = for_host
                            ? run_pipeline(pipeline, request, rc)
                            : build_response(421, "text/plain; charset=utf-8", "421 Misdirected Request\n");
    response = set_header(std::move(response), "X-Request-Id", rc.request_id);

    std::optional<UpgradedBody> upgraded;
    if (auto* u = std::get_if<UpgradedBody>(&response.body)) {
      upgraded.emplace(std::move(*u));
      response.body = EmptyBody{};
    }
    const auto* reader = std::get_if<ReaderBody>(&response.body);
    const bool unknown_length = reader != nullptr && !reader->length;
    const std::uint16_t status = response.status;
    const bool keep_alive = for_host && status <= 399 && n < limits.max_requests &&
                            wants_keep_alive(request) && !stopping(context) && status != 101 &&
                            !unknown_length;

    auto written = io.write_response(std::move(response), request.method == "HEAD", keep_alive);
    if (!written) return;  // an upgraded back end is closed as `upgraded` goes

    if (context.metrics) context.metrics->count_request(status, *written, Clock::now() - start);
    if (context.log) {
      AccessEntry e = access_entry(info, context, start, status, *written);
      e.request_id = rc.request_id;
      e.method = request.method;
      e.path = request.path;
      context.log->request_completed(e);
    }

    if (upgraded) {
      io.hand_over_upgraded(std::move(*upgraded), std::move(buffer), context);
      return;
    }
    if (!keep_alive) {
      io.close_after_answer();
      return;
    }
  }
}

void serve_server_plain_connection(platform::Socket socket, const ConnectionInfo& info,
                                   const Pipeline& pipeline, const ServeContext& context, std::string buffer,
                                   std::optional<Request> first, const HostCheck& host_check) {
  PlainConnectionIo io(std::move(socket));
  serve_connection(io, info, pipeline, context, std::move(buffer), std::move(first), host_check);
}

}  // namespace qv
