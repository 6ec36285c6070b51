// The migration scripts of mnem.db. They run in order inside one transaction;
// a released script never changes, since old databases replay it.
#include "noverra/db.hpp"

namespace noverra {

namespace {

// The change-marking triggers record when a synced record last changed. Each
// body is the same upsert; only the name, the event, the kind and the key differ.
#define NV_MARK(kind, ref) \
    "INSERT INTO sync_dirty VALUES ('" kind "', " ref ", CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))\n" \
    "ON CONFLICT(kind, ref) DO UPDATE SET at = excluded.at;\n"
// The first form, which broke outer upserts; kept only for databases that replay script 7.
#define NV_MARK_OLD(kind, ref) \
    "INSERT OR REPLACE INTO sync_dirty VALUES ('" kind "', " ref ", CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER));\n"

// Builds one CREATE TRIGGER statement by joining adjacent string literals, so every argument must
// be a literal or a macro that expands to one. The fires text carries the timing, the event and
// the table; the body brings its own semicolon and line end, as the NV_MARK forms do.
#define NV_TRIGGER(name, fires, body) "CREATE TRIGGER " name " " fires " BEGIN\n" body "END;\n"

// The column lists decide which updates count as a change to sync; use_count, last_used_at and
// updated_at are absent, so writing just those marks nothing. The number in each name is the
// script that first uses the list. Scripts 7 and 8 are both built from the _7 lists, so a new
// column needs a new list and a new script that recreates the trigger, never an edit here.
#define NV_MEM_AU_COLS_7 "name, description, body, type, scope, topic, project_id, status, origin_session"
// Expands to the older list plus one column, so an edit to the _7 list would change script 12 too.
#define NV_MEM_AU_COLS_12 NV_MEM_AU_COLS_7 ", hidden_status"
// last_seen_at is left out, which keeps touch_project from marking a project on each visit.
#define NV_PROJ_AU_COLS_7 "root, name, private"
#define NV_PROJ_AU_COLS_12 NV_PROJ_AU_COLS_7 ", hidden_at"
// Activity columns such as turns and last_active_at are left out, so a chat is marked when it is
// renamed or moved to another project, not on every turn.
#define NV_CHAT_AU_COLS_7 "title, project_id"
#define NV_CHAT_AU_COLS_12 NV_CHAT_AU_COLS_7 ", hidden_at"

// The thirteen triggers that scripts 7 and 8 share; MARK is the name of the macro that writes the
// mark. Each mark is a row of kind, key and time, and a repeated change only moves the time. A
// topic marks its project, so adding a topic to project 7 marks "project", "7". Links and shares
// have two-part keys: a link of 3 and 7 is "3:7". The time is milliseconds since the Unix epoch,
// whose Julian day is 2440587.5: one day later the difference is 1, stored as 86400000.
#define NV_SYNC_TRIGGERS(MARK)                                                                   \
    NV_TRIGGER("sync_mem_ai", "AFTER INSERT ON memories", MARK("memory", "new.id"))              \
    NV_TRIGGER("sync_mem_au", "AFTER UPDATE OF " NV_MEM_AU_COLS_7 " ON memories",                \
               MARK("memory", "new.id"))                                                         \
    NV_TRIGGER("sync_mem_ad", "AFTER DELETE ON memories", MARK("memory", "old.id"))              \
    NV_TRIGGER("sync_proj_ai", "AFTER INSERT ON projects", MARK("project", "CAST(new.id AS TEXT)")) \
    NV_TRIGGER("sync_proj_au", "AFTER UPDATE OF " NV_PROJ_AU_COLS_7 " ON projects",              \
               MARK("project", "CAST(new.id AS TEXT)"))                                          \
    NV_TRIGGER("sync_topic_ai", "AFTER INSERT ON project_topics",                                \
               MARK("project", "CAST(new.project_id AS TEXT)"))                                  \
    NV_TRIGGER("sync_topic_ad", "AFTER DELETE ON project_topics",                                \
               MARK("project", "CAST(old.project_id AS TEXT)"))                                  \
    NV_TRIGGER("sync_chat_ai", "AFTER INSERT ON sessions", MARK("chat", "new.id"))               \
    NV_TRIGGER("sync_chat_au", "AFTER UPDATE OF " NV_CHAT_AU_COLS_7 " ON sessions",              \
               MARK("chat", "new.id"))                                                           \
    NV_TRIGGER("sync_link_ai", "AFTER INSERT ON project_links", MARK("link", "new.a || ':' || new.b")) \
    NV_TRIGGER("sync_link_ad", "AFTER DELETE ON project_links", MARK("link", "old.a || ':' || old.b")) \
    NV_TRIGGER("sync_share_ai", "AFTER INSERT ON memory_shares",                                 \
               MARK("share", "new.memory_id || ':' || new.project_id"))                          \
    NV_TRIGGER("sync_share_ad", "AFTER DELETE ON memory_shares",                                 \
               MARK("share", "old.memory_id || ':' || old.project_id"))

// The base tables. Deleting a project removes its topics but keeps its ideas and chats with an
// empty project_id, and events has no foreign keys, so its rows outlive what they mention.
// memories_fts reads its text from memories by seq and is kept in step by the three triggers. Its
// 'delete' command must be given exactly the old values, or stale words stay in the index; an
// update is therefore a delete followed by an insert. Updates of other columns, such as status,
// leave the index alone.
const char SCRIPT_0[] = R"sql(
CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  root TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  private INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_seen_at TEXT
);
CREATE TABLE project_topics (
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  topic TEXT NOT NULL,
  PRIMARY KEY (project_id, topic)
);
CREATE TABLE native_dirs (
  dir TEXT PRIMARY KEY,
  cwd TEXT,
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL
);
CREATE TABLE memories (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL CHECK (type IN ('user','feedback','project','reference')),
  scope TEXT NOT NULL CHECK (scope IN ('global','topic','project')),
  topic TEXT,
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'new' CHECK (status IN ('new','reviewed','pinned','archived')),
  author TEXT NOT NULL CHECK (author IN ('claude','user','import')),
  origin_session TEXT,
  source_path TEXT UNIQUE,
  source_hash TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  use_count INTEGER NOT NULL DEFAULT 0,
  last_used_at TEXT
);
CREATE INDEX memories_project ON memories(project_id);
CREATE INDEX memories_scope ON memories(scope, status);
CREATE TABLE memory_versions (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  body TEXT NOT NULL,
  changed_at TEXT NOT NULL,
  changed_by TEXT NOT NULL,
  PRIMARY KEY (memory_id, version)
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  end_reason TEXT,
  briefing_tokens INTEGER
);
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  kind TEXT NOT NULL,
  memory_id TEXT,
  project_id INTEGER,
  session_id TEXT,
  detail TEXT
);
CREATE VIRTUAL TABLE memories_fts USING fts5(
name, description, body,
content = 'memories', content_rowid = 'seq',
tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN
INSERT INTO memories_fts(rowid, name, description, body)
VALUES (new.seq, new.name, new.description, new.body);
END;
CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN
INSERT INTO memories_fts(memories_fts, rowid, name, description, body)
VALUES ('delete', old.seq, old.name, old.description, old.body);
END;
CREATE TRIGGER memories_au AFTER UPDATE OF name, description, body ON memories BEGIN
INSERT INTO memories_fts(memories_fts, rowid, name, description, body)
VALUES ('delete', old.seq, old.name, old.description, old.body);
INSERT INTO memories_fts(rowid, name, description, body)
VALUES (new.seq, new.name, new.description, new.body);
END;
)sql";

// The text key is the primary key in both tables, so a plain insert of a key that is already there
// fails; a writer has to replace or ignore.
const char SCRIPT_1[] = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE dismissed_suggestions (
  key TEXT PRIMARY KEY,
  dismissed_at TEXT NOT NULL
);
)sql";

// The new chat columns may be NULL, which is what existing rows get. A link between chats has no
// direction: CHECK (a < b) allows one order of each pair, so neither the reverse nor a chat linked
// to itself can be stored.
const char SCRIPT_2[] = R"sql(
ALTER TABLE sessions ADD COLUMN title TEXT;
ALTER TABLE sessions ADD COLUMN first_prompt TEXT;
ALTER TABLE sessions ADD COLUMN cwd TEXT;
ALTER TABLE sessions ADD COLUMN last_active_at TEXT;
ALTER TABLE sessions ADD COLUMN transcript_path TEXT;
ALTER TABLE sessions ADD COLUMN transcript_mark TEXT;
ALTER TABLE sessions ADD COLUMN claude_pid INTEGER;
CREATE INDEX sessions_project ON sessions(project_id);
CREATE INDEX memories_origin ON memories(origin_session);
CREATE TABLE session_links (
  a TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  b TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (a, b),
  CHECK (a < b)
);
CREATE INDEX session_links_b ON session_links(b);
)sql";

// SQLite accepts a new NOT NULL column only with a default that is not NULL, hence the 0 given to
// existing chats.
const char SCRIPT_3[] = R"sql(
ALTER TABLE sessions ADD COLUMN turns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN ideas_nudged_turn INTEGER;
)sql";

// Turns links between chats into links between their projects. MIN and MAX with two arguments
// order the ids as the CHECK demands: chats in projects 9 and 4 give the pair 4, 9. Several chat
// links can lead to the same pair, and OR IGNORE keeps one. Chats without a project, or in the
// same one, give no link. session_links must be dropped last, as the copy reads it. The index on b
// serves look-ups from that side, since the primary key starts with a.
const char SCRIPT_4[] = R"sql(
CREATE TABLE project_links (
  a INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  b INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (a, b),
  CHECK (a < b)
);
CREATE INDEX project_links_b ON project_links(b);
INSERT OR IGNORE INTO project_links (a, b, created_at)
SELECT MIN(sa.project_id, sb.project_id), MAX(sa.project_id, sb.project_id), l.created_at
FROM session_links l JOIN sessions sa ON sa.id = l.a JOIN sessions sb ON sb.id = l.b
WHERE sa.project_id IS NOT NULL AND sb.project_id IS NOT NULL AND sa.project_id != sb.project_id;
DROP TABLE session_links;
)sql";

// Existing chats start with no catch_up_at and with 0 tries.
const char SCRIPT_5[] = R"sql(
ALTER TABLE sessions ADD COLUMN catch_up_at TEXT;
ALTER TABLE sessions ADD COLUMN catch_up_tries INTEGER NOT NULL DEFAULT 0;
)sql";

// The primary key is what lets add_shares skip a share that exists already. A share goes away with
// its idea or its target project. The primary key starts with memory_id, so the extra index serves
// the look-up by project in memories_shared_into.
const char SCRIPT_6[] = R"sql(
CREATE TABLE memory_shares (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (memory_id, project_id)
);
CREATE INDEX memory_shares_project ON memory_shares(project_id);
)sql";

// Triggers fire on later writes only, so records that exist when this script runs are not in
// sync_dirty afterwards. The primary key on kind and ref gives each record one mark at most. The
// script is built from NV_MARK_OLD and the _7 lists, so those are as fixed as the script itself.
const char SCRIPT_7[] =
    "CREATE TABLE sync_state (\n"
    "  item_id TEXT PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  natkey TEXT NOT NULL,\n"
    "  local_ref TEXT NOT NULL,\n"
    "  hash TEXT,\n"
    "  ts INTEGER NOT NULL,\n"
    "  rev INTEGER\n"
    ");\n"
    "CREATE TABLE sync_dirty (\n"
    "  kind TEXT NOT NULL,\n"
    "  ref TEXT NOT NULL,\n"
    "  at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (kind, ref)\n"
    ");\n" NV_SYNC_TRIGGERS(NV_MARK_OLD);

// Recreates the triggers of script 7 with the other form of mark. In SQLite the conflict handling
// of an outer statement overrides an OR REPLACE inside a trigger, so marking a record twice could
// fail on the primary key; NV_MARK spells the update out instead. The old triggers have to go
// first because the names are reused. Rows already in sync_dirty stay.
const char SCRIPT_8[] =
    "DROP TRIGGER IF EXISTS sync_mem_ai;\n"
    "DROP TRIGGER IF EXISTS sync_mem_au;\n"
    "DROP TRIGGER IF EXISTS sync_mem_ad;\n"
    "DROP TRIGGER IF EXISTS sync_proj_ai;\n"
    "DROP TRIGGER IF EXISTS sync_proj_au;\n"
    "DROP TRIGGER IF EXISTS sync_topic_ai;\n"
    "DROP TRIGGER IF EXISTS sync_topic_ad;\n"
    "DROP TRIGGER IF EXISTS sync_chat_ai;\n"
    "DROP TRIGGER IF EXISTS sync_chat_au;\n"
    "DROP TRIGGER IF EXISTS sync_link_ai;\n"
    "DROP TRIGGER IF EXISTS sync_link_ad;\n"
    "DROP TRIGGER IF EXISTS sync_share_ai;\n"
    "DROP TRIGGER IF EXISTS sync_share_ad;\n" NV_SYNC_TRIGGERS(NV_MARK);

// Usage is kept per file, day and model, so totals are sums over several rows. Deleting a file's
// row clears its daily rows through the cascade. session_id is no foreign key: a file can be
// recorded for a chat that has no row in sessions. The index on day is needed for reads by date,
// since the primary key starts with path.
const char SCRIPT_9[] = R"sql(
CREATE TABLE usage_files (
  path TEXT PRIMARY KEY,
  dir TEXT NOT NULL,
  session_id TEXT NOT NULL,
  is_sub INTEGER NOT NULL DEFAULT 0,
  mark TEXT NOT NULL,
  scanned_at TEXT NOT NULL
);
CREATE INDEX usage_files_session ON usage_files(session_id);
CREATE TABLE usage_daily (
  path TEXT NOT NULL REFERENCES usage_files(path) ON DELETE CASCADE,
  day TEXT NOT NULL,
  model TEXT NOT NULL,
  input INTEGER NOT NULL,
  output INTEGER NOT NULL,
  cache_write INTEGER NOT NULL,
  cache_read INTEGER NOT NULL,
  calls INTEGER NOT NULL,
  PRIMARY KEY (path, day, model)
);
CREATE INDEX usage_daily_day ON usage_daily(day);
)sql";

// Neither anchor nor the text in projects is declared as a foreign key, so SQLite does not check
// or clear them when a project is deleted.
const char SCRIPT_10[] = R"sql(
CREATE TABLE project_groups (
  anchor INTEGER PRIMARY KEY,
  number INTEGER NOT NULL,
  name TEXT,
  projects TEXT NOT NULL DEFAULT ''
);
)sql";

// Existing chats get NULL here.
const char SCRIPT_11[] = R"sql(
ALTER TABLE sessions ADD COLUMN ideas_asked_at TEXT;
)sql";

// A NULL hidden_at means visible, which is how list_projects and connected_projects test it. The
// column list of a trigger cannot be altered, so the three update triggers are dropped and created
// again with the longer lists; hiding or restoring a record then marks it for sync. The other ten
// triggers stay as script 8 made them. The drops need no IF EXISTS because script 8 has run
// before.
const char SCRIPT_12[] =
    "ALTER TABLE sessions ADD COLUMN hidden_at TEXT;\n"
    "ALTER TABLE projects ADD COLUMN hidden_at TEXT;\n"
    "ALTER TABLE memories ADD COLUMN hidden_status TEXT;\n"
    "DROP TRIGGER sync_mem_au;\n"
    NV_TRIGGER("sync_mem_au", "AFTER UPDATE OF " NV_MEM_AU_COLS_12 " ON memories", NV_MARK("memory", "new.id"))
    "DROP TRIGGER sync_proj_au;\n"
    NV_TRIGGER("sync_proj_au", "AFTER UPDATE OF " NV_PROJ_AU_COLS_12 " ON projects",
               NV_MARK("project", "CAST(new.id AS TEXT)"))
    "DROP TRIGGER sync_chat_au;\n"
    NV_TRIGGER("sync_chat_au", "AFTER UPDATE OF " NV_CHAT_AU_COLS_12 " ON sessions", NV_MARK("chat", "new.id"));

}  // namespace

// The position in the array is the script's number, so a new one goes at the end and
// SCHEMA_VERSION rises with it. One script too many does not compile, but one too few does, and
// leaves a null pointer in the last place.
const char* const MIGRATIONS[SCHEMA_VERSION] = {
    SCRIPT_0, SCRIPT_1, SCRIPT_2, SCRIPT_3, SCRIPT_4,  SCRIPT_5,  SCRIPT_6,
    SCRIPT_7, SCRIPT_8, SCRIPT_9, SCRIPT_10, SCRIPT_11, SCRIPT_12,
};

}  // namespace noverra
