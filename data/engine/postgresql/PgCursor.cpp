// SPDX-License-Identifier: GPL-3.0-or-later
// A table on a PostgreSQL server, in a session it shares with the till's other tables: read
// through read-only repeatable-read transactions, written one transaction a change (each telling
// the other programs), locked with the session's advisory locks, numbered by the runs of its keys.
#include "PgCursor.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FoldedPrefix.h"

namespace engine::postgresql {

namespace {

std::string StripExtension(const std::string& name) {
    auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

Param IntParam(std::int64_t v) {
    return {std::to_string(v), false};
}

std::int64_t Int(const PGresult* r, int row, int column) {
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

// The server's type as the declared types of table files name it, so that one table of field
// types serves both: "character varying(250)" is "VARCHAR(250)".
std::string DeclaredAs(std::string type) {
    static const std::pair<const char*, const char*> kWords[] = {
        {"character varying", "VARCHAR"},
        {"character", "CHAR"},
        {"double precision", "DOUBLE"},
        {"timestamp without time zone", "TIMESTAMP"},
        {"timestamp with time zone", "TIMESTAMP"},
        {"time without time zone", "TIME"},
        {"time with time zone", "TIME"},
        {"bytea", "BLOB"},
    };
    for (auto& [server, file] : kWords)
        if (type.rfind(server, 0) == 0 &&
            (type.size() == std::strlen(server) || type[std::strlen(server)] == '('))
            return file + type.substr(std::strlen(server));
    return type;
}

// The sessions of this thread, each kept alive by its cursors.
std::vector<std::weak_ptr<Session>>& Sessions() {
    thread_local std::vector<std::weak_ptr<Session>> sessions;
    return sessions;
}

std::string SettingsOf(const Config& config) {
    std::string settings = config.path;
    for (auto& [key, value] : ConnectionSettings(config)) settings += "\n" + key + "=" + value;
    return settings;
}

const char* const kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// A table whose keys span no more rows than this (or that the server estimates no larger) is
// counted when it opens: a few milliseconds. A larger one opens with the server's estimate.
constexpr std::int64_t kCountAtOnce = 100000;
// Writes told and kept, by version, for catching up and for replaying after a count.
constexpr size_t kToldKept = 10000;
// A version the snapshot holds whose notification has not come yet is waited for this long
// before the numbers are counted again.
constexpr auto kBehindFor = std::chrono::milliseconds(1000);
// Where the triggers do not keep the version (disabled, dropped), a count at most this often.
constexpr auto kUntrustedEvery = std::chrono::milliseconds(2000);

const char* const kTryLock = "SELECT pg_try_advisory_lock($1::int4, $2::int4)";

const char* const kUnlock = "SELECT pg_advisory_unlock($1::int4, $2::int4)";

}  // namespace

void Session::Gather() {
    PGconn* c = conn.Handle();
    if (!c)
        return;
    const int self = PQbackendPID(c);
    while (PGnotify* note = PQnotifies(c)) {
        if (note->be_pid != self && channels.count(note->relname) > 0)
            notes[note->relname].emplace_back(note->be_pid, note->extra ? note->extra : "");
        PQfreemem(note);
    }
}

PgCursor::PgCursor(Config config, std::string tableName)
    : config_(std::move(config)),
      tableName_(std::move(tableName)),
      name_(StripExtension(tableName_)),
      member_(Upper(name_)) {}

// The server frees a closed session's locks only when it has ended the session, which may be
// after another till asks for the row: they are let go first, so that a close frees them at once.
PgCursor::~PgCursor() {
    if (!session_)
        return;
    Session& s = *session_;
    Connection& c = conn();
    const bool live = c.Handle() && !c.Lost() && generation_ == s.generation;
    try {
        // Its own locks only: the session may hold other tables' too.
        if (live && !locks_.empty()) {
            std::vector<Connection::Statement> unlocks;
            for (RowId rowid : locks_) unlocks.push_back({kUnlock, LockParams(rowid)});
            c.RunAll(unlocks, kErrWrite);
        }
        if (live && listening_ && session_.use_count() > 1)
            c.Queue("UNLISTEN " + Quote(channel_), false);
    } catch (const EDBEngineError&) {
        // The server ends the session's locks with the session.
    }
    s.tables.erase(member_);
    if (listening_) {
        s.channels.erase(channel_);
        s.notes.erase(channel_);
        s.oids.erase(tableOid_);
    }
    c.Speak(nullptr);
}

Connection& PgCursor::conn() {
    session_->conn.Speak(&name_);
    return session_->conn;
}

std::vector<Param> PgCursor::LockParams(RowId rowid) const {
    return {IntParam(static_cast<std::int32_t>(tableOid_)),
            IntParam(static_cast<std::int32_t>(static_cast<std::uint32_t>(rowid)))};
}

void PgCursor::Join(bool alone) {
    const std::string settings = SettingsOf(config_);
    auto& all = Sessions();
    all.erase(std::remove_if(all.begin(), all.end(), [](auto& w) { return w.expired(); }),
              all.end());
    if (session_) {
        session_->tables.erase(member_);
        session_.reset();
    }
    if (!alone)
        for (auto& w : all)
            if (auto s = w.lock(); s && s->settings == settings && s->tables.count(member_) == 0) {
                session_ = std::move(s);
                break;
            }
    if (!session_) {
        session_ = std::make_shared<Session>(config_);
        session_->settings = settings;
        all.push_back(session_);
    }
    session_->tables.insert(member_);
    if (!session_->conn.Handle() || session_->conn.Lost()) {
        conn().UsePipeline();
        Reconnect();
    }
    generation_ = session_->generation;
}

void PgCursor::Setup() {
    // A post that returns is on the server's disk, whatever the server's default; dates come as
    // the table files hold them. The server probes this till's connection as the till probes the
    // server's, so that a till gone from the network has its session, and its row locks, ended.
    // They travel with the first statement that waits for its answer.
    const Config& c = config_;
    for (const std::string& set :
         {std::string("SET synchronous_commit = on"), std::string("SET DateStyle = ISO, YMD"),
          std::string("SET client_encoding = 'UTF8'"), std::string("SET IntervalStyle = iso_8601"),
          "SET tcp_keepalives_idle = " + std::to_string(c.keepaliveIdleSeconds),
          "SET tcp_keepalives_interval = " + std::to_string(c.keepaliveIntervalSeconds),
          "SET tcp_keepalives_count = " + std::to_string(c.keepaliveCount)})
        conn().Queue(set, false);
    for (const std::string& channel : session_->channels)
        conn().Queue("LISTEN " + Quote(channel), false);
}

void PgCursor::Open() {
    const std::string& name = name_;
    path_ = name + " (" + config_.path + ")";
    // A name the server matches in another letter case than a table of the shared session shows
    // itself by the table's number: the cursor then opens a session of its own.
    for (bool alone = false;; alone = true) {
        Join(alone);
        About();
        if (alone || session_->oids.count(tableOid_) == 0)
            break;
    }
    session_->oids.insert(tableOid_);
    session_->channels.insert(channel_);
    listening_ = true;
    conn().Queue("LISTEN " + Quote(channel_), false);
    numbering_.emplace(*this, true, true);
}

void PgCursor::About() {
    const std::string& name = name_;
    columns_.clear();
    types_.clear();
    keyColumn_ = -1;
    // What the table is, its triggers, its key, the user's rights on it and its columns, in one
    // statement of a row per column: a fresh backend pays to plan over each catalogue a statement
    // touches, more than the reads of a table's first rows, so this touches as few as it can.
    // Names match whatever the letter case of their ASCII letters, on a server of any locale.
    Result about = Run(
        "SELECT c.oid, c.relname, c.relkind, current_schema(), EXISTS (SELECT FROM pg_trigger t "
        "WHERE t.tgrelid = c.oid AND NOT t.tgisinternal AND t.tgname NOT IN ('prodaja_notify', "
        "'prodaja_notify_update', 'prodaja_notify_delete', 'prodaja_notify_truncate')), "
        "(SELECT i.indkey FROM pg_index i WHERE i.indrelid = c.oid AND i.indisprimary), "
        "has_table_privilege(c.oid, 'INSERT') AND has_table_privilege(c.oid, 'UPDATE') AND "
        "has_table_privilege(c.oid, 'DELETE') AND NOT pg_is_in_recovery() AND "
        "current_setting('default_transaction_read_only') = 'off', a.attnum, a.attname, "
        "format_type(a.atttypid, a.atttypmod), a.atttypid, a.attidentity <> '' OR a.atthasdef "
        "AND (SELECT pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%' FROM pg_attrdef d WHERE "
        "d.adrelid = a.attrelid AND d.adnum = a.attnum), coalesce(has_table_privilege(to_regclass("
        "quote_ident(current_schema()) || '.prodaja_versions'), 'SELECT'), false) AND (SELECT "
        "count(*) FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE t.tgrelid = c.oid AND "
        "t.tgname IN ('prodaja_notify', 'prodaja_notify_update', 'prodaja_notify_delete', "
        "'prodaja_notify_truncate') AND t.tgenabled = 'A' AND p.proname = 'prodaja_version') = 4 "
        "FROM pg_class c LEFT JOIN pg_attribute a "
        "ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = '' "
        "WHERE c.relnamespace = to_regnamespace(quote_ident(current_schema()))::oid AND "
        "lower(c.relname "
        "COLLATE \"C\") = lower($1 COLLATE \"C\") AND c.relkind IN ('r', 'p', 'v', 'm', 'f') "
        "ORDER BY c.relname, c.oid, a.attnum",
        {{name, false}}, kErrNotATable);
    session_->awaitingFirst = false;
    const PGresult* r = about.get();
    const int rows = PQntuples(r);
    if (rows == 0)
        Fail(kErrNoSuchTable,
             Context({"Table does not exist.", "The server has no table named " + name + "."}));
    if (TextAt(r, 0, 0) != TextAt(r, rows - 1, 0)) {
        std::vector<std::string> lines = {"Several tables match the table name " + name + "."};
        for (int i = 0; i < rows; ++i)
            if (i == 0 || TextAt(r, i, 0) != TextAt(r, i - 1, 0))
                lines.push_back("Table: " + TextAt(r, i, 1));
        Fail(kErrAmbiguousName, Context(lines));
    }
    std::string kind = TextAt(r, 0, 2);
    if (kind != "r" && kind != "p")
        Fail(kErrNotATable,
             Context({"The server's " + TextAt(r, 0, 1) + " is a view, not a table."}));
    tableOid_ = static_cast<Oid>(Int(r, 0, 0));
    table_ = Quote(TextAt(r, 0, 3)) + "." + Quote(TextAt(r, 0, 1));
    channel_ = "prodaja_" + std::to_string(tableOid_);
    if (TextAt(r, 0, 4) == "t")
        Fail(kErrNotATable, Context({"The table has triggers, which this program does not run: a "
                                     "trigger could change what the user never asked to change."}));

    // The primary key's columns by number, separated by spaces; only a key of one column counts.
    const std::string key = TextAt(r, 0, 5);
    const bool oneColumnKey = !key.empty() && key.find(' ') == std::string::npos;
    for (int i = 0; i < rows && !PQgetisnull(r, i, 7); ++i) {
        ColumnDesc d;
        d.name = TextAt(r, i, 8);
        d.declaredType = TextAt(r, i, 9);
        Oid type = static_cast<Oid>(Int(r, i, 10));
        bool generated = TextAt(r, i, 11) == "t";
        bool isKey = oneColumnKey && TextAt(r, i, 7) == key;
        bool integer = IntegerType(type);
        d.type = FieldTypeFromDeclared(DeclaredAs(d.declaredType), isKey && integer && generated,
                                       &d.size);
        if (isKey && integer)
            keyColumn_ = i;
        columns_.push_back(std::move(d));
        types_.push_back({type});
    }
    if (columns_.empty())
        Fail(kErrNotATable, Context({"The table has no columns."}));
    if (keyColumn_ < 0)
        Fail(kErrNotATable,
             Context({"The table has no primary key of one integer column, which this "
                      "program needs to keep the rows in order and address them."}));
    keyExpr_ = Quote(columns_[static_cast<size_t>(keyColumn_)].name);

    readOnly_ = TextAt(r, 0, 6) != "t";
    // A table without its version is numbered as before: every note puts it in doubt.
    versioned_ = TextAt(r, 0, 12) == "t";
    if (versioned_)
        session_->versions = Quote(TextAt(r, 0, 3)) + "." + kVersionsTable;
}

// The new connection serves every cursor of the session; each learns of it at its next call.
void PgCursor::Reconnect() {
    Session& s = *session_;
    conn().Connect();
    ++s.generation;
    s.notes.clear();
    s.awaitingFirst = false;
    s.transactionAt = 0;
    Setup();
    Rejoin();
}

void PgCursor::Rejoin() {
    if (generation_ == session_->generation)
        return;
    generation_ = session_->generation;
    // The server let go of every lock with the old session.
    locksLost_.insert(locks_.begin(), locks_.end());
    locks_.clear();
    if (numbering_)
        numbering_->Invalidate();
}

Result PgCursor::Run(const std::string& sql, const std::vector<Param>& params, int code) {
    Result r = conn().Run(sql, params, code);
    session_->awaitingFirst = false;
    Answered();
    return r;
}

std::vector<Result> PgCursor::RunAll(const std::vector<Connection::Statement>& statements) {
    std::vector<Result> out = conn().RunAll(statements, kErrRead);
    session_->awaitingFirst = false;
    Answered();
    return out;
}

void PgCursor::BeginTransaction(int at) {
    Session& s = *session_;
    ++DriverCounters().readTransactions;
    conn().Queue(kBeginRead, false);
    s.transactionAt = at;
    ++s.transaction;
    s.awaitingFirst = true;
    // The versions in the transaction's snapshot travel with its first statement.
    if (!s.versions.empty() && !s.oids.empty()) {
        std::string oids = "{";
        for (Oid oid : s.oids) oids += (oids.size() > 1 ? "," : "") + std::to_string(oid);
        conn().QueueKept(StampStatement(oids + "}"), {}, s.transaction);
    }
}

std::string PgCursor::StampStatement(const std::string& oids) const {
    return "SELECT o.relid, coalesce(v.version, 0), coalesce(v.chain, ''), (SELECT "
           "string_agg(t.tgname || ' ' || t.tgenabled::text || ' ' || t.xmin::text || ' ' || "
           "t.tgfoid::text, ',' ORDER BY t.tgname) FROM pg_trigger t WHERE t.tgrelid = o.relid "
           "AND t.tgname LIKE 'prodaja%'), (SELECT count(*) FROM pg_trigger t JOIN pg_proc p ON "
           "p.oid = t.tgfoid WHERE t.tgrelid = o.relid AND t.tgname IN ('prodaja_notify', "
           "'prodaja_notify_update', 'prodaja_notify_delete', 'prodaja_notify_truncate') AND "
           "t.tgenabled = 'A' AND p.proname = 'prodaja_version') = 4 FROM unnest('" +
           oids + "'::oid[]) o(relid) LEFT JOIN " + session_->versions + " v ON v.relid = o.relid";
}

const Stamp* Session::StampFor(Oid table) {
    if (stampsOf != transaction && transactionAt != 0 && !awaitingFirst) {
        if (Result r = conn.Kept(transaction)) {
            stamps.clear();
            for (int i = 0; i < PQntuples(r.get()); ++i)
                stamps[static_cast<Oid>(std::strtoul(PQgetvalue(r.get(), i, 0), nullptr, 10))] =
                    StampOf(r.get(), i);
            stampsOf = transaction;
        }
    }
    if (stampsOf != transaction)
        return nullptr;
    auto it = stamps.find(table);
    return it == stamps.end() ? nullptr : &it->second;
}

PgCursor::OutsideReads::OutsideReads(PgCursor& cursor) : cursor_(cursor) {
    Session& s = *cursor_.session_;
    if (s.transactionAt == 0 || cursor_.conn().Lost())
        return;
    cursor_.conn().Queue("COMMIT", true);
    resumeAt_ = s.transactionAt;
    s.transactionAt = 0;
    s.awaitingFirst = false;
}

PgCursor::OutsideReads::~OutsideReads() {
    if (resumeAt_ == 0 || cursor_.conn().Lost())
        return;
    try {
        cursor_.BeginTransaction(resumeAt_);
    } catch (const EDBEngineError&) {
        // A connection lost here is noticed by the next call.
    }
}

std::vector<Result> PgCursor::Write(const std::string& sql, const std::vector<Param>& params) {
    ++DriverCounters().writeTransactions;
    OutsideReads outside(*this);
    std::vector<Result> out;
    if (versioned_) {
        // One transaction: the version its trigger made is read after the write, in one round
        // trip.
        out = conn().RunAll(
            {{sql, params}, {StampStatement("{" + std::to_string(tableOid_) + "}"), {}}},
            kErrWrite);
        session_->awaitingFirst = false;
        Answered();
    } else {
        out.push_back(Run(sql, params, kErrWrite));
    }
    ++changes_;
    return out;
}

void PgCursor::OwnWrite(const std::vector<Result>& answers, std::optional<RowId> gone,
                        std::optional<RowId> added) {
    const auto note = [&] {
        if (gone && added && *gone == *added)
            return;
        if (gone)
            numbering_->NoteDeleted(Key{*gone, {}});
        if (added)
            numbering_->NoteInserted(Key{*added, {}});
    };
    if (!versioned_ || answers.size() < 2 || PQntuples(answers[1].get()) != 1) {
        note();
        return;
    }
    const Stamp made = StampOf(answers[1].get(), 0);
    Told own;
    own.version = made.version;
    own.what = Describe(gone, added);
    own.described = true;
    if (!(gone && added && *gone == *added)) {
        if (gone)
            own.deleted.push_back(*gone);
        if (added)
            own.inserted.push_back(*added);
    }
    if (held_ && made.version == held_->version) {
        // No trigger moved the version: the other tills cannot know of this write.
        note();
        held_.reset();
        return;
    }
    told_[made.version] = {own};
    if (held_ && made.intact && made.triggers == held_->triggers &&
        made.version == held_->version + 1 &&
        NextChain(held_->chain, made.version, own.what) == made.chain) {
        note();
        held_ = made;
        return;
    }
    // In doubt the labels move with the write, and a count replays it; behind, the next read
    // catches up along the writes told, this one among them.
    if (!held_)
        note();
}

// The commits told with a read's first answer came before its snapshot, which holds them: they
// are applied at once, before anything numbers the rows of that answer. Only the counting of the
// numbering afresh can be that first statement from inside a walk, and it counts them. The
// session's transaction may have been begun by another cursor, or again after a write.
void PgCursor::Answered() {
    Session& s = *session_;
    if (readDepth_ == 0 || s.awaitingFirst || notedIn_ == s.transaction)
        return;
    if (versioned_) {
        if (walking_ > 0)
            return;
        notedIn_ = s.transaction;
        Notes notes;
        CollectNotes(notes);
        Hear(notes);
        CatchUp();
        TakeRuns();
        return;
    }
    notedIn_ = s.transaction;
    Notes notes;
    notes.swap(lateNotes_);
    CollectNotes(notes);
    if (walking_ > 0) {
        lateNotes_.insert(lateNotes_.end(), notes.begin(), notes.end());
        return;
    }
    Apply(notes);
    TakeRuns();
}

// The session's cursors share its read transaction: the first read begins it, and it ends with
// the read that began it.
void PgCursor::BeginRead() {
    if (readDepth_++ > 0)
        return;
    Session& s = *session_;
    bool joined = false;
    try {
        if (s.readDepth == 0 && conn().Lost())
            Reconnect();
        ++s.readDepth;
        joined = true;
        if (s.transactionAt == 0)
            BeginTransaction(s.readDepth);
        Rejoin();
        Refresh();
    } catch (...) {
        readDepth_ = 0;
        if (joined)
            EndTransaction(true);
        throw;
    }
}

// The answer to the COMMIT of a read is read with the next statement: nothing waits for it.
void PgCursor::EndRead() {
    if (--readDepth_ > 0)
        return;
    EndTransaction(false);
}

void PgCursor::EndTransaction(bool failed) {
    Session& s = *session_;
    const bool ends = s.readDepth == s.transactionAt;
    --s.readDepth;
    if (!ends)
        return;
    s.transactionAt = 0;
    s.awaitingFirst = false;
    if (conn().Lost())
        return;
    // Called from destructors: a connection lost here is noticed by the next call. After a
    // failure, the first failure is the one to report.
    try {
        conn().Queue(failed ? "ROLLBACK" : "COMMIT", true);
    } catch (const EDBEngineError&) {
    }
}

namespace {

// A read transaction for one call, unless a ReadScope holds one.
struct ReadTxn {
    PgCursor& cursor;
    explicit ReadTxn(PgCursor& c) : cursor(c) { cursor.BeginRead(); }
    ~ReadTxn() { cursor.EndRead(); }
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
};

}  // namespace

// The notifications of the other programs' commits came with earlier answers, or wait in the
// socket: read without waiting. Another till's write says what it did ("i 7", "d 7", "u 7 9"),
// and is applied as this till's own writes are; the table's trigger adds an empty word to each
// commit, which says nothing more when its session described the write. A commit that nobody
// described (another program's) has the runs counted again.
void PgCursor::Refresh() {
    PQconsumeInput(conn().Handle());
    if (versioned_) {
        Notes notes;
        CollectNotes(notes);
        Hear(notes);
        if (!numbering_->Valid()) {
            numbering_->Build();
            Counted();
            return;
        }
        if (session_->awaitingFirst)
            return;
        notedIn_ = session_->transaction;
        CatchUp();
        TakeRuns();
        return;
    }
    Notes notes;
    notes.swap(lateNotes_);
    CollectNotes(notes);
    if (!numbering_->Valid()) {
        numbering_->Build();
        return;
    }
    if (notes.empty())
        return;
    // Applying them may read the table, in the state they made with those told with the BEGIN's
    // answer. While the BEGIN is unanswered they wait for the first answer, with which they are
    // applied before anything numbers its rows (Answered): the read's statement goes out with
    // its BEGIN, as it does when nobody wrote, and a call that needs the numbering first waits
    // for the BEGIN (Barrier).
    if (session_->awaitingFirst) {
        lateNotes_ = std::move(notes);
        return;
    }
    notedIn_ = session_->transaction;
    CollectNotes(notes);
    Apply(notes);
    TakeRuns();
}

void PgCursor::CollectNotes(Notes& into) {
    Session& s = *session_;
    s.Gather();
    if (auto it = s.notes.find(channel_); it != s.notes.end()) {
        into.insert(into.end(), it->second.begin(), it->second.end());
        s.notes.erase(it);
    }
}

// Without a version nothing tells a note from a forgery, or a write that bypassed it: any note
// has the numbers counted again (at once for a small table, in the background otherwise).
bool PgCursor::Apply(const Notes& notes) {
    if (notes.empty())
        return false;
    ++changes_;
    numbering_->OtherCommitted();
    return true;
}

void PgCursor::Hear(const Notes& notes) {
    const std::int64_t known = held_ ? held_->version : 0;
    for (const auto& note : notes) {
        std::optional<Told> told = ParseTold(note.second);
        // A version far ahead of any the table had is nobody's write.
        if (!told || told->version <= known || told->version > known + (std::int64_t{1} << 40))
            continue;
        auto& candidates = told_[told->version];
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const Told& t) { return t.what == told->what; }))
            candidates.push_back(std::move(*told));
    }
    while (told_.size() > kToldKept) told_.erase(told_.begin());
}

void PgCursor::ApplyTold(const Told& told) {
    for (RowId k : told.deleted) numbering_->NoteDeleted(Key{k, {}});
    for (RowId k : told.inserted) numbering_->NoteInserted(Key{k, {}});
}

// The numbering moves along the writes from the version it holds to the snapshot's, each told
// once, and the chain they make must be the server's: a forged, garbled or missing note, a write
// no trigger described, a trigger changed or disabled, each has the numbers counted again.
void PgCursor::CatchUp() {
    const Stamp* now = session_->StampFor(tableOid_);
    if (!now)
        return;
    const auto clock = std::chrono::steady_clock::now();
    if (held_ && *held_ == *now) {
        behindSince_.reset();
        if (now->intact || clock - countedAt_ < kUntrustedEvery)
            return;
    }
    if (!held_) {
        if (!countAsked_ && (now->intact || clock - countedAt_ >= kUntrustedEvery))
            AskForCount(kSampleDelayMs);
        return;
    }
    bool follows = now->intact && now->triggers == held_->triggers &&
                   now->version > held_->version &&
                   now->version - held_->version <= static_cast<std::int64_t>(kToldKept);
    bool missing = false;
    std::vector<const Told*> steps;
    std::string chain = held_->chain;
    for (std::int64_t v = held_->version + 1; follows && v <= now->version; ++v) {
        auto it = told_.find(v);
        if (it == told_.end()) {
            missing = true;
            follows = false;
            break;
        }
        follows = it->second.size() == 1 && it->second[0].described;
        if (follows) {
            chain = NextChain(chain, v, it->second[0].what);
            steps.push_back(&it->second[0]);
        }
    }
    // A commit in the snapshot whose note is still on its way is waited for a while.
    if (missing) {
        if (!behindSince_)
            behindSince_ = clock;
        if (clock - *behindSince_ < kBehindFor)
            return;
    }
    if (!follows || chain != now->chain) {
        Doubt();
        return;
    }
    behindSince_.reset();
    const int builds = builds_;
    for (const Told* t : steps) {
        if (builds_ != builds)
            break;
        ApplyTold(*t);
    }
    held_ = *now;
    ++changes_;
    if (!countAsked_ && !numbering_->WantsSamples())
        while (!told_.empty() && told_.begin()->first <= held_->version) told_.erase(told_.begin());
}

// The numbers are counted again: a small table at once in this snapshot, a larger one learns its
// ends now and its count (or runs) in the background, the rows meanwhile numbered as labels.
void PgCursor::Doubt() {
    held_.reset();
    behindSince_.reset();
    ++changes_;
    const int builds = builds_;
    if (!numbering_->Approximated() && numbering_->Count() <= kCountAtOnce) {
        numbering_->OtherCommitted();
    } else {
        guess_ = numbering_->Count();
        numbering_->Build();
        guess_.reset();
    }
    if (builds_ != builds)
        Counted();
}

void PgCursor::Counted() {
    notedIn_ = session_->transaction;
    countedAt_ = std::chrono::steady_clock::now();
    const Stamp* now = session_->StampFor(tableOid_);
    if (!now || !now->intact) {
        held_.reset();
        return;
    }
    held_ = *now;
    behindSince_.reset();
    if (!countAsked_ && !numbering_->WantsSamples())
        while (!told_.empty() && told_.begin()->first <= held_->version) told_.erase(told_.begin());
}

void PgCursor::WaitForBegin() {
    if (!session_->awaitingFirst)
        return;
    conn().Sync(kErrRead);
    session_->awaitingFirst = false;
}

void PgCursor::Barrier(bool goesWithTheRead) {
    if (goesWithTheRead && session_->awaitingFirst)
        return;
    WaitForBegin();
    Answered();
}

void PgCursor::BindColumns(std::vector<int> columns) {
    bound_ = std::move(columns);
    selectList_ = keyExpr_;
    for (int c : bound_) selectList_ += ", " + Quote(columns_[static_cast<size_t>(c)].name);
}

Value PgCursor::ValueAt(const PGresult* r, int row, int column, Oid type) const {
    if (PQgetisnull(r, row, column))
        return Value::Null();
    const char* text = PQgetvalue(r, row, column);
    switch (type) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
            return Value::Int(std::strtoll(text, nullptr, 10));
        case kFloat4:
        case kFloat8:
        case kNumeric:
            return Value::Real(std::strtod(text, nullptr));
        case kBool:
            return Value::Int(text[0] == 't' ? 1 : 0);
        case kBytea: {
            size_t length = 0;
            unsigned char* bytes =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
            Value v = Value::Blob(std::string(reinterpret_cast<char*>(bytes), length));
            PQfreemem(bytes);
            return v;
        }
        default:
            return Value::Text(TextAt(r, row, column));
    }
}

std::vector<Record> PgCursor::Rows(const PGresult* r) const {
    std::vector<Record> out;
    for (int i = 0; i < PQntuples(r); ++i) {
        Record rec;
        rec.rowid = Int(r, i, 0);
        for (size_t c = 0; c < bound_.size(); ++c)
            rec.values.push_back(ValueAt(r, i, static_cast<int>(c) + 1,
                                         types_[static_cast<size_t>(bound_[c])].type));
        out.push_back(std::move(rec));
    }
    return out;
}

std::vector<Record> PgCursor::ReadFrom(RowId from, const char* op, int n, std::int64_t skip) {
    const bool back = op[0] == '<';
    Result r =
        Run("SELECT " + selectList_ + " FROM " + table_ + " WHERE " + keyExpr_ + " " + op +
                " $1 ORDER BY " + keyExpr_ + (back ? " DESC" : "") + " LIMIT $2 OFFSET $3",
            {IntParam(from), IntParam(std::max(n, 0)), IntParam(std::max<std::int64_t>(skip, 0))});
    return Rows(r.get());
}

void PgCursor::Number(std::vector<Record>& rows, std::int64_t first, int step) {
    std::vector<Key> keys;
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].recno = first + step * static_cast<std::int64_t>(i);
        keys.push_back(Key{rows[i].rowid, {}});
    }
    numbering_->Remember(rows, keys);
}

std::int64_t PgCursor::NumberOf(RowId rowid) {
    std::optional<std::int64_t> known = numbering_->Known(rowid);
    return known ? *known : numbering_->RecnoOf(Key{rowid, {}});
}

// Inside a caller's read the count goes with the rows read after it, which a commit told with
// their answer can move (the table reads it again after them); asked for alone it is as the
// server has it when the BEGIN is answered.
std::int64_t PgCursor::RecordCount() {
    ReadTxn txn(*this);
    // Within a read the count goes with its BEGIN, unless commits told before it wait to be
    // applied.
    Barrier(readDepth_ > 1 && lateNotes_.empty());
    return numbering_->Count();
}

bool PgCursor::RecordNumbersSettled() {
    ReadTxn txn(*this);
    Barrier();
    return numbering_->Settled() && !countAsked_ && !laterRuns_ && !behindSince_ &&
           (!versioned_ || held_.has_value());
}

// The record's key comes from the numbering before the statement. Where the numbering gives it
// without reading, it goes with the read's BEGIN; a commit told with the answer that moves the
// record to another key has the rows read again from that key. Otherwise the BEGIN is waited
// for, so that every read of the numbering sees the commits told before the read's snapshot.
std::vector<Record> PgCursor::ReadAt(std::int64_t recno, int n) {
    ReadTxn txn(*this);
    recno = std::max<std::int64_t>(recno, 1);
    Barrier(numbering_->KeyAtReadsNothing(recno));
    if (n <= 0 || recno > numbering_->Count())
        return {};
    RowId key = numbering_->KeyAt(recno).rowid;
    std::vector<Record> out;
    for (;;) {
        const auto changes = changes_, adopted = adopted_;
        out = ReadFrom(key, ">=", n);
        if (changes_ == changes && adopted_ == adopted)
            break;
        if (recno > numbering_->Count())
            return {};
        const RowId now = numbering_->KeyAt(recno).rowid;
        if (now == key)
            break;
        key = now;
    }
    // Where the numbers are labels a place near the end may lie past the last key: the last
    // rows, then, numbered up to the count.
    if (numbering_->Approximated() && static_cast<int>(out.size()) < n && recno > 1) {
        Result r = Run("SELECT " + selectList_ + " FROM " + table_ + " ORDER BY " + keyExpr_ +
                           " DESC LIMIT $1",
                       {IntParam(n)});
        out = Rows(r.get());
        std::reverse(out.begin(), out.end());
        const auto got = static_cast<std::int64_t>(out.size());
        Number(out, std::max<std::int64_t>(numbering_->Count() - got + 1, 1), 1);
        return out;
    }
    Number(out, recno, 1);
    return out;
}

// The calls below read by key and number what they read after the answer.
std::vector<Record> PgCursor::ReadBeside(const Key& key, int n, int step, std::int64_t skip) {
    ReadTxn txn(*this);
    const RowId rowid = key.rowid;
    auto out = ReadFrom(rowid, step > 0 ? ">" : step < 0 ? "<" : ">=", n, skip);
    if (out.empty())
        return out;
    const int dir = step < 0 ? -1 : 1;
    std::optional<std::int64_t> known =
        step != 0 && skip == 0 ? numbering_->Known(rowid) : std::nullopt;
    Number(out, known ? *known + dir : NumberOf(out[0].rowid), dir);
    return out;
}

// The rows before the key and those from it in one round trip; the key orders both.
std::vector<Record> PgCursor::ReadAround(const Key& key, int before, int n, int* at) {
    ReadTxn txn(*this);
    const RowId k = key.rowid;
    Result r = Run("(SELECT " + selectList_ + " FROM " + table_ + " WHERE " + keyExpr_ +
                       " < $1 ORDER BY " + keyExpr_ + " DESC LIMIT $2) UNION ALL (SELECT " +
                       selectList_ + " FROM " + table_ + " WHERE " + keyExpr_ + " >= $1 ORDER BY " +
                       keyExpr_ + " LIMIT $3)",
                   {IntParam(k), IntParam(before), IntParam(n - before)});
    std::vector<Record> rows = Rows(r.get());
    std::sort(rows.begin(), rows.end(),
              [](const Record& a, const Record& b) { return a.rowid < b.rowid; });
    int priorCount = static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [&](const Record& x) { return x.rowid < k; }));
    const int got = static_cast<int>(rows.size()) - priorCount;
    // Near the end fewer rows follow: the window takes more from before.
    if (got < n - before && priorCount == before) {
        auto more = ReadFrom(k, "<", n - got - before, before);
        std::reverse(more.begin(), more.end());
        priorCount += static_cast<int>(more.size());
        rows.insert(rows.begin(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    }
    if (rows.empty())
        return rows;
    *at = got > 0 ? priorCount : priorCount - 1;
    const std::int64_t number = NumberOf(rows[static_cast<size_t>(*at)].rowid);
    Number(rows, number - *at, 1);
    return rows;
}

std::vector<Record> PgCursor::ReadEdge(bool last, int n) {
    ReadTxn txn(*this);
    Result r = Run("SELECT " + selectList_ + " FROM " + table_ + " ORDER BY " + keyExpr_ +
                       (last ? " DESC" : "") + " LIMIT $1",
                   {IntParam(std::max(n, 0))});
    auto out = Rows(r.get());
    // The count is the one the rows were read with: commits told with their answer are in it.
    const auto got = static_cast<std::int64_t>(out.size());
    Number(out, last ? std::max(numbering_->Count(), got) : 1, last ? -1 : 1);
    if (last)
        std::reverse(out.begin(), out.end());
    return out;
}

std::string PgCursor::RowStatement() const {
    return "SELECT " + selectList_ + " FROM " + table_ + " WHERE " + keyExpr_ + " = $1";
}

std::optional<Record> PgCursor::ReadRow(const Key& key) {
    const RowId rowid = key.rowid;
    ReadTxn txn(*this);
    Result r = Run(RowStatement(), {IntParam(rowid)});
    auto out = Rows(r.get());
    if (out.empty())
        return std::nullopt;
    Number(out, NumberOf(rowid), 1);
    return std::move(out[0]);
}

std::int64_t PgCursor::RecordNumberOf(RowId rowid) {
    ReadTxn txn(*this);
    Barrier();
    return NumberOf(rowid);
}

Oid PgCursor::BoundType(int column) const {
    if (column < 0 || column >= static_cast<int>(bound_.size()))
        Fail(kErrRead, Context({"A column that the table does not have was asked for."}));
    return types_[static_cast<size_t>(bound_[static_cast<size_t>(column)])].type;
}

std::optional<Record> PgCursor::FirstFound(const PGresult* r) {
    auto out = Rows(r);
    if (out.empty())
        return std::nullopt;
    Number(out, NumberOf(out[0].rowid), 1);
    return std::move(out[0]);
}

std::optional<Record> PgCursor::FindByKey(int column, const Value& key) {
    // A number column holds no text: the server would refuse to compare them.
    const Oid type = BoundType(column);
    bool number = IntegerType(type) || type == kFloat4 || type == kFloat8 || type == kNumeric;
    if (number && (key.kind == Value::Kind::Text || key.kind == Value::Kind::Blob))
        return std::nullopt;
    const std::string name = Quote(columns_[static_cast<size_t>(bound_[column])].name);
    // A number the column could not hold is found nowhere, not refused.
    const char* as = !number ? "" : key.kind == Value::Kind::Integer ? "::int8" : "::float8";
    ReadTxn txn(*this);
    Result r = key.IsNull() ? Run("SELECT " + selectList_ + " FROM " + table_ + " WHERE " + name +
                                      " IS NULL ORDER BY " + keyExpr_ + " LIMIT 1",
                                  {})
                            : Run("SELECT " + selectList_ + " FROM " + table_ + " WHERE " + name +
                                      " = $1" + as + " ORDER BY " + keyExpr_ + " LIMIT 1",
                                  {ParamOf(key)});
    return FirstFound(r.get());
}

// Integer keys in one statement: each the first row holding it. Other keys one by one.
std::vector<std::optional<Record>> PgCursor::FindEachByKey(int column,
                                                           const std::vector<Value>& keys) {
    if (!IntegerType(BoundType(column)) || keys.size() < 2)
        return Cursor::Impl::FindEachByKey(column, keys);
    std::string list = "{";
    for (const Value& k : keys)
        if (k.kind == Value::Kind::Integer)
            list += (list.size() > 1 ? "," : "") + std::to_string(k.integer);
    list += "}";
    const std::string name = Quote(columns_[static_cast<size_t>(bound_[column])].name);
    ReadTxn txn(*this);
    Result r = Run("SELECT DISTINCT ON (" + name + ") " + selectList_ + " FROM " + table_ +
                       " WHERE " + name + " = ANY ($1::int8[]) ORDER BY " + name + ", " + keyExpr_,
                   {{list, false}});
    std::map<std::int64_t, Record> found;
    for (Record& rec : Rows(r.get())) {
        const Value& v = rec.values[static_cast<size_t>(column)];
        found.emplace(v.integer, std::move(rec));
    }
    std::vector<std::optional<Record>> out;
    for (const Value& k : keys) {
        if (k.kind != Value::Kind::Integer) {
            out.push_back(FindByKey(column, k));
            continue;
        }
        auto it = found.find(k.integer);
        out.push_back(it == found.end() ? std::nullopt : std::optional<Record>(it->second));
    }
    return out;
}

std::optional<Record> PgCursor::FindFirstWithPrefix(int column, const std::string& prefix) {
    BoundType(column);
    const std::string name = Quote(columns_[static_cast<size_t>(bound_[column])].name);
    ReadTxn txn(*this);
    std::vector<Param> params;
    const std::string where = FoldedPrefixCondition(name, prefix, &params);
    Result r = Run("SELECT " + selectList_ + " FROM " + table_ + " WHERE " + where + " ORDER BY " +
                       keyExpr_ + " LIMIT 1",
                   params);
    return FirstFound(r.get());
}

bool PgCursor::TryLock(RowId rowid) {
    Result r = Run(kTryLock, LockParams(rowid), kErrWrite);
    return TextAt(r.get(), 0, 0) == "t";
}

void PgCursor::RequireWritable() {
    if (readOnly_)
        Fail(kErrReadOnly, Context({"The table is read-only and cannot be changed."}));
    if (readDepth_ > 0)
        Fail(kErrWrite, Context({"A change was attempted while rows were being read."}));
    if (conn().Lost())
        Reconnect();
    else
        Rejoin();
}

bool PgCursor::TakeLock(RowId rowid) {
    RequireWritable();
    if (locks_.count(rowid) > 0)
        return false;
    // The row is read after the lock, in a snapshot that holds every post made under it before.
    OutsideReads outside(*this);
    if (!TryLock(rowid))
        Fail(kErrRecordLocked, Context({"Record locked by another user."}));
    locks_.insert(rowid);
    locksLost_.erase(rowid);
    return true;
}

// The lock goes out in a transaction of its own, the row's read in one begun after it: one round
// trip, and the row as it is once the lock is held.
std::optional<Record> PgCursor::LockAndRead(const Key& key, bool* taken) {
    const RowId rowid = key.rowid;
    RequireWritable();
    *taken = false;
    if (locks_.count(rowid) > 0)
        return ReadRow(rowid);
    OutsideReads outside(*this);
    conn().Send(kTryLock, LockParams(rowid));
    bool granted = false;
    try {
        ReadTxn txn(*this);
        Result r = Run(RowStatement(), {IntParam(rowid)});
        granted = TextAt(conn().Carried(kErrWrite).get(), 0, 0) == "t";
        if (!granted)
            Fail(kErrRecordLocked, Context({"Record locked by another user."}));
        locks_.insert(rowid);
        locksLost_.erase(rowid);
        *taken = true;
        auto out = Rows(r.get());
        if (out.empty())
            return std::nullopt;
        Number(out, NumberOf(rowid), 1);
        return std::move(out[0]);
    } catch (...) {
        // A lock the server gave before the read failed is let go: a failed call holds nothing.
        if (!granted) {
            try {
                granted = TextAt(conn().Carried(kErrWrite).get(), 0, 0) == "t";
            } catch (const EDBEngineError&) {
            }
            if (granted)
                locks_.insert(rowid);
        }
        if (granted) {
            *taken = false;
            try {
                Unlock(rowid);
            } catch (const EDBEngineError&) {
                // The first failure is the one to report; the lock ends with the session.
            }
        }
        throw;
    }
}

void PgCursor::LockTaken(RowId rowid, const Record& row) {
    lockedAs_[rowid] = row.values;
}

void PgCursor::Unlock(RowId rowid) {
    lockedAs_.erase(rowid);
    locksLost_.erase(rowid);
    if (locks_.erase(rowid) == 0 || conn().Lost())
        return;
    // A connection made since (by another cursor of the session) has none of the old locks.
    if (generation_ != session_->generation) {
        Rejoin();
        return;
    }
    // A session the server lost took the lock with it. Failing here would leave a post that was
    // written pending, and posting it again would write without the row's lock.
    try {
        Run(kUnlock, LockParams(rowid), kErrWrite);
    } catch (const EDBEngineError&) {
        if (!conn().Lost())
            throw;
    }
}

std::string PgCursor::Notifying(const std::string& write, const std::string& payload) const {
    // Where the table keeps a version its triggers tell every write, with the version.
    if (versioned_)
        return "WITH w AS (" + write + " RETURNING " + keyExpr_ + " AS k) SELECT w.k FROM w";
    return "WITH w AS (" + write + " RETURNING " + keyExpr_ + " AS k) SELECT w.k, pg_notify('" +
           channel_ + "', " + payload + ") FROM w";
}

RowId PgCursor::Insert(const std::vector<std::optional<Value>>& values) {
    RequireWritable();
    std::string names, params;
    std::vector<Param> given;
    for (size_t i = 0; i < bound_.size() && i < values.size(); ++i) {
        if (!values[i])
            continue;
        if (!names.empty()) {
            names += ", ";
            params += ", ";
        }
        names += Quote(columns_[static_cast<size_t>(bound_[i])].name);
        given.push_back(ParamOf(*values[i]));
        params += "$" + std::to_string(given.size());
    }
    std::string insert = names.empty()
                             ? "INSERT INTO " + table_ + " DEFAULT VALUES"
                             : "INSERT INTO " + table_ + " (" + names + ") VALUES (" + params + ")";
    std::vector<Result> answers = Write(Notifying(insert, "'i ' || w.k"), given);
    RowId id = Int(answers[0].get(), 0, 0);
    OwnWrite(answers, std::nullopt, id);
    return id;
}

std::string PgCursor::StillAsRead(RowId rowid, std::vector<Param>* params) const {
    auto was = lockedAs_.find(rowid);
    if (was == lockedAs_.end())
        return {};
    std::string where;
    for (size_t i = 0; i < bound_.size() && i < was->second.size(); ++i) {
        params->push_back(ParamOf(was->second[i]));
        where += " AND " + Quote(columns_[static_cast<size_t>(bound_[i])].name) +
                 " IS NOT DISTINCT FROM $" + std::to_string(params->size());
    }
    return where;
}

void PgCursor::FailNotWritten(RowId rowid) {
    engine::FailNotWritten(*this, ReadRow(rowid).has_value());
}

Key PgCursor::Modify(const Key& k, const std::vector<std::pair<int, Value>>& changes) {
    const RowId rowid = k.rowid;
    RequireWritable();
    if (changes.empty())
        return Key{rowid, {}};
    // A lock the lost connection took with it is taken again, and the row must still be as it
    // was read when the edit began: another user's change in between is never overwritten.
    if (locksLost_.count(rowid)) {
        OutsideReads outside(*this);
        if (!TryLock(rowid))
            Fail(kErrRecordLocked, Context({"Record locked by another user."}));
        locks_.insert(rowid);
        locksLost_.erase(rowid);
        std::optional<Record> now = ReadRow(rowid);
        auto was = lockedAs_.find(rowid);
        if (!now || (was != lockedAs_.end() && now->values != was->second))
            Fail(kErrWrite, Context({"Another user changed the row while the connection to the "
                                     "server was lost; your changes were not saved.",
                                     "Cancel the edit to see the row as it is now."}));
    }
    std::string sets;
    std::vector<Param> params;
    for (auto& [bound, value] : changes) {
        if (bound < 0 || bound >= static_cast<int>(bound_.size()))
            Fail(kErrWrite, Context({"A column that the table does not have was to be written."}));
        if (!sets.empty())
            sets += ", ";
        params.push_back(ParamOf(value));
        sets += Quote(columns_[static_cast<size_t>(bound_[static_cast<size_t>(bound)])].name) +
                " = $" + std::to_string(params.size());
    }
    params.push_back(IntParam(rowid));
    const std::string key = "$" + std::to_string(params.size());
    const std::string still = StillAsRead(rowid, &params);
    std::vector<Result> answers = Write(
        Notifying("UPDATE " + table_ + " SET " + sets + " WHERE " + keyExpr_ + " = " + key + still,
                  "'u ' || " + key + "::text || ' ' || w.k"),
        params);
    if (PQntuples(answers[0].get()) == 0) {
        OwnWrite(answers, std::nullopt, std::nullopt);  // the version moved all the same
        FailNotWritten(rowid);
    }
    RowId now = Int(answers[0].get(), 0, 0);
    // The row as this cursor now knows it, for a later write under the same lock.
    if (auto was = lockedAs_.find(rowid); was != lockedAs_.end())
        for (auto& [bound, value] : changes)
            if (bound < static_cast<int>(was->second.size()))
                was->second[static_cast<size_t>(bound)] = value;
    OwnWrite(answers, rowid, now);
    if (now != rowid)
        Unlock(rowid);
    return Key{now, {}};
}

void PgCursor::Delete(const Key& k) {
    const RowId rowid = k.rowid;
    RequireWritable();
    std::vector<Param> params{IntParam(rowid)};
    const std::string still = StillAsRead(rowid, &params);
    std::vector<Result> answers = Write(
        Notifying("DELETE FROM " + table_ + " WHERE " + keyExpr_ + " = $1" + still, "'d ' || w.k"),
        params);
    if (PQntuples(answers[0].get()) == 0) {
        OwnWrite(answers, std::nullopt, std::nullopt);
        FailNotWritten(rowid);
    }
    OwnWrite(answers, rowid, std::nullopt);
    Unlock(rowid);
}

int PgCursor::Compare(const Key& a, const Key& b) const {
    return a.rowid < b.rowid ? -1 : a.rowid > b.rowid ? 1 : 0;
}

std::int64_t PgCursor::CountAll() {
    Walking walking(*this);
    Result r = Run("SELECT count(*) FROM " + table_, {});
    return Int(r.get(), 0, 0);
}

std::optional<Key> PgCursor::EdgeKey(bool last) {
    Walking walking(*this);
    Result r =
        Run("SELECT " + std::string(last ? "max(" : "min(") + keyExpr_ + ") FROM " + table_, {});
    if (PQgetisnull(r.get(), 0, 0))
        return std::nullopt;
    return Key{Int(r.get(), 0, 0), {}};
}

std::optional<Key> PgCursor::StepFrom(const Key& from, std::int64_t d, bool back) {
    Walking walking(*this);
    Result r =
        Run("SELECT " + keyExpr_ + " FROM " + table_ + " WHERE " + keyExpr_ +
                (back ? " < $1 ORDER BY " + keyExpr_ + " DESC" : " > $1 ORDER BY " + keyExpr_) +
                " LIMIT 1 OFFSET $2",
            {IntParam(from.rowid), IntParam(d - 1)});
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    return Key{Int(r.get(), 0, 0), {}};
}

std::int64_t PgCursor::CountBetween(const Key* lo, const Key* hi) {
    Walking walking(*this);
    std::string where;
    std::vector<Param> params;
    if (lo) {
        params.push_back(IntParam(lo->rowid));
        where = keyExpr_ + " > $1";
    }
    if (hi) {
        params.push_back(IntParam(hi->rowid));
        where += (where.empty() ? "" : " AND ") + keyExpr_ + " < $" + std::to_string(params.size());
    }
    Result r =
        Run("SELECT count(*) FROM " + table_ + (where.empty() ? "" : " WHERE " + where), params);
    return Int(r.get(), 0, 0);
}

// Each run of consecutive keys, with its length: a key minus its place is the same number along
// a run. The count and the ends come first, as cheap as a count: keys without gaps are one run.
std::vector<Anchor> PgCursor::SampleAll(std::int64_t* count) {
    Walking walking(*this);
    // The numbering is counted afresh in this state: what was told before it is in the count.
    ++builds_;
    struct Counted {
        Notes& late;
        ~Counted() { late.clear(); }
    } counted{lateNotes_};
    approximate_ = false;
    // The ends through the key's index and the server's estimate, in one statement; the count
    // only where the keys' span or the estimate says the table is small: a large table is not
    // counted before its first rows are shown.
    Result r = Run(
        "SELECT e.lo, e.hi, e.est, CASE WHEN e.lo IS NOT NULL AND least(e.hi::numeric - e.lo + 1, "
        "coalesce(e.est, e.hi::numeric - e.lo + 1)) <= " +
            std::to_string(kCountAtOnce) + " THEN (SELECT count(*) FROM " + table_ +
            ") END FROM (SELECT (SELECT min(" + keyExpr_ + ") FROM " + table_ +
            ") AS lo, (SELECT max(" + keyExpr_ + ") FROM " + table_ +
            ") AS hi, coalesce($2::int8, (SELECT CASE WHEN c.reltuples >= 0 AND c.relpages > 0 "
            "THEN (c.reltuples / c.relpages * (pg_relation_size(c.oid) / "
            "current_setting('block_size')::int8))::int8 END FROM pg_class c WHERE c.oid = "
            "$1::oid)) AS est) e",
        {IntParam(tableOid_), guess_ ? IntParam(*guess_) : Param{}});
    const PGresult* ends = r.get();
    if (PQgetisnull(ends, 0, 0)) {
        *count = 0;
        return {};
    }
    const std::int64_t first = Int(ends, 0, 0), last = Int(ends, 0, 1);
    if (PQgetisnull(ends, 0, 3)) {
        // Labels until the count comes from the background: the estimate, within the keys' span.
        approximate_ = true;
        const long double span = static_cast<long double>(last) - first + 1;
        std::int64_t n =
            PQgetisnull(ends, 0, 2) ? static_cast<std::int64_t>(span) : Int(ends, 0, 2);
        n = std::clamp<std::int64_t>(n, first == last ? 1 : 2,
                                     static_cast<std::int64_t>(std::min<long double>(span, 1e18L)));
        *count = n;
        std::vector<Anchor> anchors = {{Key{first, {}}, 1}};
        if (n > 1)
            anchors.push_back({Key{last, {}}, n});
        return anchors;
    }
    const std::int64_t n = Int(ends, 0, 3);
    if (n == 0 || last - first + 1 == n) {
        *count = n;
        if (n == 0)
            return {};
        std::vector<Anchor> anchors = {{Key{first, {}}, 1}};
        if (n > 1)
            anchors.push_back({Key{last, {}}, n});
        return anchors;
    }
    // A large table's runs are counted in the background (RecordNumbers asks for them).
    if (n > kSmallTable) {
        *count = n;
        return {{Key{first, {}}, 1}, {Key{last, {}}, n}};
    }
    Result runs = Run(RunsStatement(), {});
    return RunSampler::AnchorsOf(runs.get(), count);
}

std::string PgCursor::RunsStatement() const {
    return "SELECT min(k), max(k), count(*) FROM (SELECT " + keyExpr_ + " AS k, " + keyExpr_ +
           " - row_number() OVER (ORDER BY " + keyExpr_ + ") AS run FROM " + table_ +
           ") s GROUP BY run ORDER BY 1";
}

bool PgCursor::RequestSampling(int delayMs) {
    AskForCount(delayMs);
    return true;
}

// The runs of a table counted at once when it opened, or small enough to count them; a large
// one's count and ends alone, its numbers in between staying labels: counting its runs would
// cost the server seconds for every till that opens it.
void PgCursor::AskForCount(int delayMs) {
    if (!sampler_)
        sampler_ = std::make_unique<RunSampler>(config_);
    RunSampler::Job job;
    job.countOnly = numbering_->Approximated() || numbering_->Count() > kCountAtOnce;
    job.sql = job.countOnly
                  ? "SELECT count(*), min(" + keyExpr_ + "), max(" + keyExpr_ + ") FROM " + table_
                  : RunsStatement();
    if (versioned_)
        job.stamp = StampStatement("{" + std::to_string(tableOid_) + "}");
    sampledAt_ = changes_;
    countAsked_ = true;
    sampler_->Request(delayMs, std::move(job));
}

void PgCursor::TakeRuns() {
    if (!sampler_ || walking_ > 0 || (!countAsked_ && !laterRuns_))
        return;
    std::optional<RunSampler::Runs> runs = std::move(laterRuns_);
    laterRuns_.reset();
    if (!runs)
        runs = sampler_->Take();
    if (!runs)
        return;
    countAsked_ = false;
    const auto adopt = [&](RunSampler::Runs& got) {
        const bool dense =
            got.anchors.size() < 2 ||
            got.anchors.back().key.rowid - got.anchors.front().key.rowid + 1 == got.count;
        if (got.countOnly && !dense)
            numbering_->Approximate(got.count, std::move(got.anchors), true);
        else
            numbering_->Adopt(got.count, std::move(got.anchors));
        countedAt_ = std::chrono::steady_clock::now();
        ++adopted_;
    };
    if (!runs->counted) {
        // The background could not connect (a password asked for only now, a server full):
        // counted here, in the state being read.
        Walking walking(*this);
        const bool countOnly = numbering_->Approximated() || numbering_->Count() > kCountAtOnce;
        Result r = countOnly ? Run("SELECT count(*), min(" + keyExpr_ + "), max(" + keyExpr_ +
                                       ") FROM " + table_,
                                   {})
                             : Run(RunsStatement(), {});
        runs->countOnly = countOnly;
        runs->anchors = countOnly ? RunSampler::EndsOf(r.get(), &runs->count)
                                  : RunSampler::AnchorsOf(r.get(), &runs->count);
        adopt(*runs);
        if (versioned_)
            Counted();
        return;
    }
    if (versioned_) {
        const Stamp* now = session_->StampFor(tableOid_);
        if (!now || !runs->stamp) {
            AskForCount(0);
            return;
        }
        // Counted in a state this read does not see yet: taken by a later read.
        if (runs->stamp->version > now->version) {
            laterRuns_ = std::move(runs);
            countAsked_ = true;
            return;
        }
        // Counted in an earlier state: the writes told since are replayed over it.
        const Stamp at = *runs->stamp;
        adopt(*runs);
        if (at.intact)
            held_ = at;
        else
            held_.reset();
        behindSince_.reset();
        CatchUp();
        return;
    }
    if (changes_ == sampledAt_)
        adopt(*runs);
    else
        numbering_->SamplesStale();
}

std::unique_ptr<Cursor::Impl> Open(const Config& config, const std::string& fileName) {
    auto cursor = std::make_unique<PgCursor>(config, fileName);
    cursor->Open();
    return cursor;
}

}  // namespace engine::postgresql
