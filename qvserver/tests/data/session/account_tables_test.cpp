// The schema script, read back with psql's own description of the tables.
#include <gtest/gtest.h>

#include <string>

#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

using test::PgDatabaseTest;

// The tables are read through psql, not through the connection c, so the expected texts follow the
// form db.psql returns: one line per column, its fields split by | and no padding.
struct AccountTables : PgDatabaseTest {
  std::string psql(const std::string& command) { return db.psql(command); }

  // Joins the four descriptions into one string, so a single comparison before and after a run
  // shows a change in a column, default, index or foreign key of these tables.
  std::string describe_all() {
    return psql("\\d qv_sessions") + psql("\\d qv_users") + psql("\\d qv_memberships") + psql("\\d qv_outbox");
  }
};

// Expected both for a freshly made table and for a widened one. The five columns from user_name on
// stand last because PostgreSQL appends added columns, so the script must create them in that same
// order or the two cases would differ. An empty fourth field means the column may be NULL, as in
// "tenant|bigint|||".
constexpr const char* kSessionsDescribed =
    "Table \"public.qv_sessions\"\n"
    "Column|Type|Collation|Nullable|Default\n"
    "id_hash|text||not null|\n"
    "host|text||not null|\n"
    "tenant|bigint|||\n"
    "user_id|bigint|||\n"
    "data|jsonb||not null|'{}'::jsonb\n"
    "created|timestamp with time zone||not null|now()\n"
    "last_seen|timestamp with time zone||not null|now()\n"
    "user_name|text|||\n"
    "roles|text[]||not null|'{}'::text[]\n"
    "proxy_by|bigint|||\n"
    "proxy_by_name|text|||\n"
    "proxy_parent|text|||\n"
    "Indexes:\n"
    "    \"qv_sessions_pkey\" PRIMARY KEY, btree (id_hash)\n"
    "    \"qv_sessions_last_seen\" btree (last_seen)\n";

TEST_F(AccountTables, MakesTheFourTablesInColumnOrder) {
  auto made = ensure_account_tables(c);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(psql("\\d qv_sessions"), kSessionsDescribed);
  // The unique constraint covers host and login together, so one login can exist once on each
  // host. The "Referenced by" part is printed only once qv_memberships exists, so this text also
  // depends on that table.
  EXPECT_EQ(psql("\\d qv_users"),
            "Table \"public.qv_users\"\n"
            "Column|Type|Collation|Nullable|Default\n"
            "id|bigint||not null|nextval('qv_users_id_seq'::regclass)\n"
            "host|text||not null|\n"
            "login|text||not null|\n"
            "password_hash|text||not null|\n"
            "name|text||not null|''::text\n"
            "email|text|||\n"
            "tenant|bigint|||\n"
            "roles|text[]||not null|'{}'::text[]\n"
            "active|boolean||not null|true\n"
            "created|timestamp with time zone||not null|now()\n"
            "last_login|timestamp with time zone|||\n"
            "Indexes:\n"
            "    \"qv_users_pkey\" PRIMARY KEY, btree (id)\n"
            "    \"qv_users_host_login_key\" UNIQUE CONSTRAINT, btree (host, login)\n"
            "Referenced by:\n"
            "    TABLE \"qv_memberships\" CONSTRAINT \"qv_memberships_user_id_fkey\" FOREIGN KEY (user_id) "
            "REFERENCES qv_users(id) ON DELETE CASCADE\n");
  // The primary key allows one membership per account and tenant, and deleting an account deletes
  // its memberships. The tenant has no foreign key, so any number is accepted there.
  EXPECT_EQ(psql("\\d qv_memberships"),
            "Table \"public.qv_memberships\"\n"
            "Column|Type|Collation|Nullable|Default\n"
            "user_id|bigint||not null|\n"
            "tenant|bigint||not null|\n"
            "roles|text[]||not null|'{}'::text[]\n"
            "active|boolean||not null|true\n"
            "created|timestamp with time zone||not null|now()\n"
            "Indexes:\n"
            "    \"qv_memberships_pkey\" PRIMARY KEY, btree (user_id, tenant)\n"
            "Foreign-key constraints:\n"
            "    \"qv_memberships_user_id_fkey\" FOREIGN KEY (user_id) REFERENCES qv_users(id) ON DELETE CASCADE\n");
  // A row inserted with defaults is queued, has 0 attempts and is due at once, so it enters the
  // partial index qv_outbox_due. It leaves that index as soon as its status is something other
  // than 'queued'.
  EXPECT_EQ(psql("\\d qv_outbox"),
            "Table \"public.qv_outbox\"\n"
            "Column|Type|Collation|Nullable|Default\n"
            "id|bigint||not null|nextval('qv_outbox_id_seq'::regclass)\n"
            "host|text||not null|\n"
            "tenant|bigint|||\n"
            "to_address|text||not null|\n"
            "reply_to|text|||\n"
            "from_name|text|||\n"
            "subject|text||not null|\n"
            "body|text|||\n"
            "status|text||not null|'queued'::text\n"
            "attempts|integer||not null|0\n"
            "created|timestamp with time zone||not null|now()\n"
            "next_try|timestamp with time zone||not null|now()\n"
            "sent|timestamp with time zone|||\n"
            "last_error|text|||\n"
            "Indexes:\n"
            "    \"qv_outbox_pkey\" PRIMARY KEY, btree (id)\n"
            "    \"qv_outbox_due\" btree (next_try) WHERE status = 'queued'::text\n");
}

TEST_F(AccountTables, ASecondRunChangesNothing) {
  ASSERT_TRUE(ensure_account_tables(c));
  // The rows go in between the two runs because a script that dropped and remade the tables would
  // give equal descriptions and show only in the lost rows.
  sql("INSERT INTO qv_users (host, login, password_hash) VALUES ('h', 'a', 'x')");
  sql("INSERT INTO qv_sessions (id_hash, host, roles) VALUES ('s', 'h', '{r}')");
  const std::string before = describe_all();
  auto again = ensure_account_tables(c);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(describe_all(), before);
  EXPECT_EQ(one("SELECT count(*) FROM qv_users"), "1");
  // The role set before the second run must survive it; a roles column added afresh would read []
  // from its default.
  EXPECT_EQ(one("SELECT array_to_json(roles) FROM qv_sessions"), "[\"r\"]");
}

TEST_F(AccountTables, WidensSessionsOfTheEarlierLayoutKeepingTheRows) {
  // The earlier layout has the first seven columns and no index on last_seen, so the run has to
  // add both the five later columns and the index.
  sql("CREATE TABLE qv_sessions (id_hash text PRIMARY KEY, host text NOT NULL, tenant bigint, user_id bigint, "
      "data jsonb NOT NULL DEFAULT '{}', created timestamptz NOT NULL DEFAULT now(), "
      "last_seen timestamptz NOT NULL DEFAULT now())");
  // One row has its tenant and user set and the other has NULL in both, so both kinds are carried
  // through the change.
  sql("INSERT INTO qv_sessions (id_hash, host, tenant, user_id) VALUES ('old1', 'h', 7, 3), ('old2', 'g', NULL, NULL)");
  auto made = ensure_account_tables(c);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(psql("\\d qv_sessions"), kSessionsDescribed);
  // Without coalesce the NULL tenant would make the whole concatenation NULL, and string_agg would
  // skip old2 unnoticed. The roles of both rows come from the new column's default, hence {}.
  EXPECT_EQ(one("SELECT string_agg(id_hash || ':' || coalesce(tenant::text, '-') || ':' || roles::text, ',' "
                "ORDER BY id_hash) FROM qv_sessions"),
            "old1:7:{},old2:-:{}");
}

}  // namespace
}  // namespace qv
