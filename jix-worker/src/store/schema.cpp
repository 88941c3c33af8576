/*
 * Holds the SQL that builds the worker database step by step and hands out one script by its
 * number. The scripts must run in ascending order, because later ones change what earlier ones
 * left: script 5 adds birthday columns to the contact table of script 2, and script 16 moves
 * log-ins out of columns that script 9 made. Each suits a database exactly one step behind it,
 * since repeating a plain CREATE TABLE or ADD COLUMN is an error in SQLite. Only text is returned
 * here, so running a script and recording the version reached fall to the caller.
 */
#include "jix-worker/src/store/schema.hpp"

#include <array>

namespace jix {
namespace {

// SQL for the current UTC time to the second, in the form YYYY-MM-DDTHH:MM:SSZ; the width is
// fixed, so comparing two such texts also orders them in time. It has to be a macro: adjacent
// string literals are joined at compile time, which lets scripts 6 and 14 close their raw string,
// name the macro and open the raw string again. A constexpr variable couldn't be spliced in that
// way. SQLite evaluates the expression when the script runs, not when the program is built, so the
// rows it inserts carry the time of the migration.
#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

// Element n-1 is script n. In script 14 the order of the statements matters. A person with a
// company but no given or family name becomes an organization before the remaining nameless
// persons get display_name as their given name. The old display_name is saved to description
// before it is rebuilt: "Ann L." with given "Ann" and family "Lee" becomes "Ann Lee", described as
// "Ann L.". Persons' companies "Acme" and "acme" then yield one organization, "Acme", unless a
// live one matches without regard to case. The links copy company and title, and only afterwards
// are both cleared on the linked persons.
constexpr std::array<std::string_view, kSchemaScripts> kScripts = {
    // 1: meta and audit
    R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE audit (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
)sql",
    // 2: tags and contacts
    R"sql(
CREATE TABLE tag (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE
);
CREATE TABLE contact (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT 'person' CHECK (kind IN ('person', 'organization')),
  display_name TEXT NOT NULL,
  given TEXT NOT NULL DEFAULT '',
  family TEXT NOT NULL DEFAULT '',
  company TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE TABLE contact_point (
  id INTEGER PRIMARY KEY,
  contact_id INTEGER NOT NULL REFERENCES contact (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('phone', 'email', 'address', 'url')),
  label TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX contact_point_contact ON contact_point (contact_id);
CREATE TABLE contact_tag (
  contact_id INTEGER NOT NULL REFERENCES contact (id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tag (id) ON DELETE CASCADE,
  PRIMARY KEY (contact_id, tag_id)
) WITHOUT ROWID;
)sql",
    // 3: notes and their full-text table
    R"sql(
CREATE TABLE note (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  pinned INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE TABLE note_tag (
  note_id INTEGER NOT NULL REFERENCES note (id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tag (id) ON DELETE CASCADE,
  PRIMARY KEY (note_id, tag_id)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE note_fts USING fts5(title, body, tags, tokenize = 'unicode61 remove_diacritics 2');
)sql",
    // 4: vault entries
    R"sql(
CREATE TABLE vault_entry (
  id INTEGER PRIMARY KEY,
  payload BLOB NOT NULL,
  nonce BLOB NOT NULL,
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
)sql",
    // 5: events; birthdays of contacts
    R"sql(
CREATE TABLE event (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  starts TEXT NOT NULL,
  ends TEXT NOT NULL,
  location TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  repeat TEXT NOT NULL DEFAULT '' CHECK (repeat IN ('', 'daily', 'weekly', 'monthly', 'yearly')),
  repeat_until TEXT,
  remind INTEGER,
  reminded TEXT,
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE TABLE event_tag (
  event_id INTEGER NOT NULL REFERENCES event (id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tag (id) ON DELETE CASCADE,
  PRIMARY KEY (event_id, tag_id)
) WITHOUT ROWID;
ALTER TABLE contact ADD COLUMN birthday TEXT NOT NULL DEFAULT '';
ALTER TABLE contact ADD COLUMN birthday_shown INTEGER NOT NULL DEFAULT 0;
)sql",
    // 6: projects and tasks, with the built-in project
    R"sql(
CREATE TABLE project (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'hold', 'done')),
  starts TEXT NOT NULL DEFAULT '',
  due TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  on_calendar INTEGER NOT NULL DEFAULT 1,
  builtin INTEGER NOT NULL DEFAULT 0,
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE TABLE project_tag (
  project_id INTEGER NOT NULL REFERENCES project (id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tag (id) ON DELETE CASCADE,
  PRIMARY KEY (project_id, tag_id)
) WITHOUT ROWID;
CREATE TABLE task (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES project (id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  done_at TEXT,
  due TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  remind INTEGER,
  reminded TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE INDEX task_project ON task (project_id);
INSERT INTO project (title, builtin, created, updated)
  VALUES ('General', 1, )sql" JIX_NOW ", " JIX_NOW R"sql();
)sql",
    // 7: cards
    R"sql(
CREATE TABLE card (
  id INTEGER PRIMARY KEY,
  payload BLOB NOT NULL,
  nonce BLOB NOT NULL,
  closed INTEGER NOT NULL DEFAULT 0,
  due_day INTEGER,
  due_remind INTEGER,
  due_reminded TEXT,
  expires TEXT NOT NULL DEFAULT '',
  expiry_remind INTEGER,
  expiry_reminded TEXT,
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
)sql",
    // 8: bank accounts
    R"sql(
CREATE TABLE bank (
  id INTEGER PRIMARY KEY,
  payload BLOB NOT NULL,
  nonce BLOB NOT NULL,
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
)sql",
    // 9: shortcuts
    R"sql(
CREATE TABLE shortcut (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  folder TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  favorite INTEGER NOT NULL DEFAULT 0,
  password_entry INTEGER,
  password_was INTEGER,
  opens INTEGER NOT NULL DEFAULT 0,
  opened_at TEXT,
  icon BLOB,
  icon_type TEXT NOT NULL DEFAULT '',
  checked_at TEXT,
  result TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  moved_to TEXT NOT NULL DEFAULT '',
  deleted_at TEXT,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE TABLE shortcut_tag (
  shortcut_id INTEGER NOT NULL REFERENCES shortcut (id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tag (id) ON DELETE CASCADE,
  PRIMARY KEY (shortcut_id, tag_id)
) WITHOUT ROWID;
)sql",
    // 10: categories, with the nine built-in ones
    R"sql(
CREATE TABLE category (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  merged_into INTEGER
);
ALTER TABLE contact ADD COLUMN category_id INTEGER;
ALTER TABLE note ADD COLUMN category_id INTEGER;
ALTER TABLE shortcut ADD COLUMN category_id INTEGER;
INSERT INTO category (name, position) VALUES
  ('Banking', 1), ('Family', 2), ('Friends', 3), ('Work', 4), ('Shopping', 5),
  ('Health', 6), ('Home and utilities', 7), ('Travel', 8), ('Government', 9);
)sql",
    // 11: closing and due days of bank accounts
    R"sql(
ALTER TABLE bank ADD COLUMN closed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bank ADD COLUMN due_day INTEGER;
ALTER TABLE bank ADD COLUMN due_remind INTEGER;
ALTER TABLE bank ADD COLUMN due_reminded TEXT;
)sql",
    // 12: sorting and parents of contacts
    R"sql(
ALTER TABLE contact ADD COLUMN sort TEXT NOT NULL DEFAULT '';
ALTER TABLE contact ADD COLUMN parent_id INTEGER;
)sql",
    // 13: expiry of vault entries
    R"sql(
ALTER TABLE vault_entry ADD COLUMN expires TEXT;
ALTER TABLE vault_entry ADD COLUMN expiry_remind INTEGER;
ALTER TABLE vault_entry ADD COLUMN expiry_reminded TEXT;
)sql",
    // 14: people and organizations
    R"sql(
ALTER TABLE contact ADD COLUMN description TEXT NOT NULL DEFAULT '';
UPDATE contact SET kind = 'organization', title = ''
  WHERE kind = 'person' AND given = '' AND family = '' AND company <> '';
UPDATE contact SET given = display_name
  WHERE kind = 'person' AND given = '' AND family = '';
UPDATE contact SET company = display_name
  WHERE kind = 'organization' AND company = '';
UPDATE contact SET description = display_name
  WHERE display_name <> CASE WHEN kind = 'person' THEN trim(given || ' ' || family, ' ')
                             ELSE company END;
UPDATE contact SET display_name = CASE WHEN kind = 'person' THEN trim(given || ' ' || family, ' ')
                                       ELSE company END;
CREATE TABLE contact_org (
  person_id INTEGER NOT NULL REFERENCES contact (id) ON DELETE CASCADE,
  org_id INTEGER NOT NULL REFERENCES contact (id) ON DELETE CASCADE,
  title TEXT NOT NULL DEFAULT '',
  main INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (person_id, org_id)
) WITHOUT ROWID;
CREATE INDEX contact_org_org ON contact_org (org_id);
INSERT INTO contact (kind, display_name, company, created, updated)
  SELECT 'organization', min(p.company), min(p.company), )sql" JIX_NOW ", " JIX_NOW R"sql(
  FROM contact p
  WHERE p.kind = 'person' AND p.company <> ''
    AND NOT EXISTS (SELECT 1 FROM contact o
                    WHERE o.kind = 'organization' AND o.deleted_at IS NULL
                      AND o.display_name = p.company COLLATE NOCASE)
  GROUP BY p.company COLLATE NOCASE
  ORDER BY min(p.company);
INSERT INTO contact_org (person_id, org_id, title, main, position)
  SELECT p.id,
         (SELECT min(o.id) FROM contact o
          WHERE o.kind = 'organization' AND o.deleted_at IS NULL
            AND o.display_name = p.company COLLATE NOCASE),
         p.title, 1, 0
  FROM contact p
  WHERE p.kind = 'person' AND p.company <> ''
    AND EXISTS (SELECT 1 FROM contact o
                WHERE o.kind = 'organization' AND o.deleted_at IS NULL
                  AND o.display_name = p.company COLLATE NOCASE);
UPDATE contact SET company = '', title = ''
  WHERE kind = 'person' AND id IN (SELECT person_id FROM contact_org);
)sql",
    // 15: the organization of a shortcut
    R"sql(
ALTER TABLE shortcut ADD COLUMN organization_id INTEGER;
)sql",
    // 16: log-ins of shortcuts move into their own table
    R"sql(
CREATE TABLE site_login (
  site_id INTEGER NOT NULL REFERENCES shortcut (id) ON DELETE CASCADE,
  entry_id INTEGER NOT NULL,
  set_aside INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (site_id, entry_id)
) WITHOUT ROWID;
CREATE INDEX site_login_entry ON site_login (entry_id);
INSERT INTO site_login (site_id, entry_id, set_aside)
  SELECT id, password_entry, 0 FROM shortcut WHERE password_entry IS NOT NULL;
INSERT OR IGNORE INTO site_login (site_id, entry_id, set_aside)
  SELECT id, password_was, 1 FROM shortcut
  WHERE password_was IS NOT NULL AND password_entry IS NULL;
UPDATE shortcut SET password_entry = NULL, password_was = NULL;
)sql",
};

#undef JIX_NOW

}  // namespace

// Adding a script takes two changes: append its text to kScripts and raise kSchemaScripts by one.
// Too many texts for the count fail to compile, but too few compile and leave empty views at the
// end, which a caller can't tell from an n out of range. Texts already in the array should keep
// their place and content: a database past version n has had script n in its old wording, so an
// edit there would reach only databases that have yet to run it, and the two kinds would differ
// under the same version.
std::string_view schema_script(int n) {
  // Tested before the index is formed, because n - 1 for an n of 0 or less is negative and would
  // become a huge std::size_t in the cast. With kSchemaScripts at 16, both 0 and 17 give an empty
  // view.
  if (n < 1 || n > kSchemaScripts) return {};
  // Scripts count from 1 and the array from 0: n = 1 gives element 0 (meta and audit), n = 16
  // element 15 (site_login). The view points at a string literal, so it stays valid for the whole
  // run and needs no freeing. A text can hold several statements, so the caller has to run it to
  // its end.
  return kScripts[static_cast<std::size_t>(n - 1)];
}

}  // namespace jix
