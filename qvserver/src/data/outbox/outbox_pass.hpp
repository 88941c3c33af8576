// The drain of qv_outbox: one pass on one database (expiry, clean-up, the hourly room, the
// claim, then each message checked, sent and recorded) and the `mail` thread that runs a pass
// on every registered database at fixed intervals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qvserver/src/data/outbox/smtp_client.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/pg/pool.hpp"

namespace qv {

// The node's database pools that the outbox drains: the shared pool and every host's own.
struct PgPoolRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<PgPool>> pools;
};

// What the mail thread keeps per pool across passes.
struct OutboxPoolState {
  std::shared_ptr<PgPool> pool;
  bool tables_ensured = false;
  bool unavailable_reported = false;
};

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
void mail_thread(std::shared_ptr<PgPoolRegistry> registry, std::optional<MailSetup> setup,
                 std::shared_ptr<EventLog> log, const StopFlag& stop, MailThreadTimings timings = {});

}  // namespace qv
