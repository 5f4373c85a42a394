// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite driver's cursor: reads in read transactions, writes one transaction each, row locks.
#include "SqliteCursor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace engine::sqlite {

// Refresh runs inside the transaction that BeginRead opens, so the record numbers and the rows
// read afterwards come from one state of the file.
ReadTxn::ReadTxn(SqliteCursor& i) : impl(i) {
    impl.BeginRead();
    try {
        impl.Refresh();
    } catch (...) {
        // The constructor has not finished when Refresh throws, so no destructor will run: the
        // depth taken by BeginRead is given back here, or later writes would be refused.
        impl.EndRead();
        throw;
    }
}

// Teardown follows an order: the sampler, the statements, the connection, and last the lock
// descriptor. Closing a descriptor of a file drops the POSIX locks the whole process holds on it,
// SQLite's included, so an unlocked descriptor is kept for the next cursor while others still use
// the file.
SqliteCursor::~SqliteCursor() {
    // A forked child has no sampler thread: its copy is left alone.
    if (sampler && registered && owner != ::getpid())
        (void)sampler.release();
    // This signals the sampler's thread to stop and does not wait for it; the thread keeps its own
    // share of the state and its own connection.
    sampler.reset();
    // Statements come before the connection: sqlite3_close_v2 would otherwise keep the connection
    // alive until the last of them is finalized.
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    if (db)
        sqlite3_close_v2(db);
    // A cursor that never reached Register was not counted, so it must not take one off the file's
    // count.
    if (!registered)
        return;
    // A forked child's copy shares the parent's lock descriptor: unlocking it would free the
    // parent's rows, so the child only closes it.
    if (owner != ::getpid()) {
        if (lockFd >= 0)
            ::close(lockFd);
        return;
    }
    OpenFile& open = OpenFileOf(file);
    if (lockFd >= 0) {
        // The braces also zero l_pid, which Linux requires for open-file-description locks.
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kLockBase;
        fl.l_len = 0;  // to the end of every offset
        if (::fcntl(lockFd, F_OFD_SETLK, &fl) == 0)
            open.spareLockFds.push_back(lockFd);
        else
            ::close(lockFd);  // still holding locks: only closing releases them
    }
    // With the last cursor gone, its connection closed above, the kept descriptors can be closed
    // without dropping a lock that another cursor relies on.
    if (--open.cursors == 0) {
        for (int fd : open.spareLockFds) ::close(fd);
        ForgetFile(file);
    }
}

// Pairs with the count taken down in the destructor. The process id is kept so that a copy of this
// cursor in a forked child can be told from the parent's.
void SqliteCursor::Register() {
    ++OpenFileOf(file).cursors;
    registered = true;
    owner = ::getpid();
}

// The list is taken by value, so the file's line is added to a copy and the caller's lines stay as
// they were.
std::vector<std::string> SqliteCursor::Context(std::vector<std::string> lines) const {
    lines.push_back("File: " + path);
    return lines;
}

// Lets FailSql tell an I/O error caused by the process's file size limit from other ones. With a
// limit of 10485760 bytes and a file of 9961472, adding 1048576 gives 11010048, so the answer is
// true. No limit, or a failed lookup, gives false and the error keeps its general words.
bool SqliteCursor::NearFileSizeLimit() const {
    struct rlimit limit;
    struct stat st;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    constexpr rlim_t kLargestWrite = 1 << 20;  // the pages one write adds, with room to spare
    return static_cast<rlim_t>(st.st_size) + kLargestWrite > limit.rlim_cur;
}

// Turns a SQLite result into the engine's error. The more telling cases are tried first, and what
// none of them claims ends in the general text with SQLite's own message as detail.
void SqliteCursor::FailSql(int code, const std::string& general, int rc) const {
    // Without a connection there is no message to ask for, so the fixed text for the code stands
    // in.
    std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // An extended code carries its primary code in the low byte: SQLITE_READONLY_DBMOVED is 1032,
    // and 1032 & 0xFF is 8, SQLITE_READONLY.
    int primary = rc & 0xFF;
    std::string text = general;
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && NearFileSizeLimit()))
        text = "The disk is full or the file has reached its size limit.";
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        text = "The table is in use by another user; try again.";
    // SQLite's own words here ("file is not a database") tell a user nothing to do.
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        Fail(code, Context(Damaged(path, primary)));
    // Compared in full and before the read-only case below, which would otherwise report a moved
    // file as a read-only table.
    if (rc == SQLITE_READONLY_DBMOVED)
        FailReplaced();
    // A file that cannot be opened may be the journal rather than the table. If neither check
    // finds a reason to fail, the general error below is raised.
    if (primary == SQLITE_CANTOPEN) {
        FailIfJournalIsNotAFile();
        RefuseSpecialFilesBeside(path);  // a pipe planted as the -wal or -shm since the open
    }
    // A read-only result replaces the caller's code, so a failed write is reported as
    // kErrReadOnly, not kErrWrite.
    if (primary == SQLITE_READONLY)
        code = kErrReadOnly;
    Fail(code, Context({text, detail}));
}

// Statements are kept under their exact SQL text and belong to the map until the destructor
// finalizes them, so callers reset them but must not finalize them. On failure the result is null
// and *rc says why; nothing is thrown for it here.
sqlite3_stmt* SqliteCursor::Kept(const std::string& sql, int* rc) {
    *rc = SQLITE_OK;
    auto it = statements.find(sql);
    if (it != statements.end())
        return it->second;
    // The persistent flag tells SQLite that the statement will be kept for long and used many
    // times.
    sqlite3_stmt* stmt = nullptr;
    *rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (*rc != SQLITE_OK)
        return nullptr;
    // Only a successful preparation is stored, so a text that failed is tried afresh the next
    // time.
    statements.emplace(sql, stmt);
    return stmt;
}

// Kept, with a failed preparation raised as a read error, so callers need not test for null.
sqlite3_stmt* SqliteCursor::Prepare(const std::string& sql) {
    int rc;
    sqlite3_stmt* stmt = Kept(sql, &rc);
    if (!stmt)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return stmt;
}

// For statements without parameters, such as BEGIN. SQLITE_DONE is given back as SQLITE_OK, so
// callers compare with one value; the reset leaves the statement ready for its next run.
int SqliteCursor::Step(size_t slot, const char* sql) {
    sqlite3_stmt* s = Cached(slot, [sql] { return std::string(sql); });
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Relies on the column layout that BindColumns gives selectList: the row id in column 0, the bound
// columns from 1, then the key's columns if the order is not by row id. With three bound columns
// the values are in 1 to 3 and the key starts at 4. A change to one place needs the other changed
// too.
Record SqliteCursor::RowFrom(sqlite3_stmt* stmt) const {
    Record r;
    r.rowid = sqlite3_column_int64(stmt, 0);
    r.values.reserve(bound.size());
    for (size_t i = 0; i < bound.size(); ++i)
        r.values.push_back(ColumnValue(stmt, static_cast<int>(i) + 1));
    if (!order.RowidOrder())
        r.order = order.KeyFrom(stmt, 1 + static_cast<int>(bound.size())).order;
    return r;
}

// Appends one key for each row, so the two lists pair up only if they did before the call. The
// bindings are left for the caller to clear.
std::vector<Record> SqliteCursor::Collect(sqlite3_stmt* stmt, std::vector<Key>* keys) {
    std::vector<Record> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        out.push_back(RowFrom(stmt));
        if (keys)
            keys->push_back(out.back().RowKey());
    }
    // The reset comes before the failure is raised, so that a statement kept for reuse does not
    // stay in the middle of a run.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return out;
}

// Nested readers share one transaction: only the step from depth 0 to 1 sends BEGIN, and only the
// matching last EndRead sends COMMIT.
void SqliteCursor::BeginRead() {
    if (readDepth++ > 0)
        return;
    // A new transaction may see a newer file, so Refresh has to do its work again, once for the
    // transaction.
    refreshed = false;
    ++DriverCounters().readTransactions;
    int rc = Step(kSlotBegin, "BEGIN");
    if (rc != SQLITE_OK) {
        // No transaction was opened, so the depth goes back to 0; left at 1, it would make the
        // next read skip BEGIN and RequireWritable refuse changes.
        readDepth = 0;
        FailSql(kErrRead, "The table file could not be read.", rc);
    }
}

// When COMMIT fails the transaction may still be open, and the ROLLBACK ends it so that the next
// BEGIN is not refused.
void SqliteCursor::EndRead() {
    if (--readDepth > 0)
        return;
    refreshed = false;
    if (Step(kSlotCommit, "COMMIT") != SQLITE_OK)
        Exec("ROLLBACK");
}

// Brings the record numbers in line with the file as this transaction sees it. Two signs of change
// are compared: data_version, which moves when another connection commits, and the count of this
// cursor's own writes, which data_version does not show.
void SqliteCursor::Refresh() {
    assert(readDepth > 0);
    if (refreshed)
        return;
    // BEGIN alone takes no lock in SQLite; this first read does, and from then on the
    // transaction's view of the file holds still.
    sqlite3_stmt* v = Cached(kSlotDataVersion, [] { return std::string("PRAGMA data_version"); });
    int rc = sqlite3_step(v);
    std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(v, 0) : -2;
    sqlite3_reset(v);
    if (rc != SQLITE_ROW)
        FailSql(kErrRead, "The table file could not be read.", rc);
    // A file with the change log has its schema watched too: the log is trusted only while it
    // and its triggers stay exactly as made. Another connection's schema change is a commit.
    if (changeLog && (version != dataVersion || schemaVersion < 0)) {
        // A negative schemaVersion means that none has been read yet; the first reading is just
        // recorded, as there is nothing to compare it with.
        sqlite3_stmt* sv =
            Cached(kSlotLogVersions, [] { return std::string("PRAGMA schema_version"); });
        const std::int64_t schema = ScalarInt(sv);
        if (schemaVersion >= 0 && schema != schemaVersion) {
            // The check may switch the change log off. Numbers that were kept up through the log
            // are then dropped, and the branch below builds them anew without it.
            CheckChangeLog(ReadSchema());
            if (!changeLog)
                numbering->Invalidate();
        }
        schemaVersion = schema;
    }
    if (!numbering->Valid()) {
        // The table is counted and the log's head read in the same transaction, so the next replay
        // starts exactly after the changes already counted.
        numbering->Build();
        if (changeLog)
            logSeq = ChangeLogHead();
    } else if (changeLog && (version != dataVersion || writes != writesApplied)) {
        // The log tells every change, this cursor's own too; a gap in it has the table counted
        // again.
        if (!ReplayChangeLog())
            numbering->OtherCommitted();
    } else if (version != dataVersion) {
        // Without a log it is known that another connection committed, but not what. This cursor's
        // own writes need nothing here: Insert, Modify and Delete have told the numbering
        // themselves.
        numbering->OtherCommitted();
    }
    writesApplied = writes;
    // Samples are taken in after the numbering has been brought up to date, and with the read lock
    // held, so the counter they are compared with belongs to the state being read.
    TakeSamples();
    // Stored late on purpose of order: if a step above throws, the old version remains and the
    // next read finds the difference again.
    dataVersion = version;
    refreshed = true;
    assert(numbering->Violations().empty());
}

// Gives CheckChangeLog the whole schema to compare. SQLite stores a null sql text for the indexes
// it makes by itself, which becomes an empty string here.
std::vector<SchemaEntry> SqliteCursor::ReadSchema() {
    std::vector<SchemaEntry> schema;
    sqlite3_stmt* s = Prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema");
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        auto col = [&](int i) {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            return std::string(p ? p : "");
        };
        schema.push_back({col(0), col(1), col(2), col(3)});
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return schema;
}

// For queries that must yield a row, such as count(*): no row at all is treated as a failure,
// unlike in OneKey. The value is read before the reset, which ends access to the row's columns.
std::int64_t SqliteCursor::ScalarInt(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_ROW)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return value;
}

// Empty for a table without rows. One end of the order is found by reading the first row in the
// opposite direction.
std::optional<Key> SqliteCursor::EdgeKey(bool last) {
    sqlite3_stmt* s = Prepare("SELECT " + order.keyList + " FROM " + table + " ORDER BY " +
                              (last ? order.byDesc : order.by) + " LIMIT 1");
    return OneKey(s);
}

// Here no row is an ordinary answer, given as an empty result; only other outcomes fail. The
// statement's columns must be those of keyList, from column 0.
std::optional<Key> SqliteCursor::OneKey(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    std::optional<Key> k;
    if (rc == SQLITE_ROW)
        k = order.KeyFrom(s, 0);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return k;
}

// Finds the key d rows after the given one, or before it when back is set, and nothing if the
// table ends first. d counts from 1: the neighbour is d = 1 with OFFSET 0, and d = 3 skips two
// rows.
std::optional<Key> SqliteCursor::StepFrom(const Key& from, std::int64_t d, bool back) {
    sqlite3_stmt* s;
    if (order.RowidOrder())
        s = Cached(back ? kSlotStepBack : kSlotStep, [&] {
            return "SELECT " + rowidExpr + " FROM " + table + " WHERE " + rowidExpr +
                   (back ? " < ?1 ORDER BY " + rowidExpr + " DESC"
                         : " > ?1 ORDER BY " + rowidExpr) +
                   " LIMIT 1 OFFSET ?2";
        });
    else
        s = Prepare("SELECT " + order.keyList + " FROM " + table + " WHERE " +
                    order.Where(back ? "<" : ">", 1, from) + " ORDER BY " +
                    (back ? order.byDesc : order.by) + " LIMIT 1 OFFSET ?" +
                    std::to_string(order.columns.size() + 2));
    // BindKey returns the number after the key's last parameter. With two order columns the key,
    // row id included, takes ?1 to ?3 and the offset is ?4, the same number the text above was
    // given.
    int p = order.BindKey(s, 1, from);
    sqlite3_bind_int64(s, p, d - 1);
    return OneKey(s);
}

// Both ends are left out of the count, and a null end leaves that side open; with both null the
// whole table is counted.
std::int64_t SqliteCursor::CountBetween(const Key* lo, const Key* hi) {
    std::string where;
    // The upper key's parameters follow the lower key's. With one order column the lower key takes
    // ?1 and ?2, so the upper one starts at ?3; without a lower key it starts at ?1.
    int p2 = lo ? static_cast<int>(order.columns.size()) + 2 : 1;
    if (lo)
        where = order.Where(">", 1, *lo);
    if (hi)
        where += (where.empty() ? "" : " AND ") + order.Where("<", p2, *hi);
    sqlite3_stmt* s =
        Prepare("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    if (lo)
        order.BindKey(s, 1, *lo);
    if (hi)
        order.BindKey(s, p2, *hi);
    return ScalarInt(s);
}

std::int64_t SqliteCursor::CountAll() {
    // A table smaller than SQLite's usual cache (2 MB) is counted in it.
    const bool large = openedBytes > 2000 * 1024;
    return Unchecked([&] { return ScalarInt(Prepare("SELECT count(*) FROM " + table)); }, large);
}

// The same walk as the background sampler's, run to its end on this connection. With no step limit
// and no stop flag SampleFrom cannot return 0 for unfinished, so only a negative result needs
// handling. *count is set on success alone.
std::vector<Anchor> SqliteCursor::SampleAll(std::int64_t* count) {
    Samples out;
    int done = Unchecked([&] { return SampleFrom(db, order, &out, -1); });
    if (done < 0)
        FailSql(kErrRead, "The table file could not be read.", sqlite3_extended_errcode(db));
    *count = out.count;
    return std::move(out.anchors);
}

// False means that no sampling will come. The sampler is made at the first request and then
// reused; a forked child is refused because the thread did not come along with it.
bool SqliteCursor::RequestSampling(int delayMs) {
    if (!samplerUsable || Forked())
        return false;
    if (!sampler)
        sampler = std::make_unique<Sampler>(path, order);
    sampler->Request(delayMs);
    return true;
}

// The samples were read on another connection, perhaps some time ago. They are adopted only if the
// file's change counter still equals the one they were taken under; 0 stands for a counter that
// could not be read and matches nothing.
void SqliteCursor::TakeSamples() {
    if (!sampler || Forked())
        return;
    std::optional<Samples> s = sampler->Take();
    if (!s)
        return;
    if (s->counter != 0 && s->counter == ChangeCounter(db))
        numbering->Adopt(s->count, std::move(s->anchors));
    else
        numbering->SamplesStale();
}

// A result does not prove that the row exists: in row-id order the id is wrapped unasked, and
// otherwise a row gone from the file may still yield the key last seen for it. Modify and Delete
// therefore look at the number of rows changed.
std::optional<Key> SqliteCursor::KeyOfRowId(RowId rowid) {
    if (order.RowidOrder())
        return Key{rowid, {}};
    sqlite3_stmt* s = Cached(kSlotKeyOf, [&] {
        return "SELECT " + order.keyList + " FROM " + table + " WHERE " + rowidExpr + " = ?1";
    });
    sqlite3_bind_int64(s, 1, rowid);
    std::optional<Key> k = OneKey(s);
    if (k)
        return k;
    return numbering->SeenKey(rowid);
}

// An id for which no key can be found gets the number after the last: 101 in a table of 100 rows.
std::int64_t SqliteCursor::RecnoOfRowId(RowId rowid) {
    if (std::optional<std::int64_t> known = numbering->Known(rowid))
        return *known;
    std::optional<Key> k = KeyOfRowId(rowid);
    return k ? numbering->RecnoOf(*k) : numbering->Count() + 1;
}

// Reads up to n rows from a key on, after leaving out the skip rows nearest to it. The operator is
// one of ">=", ">" and "<"; with "<" the rows come nearest first, in descending order.
std::vector<Record> SqliteCursor::ReadFrom(const Key& k, const char* op, int n,
                                           std::vector<Key>* keys, std::int64_t skip) {
    const bool back = op[0] == '<';
    sqlite3_stmt* s;
    if (order.RowidOrder()) {
        // Each operator has a slot of its own, since the statement kept there has the operator in
        // its text.
        size_t slot = back ? kSlotReadPrior : op[1] == '=' ? kSlotReadFrom : kSlotReadNext;
        s = Cached(slot, [&] {
            return "SELECT " + selectList + " FROM " + table + " WHERE " + rowidExpr + " " + op +
                   " ?1 ORDER BY " + rowidExpr + (back ? " DESC" : "") + " LIMIT ?2 OFFSET ?3";
        });
    } else {
        s = Prepare("SELECT " + selectList + " FROM " + table + " WHERE " + order.Where(op, 1, k) +
                    " ORDER BY " + (back ? order.byDesc : order.by) + " LIMIT ?" +
                    std::to_string(order.columns.size() + 2) + " OFFSET ?" +
                    std::to_string(order.columns.size() + 3));
    }
    int p = order.BindKey(s, 1, k);
    // SQLite takes a negative LIMIT as no limit at all, so a negative n is raised to 0 to read
    // nothing.
    sqlite3_bind_int(s, p, std::max(n, 0));
    sqlite3_bind_int64(s, p + 1, std::max<std::int64_t>(skip, 0));
    auto out = Collect(s, keys);
    sqlite3_clear_bindings(s);
    return out;
}

// lstat looks at the name itself: stat would follow a symbolic link and report its target as a
// regular file. A journal that is absent is the usual case and passes.
void SqliteCursor::FailIfJournalIsNotAFile() const {
    const std::string journal = path + "-journal";
    struct stat st;
    if (::lstat(journal.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return;
    Fail(kErrWrite,
         Context({BaseName(journal) +
                      (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a file") +
                      ", which is never used as the table's journal: remove it to use the table.",
                  "Journal: " + journal}));
}

// The common end for a changed file, whether noticed by the check of the path, by the lock
// descriptor or by SQLite itself.
void SqliteCursor::FailReplaced() const {
    Fail(kErrFileReplaced,
         Context({BaseName(path) + " was removed or replaced while the program had it open.",
                  "Nothing was written to it; the file now at its place was left alone.",
                  "Close the program and start it again to use that file; then type the change "
                  "again."}));
}

// A path that leads nowhere counts as replaced too. SQLite would go on using the file it has open,
// whatever now bears the name.
void SqliteCursor::RequireSameFile() const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !(IdOf(st) == file))
        FailReplaced();
}

// Called first by Insert, Modify, Delete and TakeLock, before they touch the file or its locks.
void SqliteCursor::RequireWritable() {
    if (readOnly)
        Fail(kErrReadOnly, Context({"The table is read-only and cannot be changed."}));
    // Inside an open read transaction a write would join it instead of committing by itself, and
    // the numbers already read would no longer fit the rows.
    if (readDepth > 0)
        Fail(kErrWrite, Context({"A change was attempted while rows were being read."}));
    RequireSameFile();
    // SQLite keeps its cached pages while the file's change counter is unchanged. A copy
    // written over the file in place may carry the same counter: a write from those pages
    // would put the old rows back over the copy. Pages are read again for every write.
    sqlite3_db_release_memory(db);
}

// Runs outside any explicit transaction, so the single statement is its own transaction and is
// committed when the step returns done.
void SqliteCursor::StepWrite(sqlite3_stmt* stmt) {
    // Counted before the outcome is known: a failed write at worst makes remembered results, such
    // as found prefixes, be looked up again.
    ++writes;
    ++DriverCounters().writeTransactions;
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE)
        return;
    int primary = rc & 0xFF;
    if (primary == SQLITE_CONSTRAINT) {
        // The extended code separates a taken key from other constraints; a NOT NULL or CHECK
        // failure goes on to the message about the table's rules.
        if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE ||
            rc == SQLITE_CONSTRAINT_ROWID)
            Fail(kErrKeyViolation, Context({"Key violation.", KeyTaken(sqlite3_errmsg(db))}));
        Fail(kErrWrite, Context({"The row breaks a rule of the table.", sqlite3_errmsg(db)}));
    }
    if (primary == SQLITE_MISMATCH)
        Fail(kErrWrite, Context({"A value does not suit its column.", sqlite3_errmsg(db)}));
    FailSql(kErrWrite, "The table file could not be written.", rc);
}

// Row locks use a descriptor of their own, apart from SQLite's. It is opened at the first lock and
// kept until the cursor ends.
void SqliteCursor::LockFile() {
    if (lockFd >= 0)
        return;
    std::vector<int>& spare = OpenFileOf(file).spareLockFds;
    if (!spare.empty()) {
        // Spare descriptors hold no locks: they were unlocked in the destructor or never used for
        // one.
        lockFd = spare.back();
        spare.pop_back();
        return;
    }
    // A write lock needs a descriptor open for writing. The other flags keep it out of programs
    // started later, and keep the open from waiting or taking over a terminal should something
    // other than a file lie at the path.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        Fail(kErrWrite, Context({"The row could not be locked.", std::strerror(errno)}));
    // The descriptor is examined, not the path, as the path could lead to another file by the time
    // of a second lookup.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        Fail(kErrWrite, Context({"The row could not be locked.", std::strerror(errno)}));
    }
    if (!(IdOf(st) == file)) {
        // Another file, perhaps open in this process with SQLite's locks on it: closing this
        // descriptor would drop them, so it is left with that file's cursors, or closed.
        OpenFile& other = OpenFileOf(IdOf(st));
        if (other.cursors > 0)
            other.spareLockFds.push_back(fd);
        else
            ::close(fd);
        FailReplaced();
    }
    // Set only once the file is known to be the right one; after a failure above, the next lock
    // starts over.
    lockFd = fd;
}

// Locks or unlocks the one byte that stands for the row. The lock belongs to this open descriptor
// rather than to the process, so two cursors of one program also shut each other out. The call
// does not wait; on false, errno tells the caller why.
bool SqliteCursor::SetLock(RowId id, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = LockOffset(id);
    fl.l_len = 1;
    return ::fcntl(lockFd, F_OFD_SETLK, &fl) == 0;
}

// As RecnoOfRowId, for a caller that already has the row's key and can spare the query for it.
std::int64_t SqliteCursor::NumberOf(RowId rowid, const Key& key) {
    std::optional<std::int64_t> known = numbering->Known(rowid);
    return known ? *known : numbering->RecnoOf(key);
}

// Sets which of the file's columns a record carries. Column numbers passed to the other methods
// count within this list, not within the file.
void SqliteCursor::BindColumns(std::vector<int> columns) {
    SqliteCursor& m = *this;
    m.bound = std::move(columns);
    m.cached.clear();  // the statements stay prepared in `statements`, under their text
    // Found prefixes are remembered by their place in the bound list, which may now mean another
    // column.
    m.prefixesFound.clear();
    m.selectList = m.rowidExpr;
    for (int c : m.bound) m.selectList += ", " + Quote(m.columns[c].name);
    // RowFrom reads the key's columns after the bound ones, so they must come last and in
    // keyList's order.
    if (!m.order.RowidOrder())
        m.selectList += ", " + m.order.keyList;
}

std::int64_t SqliteCursor::RecordCount() {
    ReadTxn txn(*this);
    return numbering->Count();
}

bool SqliteCursor::RecordNumbersSettled() {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    return m.numbering->Settled();
}

// A number below 1 is raised to 1, so recno 0 with n = 3 gives records 1, 2 and 3; one past the
// count gives no rows.
std::vector<Record> SqliteCursor::ReadAt(std::int64_t recno, int n) {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    recno = std::max<std::int64_t>(recno, 1);
    std::vector<Record> out;
    if (n <= 0 || recno > m.numbering->Count())
        return out;
    std::vector<Key> keys;
    // The key may belong to a row found through the numbering, so ">=" starts with that row itself
    // and the results are numbered upward from recno.
    out = m.ReadFrom(m.numbering->KeyAt(recno), ">=", n, &keys);
    for (size_t i = 0; i < out.size(); ++i) out[i].recno = recno + static_cast<std::int64_t>(i);
    m.numbering->Remember(out, keys);
    return out;
}

// Completes a key for use in a WHERE. In another order than by row id, a key with only an id has
// its order values looked up; a key that has them is taken as given, without asking the file.
std::optional<Key> SqliteCursor::Resolved(const Key& k) {
    if (order.RowidOrder())
        return Key{k.rowid, {}};
    if (k.order.empty())
        return KeyOfRowId(k.rowid);
    return k;
}

// A positive step reads the rows after the key, a negative one those before it, nearest first, and
// 0 starts at the key's own row.
std::vector<Record> SqliteCursor::ReadBeside(const Key& key, int n, int step, std::int64_t skip) {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    std::optional<Key> from = m.Resolved(key);
    if (!from)
        return {};
    std::vector<Key> keys;
    auto out = m.ReadFrom(*from, step > 0 ? ">" : step < 0 ? "<" : ">=", n, &keys, skip);
    if (out.empty())
        return out;
    // The row moved from was numbered in this state of the file: its neighbours follow it. A
    // number remembered for its id counts only while the id still has its key.
    std::optional<std::int64_t> known;
    // Counting on from the old row's number works only when the first row read is its direct
    // neighbour, which a skip or a step of 0 rules out.
    if (step != 0 && skip == 0) {
        std::optional<Key> seen = m.order.RowidOrder() ? from : m.numbering->SeenKey(from->rowid);
        if (seen && m.order.Compare(*seen, *from) == 0)
            known = m.numbering->Known(from->rowid);
    }
    const int dir = step < 0 ? -1 : 1;
    // From a row known as record 50, a step of -1 with n = 3 numbers the rows 49, 48 and 47.
    // Otherwise the first row read is numbered by its own key.
    std::int64_t first = known ? *known + dir : m.NumberOf(out[0].rowid, keys[0]);
    for (size_t i = 0; i < out.size(); ++i)
        out[i].recno = first + dir * static_cast<std::int64_t>(i);
    m.numbering->Remember(out, keys);
    return out;
}

// The rows before the key and those from it in one statement: each part keeps its own order (a
// subquery with a LIMIT is run as it is written), and says which part it is in its last column.
std::vector<Record> SqliteCursor::ReadAround(const Key& key, int before, int n, int* at) {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    std::optional<Key> k = m.Resolved(key);
    // For an id without a key the result is empty and *at is left unset.
    if (!k)
        return {};
    const int c = static_cast<int>(m.order.columns.size());
    auto part = [&](const char* op, int p, const std::string& by, int limit) {
        return "SELECT * FROM (SELECT " + m.selectList + ", " + (op[0] == '<' ? "0" : "1") +
               " FROM " + m.table + " WHERE " + m.order.Where(op, p, *k) + " ORDER BY " + by +
               " LIMIT ?" + std::to_string(limit) + ")";
    };
    // Parameters: the key before (?1...), its limit, the key from, its limit.
    auto sql = [&] {
        // With c = 1 the first key takes ?1 and ?2 and its limit ?3, the second key ?4 and ?5 and
        // its limit ?6, which is what c + 2, c + 3 and 2 * c + 4 come to.
        return part("<", 1, m.order.byDesc, c + 2) + " UNION ALL " +
               part(">=", c + 3, m.order.by, 2 * c + 4);
    };
    const bool nulls =
        std::any_of(k->order.begin(), k->order.end(), [](const Value& v) { return v.IsNull(); });
    // A slot holds one statement, so it serves only where the text is the same for each key; other
    // orders and keys with nulls are looked up by their text.
    sqlite3_stmt* s =
        nulls || !m.order.RowidOrder() ? m.Prepare(sql()) : m.Cached(kSlotReadAround, sql);
    int p = m.order.BindKey(s, 1, *k);
    sqlite3_bind_int(s, p, before);
    p = m.order.BindKey(s, p + 1, *k);
    sqlite3_bind_int(s, p, n - before);
    // The part's mark is the last column, behind those RowFrom reads, so it does not shift them.
    const int tagColumn = sqlite3_column_count(s) - 1;
    std::vector<Record> prior, from;
    std::vector<Key> priorKeys, fromKeys;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const bool isFrom = sqlite3_column_int(s, tagColumn) != 0;
        (isFrom ? from : prior).push_back(m.RowFrom(s));
        (isFrom ? fromKeys : priorKeys).push_back((isFrom ? from : prior).back().RowKey());
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE)
        m.FailSql(kErrRead, "The table file could not be read.", rc);
    // Near the end fewer rows follow: the window takes more from before.
    const int got = static_cast<int>(from.size());
    // If the first part came back short, the table begins there and reading further back would
    // find nothing.
    if (got < n - before && static_cast<int>(prior.size()) == before) {
        // With before = 10, n = 30 and 5 rows from the key on, 15 more are read after skipping the
        // 10 already held, making 30. They and their keys go to the end of the lists, which stay
        // nearest first.
        auto more = m.ReadFrom(*k, "<", n - got - before, &priorKeys, before);
        for (auto& r : more) prior.push_back(std::move(r));
    }
    // Numbered from the row read at the key, or from the nearest before it.
    std::int64_t at0 = 0;
    if (!from.empty()) {
        at0 = m.NumberOf(from[0].rowid, fromKeys[0]);
        // If the row at the key is record 50, the rows from it are 50, 51 and on, and those before
        // it, nearest first, are 49, 48 and down.
        for (size_t i = 0; i < from.size(); ++i) from[i].recno = at0 + static_cast<std::int64_t>(i);
        for (size_t i = 0; i < prior.size(); ++i)
            prior[i].recno = at0 - 1 - static_cast<std::int64_t>(i);
    } else if (!prior.empty()) {
        at0 = m.NumberOf(prior[0].rowid, priorKeys[0]);
        for (size_t i = 0; i < prior.size(); ++i)
            prior[i].recno = at0 - static_cast<std::int64_t>(i);
    }
    // Remembered before the reversal and the moves below, while each record still stands at the
    // same place as its key.
    m.numbering->Remember(prior, priorKeys);
    m.numbering->Remember(from, fromKeys);
    // The earlier rows are turned into table order. With 10 of them, *at becomes 10, the first row
    // from the key, or 9, the last row before it, when none follows.
    std::reverse(prior.begin(), prior.end());
    *at = std::max(0, static_cast<int>(prior.size()) - (from.empty() ? 1 : 0));
    for (auto& r : from) prior.push_back(std::move(r));
    return prior;
}

// The last rows are read backwards, numbered down and then turned round: with a count of 100 and n
// = 3 they are read as 100, 99, 98 and returned as 98, 99, 100.
std::vector<Record> SqliteCursor::ReadEdge(bool last, int n) {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    sqlite3_stmt* s = m.Cached(last ? kSlotEdgeLast : kSlotEdgeFirst, [&] {
        return "SELECT " + m.selectList + " FROM " + m.table + " ORDER BY " +
               (last ? m.order.byDesc : m.order.by) + " LIMIT ?1";
    });
    sqlite3_bind_int(s, 1, std::max(n, 0));
    std::vector<Key> keys;
    auto out = m.Collect(s, &keys);
    sqlite3_clear_bindings(s);
    const auto got = static_cast<std::int64_t>(out.size());
    // The last rows are numbered down from the count; a count in doubt that is too small for the
    // rows read gives way to them.
    const std::int64_t count = std::max(m.numbering->Count(), got);
    for (std::int64_t i = 0; i < got; ++i) out[i].recno = last ? count - i : i + 1;
    // This has to come before the reversal, which turns the records but not the keys.
    m.numbering->Remember(out, keys);
    if (last)
        std::reverse(out.begin(), out.end());
    return out;
}

// Looks the row up by its id, then checks that it still has the order values the caller knew.
// Nothing is returned if the row is gone or its key has changed.
std::optional<Record> SqliteCursor::ReadRow(const Key& key) {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    sqlite3_stmt* s = m.Cached(kSlotReadRow, [&] {
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1";
    });
    sqlite3_bind_int64(s, 1, key.rowid);
    std::vector<Key> keys;
    auto out = m.Collect(s, &keys);
    if (out.empty())
        return std::nullopt;
    // Another program may have given a deleted row's id to a row with another key.
    if (!key.order.empty() && m.order.Compare(keys[0], key) != 0)
        return std::nullopt;
    out[0].recno = m.NumberOf(out[0].rowid, keys[0]);
    m.numbering->Remember(out, keys);
    return std::move(out[0]);
}

std::int64_t SqliteCursor::RecordNumberOf(RowId rowid) {
    ReadTxn txn(*this);
    return RecnoOfRowId(rowid);
}

// Returns the first match in the table's order, so of several rows with the same value the one
// with the lowest record number.
std::optional<Record> SqliteCursor::FindByKey(int column, const Value& key) {
    SqliteCursor& m = *this;
    if (column < 0 || column >= static_cast<int>(m.bound.size()))
        Fail(kErrRead, m.Context({"A column that the table does not have was asked for."}));
    ReadTxn txn(m);
    int fileColumn = m.bound[static_cast<size_t>(column)];
    if (key.IsNull() && fileColumn == m.rowidColumn)
        return std::nullopt;  // row ids are never empty
    // The test for null has no parameter and so a text of its own; it must not end up in the slot
    // kept for the column's "= ?1" statement.
    auto sql = [&] {
        std::string where =
            Quote(m.columns[fileColumn].name) + (key.IsNull() ? " IS NULL" : " = ?1");
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + where + " ORDER BY " +
               m.orderBy + " LIMIT 1";
    };
    // A window's names come here once a row: the statement for a value is kept per column.
    sqlite3_stmt* s = key.IsNull() ? m.Prepare(sql())
                                   : m.Cached(kSlotFindByKey + static_cast<size_t>(column), sql);
    if (!key.IsNull())
        Bind(s, 1, key);
    std::vector<Key> keys;
    auto out = m.Collect(s, &keys);
    sqlite3_clear_bindings(s);
    if (out.empty())
        return std::nullopt;
    out[0].recno = m.NumberOf(out[0].rowid, keys[0]);
    m.numbering->Remember(out, keys);
    return std::move(out[0]);
}

// True means that the lock was taken now, false that this cursor held it already, so a caller can
// tell whether releasing it is up to him. A lock held elsewhere is raised as an error.
bool SqliteCursor::TakeLock(RowId rowid) {
    RequireWritable();
    LockFile();
    if (locks.count(rowid) > 0)
        return false;
    if (!SetLock(rowid, F_WRLCK)) {
        // POSIX allows either code for a lock held by someone else.
        if (errno == EAGAIN || errno == EACCES)
            Fail(kErrRecordLocked, Context({"Record locked by another user."}));
        Fail(kErrWrite, Context({"The row could not be locked.", std::strerror(errno)}));
    }
    // Noted only after the lock was granted, since Unlock goes by this set.
    locks.insert(rowid);
    return true;
}

// May be called for a row that is not locked, as Delete does: the remembered values are dropped in
// any case, and the file's lock is touched only if this cursor held it.
void SqliteCursor::Unlock(RowId rowid) {
    SqliteCursor& m = *this;
    m.lockedAs.erase(rowid);
    if (m.locks.erase(rowid) == 0 || m.lockFd < 0)
        return;
    m.SetLock(rowid, F_UNLCK);
}

// Columns without a value are left out of the statement, so that they get their defaults instead
// of null.
RowId SqliteCursor::Insert(const std::vector<std::optional<Value>>& values) {
    SqliteCursor& m = *this;
    m.RequireWritable();
    std::string names, params;
    std::vector<const Value*> given;
    for (size_t i = 0; i < m.bound.size() && i < values.size(); ++i) {
        if (!values[i])
            continue;
        if (!names.empty()) {
            names += ", ";
            params += ", ";
        }
        names += Quote(m.columns[m.bound[i]].name);
        // Parameters are numbered by the values given, not by column: with values for the first
        // and third columns only, they are ?1 and ?2.
        params.append("?").append(std::to_string(given.size() + 1));
        given.push_back(&*values[i]);
    }
    // A row without a key gets the row id SQLite gives, one past the largest; the key is a
    // 32-bit number, so none is given past 2147483647 and the row is not written.
    const std::string keyFits = m.NewKeyFits(values);
    // DEFAULT VALUES cannot carry a condition, so with one and no values a null row id is selected
    // instead, for which SQLite chooses the id. The SELECT form writes no row when the condition
    // is false.
    std::string sql;
    if (keyFits.empty())
        sql = names.empty() ? "INSERT INTO " + m.table + " DEFAULT VALUES"
                            : "INSERT INTO " + m.table + " (" + names + ") VALUES (" + params + ")";
    else if (names.empty())
        sql = "INSERT INTO " + m.table + " (" + m.rowidExpr + ") SELECT NULL WHERE " + keyFits;
    else
        sql = "INSERT INTO " + m.table + " (" + names + ") SELECT " + params + " WHERE " + keyFits;
    sqlite3_stmt* s = m.Prepare(sql);
    for (size_t i = 0; i < given.size(); ++i) Bind(s, static_cast<int>(i) + 1, *given[i]);
    m.StepWrite(s);
    // An INSERT whose condition was false is a success to SQLite; the change count of 0 is the
    // only sign that no row was written.
    if (!keyFits.empty() && sqlite3_changes(m.db) == 0)
        Fail(kErrKeyViolation, m.Context({NoKeyLeftAdvice(m.columns[m.rowidColumn].name)}));
    RowId id = sqlite3_last_insert_rowid(m.db);
    // With a change log the next Refresh replays this insert as well, so noting it here would
    // count the row twice. The key is read back because defaults may have filled its columns.
    if (m.numbering->Valid() && !m.changeLog)
        if (std::optional<Key> k = m.KeyOfRowId(id))
            m.numbering->NoteInserted(*k);
    return id;
}

// Builds the conditions that let a write succeed only if the row is as the cursor knew it: its
// order values and, for a locked row, the values remembered with the lock. For p = 4 and two
// columns they use ?4 and ?5, and the values are appended in the same order for binding. IS is
// used since = never matches null with null.
std::string SqliteCursor::StillAsRead(const Key& k, int p, std::vector<Value>* values) const {
    std::string where;
    auto is = [&](const std::string& column, const Value& v) {
        // Binary: a change of letter case must show under a case-free collation too.
        where += " AND " + column + " IS ?" + std::to_string(p++) + " COLLATE BINARY";
        values->push_back(v);
    };
    for (size_t i = 0; i < order.columns.size() && i < k.order.size(); ++i)
        is(order.columns[i], k.order[i]);
    auto was = lockedAs.find(k.rowid);
    if (was != lockedAs.end())
        for (size_t i = 0; i < bound.size() && i < was->second.values.size(); ++i)
            is(Quote(columns[static_cast<size_t>(bound[i])].name), was->second.values[i]);
    return where;
}

// The write has ended by now, so ReadRow can open its own read transaction to learn whether the
// row can still be found under its key.
void SqliteCursor::FailNotWritten(const Key& k) {
    engine::FailNotWritten(*this, ReadRow(k).has_value());
}

// The check for changes by others and the write are one UPDATE, so no other writer can come
// between them. The result is the row's key afterwards, which differs if its id or an order column
// was written.
Key SqliteCursor::Modify(const Key& key, const std::vector<std::pair<int, Value>>& changes) {
    SqliteCursor& m = *this;
    m.RequireWritable();
    std::optional<Key> resolved = m.Resolved(key);
    if (!resolved)
        Fail(kErrRecordDeleted,
             m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    const Key k = *resolved;
    const RowId rowid = k.rowid;
    // The key comes back without the file being asked whether the row still exists.
    if (changes.empty())
        return k;
    std::string sets;
    const Value* newKey = nullptr;
    bool orderChanges = false;
    for (size_t i = 0; i < changes.size(); ++i) {
        int bound = changes[i].first;
        if (bound < 0 || bound >= static_cast<int>(m.bound.size()))
            Fail(kErrWrite,
                 m.Context({"A column that the table does not have was to be written."}));
        int fileColumn = m.bound[static_cast<size_t>(bound)];
        if (!sets.empty())
            sets += ", ";
        sets += Quote(m.columns[fileColumn].name) + " = ?" + std::to_string(i + 1);
        if (fileColumn == m.rowidColumn)
            newKey = &changes[i].second;
        if (std::count(m.orderFileColumns.begin(), m.orderFileColumns.end(), fileColumn))
            orderChanges = true;
    }
    // With two changes the new values are ?1 and ?2, the row id is ?3, and the expected old values
    // start at ?4.
    const int p = static_cast<int>(changes.size()) + 1;
    std::vector<Value> expected;
    const std::string still = m.StillAsRead(k, p + 1, &expected);
    sqlite3_stmt* s = m.Prepare("UPDATE " + m.table + " SET " + sets + " WHERE " + m.rowidExpr +
                                " = ?" + std::to_string(p) + still);
    for (size_t i = 0; i < changes.size(); ++i) Bind(s, static_cast<int>(i) + 1, changes[i].second);
    sqlite3_bind_int64(s, p, rowid);
    for (size_t i = 0; i < expected.size(); ++i) Bind(s, p + 1 + static_cast<int>(i), expected[i]);
    m.StepWrite(s);
    // No row matched, so the row was deleted or no longer has the values it was read with.
    if (sqlite3_changes(m.db) == 0)
        m.FailNotWritten(k);
    // The row as this cursor now knows it, for a later write under the same lock.
    if (auto was = m.lockedAs.find(rowid); was != m.lockedAs.end())
        for (auto& [bound, value] : changes)
            if (bound < static_cast<int>(was->second.values.size()))
                was->second.values[static_cast<size_t>(bound)] = value;
    RowId now = rowid;
    if (newKey) {
        // The row id column was written: the row now lives under its new id.
        sqlite3_stmt* q = m.Prepare("SELECT " + m.rowidExpr + " FROM " + m.table + " WHERE " +
                                    m.rowidExpr + " = ?1");
        // The value is bound as the caller gave it, and the id is read back as the integer SQLite
        // stored.
        Bind(q, 1, *newKey);
        if (sqlite3_step(q) == SQLITE_ROW)
            now = sqlite3_column_int64(q, 0);
        sqlite3_reset(q);
    }
    // The key is read again only if an order column or the id was written; otherwise it cannot
    // have changed.
    std::optional<Key> after = orderChanges || now != rowid ? m.KeyOfRowId(now) : k;
    if (m.numbering->Valid() && !m.changeLog) {
        // Without the new key the row's new place is unknown, so the numbers are dropped and built
        // again at the next Refresh.
        if (!after)
            m.numbering->Invalidate();
        else if (m.order.Compare(*after, k) != 0) {
            // To the numbering, a changed key is a row taken out at its old place and put in at
            // the new one.
            m.numbering->NoteDeleted(k);
            m.numbering->NoteInserted(*after);
        }
    }
    // The lock stands for the old id's byte, and that id no longer names this row.
    if (now != rowid && m.locks.count(rowid))
        Unlock(rowid);
    return after ? *after : Key{now, {}};
}

// Uses the same conditions as Modify, with the row id as ?1 and the expected values from ?2 on, so
// a row changed since it was read is not deleted.
void SqliteCursor::Delete(const Key& key) {
    SqliteCursor& m = *this;
    m.RequireWritable();
    std::optional<Key> resolved = m.Resolved(key);
    if (!resolved)
        Fail(kErrRecordDeleted,
             m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    const Key k = *resolved;
    std::vector<Value> expected;
    const std::string still = m.StillAsRead(k, 2, &expected);
    sqlite3_stmt* s =
        m.Prepare("DELETE FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1" + still);
    sqlite3_bind_int64(s, 1, k.rowid);
    for (size_t i = 0; i < expected.size(); ++i) Bind(s, 2 + static_cast<int>(i), expected[i]);
    m.StepWrite(s);
    if (sqlite3_changes(m.db) == 0)
        m.FailNotWritten(k);
    if (m.numbering->Valid() && !m.changeLog)
        m.numbering->NoteDeleted(k);
    // Reached only after the row is gone; when the delete fails, the lock and the remembered
    // values stay.
    Unlock(k.rowid);
}

}  // namespace engine::sqlite
