/*
 * Sends the mail queued in qv_outbox and records what became of it. mail_thread visits the
 * registered pools in turn, borrows a connection from each and calls run_outbox, which retires old
 * rows, claims a batch and works through it over a shared SMTP session. The claim raises attempts
 * and moves next_try before anything is sent, and the row stays 'queued'; the outcome then marks
 * it sent or failed, sets a new next_try, or takes the claim's count back. The OutboxPoolState of
 * each pool carries its flags from one pass to the next.
 */
#include "qvserver/src/data/outbox/outbox_pass.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/thread.hpp"
#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/data/outbox/outbox_message.hpp"
#include "qvserver/src/data/session/accounts.hpp"

namespace qv {

namespace {

// The most one pass takes from a database; a longer queue waits for later passes. At the default
// interval of 15 seconds that is at most 80 messages a minute.
constexpr std::int64_t kMostClaimed = 20;

constexpr std::string_view kExpire =
    "UPDATE qv_outbox SET status = 'expired' WHERE status = 'queued' AND created <= now() - interval '24 "
    "hours'";
// Age runs from created, not from the time of sending, and rows still queued are left to kExpire.
constexpr std::string_view kCleanUp =
    "DELETE FROM qv_outbox WHERE status <> 'queued' AND created < now() - interval '30 days'";
constexpr std::string_view kSentLastHour =
    "SELECT count(*) FROM qv_outbox WHERE status = 'sent' AND sent > now() - interval '1 hour'";
}  // namespace

// SKIP LOCKED keeps two claims that run at once from taking the same row, and MATERIALIZED has the
// pick evaluated once, so the limit holds. The row lock ends with the transaction, so the 10
// minutes on next_try are what keeps other claims away during sending. If the process dies
// meanwhile, the row is still 'queued' and falls due again by itself.
const std::string_view kOutboxClaimSql =
    "WITH picked AS MATERIALIZED ("
    "SELECT id FROM qv_outbox WHERE status = 'queued' AND next_try <= now() "
    "ORDER BY id LIMIT $1 FOR UPDATE SKIP LOCKED) "
    "UPDATE qv_outbox o SET attempts = o.attempts + 1, next_try = now() + interval '10 minutes' "
    "FROM picked WHERE o.id = picked.id "
    "RETURNING o.id, o.host, o.to_address, o.reply_to, o.from_name, o.subject, o.body, o.attempts";

namespace {

// The body is dropped once the message is sent; a failed or expired row keeps its body until the
// clean-up deletes it.
constexpr std::string_view kSent =
    "UPDATE qv_outbox SET status = 'sent', sent = now(), body = NULL, last_error = NULL WHERE id = $1";
// Replaces the 10 minutes set by the claim. attempts stays as it is, because the claim has already
// counted this try.
constexpr std::string_view kRetry =
    "UPDATE qv_outbox SET next_try = now() + make_interval(mins => $2::int), last_error = $3 WHERE id = $1";
constexpr std::string_view kFailed = "UPDATE qv_outbox SET status = 'failed', last_error = $2 WHERE id = $1";
// Takes back the try counted by the claim, so that an outage of the mail server doesn't use up a
// message's five tries.
constexpr std::string_view kHandBack =
    "UPDATE qv_outbox SET attempts = attempts - 1, next_try = now() + interval '1 minute' WHERE id = $1";

OutgoingMail outgoing(const OutboxMessage& m) {
  OutgoingMail mail;
  mail.recipient = std::string(trim_white(m.to_address));
  if (m.reply_to) mail.reply_to = std::string(trim_white(*m.reply_to));
  mail.sender_name = m.from_name;
  mail.subject = m.subject;
  mail.body = m.body;
  return mail;
}

Json code_json(const MailError& e) {
  return e.code ? Json(*e.code) : Json(nullptr);
}

// No row, no cell, a null or text that isn't an integer all count as 0.
std::int64_t first_integer(const PgRows& rows) {
  if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) return 0;
  return read_signed(*rows.rows[0][0]).value_or(0);
}

// Records a failure of kind Temporary, Permanent or Malformed; the caller handles Unavailable.
PgResult<void> record_failure(OutboxPoolState& state, PgConnection& c, const OutboxMessage& m,
                              const MailError& e, EventLog& log) {
  const std::string id = std::to_string(m.id);
  // Ends the message for good. Success here means that the failure was recorded, so run_outbox
  // goes on with the next message.
  auto fail_row = [&](std::string_view reason) -> PgResult<void> {
    if (auto r = execute_statement(c, kFailed, {PgParam::integer(m.id), PgParam::text(e.text)}); !r) {
      return std::unexpected(r.error());
    }
    log_node_event(log, LogLevel::error, "mail.failed",
                   "message " + id + " " + std::string(reason) + " and will not be sent", m.host,
                   {{"id", m.id}, {"attempts", m.attempts}, {"code", code_json(e)}});
    return {};
  };
  switch (e.kind) {
    case MailErrorKind::temporary:
      // A refusal shows that the server answers again, so the next outage is worth a new log
      // entry. The malformed case leaves the flag alone, since that check is made without the
      // server.
      state.unavailable_reported = false;
      if (const auto minutes = outbox_retry_minutes(m.attempts)) {
        if (auto r = execute_statement(
                c, kRetry, {PgParam::integer(m.id), PgParam::integer(*minutes), PgParam::text(e.text)});
            !r) {
          return std::unexpected(r.error());
        }
        log_node_event(
            log, LogLevel::warn, "mail.retry",
            "message " + id + " refused for now; trying again in " + std::to_string(*minutes) + " minute(s)",
            m.host, {{"id", m.id}, {"attempts", m.attempts}, {"code", code_json(e)}});
        return {};
      }
      // Reached when outbox_retry_minutes gives nothing, which is the case from the fifth attempt
      // on.
      return fail_row("was refused five times");
    case MailErrorKind::permanent:
      state.unavailable_reported = false;
      return fail_row("was refused");
    case MailErrorKind::malformed:
    case MailErrorKind::unavailable:
      break;
  }
  return fail_row("isn't well formed");
}

}  // namespace

// `attempts` includes the try just made: a message refused on its third try waits 30 minutes. The
// four waits add up to 156 minutes, so the five tries fit well within the 24 hours after which
// kExpire gives a message up.
std::optional<int> outbox_retry_minutes(std::int64_t attempts) {
  switch (attempts) {
    case 1:
      return 1;
    case 2:
      return 5;
    case 3:
      return 30;
    case 4:
      return 120;
    default:
      return std::nullopt;
  }
}

PgResult<void> run_outbox(OutboxPoolState& state, PgConnection& c, const MailSetup* setup, EventLog& log) {
  // The flag is set only after success, so a failed attempt is repeated on the next pass.
  if (!state.tables_ensured) {
    if (auto r = ensure_account_tables(c); !r) return r;
    state.tables_ensured = true;
  }
  auto expired = execute_statement(c, kExpire, {});
  if (!expired) return std::unexpected(expired.error());
  if (*expired != 0) {
    log_node_event(
        log, LogLevel::warn, "mail.expired",
        std::to_string(*expired) + " message(s) were still unsent after 24 hours and were given up", "",
        {{"count", *expired}});
  }
  if (auto r = execute_statement(c, kCleanUp, {}); !r) return std::unexpected(r.error());
  // Without a setup nothing is claimed, so no tries are used up, but queued rows still expire.
  if (!setup) return {};

  auto sent = query_with_params(c, kSentLastHour, {});
  if (!sent) return std::unexpected(sent.error());
  // The hourly limit is counted per database, from its own sent rows. With a limit of 100 and 95
  // sent in the last hour, 5 rows are claimed; with none sent, the room is 100 and kMostClaimed
  // holds the claim to 20.
  const std::int64_t room = static_cast<std::int64_t>(setup->settings.max_per_hour) - first_integer(*sent);
  if (room <= 0) return {};
  auto claimed = query_with_params(c, kOutboxClaimSql, {PgParam::integer(std::min(room, kMostClaimed))});
  if (!claimed) return std::unexpected(claimed.error());
  std::vector<OutboxMessage> messages = read_outbox_messages(*claimed);
  // RETURNING promises no order, even though the pick inside the claim is ordered by id.
  std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  // Dropping the session on an early return closes it without QUIT.
  std::optional<SmtpSession> session;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const OutboxMessage& m = messages[i];
    const OutgoingMail mail = outgoing(m);
    MailResult<void> outcome;
    // Checked before a session is opened, so a malformed message is recorded as failed even while
    // the server is down, and a batch of nothing else never connects.
    if (auto checked = check_outbox_message(mail); !checked) {
      outcome = std::unexpected(MailError{checked.error(), std::nullopt, MailErrorKind::malformed});
    } else {
      // Opened for the first message that needs it and then reused for the following ones.
      if (!session) {
        auto opened = open_smtp_session(*setup);
        if (opened) {
          session.emplace(std::move(*opened));
        } else {
          // Whatever went wrong with the session is the server's fault, not the message's: a
          // refused sign-in or a 4xx greeting would otherwise use up every message's tries.
          outcome = std::unexpected(std::move(opened.error()));
          outcome.error().kind = MailErrorKind::unavailable;
        }
      }
      if (session) {
        outcome = smtp_send_message(*session, mail);
        // After a failed send the session isn't used again; the next message opens a new one.
        if (!outcome) session.reset();
      }
    }
    if (outcome) {
      state.unavailable_reported = false;
      if (auto r = execute_statement(c, kSent, {PgParam::integer(m.id)}); !r)
        return std::unexpected(r.error());
      log_node_event(log, LogLevel::info, "mail.sent", "message " + std::to_string(m.id) + " sent", m.host,
                     {{"id", m.id}, {"attempts", m.attempts}});
      continue;
    }
    const MailError& e = outcome.error();
    // Any other failure concerns this message alone, so the batch goes on after it is recorded.
    if (e.kind != MailErrorKind::unavailable) {
      if (auto r = record_failure(state, c, m, e, log); !r) return r;
      continue;
    }
    // Starts at i, since the earlier messages already have their outcome recorded. If 20 were
    // claimed and the one at index 3 meets the outage, 17 are handed back.
    for (std::size_t j = i; j < messages.size(); ++j) {
      if (auto r = execute_statement(c, kHandBack, {PgParam::integer(messages[j].id)}); !r) {
        return std::unexpected(r.error());
      }
    }
    // One log entry per outage and pool: the flag stays set across passes until a message is sent
    // or refused.
    if (!state.unavailable_reported) {
      state.unavailable_reported = true;
      const std::string server = setup->settings.server + ":" + std::to_string(setup->settings.port);
      log_node_event(log, LogLevel::warn, "mail.unavailable",
                     "mail server " + server + " can't be used: " + e.text, "", {{"server", server}});
    }
    break;
  }
  // A session is left here only if its last send succeeded, so it can be ended in order.
  if (session) smtp_quit(std::move(*session));
  return {};
}

void mail_thread(std::shared_ptr<RegisteredPools> registry, std::optional<MailSetup> setup,
                 std::shared_ptr<EventLog> log, const StopFlag& stop, MailThreadTimings timings) {
  if (!timings.wait) {
    timings.wait = [](const StopFlag& flag, std::chrono::milliseconds d) { return wait_stop_flag(flag, d); };
  }
  const auto interval = setup ? timings.interval : timings.idle_interval;
  std::vector<OutboxPoolState> states;
  // The first wait comes before any pass, and a stop during it ends the thread without one.
  if (timings.wait(stop, timings.first)) return;
  for (;;) {
    // The list is copied under the lock and used outside it, so slow passes don't block the
    // registry. The shared pointers keep the pools alive meanwhile.
    std::vector<std::shared_ptr<PgPool>> pools;
    {
      std::lock_guard lock(registry->mu);
      pools = registry->pools;
    }
    // A state owns its pool too, so keeping it after the pool has left the registry would keep
    // that pool alive.
    std::erase_if(states, [&](const OutboxPoolState& s) {
      return std::find(pools.begin(), pools.end(), s.pool) == pools.end();
    });
    for (const auto& pool : pools) {
      if (std::none_of(states.begin(), states.end(), [&](const auto& s) { return s.pool == pool; })) {
        states.push_back(OutboxPoolState{pool});
      }
    }
    for (const auto& pool : pools) {
      // Always finds one, as the loop above added the missing states, and `states` doesn't change
      // during this loop, so the iterator stays good.
      auto state = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.pool == pool; });
      auto connection = get_pooled_connection(pool, timings.connection_wait);
      // A pool with no connection to give within connection_wait is passed over until the next
      // round, so it can't hold up the others for longer.
      if (!connection) continue;
      // A failed pass isn't logged: the next one starts over.
      (void)run_outbox(*state, connection->connection(), setup ? &*setup : nullptr, *log);
      connection->return_pooled_connection();
    }
    if (timings.wait(stop, interval)) return;
  }
}

// With nothing returned the thread can still run: mail_thread then uses the idle interval and only
// expires and cleans up.
std::optional<MailSetup> make_mail_setup(const std::optional<MailSettings>& settings, EventLog& log) {
  if (!settings) return std::nullopt;
  auto setup = build_mail_tls_config(*settings);
  if (setup) return std::move(*setup);
  log_node_event(log, LogLevel::error, "mail.unavailable", "mail can't start: " + setup.error());
  return std::nullopt;
}

Result<MailThread> start_mail_thread(std::shared_ptr<RegisteredPools> registry,
                                     std::optional<MailSetup> setup, std::shared_ptr<EventLog> log,
                                     std::shared_ptr<const StopFlag> stop) {
  // The future is taken before the thread starts, and the promise is shared with the thread, which
  // fulfils it as its last step.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> ended_future = ended->get_future();
  auto thread = platform::spawn_thread(
      "mail", [registry = std::move(registry), setup = std::move(setup), log = std::move(log),
               stop = std::move(stop), ended]() mutable {
        // The lambda owns `stop`, so the reference passed here stays good for the whole run.
        mail_thread(std::move(registry), std::move(setup), std::move(log), *stop);
        ended->set_value();
      });
  if (!thread) return fail(std::move(thread.error()));
  return MailThread{std::move(*thread), std::move(ended_future)};
}

}  // namespace qv
