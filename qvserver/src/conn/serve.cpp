#include "qvserver/src/conn/serve.hpp"

#include <algorithm>

#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/http/response_writer.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"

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

// An answer the connection layer writes itself: the status as text, with the security headers
// every answer carries.
Response connection_answer(std::uint16_t status) {
  Response response = plain_status_response(status);
  for (const auto& [name, value] : kStandardSecurityHeaders) response = add_header(std::move(response), name, value);
  return response;
}

WriteRule write_rule(const ServeContext& context) {
  return {context.pressure, context.limits.write_timeout, context.waits};
}

}  // namespace

platform::IoResult<bool> PlainConnectionIo::wait_readable(std::chrono::nanoseconds timeout) {
  return read_with_timeout(socket_, timeout);
}

ReadResult<Request> PlainConnectionIo::read_request(std::string& buffer, const RequestLimits& limits,
                                                    const PoolPressure& pressure,
                                                    std::optional<Clock::time_point> began) {
  return read_request_plain(socket_, buffer, limits, pressure, began);
}

platform::IoResult<std::uint64_t> PlainConnectionIo::write_response(Response response, bool is_head,
                                                                    bool keep_alive, const WriteRule& rule) {
  return write_response_plain(socket_, std::move(response), is_head, keep_alive, rule, &sent_);
}

void PlainConnectionIo::abort() {
  (void)socket_.set_abortive_close();
}

void PlainConnectionIo::close_after_answer() {
  linger_close(socket_);
}

void PlainConnectionIo::hand_over_upgraded(UpgradedBody body, std::string leftover,
                                           const ServeContext& context) {
  if (context.upgrade_pump && context.stop) {
    // The pump's sends wait on the socket's own time-out, the write time-out.
    (void)socket_.set_write_timeout(context.limits.write_timeout);
    context.upgrade_pump(socket_, std::move(body), std::move(leftover), *context.stop);
  }
  body.backend.close();
  (void)socket_.shutdown_write();
}

namespace {

constexpr std::chrono::milliseconds kSlice{100};

template <class Wait>
bool wait_in_slices(Wait&& wait_readable, std::chrono::nanoseconds wait, const StopFlag& stop,
                    const IdleRule& rule) {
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
    // Past its grace with jobs waiting for a thread, the connection only gets a last look.
    const bool give_up = now >= rule.grace_end && rule.pressure.on();
    auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kSlice);
    if (now < rule.grace_end) slice = std::min<std::chrono::nanoseconds>(slice, rule.grace_end - now);
    auto ready = wait_readable(give_up ? 0ns : slice);
    if (!ready) return false;
    if (*ready) return true;
    if (give_up) return false;
  }
}

}  // namespace

bool keep_alive_wait(ConnectionIo& io, std::chrono::nanoseconds wait, const StopFlag& stop,
                     const IdleRule& rule) {
  return wait_in_slices([&](std::chrono::nanoseconds t) { return io.wait_readable(t); }, wait, stop, rule);
}

bool keep_alive_wait(const platform::Socket& socket, std::chrono::nanoseconds wait, const StopFlag& stop,
                     const IdleRule& rule) {
  return wait_in_slices([&](std::chrono::nanoseconds t) { return read_with_timeout(socket, t); }, wait, stop,
                        rule);
}

void conn_error_answer(ConnectionIo& io, std::optional<std::uint16_t> status, const ConnectionInfo& info,
                       const ServeContext& context, Clock::time_point start) {
  if (!status) return;
  (void)io.write_response(connection_answer(*status), false, false, write_rule(context));
  if (context.log) context.log->request_completed(access_entry(info, context, start, *status, 0));
  io.close_after_answer();
}

void serve_connection(ConnectionIo& io, const ConnectionInfo& info, const Pipeline& pipeline,
                      const ServeContext& context, std::string buffer, std::optional<Request> first,
                      const HostCheck& host_check, ConnectionSlots slots) {
  struct GiveBack {
    ConnectionSlots& slots;
    ~GiveBack() { slots.release(); }
  } give_back{slots};
  const ConnectionLimits& limits = context.limits;
  const WriteRule writes = write_rule(context);
  for (std::uint64_t n = 1; n <= limits.max_requests; ++n) {
    const auto start = Clock::now();
    Request request;
    if (first) {
      request = std::move(*first);
      first.reset();
    } else {
      if (buffer.empty()) {
        static const StopFlag never;
        // The grace counts from the accept for a connection's first request and from the last
        // answer for the next ones; a handshake under way gets a second, as a slow one would.
        const bool handshake = io.mid_handshake();
        const auto since = n == 1 && info.accepted && !handshake ? *info.accepted : start;
        const IdleRule rule{context.pressure,
                            since + (handshake ? std::chrono::milliseconds(1000) : kNextRequestGrace)};
        if (!keep_alive_wait(io, limits.request.idle_timeout, context.stop ? *context.stop : never, rule))
          return;
      }
      // A connection's first request began at its accept: one that waited in the queue and still
      // trickles in has been slow all along.
      const auto began = n == 1 ? info.accepted : std::nullopt;
      auto read = io.read_request(buffer, limits.request, context.pressure, began);
      if (!read) {
        if (read.error().status()) slots.closing();
        conn_error_answer(io, read.error().status(), info, context, start);
        return;
      }
      request = std::move(*read);
    }

    const bool for_host = !host_check || host_check(request);
    const RequestContext rc = make_request_context(info, io.tls_info(), context.host);
    Response response = for_host ? run_pipeline(pipeline, request, rc) : connection_answer(421);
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

    // The client may open the connection's replacement as soon as it has this answer.
    if (!keep_alive && !upgraded) slots.closing();
    auto written = io.write_response(std::move(response), request.method == "HEAD", keep_alive, writes);
    if (!written) {  // an upgraded back end is closed as `upgraded` goes
      if (written.error() == WriteErrc::reader_too_slow) {
        // What the client hasn't read is dropped with a reset, not left queued behind the close.
        io.abort();
        if (context.slow_readers && context.log) context.slow_readers->cut(*context.log, info.client_ip);
      }
      return;
    }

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
                                   std::optional<Request> first, const HostCheck& host_check,
                                   ConnectionSlots slots) {
  PlainConnectionIo io(std::move(socket));
  serve_connection(io, info, pipeline, context, std::move(buffer), std::move(first), host_check,
                   std::move(slots));
}

}  // namespace qv
