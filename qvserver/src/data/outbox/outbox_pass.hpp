// The drain of qv_outbox: one pass on one database (expiry, clean-up, the hourly room, the
// claim, then each message checked, sent and recorded) and the `mail` thread that runs a pass
// on every registered database at fixed intervals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "qvserver/src/data/outbox/smtp_client.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/pg/pool.hpp"

namespace qv {

// What the mail thread keeps per pool across passes.
struct OutboxPoolState {
  std::shared_ptr<PgPool> pool;
  bool tables_ensured = false;
  bool unavailable_reported = false;
};

// The claim: at most $1 due rows, lowest id first, passing over rows another claim holds;
// attempts raised and next_try 10 minutes on, in the same statement.
extern const std::string_view kOutboxClaimSql;

// The minutes until the next try after a temporary refusal at these attempts; none from 5 on.
std::optional<int> outbox_retry_minutes(std::int64_t attempts);

// One pass on one connection. Without a mail setup only the tables, the expiry and the
// clean-up run. A failed statement ends the pass with its error.
PgResult<void> run_outbox(OutboxPoolState& state, PgConnection& connection, const MailSetup* setup,
                          EventLog& log);

// The waits of the mail thread; `wait` returns true when the stop signal was set (by default
// the stop flag's own wait).
struct MailThreadTimings {
  std::chrono::milliseconds first{3000};
  std::chrono::milliseconds interval{15000};
  std::chrono::milliseconds idle_interval{600000};  // without a mail setup
  std::chrono::milliseconds connection_wait{5000};
  std::function<bool(const StopFlag&, std::chrono::milliseconds)> wait;
};

// The body of the thread `mail`: passes until the stop signal, which is looked at only between
// passes.
void mail_thread(std::shared_ptr<RegisteredPools> registry, std::optional<MailSetup> setup,
                 std::shared_ptr<EventLog> log, const StopFlag& stop, MailThreadTimings timings = {});

// The node's mail setup at its start: none without mail settings; none, and `mail.unavailable`
// logged at level error, when the TLS trust can't be made.
std::optional<MailSetup> make_mail_setup(const std::optional<MailSettings>& settings, EventLog& log);

// The thread `mail` as started; `ended` becomes ready once mail_thread has returned, so that a
// stop can wait for it with a bound.
struct MailThread {
  std::thread thread;
  std::future<void> ended;
};

// Starts the thread `mail` running mail_thread.
Result<MailThread> start_mail_thread(std::shared_ptr<RegisteredPools> registry,
                                      std::optional<MailSetup> setup, std::shared_ptr<EventLog> log,
                                      std::shared_ptr<const StopFlag> stop);

}  // namespace qv
